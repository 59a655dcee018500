/*
 * Checks that computeAngleScaleDiff refuses a null detector: it returns RESULT_FAILURE, logs a
 * message naming the null detector, and leaves both -5 sentinel outputs exactly as they were.
 */
#include <gtest/gtest.h>

#include "tests/support/TestSink.h"
#include "zarun/object_detection/candidate_detector/template_matching/TemplatePoseDifference.h"

namespace halvern_sdk::test {
namespace {

TEST(TemplatePoseDifference, NeedsADetector)
{
    CapturingSink sink;
    float angle = -5.0f;
    float scale = -5.0f;
    const data_abstraction::Candidate3D a;
    EXPECT_EQ(utils::computeAngleScaleDiff(a, a, nullptr, angle, scale), RESULT_FAILURE);
    EXPECT_TRUE(sink.has("Null pLinemodDetector", 2));
    EXPECT_EQ(angle, -5.0f) << "outputs untouched";
    EXPECT_EQ(scale, -5.0f);
}

} // namespace
} // namespace halvern_sdk::test
