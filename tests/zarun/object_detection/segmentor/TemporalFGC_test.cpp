// The elements that compare a frame with earlier ones: the change against
// the previous frame's local mean, the change against a few past frames
// (brought into the current window first), and the one that keeps the last
// mask of a movement.

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "tests/support/TestSink.h"
#include "tests/zarun/object_detection/segmentor/SegmentorTestSupport.h"
#include "zarun/object_detection/segmentor/TemporalFGC.h"

namespace halvern_sdk::test {
namespace {

using data_abstraction::ParameterSet;

cv::Mat grey(uint8_t value, cv::Size size = {kWorkCols, kWorkRows})
{
    return cv::Mat(size, CV_8UC3, cv::Scalar::all(value));
}

// A bright square on a dark background, its top-left corner at `at`.
cv::Mat squareAt(cv::Point at, int side = 40)
{
    cv::Mat image = grey(40);
    cv::rectangle(image, cv::Rect(at.x, at.y, side, side), cv::Scalar::all(200), cv::FILLED);
    return image;
}

ParameterSet temporalSettings(float minRatio, float maxForeground = 0.6f, int maxPast = 5)
{
    ParameterSet p;
    p.set("write_mask_result", false);
    p.set("max_past_frames", maxPast);
    p.set("min_ratio", minRatio);
    p.set("min_diff", 12);
    p.set("max_foreground_ratio", maxForeground);
    p.set("max_past_time_ms", 500);
    return p;
}

// Runs the element's frame `stamp` (ms) on `image`.
cv::Mat step(ElementRig& rig, const cv::Mat& image, uint64_t stamp)
{
    rig.owned.frame.timeStamp = {stamp, stamp};
    return rig.runOn(image);
}

TEST(AdaptiveThreshPrevFGC, MarksWhatLeftThePreviousFramesLocalMeanAfterAnOpening)
{
    CapturingSink sink;
    ParameterSet p;
    p.set("write_mask_result", false);
    p.set("adaptive_kernel", 5);
    p.set("binary_thresh", 20);
    ElementRig rig("AdaptiveThresholdPrevious", p);
    EXPECT_EQ(cv::countNonZero(step(rig, squareAt({100, 100}), 1000)), 0) << "the first frame has no past";

    cv::Mat next = grey(40);
    next.at<cv::Vec3b>(30, 30) = cv::Vec3b(200, 200, 200); // a lone changed pixel
    cv::rectangle(next, cv::Rect(200, 60, 9, 9), cv::Scalar::all(200), cv::FILLED);
    const cv::Mat mask = step(rig, next, 1040);
    EXPECT_EQ(mask.at<uint8_t>(30, 30), 0) << "the opening removes an isolated mark";
    EXPECT_EQ(mask.at<uint8_t>(64, 204), 255) << "a block that appeared";
    EXPECT_EQ(mask.at<uint8_t>(120, 120), 255) << "the place the square left";
    EXPECT_EQ(mask.at<uint8_t>(5, 300), 0) << "the unchanged background";
}

TEST(TemporalMultiFramesConditionalFGC, ASlowMoveIsFoundAgainstOlderFrames)
{
    CapturingSink sink;
    // One pixel per frame: against the newest frame only a thin edge
    // changes. With a minimum ratio never reached the scan goes on to the
    // older frames and marks the square's whole recent path.
    ElementRig eager("TemporalMultiFramesConditional", temporalSettings(0.5f));
    ElementRig newestOnly("TemporalMultiFramesConditional", temporalSettings(-1.0f));
    cv::Mat wide, narrow;
    for (int f = 0; f < 6; ++f) {
        wide = step(eager, squareAt({100 + f, 80}), 1000 + 33 * f);
        narrow = step(newestOnly, squareAt({100 + f, 80}), 1000 + 33 * f);
    }
    const auto& element = static_cast<const zarun::TemporalMultiFramesConditionalFGC&>(*eager.element);
    EXPECT_EQ(element.pastFrames(), 5u);
    EXPECT_GT(cv::countNonZero(wide), cv::countNonZero(narrow));
    EXPECT_EQ(wide.at<uint8_t>(100, 102), 255) << "the left edge five frames ago";
    EXPECT_EQ(wide.at<uint8_t>(100, 145), 255) << "the right edge now";
    EXPECT_EQ(wide.at<uint8_t>(100, 120), 0) << "the square's inside did not change";
    EXPECT_EQ(wide.at<uint8_t>(30, 30), 0);
}

TEST(TemporalMultiFramesConditionalFGC, AGlobalChangeOfLightMarksNothing)
{
    CapturingSink sink;
    // A share of 0.5 % stops the scan at the newest frame once the square
    // moves, so that the brightening two frames back is not met again.
    ElementRig rig("TemporalMultiFramesConditional", temporalSettings(0.005f));
    const cv::Mat room = sampleFrames().front().second;
    EXPECT_EQ(cv::countNonZero(step(rig, room, 1000)), 0) << "nothing to compare with";
    cv::Mat brighter;
    room.convertTo(brighter, -1, 1.0, 60.0);
    EXPECT_EQ(cv::countNonZero(step(rig, brighter, 1033)), 0);
    const auto& element = static_cast<const zarun::TemporalMultiFramesConditionalFGC&>(*rig.element);
    EXPECT_GT(element.foregroundRatio(), 0.6f);
    // The square that then moves in the brightened room is marked again.
    cv::Mat moved = brighter.clone();
    cv::rectangle(moved, cv::Rect(100, 100, 30, 30), cv::Scalar::all(0), cv::FILLED);
    EXPECT_GT(cv::countNonZero(step(rig, moved, 1066)), 500);
}

TEST(TemporalMultiFramesConditionalFGC, AMovedWindowMarksOnlyTheStripItUncovers)
{
    CapturingSink sink;
    // A still, textured scene seen through a window that moves by (8, 4):
    // past frames are shifted so that scene points line up, and only the
    // part of the new window the old one did not cover differs.
    cv::Mat scene;
    cv::resize(sampleFrames().front().second, scene, cv::Size(640, 480));
    scene.convertTo(scene, -1, 0.5, 80.0); // every value well above the threshold
    ElementRig rig("TemporalMultiFramesConditional", temporalSettings(0.9f, 1.0f));
    const cv::Rect first(100, 50, kWorkCols, kWorkRows);
    const cv::Rect second = first + cv::Point(8, 4);
    rig.owned.frame.rect = {first, first};
    step(rig, scene(first).clone(), 1000);
    rig.owned.frame.rect = {second, second};
    const cv::Mat mask = step(rig, scene(second).clone(), 1033);

    cv::Mat strip(mask.size(), CV_8UC1, cv::Scalar(0));
    strip.colRange(kWorkCols - 8, kWorkCols).setTo(255);
    strip.rowRange(kWorkRows - 4, kWorkRows).setTo(255);
    cv::Mat near;
    cv::dilate(strip, near, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(7, 7)));
    EXPECT_EQ(cv::countNonZero(mask & ~near), 0) << "marks away from the uncovered strip";
    EXPECT_GT(cv::countNonZero(mask & strip), 0.9 * cv::countNonZero(strip));
}

TEST(TemporalMultiKeepLatestFGC, ASquareThatStopsStaysMarked)
{
    CapturingSink sink;
    ElementRig rig("TemporalMultiKeepLatest", temporalSettings(0.002f));
    cv::Mat mask;
    int f = 0;
    for (; f < 6; ++f) mask = step(rig, squareAt({60 + 6 * f, 80}), 1000 + 33 * f);
    ASSERT_GT(cv::countNonZero(mask), 0);
    // Still for longer than the history: only the kept mask of its last
    // step (from 84 to 90) can mark it.
    for (int still = 0; still < 8; ++still, ++f) mask = step(rig, squareAt({90, 80}), 1000 + 33 * f);
    EXPECT_EQ(mask.at<uint8_t>(100, 86), 255) << "the stopped square's last step, left";
    EXPECT_EQ(mask.at<uint8_t>(100, 126), 255) << "and right";
    EXPECT_EQ(mask.at<uint8_t>(100, 110), 0) << "its inside never changed";

    // A reset forgets the kept mask with the past frames.
    ASSERT_EQ(rig.element->resetImpl(data_abstraction::PhysicalROI()), RESULT_OK);
    EXPECT_EQ(cv::countNonZero(step(rig, squareAt({90, 80}), 1000 + 33 * f)), 0);
}

TEST(MaskElementState, AWindowOfAnotherSizeStartsTheComparisonAfresh)
{
    // The window follows the zone, and its size with it: state of the old
    // size must not meet the new frame.
    for (const std::string type : {"AdaptiveThreshold", "AdaptiveThresholdPrevious", "TemporalMultiFramesConditional",
                                   "TemporalMultiKeepLatest"}) {
        SCOPED_TRACE(type);
        CapturingSink sink;
        ElementRig rig(type);
        step(rig, squareAt({60, 80}), 1000);
        step(rig, squareAt({70, 80}), 1033);
        OwnedFrame smaller(makeRawFrame(150, 200, 1066, 3));
        std::vector<cv::Mat> planes = planesOf(smaller.frame, 0);
        cv::Mat mask(150, 200, CV_8UC1, cv::Scalar(255));
        ASSERT_NO_THROW(EXPECT_EQ(rig.element->process(smaller.frame, planes, mask, rig.feedback, rig.intermediates),
                                  RESULT_OK));
        EXPECT_EQ(mask.size(), cv::Size(200, 150));
        if (type == "AdaptiveThresholdPrevious") {
            EXPECT_EQ(cv::countNonZero(mask), 0) << "a first frame of the new window";
        }
        EXPECT_EQ(sink.count(), 0u);
    }
}

} // namespace
} // namespace halvern_sdk::test
