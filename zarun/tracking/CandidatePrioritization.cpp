/*
 * Registers the prioritiser family's type strings and gives the base behaviour that members can
 * build on. init makes a list owned by the module the output. process makes or empties the
 * caller's list and points the output at it. exportIntermediateResults writes whichever list the
 * output points at. m_output therefore points at m_initOutput until the first process, and at the
 * caller's list after that, so that list has to outlive any later export.
 */
#include "zarun/tracking/CandidatePrioritization.h"

#include <utility>

#include "data_abstraction/InterRltWriter.h"
#include "zarun/shared_modules/ZarunCache.h"
#include "zarun/tracking/candidate_prioritization/BayesianDataAssociator.h"
#include "zarun/tracking/candidate_prioritization/EmptyPrioritizer.h"
#include "zarun/tracking/candidate_prioritization/MultiHypothesisAssociator.h"
#include "zarun/tracking/candidate_prioritization/MultiWeightPrioritizer.h"
#include "zarun/tracking/candidate_prioritization/NewBayesianPrioritizer.h"
#include "zarun/tracking/candidate_prioritization/PrioritizerDirector.h"
#include "zarun/tracking/candidate_prioritization/ProbabilisticDataAssociator.h"
#include "zarun/tracking/candidate_prioritization/multitrackmodularprioritizer/MultiTrackModularPrioritizer.h"

namespace halvern_sdk::zarun {

using data_abstraction::ITrackerCandidates;
using data_abstraction::ListTrackerCandidates;

// Built once on the first call as a function-local static; lookups go by the exact key string.
const CandidatePrioritization::Factory& CandidatePrioritization::factory()
{
    // Members still to come have no maker yet and give null.
    static const Factory table({
        {"BAYESIAN_DATA_ASSOCIATOR", Factory::make<BayesianDataAssociator>},
        {"PROBABILISTIC_DATA_ASSOCIATOR", Factory::make<ProbabilisticDataAssociator>},
        {"MULTIPLE_PRIORITIZER", Factory::make<PrioritizerDirector>},
        {"MULTI_TRACK_MODULAR_PRIORITIZER", Factory::make<MultiTrackModularPrioritizer>},
        {"EMPTY", Factory::make<EmptyPrioritizer>},
        {"MULTI_WEIGHT_PRIORITIZER", Factory::make<MultiWeightPrioritizer>},
        {"NEW_BAYESIAN_PRIORITIZER", Factory::make<NewBayesianPrioritizer>},
        {"MULTI_HYPOTHESIS_ASSOCIATOR", Factory::make<MultiHypothesisAssociator>},
        {"MULTI_HYPOTHESIS_ASSOCIATOR_3D", Factory::make<MultiHypothesisAssociator3d>},
    });
    return table;
}

std::unique_ptr<CandidatePrioritization> CandidatePrioritization::create(const std::string& type, PIPELINE_STATE state,
                                                                         const ZarunCache& cache)
{
    return factory().create(type, state, cache);
}

CandidatePrioritization::CandidatePrioritization(std::string name, PIPELINE_STATE state, const ZarunCache& cache)
    : BaseModule(std::move(name), state, cache)
{
}

CandidatePrioritization::~CandidatePrioritization() = default;

RESULT CandidatePrioritization::init(data_abstraction::ParameterSet& /*params*/)
{
    // A repeated init replaces the module's own list and points the output back at it, dropping
    // any caller's list the output held.
    m_initOutput = std::make_unique<ListTrackerCandidates>();
    m_output = m_initOutput.get();
    return RESULT_OK;
}

RESULT CandidatePrioritization::process(const data_abstraction::ZarunFrame& /*frame*/,
                                        const data_abstraction::ICandidates3D& /*candidates*/,
                                        ITrackerCandidates** output, data_abstraction::ParameterSet* /*intermediates*/)
{
    // output itself must not be null, because it is dereferenced without a check; only the pointer
    // it holds may be null.
    if (*output == nullptr) {
        // Handed to the caller, who frees it.
        *output = new ListTrackerCandidates();
    }
    // The list is emptied here, so a member that calls this base first always starts filling from
    // an empty list.
    m_output = *output;
    m_output->clear();
    return RESULT_OK;
}

RESULT CandidatePrioritization::exportIntermediateResults(data_abstraction::InterRltWriter& writer) const
{
    // Before init, or with no output at all, nothing is written.
    if (m_output == nullptr) return RESULT_OK;
    // The writer receives the interaction-zone handler together with the list, so the export needs
    // the handler from the cache.
    const auto& handler = getCache().m_physicalRoiHandler;
    if (!handler) {
        ZARUN_REPORT_ERROR("No interaction-zone handler in the pipeline cache");
        return RESULT_FAILURE;
    }
    ZARUN_CHECK(writer.insertRlt(*handler, "PRI", *m_output));
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
