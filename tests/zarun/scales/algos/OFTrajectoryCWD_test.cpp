// The optical-flow wake-up detector on synthetic working frames put into the
// cache's rectified ring, with the engine's optical-flow descriptor builder.

#include <cmath>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "tests/support/TestSink.h"
#include "tests/zarun/shared_modules/CacheTestSupport.h"
#include "tools/fixtures/zarun/WakeupSectionFixture.h"
#include "zarun/scales/algos/OFTrajectoryCWD.h"

namespace halvern_sdk::test {
namespace {

using algos::OFTrajectoryCWD;
using algos::OFTrajectoryCWDData;
using data_abstraction::Candidate3D;
using data_abstraction::ParameterSet;
using zarun::WakeupHypothesis;

const char* const kKeys[] = {"of_orientation_th", "of_max_error", "max_centroid_distance", "of_max_magnitude",
                             "of_histogram_metric_thesh", "of_left_right_ratio_max",
                             "of_other_orientation_ratio_min", "num_interest_points", "reset_magnitude",
                             "reset_min_continuos_up_time", "reset_time_after_upward", "min_time_in_coarse",
                             "detect_interest_points", "of_max_swipe_duration", "interest_point_detector"};

ParameterSet detectorParams() { return fixtures::opticalFlowDetectorSection().params; }

// A cache at the listening resolution whose ring takes frames made here.
struct Bench {
    // rc is declared before detector, so the cache exists by the time detector is built with a
    // reference to it; swapping these two members would hand the detector an unconstructed cache.
    RectifiedCache rc;
    OFTrajectoryCWD detector{*rc.cache};
    // Time stamp for the next pushed frame: it starts at 1000 and each push adds its step, which
    // is 33 by default.
    uint64_t time = 1000;

    // The descriptor builder has to be initialised before the first push, because push runs its
    // process on every frame.
    explicit Bench(ParameterSet params = detectorParams())
    {
        EXPECT_EQ(rc.cache->m_descriptorBuilder->init(fixtures::opticalFlowBuilderParams()), RESULT_OK);
        EXPECT_EQ(detector.init(params), RESULT_OK);
    }
    const zarun::PhysicalROIHandler& handler() const { return *rc.cache->m_physicalRoiHandler; }
    // Every image fed to the ring and the zero mask passed to the detector take this
    // half-resolution size from the ROI handler.
    cv::Size size() const { return {static_cast<int>(handler().getHalfCols()), static_cast<int>(handler().getHalfRows())}; }

    // Makes `image` the newest rectified frame (both cameras) and digests it.
    data_abstraction::ZarunFrame push(const cv::Mat& image, uint64_t step = 33)
    {
        auto& ring = *rc.cache->m_remappedFrameBuffer;
        // After recycling, the front slot is the one rewritten as the newest frame.
        ring.recycleOldest();
        data_abstraction::ZarunFrame& f = ring.buffer.front();
        // Three bytes per pixel, matching the CV_8UC3 images from texture; the slot is reallocated
        // only when its rows, columns or byte size differ, so a run of same-size pushes reuses it.
        const size_t bytes = image.total() * 3;
        if (f.rows != image.rows || f.cols != image.cols || f.size[0] != bytes) {
            f.allocate(image.rows, image.cols, bytes);
        }
        // Both cameras get the same image and the same time stamp.
        for (int camera = 0; camera < 2; ++camera) {
            cv::Mat target;
            f.getImage(target, camera);
            image.copyTo(target);
            f.timeStamp[camera] = time;
        }
        time += step;
        // The builder digests the newest ring frame into the descriptors that the detector reads
        // when a frame is scored.
        EXPECT_EQ(rc.cache->m_descriptorBuilder->process(*rc.cache), RESULT_OK);
        return f;
    }

    // A hypothesis on a rectangular blob around (u, v) at disparity d.
    WakeupHypothesis hypothesis(const cv::Rect& r, float d) const
    {
        WakeupHypothesis h;
        // The outline runs along the top edge to the right, down the right edge, back along the
        // bottom and up the left edge, with each corner listed once; for the 80 by 80 rectangle at
        // (120, 80) that makes 4 × 80 = 320 points.
        for (int x = r.x; x < r.x + r.width; ++x) h.blob.outline.emplace_back(x, r.y);
        for (int y = r.y; y < r.y + r.height; ++y) h.blob.outline.emplace_back(r.x + r.width, y);
        for (int x = r.x + r.width; x > r.x; --x) h.blob.outline.emplace_back(x, r.y + r.height);
        for (int y = r.y + r.height; y > r.y; --y) h.blob.outline.emplace_back(r.x, y);
        // Integer halving: for the rectangle at (120, 80) the centre is (160, 120).
        h.blob.imageCentreX = static_cast<float>(r.x + r.width / 2);
        h.blob.imageCentreY = static_cast<float>(r.y + r.height / 2);
        h.blob.disparityMax = d;
        h.blob.centre.u = h.blob.imageCentreX;
        h.blob.centre.v = h.blob.imageCentreY;
        h.blob.centre.d = d;
        // Fills the blob centre's 3D coordinates from its u, v and disparity.
        handler().reproject2Dto3D(h.blob.centre);
        h.blob.weight = 1.0f;
        // A large default alive time; the wave test overrides it to probe the min_time_in_coarse
        // gate.
        h.aliveTime = 10000;
        return h;
    }
    float score(const data_abstraction::ZarunFrame& f, WakeupHypothesis& h)
    {
        // The detector does not always write confidence (see the empty-outline case), so the
        // starting value is returned unchanged whenever it skips the write.
        float confidence = -7.0f;
        EXPECT_EQ(detector.computeDescriptorAndConfidence(f, h, cv::Mat::zeros(size(), CV_8U), confidence), RESULT_OK);
        return confidence;
    }
};

// Blurred uniform noise; the fixed seed makes every call with the same size and seed return the
// same image.
cv::Mat texture(cv::Size size, int seed = 7)
{
    cv::Mat noise(size, CV_8UC3);
    cv::RNG rng(static_cast<uint64_t>(seed));
    rng.fill(noise, cv::RNG::UNIFORM, 0, 255);
    cv::GaussianBlur(noise, noise, cv::Size(5, 5), 1.5);
    return noise;
}

cv::Mat shifted(const cv::Mat& image, float dx, float dy)
{
    // Translation matrix: content moves dx pixels right and dy pixels down, and the reflected
    // border fills the uncovered strip.
    cv::Mat m = (cv::Mat_<double>(2, 3) << 1, 0, dx, 0, 1, dy);
    cv::Mat out;
    cv::warpAffine(image, out, m, image.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
    return out;
}

TEST(OFTrajectoryCWD, FactoryBuildsItForItsExactNameOnly)
{
    CapturingSink sink;
    RectifiedCache rc;
    auto detector = algos::createGestureDetector("OF_WAKEUP_DETECTOR", *rc.cache);
    // The detector must be built for exactly "OF_WAKEUP_DETECTOR"; any other spelling, including
    // lower and mixed case or an empty name, yields nullptr.
    EXPECT_NE(dynamic_cast<OFTrajectoryCWD*>(detector.get()), nullptr);
    const auto& entries = algos::GestureDetector::factory().entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].type, "HOG_WAKEUP_DETECTOR");
    EXPECT_EQ(entries[1].type, "OF_WAKEUP_DETECTOR");
    for (const char* type : {"HOG_WAKEUP_DETECTOR", "of_wakeup_detector", "Of_Wakeup_Detector", "hog_wakeup_detector", ""}) {
        EXPECT_EQ(algos::createGestureDetector(type, *rc.cache), nullptr) << type;
    }
    // None of the failed lookups writes a report.
    EXPECT_EQ(sink.count(), 0u);
}

TEST(OFTrajectoryCWD, InitNeedsAllFifteenKeysAKnownDetectorAndAThreeValueGate)
{
    RectifiedCache rc;
    for (const char* key : kKeys) {
        CapturingSink sink;
        // The fixture section with this one key left out.
        ParameterSet less = fixtures::opticalFlowDetectorSection(key).params;
        OFTrajectoryCWD detector(*rc.cache);
        EXPECT_EQ(detector.init(less), RESULT_BAD_PARAMETER) << key;
        EXPECT_TRUE(sink.has(std::string("The parameter ") + key + " is not defined.", 2)) << key;
    }
    struct Case {
        const char* detectorName;
        std::vector<float> gate;
        RESULT expected;
        const char* report;
    };
    // Any name other than the listed ones, including lower-case "fast", fails with a null-pointer
    // report; a known name with a gate of two or four values fails with the three-value report.
    const Case cases[] = {
        {"STAR", {60, 60, 60}, RESULT_FAILURE, "ERROR: NULL Pointer\n"},
        {"SURF", {60, 60, 60}, RESULT_FAILURE, "ERROR: NULL Pointer\n"},
        {"Dense", {60, 60, 60}, RESULT_FAILURE, "ERROR: NULL Pointer\n"},
        {"fast", {60, 60, 60}, RESULT_FAILURE, "ERROR: NULL Pointer\n"},
        {"FAST", {60, 60}, RESULT_BAD_PARAMETER, "max_centroid_distance must contain 3 values"},
        {"HARRIS", {60, 60, 60, 60}, RESULT_BAD_PARAMETER, "max_centroid_distance must contain 3 values"},
    };
    for (const Case& c : cases) {
        CapturingSink sink;
        ParameterSet p = detectorParams();
        p.set("interest_point_detector", std::string(c.detectorName));
        p.set("max_centroid_distance", c.gate);
        OFTrajectoryCWD detector(*rc.cache);
        EXPECT_EQ(detector.init(p), c.expected) << c.detectorName;
        EXPECT_TRUE(sink.has(c.report, 2)) << c.detectorName;
    }
    for (const char* name : {"FAST", "ORB", "BRISK", "MSER", "GFTT", "HARRIS", "SimpleBlob", "SIFT"}) {
        EXPECT_TRUE(OFTrajectoryCWD::createFeatureDetector(name)) << name;
    }
    CapturingSink sink;
    ParameterSet p = detectorParams();
    p.set("of_orientation_th", 30.0f);
    OFTrajectoryCWD detector(*rc.cache);
    ASSERT_EQ(detector.init(p), RESULT_OK);
    EXPECT_EQ(detector.orientationTh(), 30.0f);
    EXPECT_EQ(detector.horizontalLimit(), 150.0f);
}

TEST(OFTrajectoryCWD, AKnownShiftPutsItsLengthIntoOneHorizontalBin)
{
    CapturingSink sink;
    ParameterSet p = detectorParams();
    // Without interest-point detection, 16 points are tracked.
    p.set("detect_interest_points", false);
    p.set("num_interest_points", 16);
    Bench b(p);
    const cv::Mat image = texture(b.size());
    const cv::Rect r(120, 80, 80, 80);
    Candidate3D at;
    at.x = 0;
    at.y = 0;
    at.z = 450;
    // Projects a point 450 units straight ahead to get the disparity used for the blob.
    b.handler().project3Dto2D(at);
    for (const float shift : {2.0f, -3.0f}) {
        SCOPED_TRACE(shift);
        WakeupHypothesis h = b.hypothesis(r, at.d);
        // Three pushes per shift: a seed frame, the same image scored as a frame with no motion,
        // then the shifted image scored.
        b.push(image);  // the previous frame of the next one
        b.score(b.push(image), h);
        auto f1 = b.push(shifted(image, shift, 0.0f));
        b.score(f1, h);
        const OFTrajectoryCWDData* d = OFTrajectoryCWD::stateOf(h);
        ASSERT_NE(d, nullptr);
        const double fx = b.handler().getCalibData().P_master.at<double>(0, 0);
        // Sixteen points, each displaced |shift| pixels at depth 450: for a shift of 2 the bin
        // should hold 16 × 2 × 450 / fx = 14400 / fx.
        const double expected = 16.0 * std::fabs(shift) * 450.0 / fx;
        // The engine's x runs to the left: a shift to the right is -x.
        const float bin = shift > 0 ? d->histNegX : d->histPosX;
        const float other = shift > 0 ? d->histPosX : d->histNegX;
        // The 3 % tolerance allows for bilinear resampling in shifted.
        EXPECT_NEAR(bin, expected, 0.03 * expected);
        EXPECT_EQ(other, 0.0f);
        EXPECT_LT(d->histNegY + d->histPosY, 0.03 * expected);
        EXPECT_EQ(d->leftRightRatio, 2147483648.0f);
        // A single one-way shift scores 0.
        EXPECT_EQ(d->confidence, 0.0f);
    }
}

TEST(OFTrajectoryCWD, AWaveScoresOneOnlyWithTheMetricAboveItsThresholdAndAliveLongEnough)
{
    CapturingSink sink;
    ParameterSet p = detectorParams();
    p.set("detect_interest_points", false);
    p.set("num_interest_points", 16);
    p.set("of_histogram_metric_thesh", 20.0f);
    p.set("min_time_in_coarse", 500);
    Bench b(p);
    const cv::Mat image = texture(b.size());
    const cv::Rect r(120, 80, 80, 80);
    Candidate3D at;
    at.z = 450;
    at.x = at.y = 0;
    b.handler().project3Dto2D(at);
    struct Case {
        uint32_t alive;
        int swings;
        float expected;
    };
    // 499 sits just below the min_time_in_coarse of 500 and scores 0, while 500 scores 1, so the
    // alive gate is inclusive; a single swing keeps the metric under its threshold of 20.
    for (const Case& c : {Case{1000, 6, 1.0f}, Case{499, 6, 0.0f}, Case{500, 6, 1.0f}, Case{1000, 1, 0.0f}}) {
        SCOPED_TRACE(::testing::Message() << "alive " << c.alive << " swings " << c.swings);
        WakeupHypothesis h = b.hypothesis(r, at.d);
        h.aliveTime = c.alive;
        float confidence = 0.0f;
        float x = 0.0f;
        b.score(b.push(image), h);
        for (int i = 0; i < c.swings; ++i) {
            // x goes 3, 0, 3, 0, …, so each scored frame moves the image 3 px, in alternating
            // directions.
            x += (i % 2 == 0) ? 3.0f : -3.0f;
            confidence = b.score(b.push(shifted(image, x, 0.0f)), h);
        }
        EXPECT_EQ(confidence, c.expected);
        const OFTrajectoryCWDData* d = OFTrajectoryCWD::stateOf(h);
        EXPECT_EQ(d->confidence, c.expected);
        // The hypothesis's alive time is copied into the state.
        EXPECT_EQ(d->aliveTime, static_cast<int>(c.alive));
    }
}

TEST(OFTrajectoryCWD, EdgeCasesOfTheState)
{
    CapturingSink sink;
    ParameterSet p = detectorParams();
    p.set("detect_interest_points", false);
    p.set("num_interest_points", 16);
    p.set("of_max_swipe_duration", 4);
    Bench b(p);
    const cv::Mat image = texture(b.size());
    const cv::Rect r(120, 80, 80, 80);
    Candidate3D at;
    at.z = 450;
    at.x = at.y = 0;
    b.handler().project3Dto2D(at);

    // A blob without outline counts the frame only.
    WakeupHypothesis empty = b.hypothesis(r, at.d);
    // With no outline, no descriptor is built: confidence stays 0.25, but the state still counts
    // one frame.
    empty.blob.outline.clear();
    float untouched = 0.25f;
    auto f = b.push(image);
    EXPECT_EQ(b.detector.computeDescriptorAndConfidence(f, empty, cv::Mat(), untouched), RESULT_OK);
    EXPECT_EQ(untouched, 0.25f);
    ASSERT_NE(OFTrajectoryCWD::stateOf(empty), nullptr);
    EXPECT_EQ(OFTrajectoryCWD::stateOf(empty)->frames, 1);

    // After the swipe duration the history starts afresh.
    WakeupHypothesis h = b.hypothesis(r, at.d);
    b.score(b.push(image), h);
    float x = 0.0f;
    // The image moves to 2, 4 and 6 px, three 2-px rightward steps; with the first push the state
    // holds 4 frames.
    for (int i = 0; i < 3; ++i) b.score(b.push(shifted(image, x += 2.0f, 0.0f)), h);
    const OFTrajectoryCWDData* before = OFTrajectoryCWD::stateOf(h);
    EXPECT_EQ(before->frames, 4);
    EXPECT_GT(before->histNegX, 0.0f);
    // With of_max_swipe_duration 4 and 4 frames already counted, this frame replaces the state
    // with a new object and zeroes the frame count.
    b.score(b.push(shifted(image, x, 0.0f)), h);  // no motion
    const OFTrajectoryCWDData* after = OFTrajectoryCWD::stateOf(h);
    EXPECT_NE(after, before);
    EXPECT_EQ(after->frames, 0);
    EXPECT_LT(after->histNegX, 0.05f);

    // A frame with no accepted point: not a number, neither upward nor a restart.
    ParameterSet strict = p;
    // A negative error limit leaves no tracked point accepted, as the checks below confirm.
    strict.set("of_max_error", -1.0f);
    Bench s(strict);
    WakeupHypothesis none = s.hypothesis(r, at.d);
    s.score(s.push(image), none);
    s.score(s.push(shifted(image, 2.0f, 0.0f)), none);
    const OFTrajectoryCWDData* d = OFTrajectoryCWD::stateOf(none);
    // Means over zero points come out NaN, while the orientation stays 0 and the histograms stay
    // empty.
    EXPECT_TRUE(std::isnan(d->meanMagnitude));
    EXPECT_TRUE(std::isnan(d->meanError));
    EXPECT_EQ(d->meanOrientation, 0.0f);
    EXPECT_EQ(d->upTime, 0);
    EXPECT_FALSE(d->resetDone);
    EXPECT_EQ(d->histNegX + d->histPosX + d->histNegY + d->histPosY, 0.0f);
}

TEST(OFTrajectoryCWD, UpwardMovementTurningHorizontalRestartsTheHistoryOnce)
{
    CapturingSink sink;
    ParameterSet p = detectorParams();
    p.set("detect_interest_points", false);
    p.set("num_interest_points", 16);
    // Reset needs upward motion of magnitude at least 1 lasting 60 ms; the large swipe duration
    // keeps the history from restarting on its own.
    p.set("reset_magnitude", 1.0f);
    p.set("reset_min_continuos_up_time", 60);
    p.set("reset_time_after_upward", 500);
    p.set("of_max_swipe_duration", 100);
    Bench b(p);
    const cv::Mat image = texture(b.size());
    const cv::Rect r(120, 80, 80, 80);
    Candidate3D at;
    at.z = 450;
    at.x = at.y = 0;
    b.handler().project3Dto2D(at);
    WakeupHypothesis h = b.hypothesis(r, at.d);
    b.score(b.push(image), h);
    // The engine's y runs up: image rows growing are negative y.
    float y = 0.0f;
    // The image moves 3, 6 and 9 rows down, which is upward for the engine; three 33 ms frames
    // give at least 60 ms of up time.
    for (int i = 0; i < 3; ++i) b.score(b.push(shifted(image, 0.0f, y += 3.0f)), h);
    const OFTrajectoryCWDData* up = OFTrajectoryCWD::stateOf(h);
    EXPECT_GE(up->upTime, 60);
    EXPECT_FALSE(up->resetDone);
    // A 3-px horizontal step at the same y turns the motion horizontal: the state is replaced,
    // resetDone is set, and the hypothesis's alive time is zeroed.
    b.score(b.push(shifted(image, 3.0f, y)), h);
    const OFTrajectoryCWDData* restarted = OFTrajectoryCWD::stateOf(h);
    EXPECT_NE(restarted, up);
    EXPECT_TRUE(restarted->resetDone);
    EXPECT_EQ(h.aliveTime, 0u);
    EXPECT_GT(restarted->histNegX, 0.0f);  // this frame's motion counts in the new history
    EXPECT_EQ(restarted->histNegY, 0.0f);
    // Once: more upward then horizontal motion keeps that history.
    h.aliveTime = 5000;
    for (int i = 0; i < 3; ++i) b.score(b.push(shifted(image, 3.0f, y += 3.0f)), h);
    b.score(b.push(shifted(image, 6.0f, y)), h);
    // Because resetDone is already set, the same upward-then-horizontal pattern neither replaces
    // the state nor touches the alive time.
    EXPECT_EQ(OFTrajectoryCWD::stateOf(h), restarted);
    EXPECT_EQ(h.aliveTime, 5000u);
}

} // namespace
} // namespace halvern_sdk::test
