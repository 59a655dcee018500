/*
 * Exercises the fist trackers: the factory's type strings, the exponential smoother over scripted
 * detection sequences, the empty tracker's pass-through, and the error init reports for each
 * missing parameter. The tracker tests call init with a ParameterSet, then hand update a centre
 * and radius that it rewrites in place, checking both after every step. A CapturingSink is held in
 * each test so logged messages can be inspected.
 */
#include "zarun/object_detection/outlier_remover_2d/parts_based_outlier_removers/fist_tracker/FistTracker.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/TestSink.h"

namespace halvern_sdk::test {
namespace {

using data_abstraction::ParameterSet;
using zarun::createFistTracker;
using zarun::EmptyFistTracker;
using zarun::ExponentialSmootherFistTracker;

// Gravity field 20 px, limit 3 jumps; `without` left out.
ParameterSet smootherParams(const std::string& without = {})
{
    // Each key is checked against `without` on its own, so naming one key drops only that key;
    // InitNamesTheMissingKey drops each in turn.
    ParameterSet p;
    if (without != "gravity_field") p.set("gravity_field", 20);
    if (without != "alpha_center") p.set("alpha_center", 0.5f);
    if (without != "alpha_radius") p.set("alpha_radius", 0.5f);
    if (without != "extrapolation_limit") p.set("extrapolation_limit", 3);
    return p;
}

TEST(FistTracker, TheFactoryKnowsTwoExactTypeStrings)
{
    CapturingSink sink;
    EXPECT_NE(dynamic_cast<ExponentialSmootherFistTracker*>(createFistTracker("FIST_EXPONENTIAL_SMOOTHER").get()),
              nullptr);
    EXPECT_NE(dynamic_cast<EmptyFistTracker*>(createFistTracker("FIST_EMPTY_TRACKER").get()), nullptr);
    // Lowercase, a trailing space, an empty string and an unknown name all give null, so matching
    // is exact and case-sensitive.
    for (const char* other : {"fist_empty_tracker", "FIST_EMPTY_TRACKER ", "", "FIST_TRACKER"}) {
        EXPECT_EQ(createFistTracker(other), nullptr) << other;
    }
}

// Detection and radius are fed to update; expected and expectedRadius are what it must leave in
// them, with (-1, -1) and 0 meaning the track was dropped.
struct Step {
    cv::Point detection;
    float radius;
    cv::Point expected;
    float expectedRadius;
};

struct Sequence {
    const char* name;
    std::vector<Step> steps;
    bool resetAfterFirst = false;
};

TEST(FistTracker, TheSmootherHoldsTheTrackThroughJumpsAndDropsItAtTheLimit)
{
    CapturingSink sink;
    const cv::Point none(-1, -1);
    // Traced with a 20 px field and limit 3: in the third sequence the counted jumps are (300,
    // 80), (300, 90) and (300, 100), while the empty step and the (-1, 50) step hold the circle
    // uncounted, so the third jump drops the track and (400, 300) starts a new one. In the fourth,
    // (105, 80), 5 px away, is accepted and restarts the count.
    const std::vector<Sequence> sequences{
        {"the first valid detection comes back and starts the track",
         {{none, 5.0f, none, 0.0f}, {{100, 80}, 30.0f, {100, 80}, 30.0f}, {{110, 80}, 31.0f, {110, 80}, 31.0f}}},
        // 12, 16: exactly 20 px; 21 px away is a jump that holds the circle.
        {"a detection exactly at the gravity field is accepted",
         {{{100, 80}, 30.0f, {100, 80}, 30.0f}, {{112, 96}, 32.0f, {112, 96}, 32.0f},
          {{112, 117}, 33.0f, {112, 96}, 32.0f}}},
        {"three jumps hold the circle twice, then drop the track",
         {{{100, 80}, 30.0f, {100, 80}, 30.0f},
          {{300, 80}, 40.0f, {100, 80}, 30.0f},
          {none, 0.0f, {100, 80}, 30.0f}, // no detection: no jump
          {{300, 90}, 40.0f, {100, 80}, 30.0f},
          {{-1, 50}, 40.0f, {100, 80}, 30.0f},
          {{300, 100}, 40.0f, none, 0.0f},
          {{400, 300}, 50.0f, {400, 300}, 50.0f}}},
        {"an accepted detection between jumps starts the count again",
         {{{100, 80}, 30.0f, {100, 80}, 30.0f},
          {{300, 80}, 40.0f, {100, 80}, 30.0f},
          {{300, 80}, 40.0f, {100, 80}, 30.0f},
          {{105, 80}, 31.0f, {105, 80}, 31.0f},
          {{300, 80}, 40.0f, {105, 80}, 31.0f},
          {{300, 80}, 40.0f, {105, 80}, 31.0f},
          {{300, 80}, 40.0f, none, 0.0f}}},
        {"a detection with a negative row changes nothing",
         {{{100, 80}, 30.0f, {100, 80}, 30.0f}, {{100, -3}, 40.0f, {100, 80}, 30.0f}}},
        {"resetting the smoothers keeps the track",
         {{{100, 80}, 30.0f, {100, 80}, 30.0f}, {none, 0.0f, {100, 80}, 30.0f}, {{300, 80}, 40.0f, {100, 80}, 30.0f}},
         true},
    };
    // A fresh tracker per sequence keeps tracks and jump counts from carrying over.
    for (const Sequence& sequence : sequences) {
        ExponentialSmootherFistTracker tracker;
        ParameterSet params = smootherParams();
        ASSERT_EQ(tracker.init(params), RESULT_OK);
        for (size_t i = 0; i < sequence.steps.size(); ++i) {
            const Step& step = sequence.steps[i];
            cv::Point centre = step.detection;
            float radius = step.radius;
            EXPECT_EQ(tracker.update(centre, radius), RESULT_OK);
            EXPECT_EQ(centre, step.expected) << sequence.name << ", step " << i;
            EXPECT_EQ(radius, step.expectedRadius) << sequence.name << ", step " << i;
            // The reset follows step 0, once a track exists, so later steps show the track
            // outliving it.
            if (i == 0 && sequence.resetAfterFirst) {
                EXPECT_EQ(tracker.resetState(), RESULT_OK);
            }
        }
    }
}

TEST(FistTracker, TheEmptyTrackerPassesEveryDetection)
{
    CapturingSink sink;
    EmptyFistTracker tracker;
    ParameterSet none;
    EXPECT_EQ(tracker.init(none), RESULT_OK);
    // Negative and zero centres pass as well; no parameters are needed.
    for (const cv::Point& p : {cv::Point(100, 80), cv::Point(-1, -1), cv::Point(500, -7), cv::Point(0, 0)}) {
        cv::Point centre = p;
        float radius = 12.5f;
        EXPECT_EQ(tracker.update(centre, radius), RESULT_OK);
        EXPECT_EQ(centre, p);
        EXPECT_EQ(radius, 12.5f);
    }
}

TEST(FistTracker, InitNamesTheMissingKey)
{
    const char* const order[] = {"gravity_field", "alpha_center", "alpha_radius", "extrapolation_limit"};
    for (size_t missing = 0; missing < 4; ++missing) {
        CapturingSink sink;
        ParameterSet params = smootherParams(order[missing]);
        ExponentialSmootherFistTracker tracker;
        EXPECT_EQ(tracker.init(params), RESULT_BAD_PARAMETER) << order[missing];
        EXPECT_TRUE(sink.has(std::string("Parameter ") + order[missing] + " not found!", 2)) << order[missing];
    }
    // With none, the first in order is the one named.
    CapturingSink sink;
    ParameterSet none;
    ExponentialSmootherFistTracker tracker;
    EXPECT_EQ(tracker.init(none), RESULT_BAD_PARAMETER);
    // Only one message: init stops at the first missing key.
    EXPECT_EQ(sink.count(), 1u);
    EXPECT_TRUE(sink.has("Parameter gravity_field not found!", 2));
}

} // namespace
} // namespace halvern_sdk::test
