/*
 * Checks how the 3D mean-shift outlier remover is configured and run. init refuses a distance
 * bandwidth with fewer than three values and accepts a longer one. process needs a template
 * matcher under "master_template_matcher" in the results set; without it the call fails and
 * empties the caller's output. With it, candidates that fall together are merged into the caller's
 * container, or into a container the remover makes when the caller passes a null slot.
 */
#include "zarun/stereo/outlier_remover_3d/MeanShift3D.h"

#include <gtest/gtest.h>

#include "data_abstraction/CandidateContainers.h"
#include "tests/support/TestSink.h"
#include "tests/zarun/object_detection/outlier_remover_2d/mean_shift/MeanShiftTestSupport.h"

namespace halvern_sdk::test {
namespace {

using data_abstraction::ICandidates3D;
using data_abstraction::ListCandidates3D;
using data_abstraction::ParameterSet;
using data_abstraction::ZarunFrame;

// Only the distance bandwidth varies between tests; the other mean-shift keys stay fixed so that
// each test changes one input.
ParameterSet params3D(std::vector<float> bandwidth)
{
    ParameterSet p;
    p.set("dist_bandwidth_xyz", bandwidth);
    p.set("angle_bandwidth", 10);
    p.set("scale_bandwidth", 0.05f);
    p.set("max_iterations", 5);
    p.set("termination_difference", 3);
    return p;
}

TEST(MeanShift3D, InitTakesTheMeanShiftsResult)
{
    CapturingSink sink;
    auto cache = makeCache();
    zarun::MeanShift3D remover(zarun::TRACKING, *cache);
    ParameterSet two = params3D({1, 1});
    // Two values fall short of the three that the log message asks for, so init returns
    // RESULT_BAD_PARAMETER.
    EXPECT_EQ(remover.init(two), RESULT_BAD_PARAMETER);
    EXPECT_TRUE(sink.has("Bandwidth should have at least 3 values", 2));
    ParameterSet four = params3D({1, 1, 1, 9});
    // A fourth value does not count as an error; init returns RESULT_OK.
    EXPECT_EQ(remover.init(four), RESULT_OK);
}

TEST(MeanShift3D, MergesOneFingerAndNeedsTheMasterMatcherOnce)
{
    CapturingSink sink;
    const MatcherFixture fixture({}, true);
    ProjectingCache projecting;
    zarun::MeanShift3D remover(zarun::TRACKING, *projecting.cache);
    ParameterSet params = params3D({1, 1, 1});
    ASSERT_EQ(remover.init(params), RESULT_OK);
    // Every candidate gets the same index from the fixture, so the only differences among them are
    // position, the value in the fourth argument and confidence.
    const uint64_t up = fixture.indexOf(0, 0, 1.0f);
    ListCandidates3D input;
    input.add(fixture.candidate3D(0, 0, 400, 0, up, up, 0.9f));
    input.add(fixture.candidate3D(2, 1, 401, 1, up, up, 0.4f)); // within T, other class
    // This candidate is 30 units away in x, far outside the unit bandwidth, so it stays separate
    // from the first two; three inputs are expected to give two outputs.
    input.add(fixture.candidate3D(30, 0, 400, 0, up, up, 0.6f));

    ListCandidates3D callers;
    callers.add(fixture.candidate3D(9, 9, 9, 0, up, up, 0.1f));
    ICandidates3D* slot = &callers;
    // Passing nullptr for the results set means no matcher can be found, so processing is refused.
    EXPECT_EQ(remover.process(ZarunFrame{}, input, &slot, nullptr), RESULT_BAD_PARAMETER);
    EXPECT_TRUE(sink.has("Parameter master_template_matcher not found!", 2));
    // The caller's container, which held one candidate, is emptied even though the call failed.
    EXPECT_EQ(callers.size(), 0u);

    ParameterSet results;
    // The matcher is stored as a const TemplateMatcher pointer, which is the form in which the
    // remover looks it up.
    results.set("master_template_matcher", static_cast<const TemplateMatcher*>(fixture.matcher.get()));
    ASSERT_EQ(remover.process(ZarunFrame{}, input, &slot, &results), RESULT_OK);
    // When a container is supplied, the slot is left pointing at it and the results are written
    // there.
    EXPECT_EQ(slot, &callers);
    EXPECT_EQ(callers.size(), 2u);
    // getLastOutput reports the container that was last written, here the caller's.
    EXPECT_EQ(remover.getLastOutput(), &callers);

    ICandidates3D* made = nullptr;
    // A null slot makes the remover supply its own container, which must hold the same two merged
    // candidates.
    ASSERT_EQ(remover.process(ZarunFrame{}, input, &made, nullptr), RESULT_OK);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->size(), 2u);
}

} // namespace
} // namespace halvern_sdk::test
