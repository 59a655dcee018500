/*
 * Keeps one process-wide set of maker overrides and, on each request, hands out a copy in which
 * every empty maker is filled from its family's create() or, for the tap state, from a cast-based
 * reader. setStageFactories replaces the whole set at once; StageSet::createStages takes one
 * resolved copy per build.
 */
#include "zarun/pipeline/StageFactories.h"

#include <utility>

#include "zarun/object_detection/OutlierRemover2D.h"
#include "zarun/object_detection/CandidateDetector.h"
#include "zarun/object_detection/Segmentor.h"
#include "zarun/prediction/PredictionValidation.h"
#include "zarun/stereo/OutlierRemover3D.h"
#include "zarun/stereo/SparseStereo.h"
#include "zarun/stereo/dense_stereo/DenseStereo.h"
#include "zarun/tracking/CandidatePrioritization.h"
#include "zarun/tracking/ContextSupport.h"
#include "zarun/tracking/Tracker.h"
#include "zarun/tracking/TrueNegativeDetector.h"
#include "zarun/tracking/ActionModule.h"
#include "zarun/tracking/action_module/HarlemTap.h"

namespace halvern_sdk::zarun {

namespace {

StageFactories& overrides()
{
    // A function-local static that starts with every maker empty, so resolution falls back to the
    // families until setStageFactories is called.
    static StageFactories factories;
    return factories;
}

template <typename Function, typename Default>
void fill(Function& maker, Default fallback)
{
    // Only an empty std::function is replaced; a maker set by a test stays, even one that returns
    // null.
    if (!maker) maker = fallback;
}

uint32_t tapStateOf(const ActionModule& module)
{
    // A module whose dynamic type is neither HarlemTap nor derived from it reads as 0, which
    // StageSet::tapInProgress takes as no tap.
    const auto* tap = dynamic_cast<const HarlemTap*>(&module);
    return tap != nullptr ? tap->getTapState() : 0u;
}

} // namespace

StageFactories resolvedStageFactories()
{
    // A copy, so the stored overrides keep their empty makers and the defaults are filled anew on
    // every call.
    StageFactories f = overrides();
    fill(f.predictionValidation, &PredictionValidation::create);
    fill(f.segmentor, &Segmentor::create);
    fill(f.candidateDetector, &CandidateDetector::create);
    fill(f.outlierRemover2D, &OutlierRemover2D::create);
    fill(f.denseStereo, &DenseStereo::create);
    fill(f.sparseStereo, &SparseStereo::create);
    fill(f.outlierRemover3D, &OutlierRemover3D::create);
    fill(f.candidatePrioritization, &CandidatePrioritization::create);
    fill(f.contextSupport, &ContextSupport::create);
    fill(f.tracker, &Tracker::create);
    fill(f.trueNegativeDetector, &TrueNegativeDetector::create);
    fill(f.actionModule, &ActionModule::create);
    fill(f.tapState, &tapStateOf);
    return f;
}

// Makers left empty in `factories` replace earlier overrides too, so they fall back to the
// families again.
void setStageFactories(StageFactories factories) { overrides() = std::move(factories); }

} // namespace halvern_sdk::zarun
