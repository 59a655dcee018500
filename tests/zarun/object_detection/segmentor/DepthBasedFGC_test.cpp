/*
 * Tests for the depth-based foreground element, which reads dense-stereo maps from the frame cache
 * and narrows a running 8-bit mask in place. DepthRig creates the element by name, initialises it,
 * and hands a raw frame to the frame cache. The disparity map (slot 0,0) and invalid map (slot
 * 0,2) must be stored before run calls process. The tests cover the choice of dilation kernel from
 * the zone's depth, smoothing and forgetting of the tracked candidate's depth, removal behind the
 * focus and outside its box, and dilation reach. They also cover pixels without disparity,
 * failures from missing or misfit maps, and a missing parameter at init.
 */
#include <gtest/gtest.h>

#include <memory>

#include "tests/support/TestSink.h"
#include "tests/zarun/object_detection/segmentor/SegmentorTestSupport.h"
#include "zarun/object_detection/segmentor/DepthBasedFGC.h"

namespace halvern_sdk::test {
namespace {

using data_abstraction::ListTrackerCandidates;
using data_abstraction::ParameterSet;
using zarun::DepthBasedFGC;

// Owns everything one element needs across frames: the cache, the frame, and the intermediates and
// planes that every run passes back to process unchanged.
struct DepthRig {
    RectifiedCache rc;
    // The frame lives as long as the rig, because the frame cache receives it in the constructor
    // and every process call uses it again.
    OwnedFrame owned{makeRawFrame(kWorkRows, kWorkCols, 10)};
    std::unique_ptr<zarun::ForegroundContour> element;
    ParameterSet intermediates;
    std::vector<cv::Mat> planes;

    explicit DepthRig(ParameterSet params = depthElement())
    {
        // The element must exist before init, and init must come before the frame is handed to the
        // cache, which is the order kept here.
        element = zarun::ForegroundContour::create("DepthBasedFGC", data_abstraction::VC_MASTER, *rc.cache);
        // Every rig overrides color_space with "111", whatever the caller's parameters carried.
        params.set("color_space", std::string("111"));
        // EXPECT rather than ASSERT, so a failed init in the constructor is recorded and the test
        // goes on to fail at its own checks.
        EXPECT_EQ(element->init(params), RESULT_OK);
        EXPECT_EQ(rc.cache->m_frameCache->setFrame(owned.frame), RESULT_OK);
    }
    // Unchecked downcast that holds only because the factory was asked for "DepthBasedFGC".
    DepthBasedFGC& depth() { return static_cast<DepthBasedFGC&>(*element); }
    const zarun::PhysicalROIHandler& handler() const { return *rc.cache->m_physicalRoiHandler; }
    // Disparity is stored in sixteenths of a pixel and truncated toward zero, so a disparity of
    // 10.3 becomes 164 (164.8 cut down).
    int16_t disparityOf(float mm) const { return static_cast<int16_t>(handler().depth2Disparity(mm) * 16.0f); }

    // Dense stereo's maps: `left` mm left of column 160, `right` mm from it on;
    // every pixel has a disparity, so the invalid mask marks none.
    void storeMaps(float left, float right)
    {
        // The whole map is filled with the right-hand value first, then the left half of the
        // columns is overwritten.
        cv::Mat disparity(kWorkRows, kWorkCols, CV_16SC1, cv::Scalar(disparityOf(right)));
        disparity(cv::Rect(0, 0, kWorkCols / 2, kWorkRows)).setTo(disparityOf(left));
        // ASSERT inside a void helper returns only from storeMaps, so the test carries on after a
        // failed store.
        ASSERT_EQ(rc.cache->m_frameCache->storeImage(0, 0, disparity), RESULT_OK);
        ASSERT_EQ(rc.cache->m_frameCache->storeImage(0, 2, cv::Mat::zeros(kWorkRows, kWorkCols, CV_8UC1)),
                  RESULT_OK);
    }
    data_abstraction::TrackerCandidate fingerAt(float u, float v, float mm, bool selected = true) const
    {
        // trackerAt takes the disparity in plain pixels, not sixteenths, and reprojection fills
        // the candidate's 3-D position so that z matches the requested depth.
        data_abstraction::TrackerCandidate c = trackerAt(u, v, handler().depth2Disparity(mm), selected);
        handler().reproject2Dto3D(c);
        return c;
    }
    RESULT run(cv::Mat& mask, ListTrackerCandidates feedback = {})
    {
        // Feedback is taken by value, so a test can pass the same list to several runs.
        return element->process(owned.frame, planes, mask, feedback, intermediates);
    }
};

// Starting from all 255 means any zero after a run was cleared by the element.
cv::Mat allForeground() { return cv::Mat(kWorkRows, kWorkCols, CV_8UC1, cv::Scalar(255)); }

TEST(DepthBasedFGC, KernelFollowsTheZonesMidDepth)
{
    CapturingSink sink;
    ParameterSet params = depthElement();
    params.set("disparity_resolution", 0.0f);
    DepthRig rig(params);
    // Before any zone reset the long kernel is the active one.
    EXPECT_EQ(rig.depth().activeKernel().data, rig.depth().longKernel().data);
    struct Case {
        float zmin, zmax;
        bool near;
    };
    // The kernel switches at a mid depth of 900 mm: (800+1000)/2 = 900 picks the long kernel,
    // (800+999.9)/2 = 899.95 and (300+500)/2 = 400 pick the short one.
    for (const Case c : {Case{800.0f, 1000.0f, false}, Case{800.0f, 999.9f, true}, Case{300.0f, 500.0f, true}}) {
        data_abstraction::PhysicalROI zone;
        zone.box3D = box(-50, 50, -50, 50, c.zmin, c.zmax);
        ASSERT_EQ(rig.element->resetImpl(zone), RESULT_OK);
        const cv::Mat& expected = c.near ? rig.depth().shortKernel() : rig.depth().longKernel();
        EXPECT_EQ(rig.depth().activeKernel().data, expected.data) << c.zmin << ".." << c.zmax;
        // The disparity tolerance stays positive after each reset, even with disparity_resolution
        // set to 0 above.
        EXPECT_GT(rig.depth().maxDisparityDiff(), 0.0);
    }
    EXPECT_EQ(rig.depth().shortKernel().size(), cv::Size(3, 3));
    // cv::Size is width by height, so the long kernel is 5 columns wide and 7 rows tall.
    EXPECT_EQ(rig.depth().longKernel().size(), cv::Size(5, 7));
}

TEST(DepthBasedFGC, FocusIsSmoothedAndForgottenAfterTheResetFrames)
{
    CapturingSink sink;
    // The 3 and 0.25 match the three frames without feedback and the smoothing weight checked
    // below.
    DepthRig rig(depthElement(3, 0.25f));
    rig.storeMaps(400.0f, 400.0f);
    ListTrackerCandidates first;
    first.add(rig.fingerAt(80.0f, 60.0f, 600.0f, false));  // not selected: ignored
    first.add(rig.fingerAt(100.0f, 60.0f, 400.0f));
    first.add(rig.fingerAt(120.0f, 60.0f, 800.0f));  // a later selected one is ignored too
    cv::Mat mask = allForeground();
    ASSERT_EQ(rig.run(mask, first), RESULT_OK);
    ASSERT_TRUE(rig.depth().hasTrackedCandidate());
    // first[1] is the first selected candidate, and z0 is its reprojected depth.
    const float z0 = first[1].z;
    EXPECT_FLOAT_EQ(rig.depth().trackedCandidate().z, z0);

    ListTrackerCandidates second;
    second.add(rig.fingerAt(100.0f, 60.0f, 500.0f));
    mask = allForeground();
    ASSERT_EQ(rig.run(mask, second), RESULT_OK);
    // Each new selected candidate is blended in with weight 0.25 against 0.75 of the previous
    // smoothed depth.
    EXPECT_FLOAT_EQ(rig.depth().trackedCandidate().z, 0.25f * second[0].z + 0.75f * z0);

    for (int frame = 1; frame <= 4; ++frame) {
        mask = allForeground();
        ASSERT_EQ(rig.run(mask), RESULT_OK);
        // Runs without feedback keep the last focus for three frames, and it is gone on the
        // fourth.
        EXPECT_EQ(rig.depth().hasTrackedCandidate(), frame <= 3) << frame;
    }
    // After the reset the next selected candidate starts the smoothing again.
    mask = allForeground();
    ASSERT_EQ(rig.run(mask, second), RESULT_OK);
    // Once forgotten, the first new candidate is taken as it is, with no blend against the old
    // depth.
    EXPECT_FLOAT_EQ(rig.depth().trackedCandidate().z, second[0].z);
}

TEST(DepthBasedFGC, PixelsBehindTheFocusAndOutsideTheBoxAreRemoved)
{
    CapturingSink sink;
    ParameterSet params = depthElement();
    params.set("use_localisation_mask", true);
    params.set("localize_fgc_mask", true);
    DepthRig rig(params);
    data_abstraction::PhysicalROI zone;
    // Both halves of the maps below (400 mm and 700 mm) lie inside this zone's 300–800 mm depth
    // range.
    zone.box3D = box(-100, 100, -100, 100, 300, 800);
    ASSERT_EQ(rig.element->resetImpl(zone), RESULT_OK);

    // Without a tracked finger: everything valid stays.
    rig.storeMaps(400.0f, 700.0f);
    cv::Mat mask = allForeground();
    ASSERT_EQ(rig.run(mask), RESULT_OK);
    // With no focus, every pixel with a disparity inside the zone survives.
    EXPECT_EQ(cv::countNonZero(mask), kWorkRows * kWorkCols);

    // A finger at 400 mm in the left half: the right half lies behind it and
    // the left half outside the box around the finger goes too.
    ListTrackerCandidates feedback;
    // u is the column and v the row, so the finger sits at mask.at(120, 80).
    feedback.add(rig.fingerAt(80.0f, 120.0f, 400.0f));
    mask = allForeground();
    ASSERT_EQ(rig.run(mask, feedback), RESULT_OK);
    EXPECT_EQ(mask.at<uint8_t>(120, 80), 255);
    EXPECT_EQ(mask.at<uint8_t>(120, 250), 0);
    EXPECT_EQ(mask.at<uint8_t>(5, 5), 0);
    // The result is written into the caller's buffer, which is also the element's named mask.
    EXPECT_EQ(mask.data, rig.element->getNamedMask().second.data);
    // Fewer than a quarter of all pixels survive once the box around the finger is applied.
    EXPECT_LT(cv::countNonZero(mask), kWorkRows * kWorkCols / 4);
}

TEST(DepthBasedFGC, ValidDisparityOutsideTheDilatedMaskDoesNotSurvive)
{
    CapturingSink sink;
    DepthRig rig;
    rig.storeMaps(400.0f, 400.0f);
    cv::Mat mask = cv::Mat::zeros(kWorkRows, kWorkCols, CV_8UC1);
    // The square covers columns and rows 100 to 119.
    mask(cv::Rect(100, 100, 20, 20)).setTo(255);
    ASSERT_EQ(rig.run(mask), RESULT_OK);
    EXPECT_EQ(mask.at<uint8_t>(110, 110), 255);
    EXPECT_EQ(mask.at<uint8_t>(10, 10), 0);
    // Two dilations with the 5 x 7 kernel reach at most 4 columns and 6 rows.
    EXPECT_EQ(mask.at<uint8_t>(110, 124), 0);
    EXPECT_EQ(mask.at<uint8_t>(110, 123), 255);
}

// Dense stereo marks the pixels its matcher found no disparity for (blank
// background) in its second map and with the invalid value in the first:
// they are not foreground, however much of the running mask they cover.
TEST(DepthBasedFGC, PixelsWithoutDisparityAreNotForeground)
{
    CapturingSink sink;
    DepthRig rig;
    // -1000 is the value these pixels carry as having no disparity, while the invalid map marks
    // them all with 255.
    cv::Mat disparity(kWorkRows, kWorkCols, CV_16SC1, cv::Scalar(-1000));
    cv::Mat invalid(kWorkRows, kWorkCols, CV_8UC1, cv::Scalar(255));
    // The hand spans columns 60–89 and rows 40–89, so the point (75, 65) used below lies inside
    // it.
    const cv::Rect hand(60, 40, 30, 50);
    disparity(hand).setTo(rig.disparityOf(400.0f));
    invalid(hand).setTo(0);
    ASSERT_EQ(rig.rc.cache->m_frameCache->storeImage(0, 0, disparity), RESULT_OK);
    ASSERT_EQ(rig.rc.cache->m_frameCache->storeImage(0, 2, invalid), RESULT_OK);
    for (const bool tracked : {false, true}) {
        ListTrackerCandidates feedback;
        if (tracked) feedback.add(rig.fingerAt(75.0f, 65.0f, 400.0f));
        cv::Mat mask = allForeground();
        ASSERT_EQ(rig.run(mask, feedback), RESULT_OK);
        EXPECT_EQ(mask.at<uint8_t>(65, 75), 255) << tracked;
        EXPECT_EQ(mask.at<uint8_t>(5, 5), 0) << tracked;
        EXPECT_EQ(mask.at<uint8_t>(200, 300), 0) << tracked;
        // The hand and the two dilations around it, nothing more.
        EXPECT_LT(cv::countNonZero(mask), 2 * hand.area()) << tracked;
    }
}

TEST(DepthBasedFGC, MissingOrMisfitMapsAreReportedNotAsserted)
{
    struct Case {
        cv::Mat disparity;
        cv::Mat invalid;
    };
    const cv::Mat goodDisparity(kWorkRows, kWorkCols, CV_16SC1, cv::Scalar(100));
    const cv::Mat goodInvalid = cv::Mat::zeros(kWorkRows, kWorkCols, CV_8UC1);
    // The cases are: no disparity map, no invalid map, a disparity map of the wrong size, and a
    // disparity map of the wrong type.
    for (const Case& c : {Case{cv::Mat(), goodInvalid}, Case{goodDisparity, cv::Mat()},
                          Case{cv::Mat(100, 100, CV_16SC1, cv::Scalar(1)), goodInvalid},
                          Case{cv::Mat(kWorkRows, kWorkCols, CV_8UC1, cv::Scalar(1)), goodInvalid}}) {
        // A fresh sink and rig for each case, so the log check cannot see an earlier case's
        // message.
        CapturingSink sink;
        DepthRig rig;
        if (!c.disparity.empty()) {
            ASSERT_EQ(rig.rc.cache->m_frameCache->storeImage(0, 0, c.disparity), RESULT_OK);
        }
        if (!c.invalid.empty()) {
            ASSERT_EQ(rig.rc.cache->m_frameCache->storeImage(0, 2, c.invalid), RESULT_OK);
        }
        cv::Mat mask = allForeground();
        const uint8_t* before = mask.data;
        EXPECT_EQ(rig.run(mask), RESULT_FAILURE);
        // On failure the mask keeps both its buffer and its contents.
        EXPECT_EQ(mask.data, before);
        EXPECT_EQ(cv::countNonZero(mask), kWorkRows * kWorkCols);
        EXPECT_TRUE(sink.contains("dense stereo did not run"));
    }
    // A frame without its images fails before anything.
    CapturingSink sink;
    DepthRig rig;
    cv::Mat mask = allForeground();
    // A default-constructed frame carries no images.
    data_abstraction::ZarunFrame none;
    ListTrackerCandidates feedback;
    EXPECT_EQ(rig.element->process(none, rig.planes, mask, feedback, rig.intermediates), RESULT_FAILURE);
}

TEST(DepthBasedFGC, MissingKeyFailsWithItsName)
{
    RectifiedCache rc;
    // A single cache serves every iteration, since each one creates its own element over it.
    for (const char* key : {"dilation_size_short", "alpha_z", "max_speckle_size"}) {
        CapturingSink sink;
        // The third argument names the key that depthElement leaves out.
        ParameterSet params = depthElement(3, 0.5f, key);
        params.set("color_space", std::string("111"));
        auto element = zarun::ForegroundContour::create("DepthBasedFGC", data_abstraction::VC_MASTER, *rc.cache);
        EXPECT_EQ(element->init(params), RESULT_BAD_PARAMETER) << key;
        EXPECT_TRUE(sink.has(std::string("Parameter ") + key + " not found!", 2)) << key;
    }
}

} // namespace
} // namespace halvern_sdk::test
