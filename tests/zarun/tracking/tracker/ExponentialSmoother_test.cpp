/*
 * Tests the exponential smoother's init checks and its frame-by-frame output. Each case builds a
 * fresh smoother from a shared cache, feeds candidates through process, and compares the output's
 * x with the expected smoothed value. Init needs the calibration, an alpha within 0..1 and a gate
 * for each of x, y and z. Within a case the state carries across frames: an empty list leaves it
 * as it was. A frame with no usable depth empties both output and state, so the next candidate
 * passes through unsmoothed.
 */
#include "zarun/tracking/tracker/ExponentialSmoother.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/TestSink.h"
#include "tests/zarun/shared_modules/CacheTestSupport.h"
#include "tests/zarun/tracking/TrackingTestSupport.h"
#include "zarun/tracking/Tracker.h"

namespace halvern_sdk::test {
namespace {

// The same gate, 10 mm by default, is set for all three axes.
ParameterSet smootherParams(float alpha, float gate = 10.0f)
{
    ParameterSet p;
    p.set("calibration_data", data_abstraction::GEOMETRICAL_CALIB_DATA());
    p.set("alpha", alpha);
    p.set("dxmax", gate);
    p.set("dymax", gate);
    p.set("dzmax", gate);
    return p;
}

TEST(ExponentialSmoother, InitChecksItsKeysAndAlpha)
{
    auto cache = makeCache();
    // Alpha 0 and 1 are accepted as the ends of the range. Values outside it fail with no report,
    // while a missing gate key is a reported bad parameter.
    const struct {
        const char* what;
        ParameterSet params;
        RESULT result;
        const char* report; // null: no report
    } cases[] = {
        {"alpha 0", smootherParams(0.0f), RESULT_OK, nullptr},
        {"alpha 1", smootherParams(1.0f), RESULT_OK, nullptr},
        {"alpha below 0", smootherParams(-1.0f), RESULT_FAILURE, nullptr},
        {"alpha above 1", smootherParams(1.5f), RESULT_FAILURE, nullptr},
        {"no gate", [] {
             // Every key but dzmax, so only that one is missing.
             ParameterSet p;
             p.set("calibration_data", data_abstraction::GEOMETRICAL_CALIB_DATA());
             p.set("alpha", 0.5f);
             p.set("dxmax", 1.0f);
             p.set("dymax", 1.0f);
             return p;
         }(),
         RESULT_BAD_PARAMETER, "Parameter dzmax not found!"},
    };
    for (const auto& c : cases) {
        CapturingSink sink;
        zarun::ExponentialSmoother smoother(zarun::TRACKING, *cache);
        ParameterSet params = c.params;
        EXPECT_EQ(smoother.init(params), c.result) << c.what;
        // Cases without a report expect the sink to stay empty.
        if (c.report != nullptr) {
            EXPECT_TRUE(sink.has(c.report, 2)) << c.what;
        } else {
            EXPECT_EQ(sink.count(), 0u) << c.what;
        }
    }
}

// Each case feeds its frames in order (no frame: an empty list) and gives
// the x of each frame's output (none: an empty output). Gates of 10 mm:
// a move of 15 mm on one axis is 1.5 gate units, r = 0.5.
TEST(ExponentialSmoother, GainShrinksForSmallMovesAndAlphaOnePassesThrough)
{
    struct Frame {
        std::optional<float> x; // the candidate's x; none: an empty list
        float z = 450.0f;
        std::optional<float> out; // the output's x; none: no output
    };
    const struct {
        const char* what;
        float alpha;
        std::vector<Frame> frames;
    } cases[] = {
        {"alpha 1 passes through", 1.0f, {{0.0f, 450.0f, 0.0f}, {15.0f, 450.0f, 15.0f}, {2.0f, 450.0f, 2.0f}}},
        {"r 0.5 at alpha 0.5: gain 0.25", 0.5f, {{0.0f, 450.0f, 0.0f}, {15.0f, 450.0f, 3.75f}}},
        {"r 2 at alpha 0.5: gain alpha", 0.5f, {{0.0f, 450.0f, 0.0f}, {60.0f, 450.0f, 30.0f}}},
        {"an empty list keeps the state", 0.5f,
         {{0.0f, 450.0f, 0.0f}, {std::nullopt, 450.0f, std::nullopt}, {15.0f, 450.0f, 3.75f}}},
        {"no depth empties output and state", 0.5f,
         {{0.0f, 450.0f, 0.0f}, {15.0f, 0.0f, std::nullopt}, {40.0f, 450.0f, 40.0f}}},
        {"a depth behind the camera likewise", 0.5f,
         {{0.0f, 450.0f, 0.0f}, {15.0f, -3.0f, std::nullopt}, {40.0f, 450.0f, 40.0f}}},
    };
    // One cache is shared, but each case constructs its own smoother, so state never crosses
    // cases.
    auto cache = makeCache();
    for (const auto& c : cases) {
        CapturingSink sink;
        zarun::ExponentialSmoother smoother(zarun::TRACKING, *cache);
        ParameterSet params = smootherParams(c.alpha);
        ASSERT_EQ(smoother.init(params), RESULT_OK);
        OutputSlot out;
        for (size_t i = 0; i < c.frames.size(); ++i) {
            const Frame& f = c.frames[i];
            ListTrackerCandidates in;
            if (f.x) {
                // y is fixed at 5 and is checked to stay 5, since only x moves.
                TrackerCandidate t = trackerCandidate(*f.x, 5.0f, f.z);
                // u changes every frame, so the check below tells the measurement's fields from
                // smoothed ones.
                t.u = 100.0f + static_cast<float>(i);
                in.add(t);
            }
            ASSERT_EQ(smoother.process(tailFrame(33 * i), in, &out, nullptr), RESULT_OK) << c.what;
            const auto& list = dynamic_cast<ListTrackerCandidates&>(*out.list);
            ASSERT_EQ(list.size(), f.out ? 1u : 0u) << c.what << ", frame " << i;
            if (!f.out) continue;
            // At alpha 0.5, from 0, a move to 15 gives 3.75 (gain 0.25) and a move to 60 gives 30
            // (gain 0.5). At alpha 1 the output equals the input.
            EXPECT_FLOAT_EQ(list[0].x, *f.out) << c.what << ", frame " << i;
            EXPECT_FLOAT_EQ(list[0].y, 5.0f) << c.what;
            EXPECT_FLOAT_EQ(list[0].z, f.z) << c.what;
            // The rest is the measurement's.
            EXPECT_FLOAT_EQ(list[0].u, 100.0f + static_cast<float>(i)) << c.what;
            EXPECT_TRUE(list[0].selected) << c.what;
            EXPECT_EQ(list[0].trackStatus, data_abstraction::ON_TRACKING) << c.what;
        }
        EXPECT_EQ(sink.count(), 0u) << c.what;
    }
}

} // namespace
} // namespace halvern_sdk::test
