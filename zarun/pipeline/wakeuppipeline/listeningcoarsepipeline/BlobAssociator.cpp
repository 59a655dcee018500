/*
 * Builds blob associators from a type-string table with two entries, and defines the do-nothing
 * EmptyCWD and the base's export, which writes nothing.
 */
#include "zarun/pipeline/wakeuppipeline/listeningcoarsepipeline/BlobAssociator.h"

#include "zarun/pipeline/wakeuppipeline/listeningcoarsepipeline/MultipleHypothesisBlobAssociator.h"

namespace halvern_sdk::zarun {

const BlobAssociator::Factory& BlobAssociator::factory()
{
    // A function-local static, built once on first use; C++ makes that first initialisation
    // thread-safe.
    static const Factory table({
        {"MULTIPLE_HYP_BLOB_ASSOCIATOR", Factory::make<MultipleHypothesisBlobAssociator>},
        {"EMPTY", Factory::make<EmptyCWD>},
    });
    return table;
}

std::shared_ptr<BlobAssociator> BlobAssociator::create(const std::string& type, PIPELINE_STATE state,
                                                       const ZarunCache& cache)
{
    return factory().create(type, state, cache);
}

// Every associator registers with BaseModule under the name "CoarseWaveDetector", whatever its
// type string.
BlobAssociator::BlobAssociator(PIPELINE_STATE state, const ZarunCache& cache)
    : BaseModule("CoarseWaveDetector", state, cache)
{
}

BlobAssociator::~BlobAssociator() = default;

// Writes nothing and succeeds, so members without an override export nothing.
RESULT BlobAssociator::exportIntermediateResults(data_abstraction::InterRltWriter& /*writer*/) const
{
    return RESULT_OK;
}

RESULT EmptyCWD::init(data_abstraction::ParameterSet& /*params*/) { return RESULT_OK; }

RESULT EmptyCWD::resetImpl(const data_abstraction::PhysicalROI& /*roi*/) { return RESULT_OK; }

RESULT EmptyCWD::process(const data_abstraction::ZarunFrame& /*frame*/, const cv::Mat& /*mask*/,
                         const std::vector<data_abstraction::HandBlobCandidate>& /*blobs*/,
                         std::list<WakeupHypothesis>& /*hypotheses*/)
{
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
