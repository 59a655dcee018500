/*
 * Checks OpticalFlowDescriptorBuilder, which takes master-camera frames through process and a
 * FrameCache. When asked for a 2D candidate's descriptor, it tracks the candidate's point between
 * the last two frames inside the zone rectangle given to init or updateZone. By default the point
 * is followed from the previous frame into the current one, and the flow holds where the point
 * lands rather than the displacement; with of_flow_from_previous_frame false it is followed
 * backwards. Before a second frame, flow and error are both 0. Points outside the zone, clipped to
 * the image, are not tracked.
 */
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "data_abstraction/Descriptors.h"
#include "tests/support/TestSink.h"
#include "tests/zarun/shared_modules/CacheTestSupport.h"
#include "zarun/shared_modules/OpticalFlowDescriptorBuilder.h"

namespace halvern_sdk::test {
namespace {

using data_abstraction::Candidate2D;
using data_abstraction::OpticalFlowDescriptor;
using zarun::appearance_descriptor::kUntrackedError;
using zarun::appearance_descriptor::OpticalFlowDescriptorBuilder;

// Size of the synthetic frame; texture crops to exactly this size.
constexpr int kRows = 120;
constexpr int kCols = 160;

// omit names one key to leave out, so the missing-key test can use an otherwise full set; the key
// strings, spelling included, are the ones the builder looks up.
data_abstraction::ParameterSet flowParams(bool fromPrevious = true, const std::string& omit = "")
{
    data_abstraction::ParameterSet p;
    if (omit != "of_flow_from_previous_frame") p.set("of_flow_from_previous_frame", fromPrevious);
    if (omit != "of_intergration_window_size") p.set("of_intergration_window_size", 21u);
    if (omit != "of_pyramid_depth") p.set("of_pyramid_depth", 2u);
    return p;
}

// Every 2D box gets the same rectangle; columns run from x to x + width and rows from y to y +
// height, and the end is excluded: with x 10 and width 140, x 149.9 is tracked and x 150 is not.
data_abstraction::PhysicalROI zoneOf(const cv::Rect& r)
{
    data_abstraction::PhysicalROI zone;
    for (BoundingBox2D& box : zone.box2D) {
        box.colRange = {r.x, r.x + r.width};
        box.rowRange = {r.y, r.y + r.height};
    }
    return zone;
}

// Smooth texture, shifted by (dx, dy) pixels.
cv::Mat texture(float dx, float dy)
{
    // Built once; the fixed RNG seed 11 makes the texture identical in every test, and the blur
    // with sigma 2.5 gives smooth gradients the tracker can follow.
    static const cv::Mat base = [] {
        // 40 pixels larger than the frame, so the 20-pixel crop margin hides the reflected border
        // for shifts up to 20; the tests shift by at most 6.
        cv::Mat noise(kRows + 40, kCols + 40, CV_8UC3);
        cv::RNG rng(11);
        rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
        cv::GaussianBlur(noise, noise, cv::Size(0, 0), 2.5);
        cv::normalize(noise, noise, 0, 255, cv::NORM_MINMAX);
        return noise;
    }();
    // Pure translation: a feature at p in the base lands at p + (dx, dy), so (70, 60) in
    // texture(0, 0) sits at (73, 62) in texture(3, 2).
    const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, dx, 0, 1, dy);
    cv::Mat moved;
    cv::warpAffine(base, moved, shift, base.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
    return moved(cv::Rect(20, 20, kCols, kRows)).clone();
}

struct FlowRig {
    OwnedFrame owned{makeRawFrame(kRows, kCols, 0)};
    zarun::FrameCache cache;
    OpticalFlowDescriptorBuilder builder;

    // Writes into the master image's own buffer and stamps both cameras' times; a repeated stamp
    // is what the builder sees as the same frame again.
    void digest(const cv::Mat& image, uint64_t stamp)
    {
        image.copyTo(imageOf(owned.frame, 0));
        owned.frame.timeStamp = {stamp, stamp};
        ASSERT_EQ(builder.process(cache, owned.frame, data_abstraction::VC_MASTER), RESULT_OK);
    }
    OpticalFlowDescriptor flowAt(float x, float y)
    {
        Candidate2D c;
        c.x = x;
        c.y = y;
        EXPECT_EQ(builder.computeDescriptor(cache, c, data_abstraction::VC_MASTER), RESULT_OK);
        // The builder stores the flow descriptor at index 1 of the candidate's descriptor list; a
        // missing descriptor or one of another type fails the check and yields a default
        // descriptor.
        const auto d = std::dynamic_pointer_cast<OpticalFlowDescriptor>(c.descriptors.get(1));
        EXPECT_TRUE(d);
        return d ? *d : OpticalFlowDescriptor{};
    }
};

TEST(OpticalFlowDescriptor, TracksATranslationFromTheSecondFrameOn)
{
    CapturingSink sink;
    FlowRig rig;
    const cv::Rect zone(10, 8, 140, 104);
    ASSERT_EQ(rig.builder.init(flowParams(), zoneOf(zone)), RESULT_OK);
    rig.digest(texture(0, 0), 100);
    const OpticalFlowDescriptor first = rig.flowAt(70.0f, 60.0f);
    // Only one frame so far: flow and error are both 0.
    EXPECT_EQ(first.flow, (std::array<float, 2>{0.0f, 0.0f}));
    EXPECT_EQ(first.error, 0.0f);

    rig.digest(texture(3, 2), 133);
    // The same frame again does not shift the current frame into the previous.
    rig.digest(texture(3, 2), 133);
    for (const cv::Point2f p : {cv::Point2f(70.0f, 60.0f), cv::Point2f(40.5f, 30.25f), cv::Point2f(120.0f, 90.0f)}) {
        const OpticalFlowDescriptor d = rig.flowAt(p.x, p.y);
        // Flow is the tracked position in the new frame, p plus the shift (3, 2), to within 0.1
        // pixel, the sub-pixel point included.
        EXPECT_NEAR(d.flow[0], p.x + 3.0f, 0.1f) << p;
        EXPECT_NEAR(d.flow[1], p.y + 2.0f, 0.1f) << p;
        EXPECT_LT(d.error, kUntrackedError);
    }
}

TEST(OpticalFlowDescriptor, PointsOutsideTheRectangleAreUntracked)
{
    CapturingSink sink;
    FlowRig rig;
    const cv::Rect zone(10, 8, 140, 104);
    ASSERT_EQ(rig.builder.init(flowParams(), zoneOf(zone)), RESULT_OK);
    rig.digest(texture(0, 0), 100);
    rig.digest(texture(3, 2), 133);
    struct Case {
        float x, y;
        bool tracked;
    };
    // The zone covers x 10..150 and y 8..112: the start edges are inside, while x 150, y 112 and x
    // 9.9 are outside.
    for (const Case c : {Case{10.0f, 8.0f, true}, Case{149.9f, 50.0f, true}, Case{150.0f, 50.0f, false},
                         Case{9.9f, 50.0f, false}, Case{50.0f, 112.0f, false}}) {
        const OpticalFlowDescriptor d = rig.flowAt(c.x, c.y);
        if (c.tracked) {
            EXPECT_LT(d.error, kUntrackedError) << c.x << "," << c.y;
        } else {
            // An untracked point carries this error value and zero flow.
            EXPECT_EQ(d.error, 2147483648.0f) << c.x << "," << c.y;
            EXPECT_EQ(d.flow, (std::array<float, 2>{0.0f, 0.0f}));
        }
    }
}

TEST(OpticalFlowDescriptor, ZonesReachingPastTheImageAreClipped)
{
    CapturingSink sink;
    struct Case {
        data_abstraction::PhysicalROI zone;
        bool tracks;
    };
    // An unset zone is (-1, -1, 0, 0); a zone may reach past the window.
    for (const Case& c : {Case{data_abstraction::PhysicalROI{}, false}, Case{zoneOf(cv::Rect(-30, -20, 400, 300)), true},
                          Case{zoneOf(cv::Rect(500, 400, 50, 50)), false}}) {
        // A fresh rig for each case, so no frame history carries over.
        FlowRig rig;
        ASSERT_EQ(rig.builder.init(flowParams(), c.zone), RESULT_OK);
        rig.digest(texture(0, 0), 100);
        rig.digest(texture(3, 2), 133);
        const OpticalFlowDescriptor d = rig.flowAt(70.0f, 60.0f);
        // The oversized zone is clipped to the frame and tracks; the unset zone and the one beyond
        // the frame leave nothing to track.
        if (c.tracks) {
            EXPECT_NEAR(d.flow[0], 73.0f, 0.1f);
            EXPECT_NEAR(d.flow[1], 62.0f, 0.1f);
        } else {
            EXPECT_EQ(d.error, kUntrackedError);
        }
    }
}

TEST(OpticalFlowDescriptor, ZoneChangeRestartsTrackingAndMissingKeysFail)
{
    CapturingSink sink;
    FlowRig rig;
    ASSERT_EQ(rig.builder.init(flowParams(), zoneOf(cv::Rect(0, 0, kCols, kRows))), RESULT_OK);
    rig.digest(texture(0, 0), 100);
    rig.digest(texture(3, 2), 133);
    // updateZone drops the history: the repeated frame at 133 is taken as a first frame again,
    // with error 0.
    ASSERT_EQ(rig.builder.updateZone(zoneOf(cv::Rect(0, 0, kCols, kRows))), RESULT_OK);
    rig.digest(texture(3, 2), 133);
    EXPECT_EQ(rig.flowAt(70.0f, 60.0f).error, 0.0f);
    rig.digest(texture(6, 4), 166);
    // The next frame, shifted by (6, 4), is tracked against the one at 133, which is 3 pixels away
    // in x, so 70 becomes 73.
    EXPECT_NEAR(rig.flowAt(70.0f, 60.0f).flow[0], 73.0f, 0.1f);

    for (const char* key : {"of_flow_from_previous_frame", "of_intergration_window_size", "of_pyramid_depth"}) {
        const data_abstraction::ParameterSet p = flowParams(true, key);
        OpticalFlowDescriptorBuilder fresh;
        // Each missing key makes init fail with RESULT_BAD_PARAMETER and log that key's name.
        EXPECT_EQ(fresh.init(p, {}), RESULT_BAD_PARAMETER) << key;
        EXPECT_TRUE(sink.has(std::string("Parameter ") + key + " not found!")) << key;
    }
}

TEST(OpticalFlowDescriptor, BackwardFlowTracksIntoThePreviousFrame)
{
    CapturingSink sink;
    FlowRig rig;
    ASSERT_EQ(rig.builder.init(flowParams(false), zoneOf(cv::Rect(0, 0, kCols, kRows))), RESULT_OK);
    rig.digest(texture(0, 0), 100);
    rig.digest(texture(3, 2), 133);
    // Backward: the point at (73, 62) in the current frame is followed into the previous one and
    // lands at (70, 60).
    const OpticalFlowDescriptor d = rig.flowAt(73.0f, 62.0f);
    EXPECT_NEAR(d.flow[0], 70.0f, 0.1f);
    EXPECT_NEAR(d.flow[1], 60.0f, 0.1f);
}

} // namespace
} // namespace halvern_sdk::test
