/*
 * Builds depth blob detectors by type string and gives the family its shared base: a module named
 * "DepthTemporalBlobDetector" whose intermediate-result export writes nothing and returns
 * RESULT_OK. The table is a function-local static built on first use and knows one type. create
 * hands the pipeline state and cache to that constructor.
 */
#include "zarun/pipeline/wakeuppipeline/listeningcoarsepipeline/DepthTemporalBlobDetector.h"

#include "zarun/pipeline/wakeuppipeline/listeningcoarsepipeline/MultiModalBlobClustering.h"

namespace halvern_sdk::zarun {

const DepthTemporalBlobDetector::Factory& DepthTemporalBlobDetector::factory()
{
    static const Factory table({
        {"MULTI_MODAL_BLOB_CLUSTERING", Factory::make<MultiModalBlobClustering>},
    });
    return table;
}

std::shared_ptr<DepthTemporalBlobDetector> DepthTemporalBlobDetector::create(const std::string& type,
                                                                             PIPELINE_STATE state,
                                                                             const ZarunCache& cache)
{
    return factory().create(type, state, cache);
}

DepthTemporalBlobDetector::DepthTemporalBlobDetector(PIPELINE_STATE state, const ZarunCache& cache)
    : BaseModule("DepthTemporalBlobDetector", state, cache)
{
}

DepthTemporalBlobDetector::~DepthTemporalBlobDetector() = default;

RESULT DepthTemporalBlobDetector::exportIntermediateResults(data_abstraction::InterRltWriter& /*writer*/) const
{
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
