/*
 * Builds blob testers by type string and supplies the family's do-nothing defaults. The table is a
 * function-local static built on first use, and create passes the pipeline state and cache to the
 * constructor picked from it. Export, visualize and every EmptyBlobTester step return RESULT_OK
 * without touching their arguments.
 */
#include "zarun/pipeline/wakeuppipeline/listeningcoarsepipeline/BlobTester.h"

#include "zarun/pipeline/wakeuppipeline/listeningcoarsepipeline/MultipleDescriptorsBlobTester.h"

namespace halvern_sdk::zarun {

const BlobTester::Factory& BlobTester::factory()
{
    // A type string must match a key here exactly; a new member needs its row here and its header
    // included above.
    static const Factory table({
        {"DECISION_TREE_BLOB_TESTER", Factory::make<MultipleDescriptorsBlobTester>},
        {"EMPTY_BLOB_TESTER", Factory::make<EmptyBlobTester>},
    });
    return table;
}

std::shared_ptr<BlobTester> BlobTester::create(const std::string& type, PIPELINE_STATE state,
                                               const ZarunCache& cache)
{
    return factory().create(type, state, cache);
}

BlobTester::BlobTester(PIPELINE_STATE state, const ZarunCache& cache) : BaseModule("BlobTester", state, cache) {}

BlobTester::~BlobTester() = default;

RESULT BlobTester::exportIntermediateResults(data_abstraction::InterRltWriter& /*writer*/) const
{
    return RESULT_OK;
}

RESULT BlobTester::visualize(const data_abstraction::ZarunFrame& /*frame*/,
                             std::list<WakeupHypothesis>& /*hypotheses*/)
{
    return RESULT_OK;
}

RESULT EmptyBlobTester::init(data_abstraction::ParameterSet& /*params*/) { return RESULT_OK; }

RESULT EmptyBlobTester::resetImpl(const data_abstraction::PhysicalROI& /*roi*/) { return RESULT_OK; }

RESULT EmptyBlobTester::process(const data_abstraction::ZarunFrame& /*frame*/, const cv::Mat& /*mask*/,
                                std::list<WakeupHypothesis>& /*hypotheses*/)
{
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
