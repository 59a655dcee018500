// Tracker logic: the track status from frame to frame, holding a lost
// finger, and its debug drawing.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "tests/support/TestSink.h"
#include "tests/zarun/shared_modules/CacheTestSupport.h"
#include "tests/zarun/tracking/TrackingTestSupport.h"
#include "zarun/tracking/tracker/TrackerLogic.h"

using namespace halvern_sdk;
using data_abstraction::ListTrackerCandidates;
using data_abstraction::TRACK_STATUS;
using test::tailFrame;
using test::trackerCandidate;

namespace {

constexpr auto TI = data_abstraction::TRACK_INITIATED;
constexpr auto ON = data_abstraction::ON_TRACKING;
constexpr auto EX = data_abstraction::EXTRAPOLATING;
constexpr auto NT = data_abstraction::NOT_TRACKING;

// Builds the set that TrackerLogic::init reads. The hold and wait times go in as unsigned values;
// the last init test shows that an int hold is refused with RESULT_BAD_PARAMETER.
data_abstraction::ParameterSet logicParams(unsigned hold, unsigned wait, bool outputDuringExtrapolation)
{
    data_abstraction::ParameterSet p;
    p.set("calibration_data", data_abstraction::GEOMETRICAL_CALIB_DATA());
    p.set("hold_max_time_ms", hold);
    p.set("wait_min_time_ms", wait);
    p.set("output_during_extrapolation", outputDuringExtrapolation);
    return p;
}

// One row of a scenario: the input at one timestamp, then the state and output expected right
// after that frame is processed.
struct Frame {
    uint64_t stamp;
    std::optional<float> x; // the first candidate's x; none: an empty input
    TRACK_STATUS state;
    int outputs;              // candidates in the output
    float outputX = 0.0f;     // x of the output's candidate
    // Rows with a held finger override this default with EX, because the extrapolated output
    // carries that status.
    TRACK_STATUS outputStatus = ON;
};

// One logic object and one output slot serve every row, so timers and state carry from row to row.
// A failing ASSERT returns from run, which skips the later rows whose expectations depend on the
// earlier ones.
void run(zarun::TrackerLogic& logic, const std::vector<Frame>& frames)
{
    test::OutputSlot slot;
    for (size_t i = 0; i < frames.size(); ++i) {
        const Frame& f = frames[i];
        // Names the failing row by its index and stamp, since one scenario holds many frames.
        SCOPED_TRACE("frame " + std::to_string(i) + " at " + std::to_string(f.stamp));
        ListTrackerCandidates input;
        if (f.x) {
            // Only this first candidate, at x, is expected in the output; the second, 100 further
            // along, checks that no other candidate leaks through.
            input.add(trackerCandidate(*f.x, 0.0f));
            input.add(trackerCandidate(*f.x + 100.0f, 0.0f)); // never held nor output
        }
        ASSERT_EQ(logic.process(tailFrame(f.stamp), input, &slot, nullptr), RESULT_OK);
        EXPECT_EQ(logic.state(), f.state);
        // The reference dynamic_cast throws std::bad_cast if the slot holds a list of another
        // type, which fails the test.
        const auto& out = dynamic_cast<ListTrackerCandidates&>(*slot.list);
        ASSERT_EQ(out.size(), static_cast<uint32_t>(f.outputs));
        // Rows with zero outputs check only the size; a single output also has its x and status
        // compared exactly.
        if (f.outputs == 1) {
            EXPECT_EQ(out[0].x, f.outputX);
            EXPECT_EQ(out[0].trackStatus, f.outputStatus);
        }
    }
}

// Wait 100, hold 99, 33 ms per frame. The wait sums frame gaps while candidates appear: 33, 66 and
// 99 stay TI, and 132 reaches ON. After a loss the hold sums the same way, and 99 is still held
// because only exceeding the maximum ends it.
TEST(TrackerLogic, ReportsANewFingerOnceSeenLongEnoughAndHoldsALostOne)
{
    test::CapturingSink sink;
    auto cache = test::makeCache();
    zarun::TrackerLogic logic(zarun::TRACKING, *cache);
    auto params = logicParams(99, 100, true);
    ASSERT_EQ(logic.init(params), RESULT_OK);
    run(logic, {
                   {0 + 1000, std::nullopt, NT, 0},
                   {1033, 1.0f, TI, 0},  // wait 33
                   {1066, 2.0f, TI, 0},  // 66
                   {1099, 3.0f, TI, 0},  // 99
                   {1132, 4.0f, ON, 1, 4.0f},  // 132 >= 100
                   {1165, 5.0f, ON, 1, 5.0f},
                   {1198, std::nullopt, EX, 1, 5.0f, EX},  // hold 33, held at the last position
                   {1231, std::nullopt, EX, 1, 5.0f, EX},  // 66
                   {1264, 6.0f, ON, 1, 6.0f},              // found again
                   {1297, std::nullopt, EX, 1, 6.0f, EX},  // 33
                   {1330, std::nullopt, EX, 1, 6.0f, EX},  // 66
                   {1363, std::nullopt, EX, 1, 6.0f, EX},  // 99: equal to the hold max, still held
                   {1396, std::nullopt, NT, 0},            // 132
                   {1429, 7.0f, TI, 0},                     // wait starts again from this frame's 33
               });
    // A normal run reports nothing to the sink.
    EXPECT_EQ(sink.count(), 0u);
}

// Hold 100, no wait, and output_during_extrapolation false, so extrapolated frames yield an empty
// output.
TEST(TrackerLogic, HoldEndsOneMillisecondPastTheMaximumAndCanStayQuiet)
{
    auto cache = test::makeCache();
    {
        zarun::TrackerLogic logic(zarun::TRACKING, *cache);
        auto params = logicParams(100, 0, false);
        ASSERT_EQ(logic.init(params), RESULT_OK);
        run(logic, {
                       {10, 1.0f, TI, 0},  // wait 0 reaches 0 only on the next frame with candidates
                       {20, 1.0f, ON, 1, 1.0f},
                       {120, std::nullopt, EX, 0},  // hold 100 = max: extrapolates, outputs nothing
                       {121, std::nullopt, NT, 0},  // 101
                   });
    }
    {
        // A finger lost while it was still being confirmed is dropped at once.
        zarun::TrackerLogic logic(zarun::TRACKING, *cache);
        // A long hold of 1000 shows that the drop comes from losing a finger before ON, not from
        // the hold running out.
        auto params = logicParams(1000, 100, true);
        ASSERT_EQ(logic.init(params), RESULT_OK);
        run(logic, {{10, 1.0f, TI, 0}, {43, 1.0f, TI, 0}, {76, std::nullopt, NT, 0}});
    }
}

TEST(TrackerLogic, ResetKeepsTheWaitTimer)
{
    auto cache = test::makeCache();
    zarun::TrackerLogic logic(zarun::TRACKING, *cache);
    auto params = logicParams(100, 100, true);
    ASSERT_EQ(logic.init(params), RESULT_OK);
    // Gaps of 40 and 40 give a wait timer of 80, which is still below the wait of 100.
    run(logic, {{1000, std::nullopt, NT, 0}, {1040, 1.0f, TI, 0}, {1080, 1.0f, TI, 0}}); // wait 80
    EXPECT_EQ(logic.waitTimer(), 80u);
    // The reset returns the state to NOT_TRACKING but leaves the accumulated wait timer untouched.
    ASSERT_EQ(logic.reset(data_abstraction::PhysicalROI()), RESULT_OK);
    EXPECT_EQ(logic.state(), NT);
    EXPECT_EQ(logic.waitTimer(), 80u);
    // 80 + 40 reaches the wait at once: NOT_TRACKING -> TRACK_INITIATED,
    // then ON_TRACKING.
    run(logic, {{1120, 1.0f, TI, 0}, {1160, 1.0f, ON, 1, 1.0f}});
}

// Each required key is removed in turn. init must fail and report that exact key as missing.
TEST(TrackerLogic, InitNeedsEveryKey)
{
    auto cache = test::makeCache();
    for (const char* key : {"hold_max_time_ms", "wait_min_time_ms", "output_during_extrapolation"}) {
        test::CapturingSink sink;
        zarun::TrackerLogic logic(zarun::TRACKING, *cache);
        data_abstraction::ParameterSet full = logicParams(1, 2, true);
        data_abstraction::ParameterSet params;
        // Copies every entry except the one under test, so only that key is absent.
        for (const auto& [k, v] : full.entries()) {
            if (k != key) params.set(k, v);
        }
        EXPECT_EQ(logic.init(params), RESULT_BAD_PARAMETER) << key;
        EXPECT_TRUE(sink.has(std::string("Parameter ") + key + " not found!", 2)) << key;
    }
    test::CapturingSink sink;
    zarun::TrackerLogic logic(zarun::TRACKING, *cache);
    data_abstraction::ParameterSet params = logicParams(1, 2, true);
    params.set("hold_max_time_ms", 5); // an int, not an unsigned
    EXPECT_EQ(logic.init(params), RESULT_BAD_PARAMETER);
}

// visualize draws nothing before a frame is processed; once tracking, it draws the points and the
// state text into image 0.
TEST(TrackerLogic, VisualizeDrawsTheStateIntoTheMasterImage)
{
    test::CapturingSink sink;
    auto cache = test::makeCache();
    zarun::TrackerLogic logic(zarun::TRACKING, *cache);
    auto params = logicParams(100, 0, true);
    ASSERT_EQ(logic.init(params), RESULT_OK);

    test::OwnedFrame owned(test::makeRawFrame(120, 160, 10));
    data_abstraction::ZarunFrame& frame = owned.frame;
    cv::Mat master = test::imageOf(frame, 0);
    // A white canvas makes every drawn pixel show up as a non-white one.
    master.setTo(cv::Scalar::all(255));
    data_abstraction::ParameterSet none;
    EXPECT_EQ(logic.visualize(frame, none), RESULT_OK); // no frame yet: nothing drawn
    // 255 - master is zero wherever the image is still white, so a count of 0 means nothing was
    // drawn.
    EXPECT_EQ(cv::countNonZero(255 - master.reshape(1)), 0);

    test::OutputSlot slot;
    data_abstraction::TrackerCandidate c = trackerCandidate(0, 0);
    // With u = 80.7 and v = 60.2, the master point is expected at the truncated (80, 60). The
    // slave x of 60 matches u - d = 60.3 truncated.
    c.u = 80.7f;
    c.v = 60.2f;
    c.d = 20.4f;
    ASSERT_EQ(logic.process(frame, test::listOf({c}), &slot, nullptr), RESULT_OK);
    // With a wait of 0, the first frame gives TRACK_INITIATED and the second ON_TRACKING, as in
    // the hold test.
    ASSERT_EQ(logic.process(frame, test::listOf({c}), &slot, nullptr), RESULT_OK);
    ASSERT_EQ(logic.state(), ON);
    EXPECT_EQ(logic.visualize(frame, none), RESULT_OK);
    // Master point at (80, 60) in red, slave point at (60, 60) in dark red.
    EXPECT_EQ(master.at<cv::Vec3b>(60, 80), cv::Vec3b(0, 0, 255));
    EXPECT_EQ(master.at<cv::Vec3b>(60, 60), cv::Vec3b(0, 0, 128));
    // The ON_TRACKING text in green somewhere in the top rows.
    cv::Mat green;
    // The green mask counts pixels with high green and low red and blue in the top 30 rows. More
    // than 20 of them stand for drawn text.
    cv::inRange(master.rowRange(0, 30), cv::Scalar(0, 200, 0), cv::Scalar(100, 255, 100), green);
    EXPECT_GT(cv::countNonZero(green), 20);
    EXPECT_EQ(sink.count(), 0u);
}

} // namespace
