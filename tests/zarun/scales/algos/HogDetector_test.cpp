// The HOG wake-up detector: its keys and model nodes, the padded frame, the
// counting of positive frames per hypothesis, the window grid and where its
// windows are cut.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "data_abstraction/ParameterSet.h"
#include "tests/support/AddressSpaceLimit.h"
#include "tests/support/TestSink.h"
#include "tests/zarun/scales/algos/HogTestSupport.h"
#include "tests/zarun/shared_modules/CacheTestSupport.h"
#include "zarun/scales/algos/HogDetector.h"
#include "zarun/shared_modules/ZarunCache.h"

namespace halvern_sdk::test {
namespace hog_detector_test {

using algos::HogDetector;
using data_abstraction::ParameterSet;

// This is the order in which init looks up the keys: the test that skips one key and the next
// expects a report naming the first, so this list must follow the detector's order. The first nine
// match, in order, the grid array detectorParams writes; "standartd_depth" is the key as it is
// spelled.
const char* const kKeys[] = {"shift_x_min_mm", "shift_x_max_mm", "shift_x_step_mm", "shift_y_min_mm",
                             "shift_y_max_mm", "shift_y_step_mm", "shift_z_min_mm", "shift_z_max_mm",
                             "shift_z_step_mm", "positive_thresh", "min_positive_count", "standartd_depth",
                             "positive_label", "model_file"};

// The defaults give one window per axis: each range is 0..0 with step 10, so only the zero shift
// is tried. A frame counts when more than thresh of its window scores carry label, and a
// hypothesis needs minCount such frames.
struct Grid {
    float xMin = 0, xMax = 0, xStep = 10, yMin = 0, yMax = 0, yStep = 10, zMin = 0, zMax = 0, zStep = 10;
    float thresh = 0.5f;
    int minCount = 3;
    float label = 3.0f;
};

// Builds the detector's settings from a grid, leaving out every key named in skip so that a
// missing-key report can be provoked. min_positive_count is stored as an int and the label as a
// float; standartd_depth is always 123, which the model's own standardDepth node replaces.
ParameterSet detectorParams(const std::string& model, const Grid& g = {}, const std::vector<std::string>& skip = {})
{
    ParameterSet p;
    const auto put = [&](const std::string& key, const auto& value) {
        if (std::find(skip.begin(), skip.end(), key) == skip.end()) p.set(key, value);
    };
    const float grid[9] = {g.xMin, g.xMax, g.xStep, g.yMin, g.yMax, g.yStep, g.zMin, g.zMax, g.zStep};
    for (int i = 0; i < 9; ++i) put(kKeys[i], grid[i]);
    put("positive_thresh", g.thresh);
    put("min_positive_count", g.minCount);
    put("standartd_depth", 123.0f);
    put("positive_label", g.label);
    put("model_file", model);
    return p;
}

// A 32 x 32 model with the wake-up nodes (each left out when its text is
// empty) whose SVM answers one label for every window when `constant`.
std::string writeWakeupModel(const std::string& name, const std::string& standardDepth = "450.",
                             const std::string& useMasks = "0", bool constant = true)
{
    SyntheticHogModel m;
    m.window = cv::Size(32, 32);
    writeSyntheticHogModel(name, m);
    // writeSyntheticHogModel writes the model under zarunDataRoot as name.yml. The text is edited
    // there, and the name, not the path, is returned as the model_file value.
    const std::filesystem::path file = zarunDataRoot() / (name + ".yml");
    std::string text = readFile(file);
    // A bias far beyond any descriptor's reach: the decision value's sign,
    // and so the label, is the same for every window.
    if (constant) text = std::regex_replace(text, std::regex("rho: [-+0-9.eE]+"), "rho: -1.0e+09");
    // An empty text leaves the node out; init answers that with RESULT_FAILURE and no report.
    if (!standardDepth.empty()) text += "standardDepth: " + standardDepth + "\n";
    if (!useMasks.empty()) text += "useMasks: " + useMasks + "\n";
    writeFile(file, text);
    return name;
}

// sink collects the reports the detector sends, so each test can check their text or their
// absence. rc supplies the cache every HogDetector is built on, and the geometry test also reads
// its calibration.
struct HogDetectorTest : ::testing::Test {
    CapturingSink sink;
    RectifiedCache rc;

    // The label the constant model gives every window.
    float constantLabel(const std::string& model)
    {
        // A uniform 32 x 32 grey patch is enough: with rho pushed far out, every window gets this
        // same label, which the counting cases then use as the positive label.
        algos::HogSvmClassifier c;
        ParameterSet p;
        p.set("model_file", model);
        EXPECT_EQ(c.init(p, nullptr), RESULT_OK);
        float label = 0.0f;
        EXPECT_EQ(c.classify(cv::Mat(32, 32, CV_8UC1, cv::Scalar(90)), label), RESULT_OK);
        return label;
    }
    // Only the blob's second candidate is set; this is the point the tests move to place the
    // windows.
    zarun::WakeupHypothesis at(float x, float y, float z)
    {
        zarun::WakeupHypothesis h;
        h.blob.secondCandidate.x = x;
        h.blob.secondCandidate.y = y;
        h.blob.secondCandidate.z = z;
        return h;
    }
};

TEST_F(HogDetectorTest, KeysAreTestedInOrderThenTheModelsNodes)
{
    const std::string model = writeWakeupModel("hog/wakeup_keys");
    // Skipping key k together with k + 1, and expecting the report to name k, shows that k is
    // looked up before k + 1. The last key has no successor, so it is skipped alone.
    for (size_t k = 0; k < std::size(kKeys); ++k) {
        SCOPED_TRACE(kKeys[k]);
        sink.clear();
        std::vector<std::string> skip = {kKeys[k]};
        if (k + 1 < std::size(kKeys)) skip.push_back(kKeys[k + 1]);
        ParameterSet p = detectorParams(model, {}, skip);
        HogDetector d(*rc.cache);
        EXPECT_EQ(d.init(p), RESULT_BAD_PARAMETER);
        EXPECT_TRUE(sink.has(std::string("Parameter ") + kKeys[k] + " not found!", 2));
    }
    struct Case {
        const char* name;
        std::string standardDepth, useMasks;
        RESULT expected;
        const char* report;  // null: none
    };
    // Model nodes are checked once every key is present. A missing node fails without a report; a
    // standardDepth of 0 or below is a bad parameter and is reported.
    const Case cases[] = {
        {"no standardDepth node", "", "0", RESULT_FAILURE, nullptr},
        {"no useMasks node", "450.", "", RESULT_FAILURE, nullptr},
        {"standardDepth 0", "0.", "0", RESULT_BAD_PARAMETER, "standardDepth must be > 0"},
        {"standardDepth below 0", "-300.", "0", RESULT_BAD_PARAMETER, "standardDepth must be > 0"},
        {"both nodes", "512.5", "1", RESULT_OK, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sink.clear();
        const std::string name = writeWakeupModel("hog/wakeup_nodes", c.standardDepth, c.useMasks);
        ParameterSet p = detectorParams(name);
        HogDetector d(*rc.cache);
        EXPECT_EQ(d.init(p), c.expected);
        if (c.report) {
            EXPECT_TRUE(sink.has(c.report, 2));
        } else {
            EXPECT_EQ(sink.count(), 0u);
        }
        if (c.expected == RESULT_OK) {
            // The model's depth replaces the setting's 123.
            EXPECT_EQ(d.standardDepth(), 512.5f);
            EXPECT_TRUE(d.usesMasks());
        }
    }
}

TEST_F(HogDetectorTest, StepsThatAreNotAboveZeroAreRefused)
{
    const std::string model = writeWakeupModel("hog/wakeup_steps");
    for (int axis = 0; axis < 3; ++axis) {
        for (float step : {0.0f, -5.0f}) {
            SCOPED_TRACE(std::to_string(axis) + " " + std::to_string(step));
            sink.clear();
            Grid g;
            (axis == 0 ? g.xStep : axis == 1 ? g.yStep : g.zStep) = step;
            ParameterSet p = detectorParams(model, g);
            HogDetector d(*rc.cache);
            EXPECT_EQ(d.init(p), RESULT_BAD_PARAMETER);
            // Indexing "xyz" by axis gives the letter used in the reported key; for example, axis
            // 1 gives shift_y_step_mm.
            EXPECT_TRUE(sink.has(std::string("shift_") + "xyz"[axis] + "_step_mm must be > 0", 2));
        }
    }
    // A mistyped label is a type error, not an exception.
    ParameterSet p = detectorParams(model);
    p.set("positive_label", 3);
    HogDetector d(*rc.cache);
    EXPECT_EQ(d.init(p), RESULT_BAD_PARAMETER);
}

// The model's standard depth scales the patch a depth step cuts: one far
// below the hand's depth (a damaged file) would scale it beyond any memory.
// Such a step finds no window, as one outside the image does.
TEST_F(HogDetectorTest, AStandardDepthThatWouldScaleThePatchBeyondTheImageFindsNoWindow)
{
    ImageFrame frame(texturedImage(cv::Size(640, 480), 9));
    // Runs one hypothesis at (0, 0, 400) through init, prepare and the descriptor step, then
    // returns the window scores its state holds. The default grid gives at most one window.
    const auto scoresAt = [&](const std::string& standardDepth) {
        const std::string model = writeWakeupModel("hog/wakeup_depth", standardDepth);
        HogDetector d(*rc.cache);
        ParameterSet params = detectorParams(model);
        EXPECT_EQ(d.init(params), RESULT_OK);
        EXPECT_EQ(d.prepare(frame.frame, cv::Mat()), RESULT_OK);
        zarun::WakeupHypothesis h = at(0, 0, 400);
        float confidence = 0.0f;
        EXPECT_EQ(d.computeDescriptorAndConfidence(frame.frame, h, cv::Mat(), confidence), RESULT_OK);
        return HogDetector::stateOf(h)->scores;
    };
    // At the hand's depth: the one window is classified.
    EXPECT_EQ(scoresAt("400.").size(), 1u);
    // A thousandth of a millimetre: the patch would be some 10^8 pixels a
    // side; the step scores 0 for "no window".
    EXPECT_EQ(scoresAt("0.001"), std::vector<float>{0.0f});
    EXPECT_EQ(sink.count(), 0u);

    // The rest repeats the 0.001 case with the address space limited to a headroom, so an attempt
    // to allocate the giant patch would make the run fail instead of pass.
    if (runsUnderShadowMemorySanitizer()) GTEST_SKIP() << "a sanitizer's shadow memory needs the address space";
    const std::string model = writeWakeupModel("hog/wakeup_depth", "0.001");
    HogDetector d(*rc.cache);
    ParameterSet params = detectorParams(model);
    ASSERT_EQ(d.init(params), RESULT_OK);
    ASSERT_EQ(d.prepare(frame.frame, cv::Mat()), RESULT_OK);
    // The lambda's exit code tells the outcomes apart: 0 for the single 0.0 score, 1 if the
    // computation itself fails, and 2 for any other scores.
    const LimitedRun run = runWithAddressSpaceHeadroom(
        [&] {
            zarun::WakeupHypothesis h = at(0, 0, 400);
            float confidence = 0.0f;
            if (d.computeDescriptorAndConfidence(frame.frame, h, cv::Mat(), confidence) != RESULT_OK) return 1;
            return HogDetector::stateOf(h)->scores == std::vector<float>{0.0f} ? 0 : 2;
        },
        READER_HEADROOM);
    EXPECT_TRUE(run.exited && run.code == 0) << run.describe();
}

TEST_F(HogDetectorTest, TheGreyImageIsPaddedByAQuarterOnEverySide)
{
    const std::string model = writeWakeupModel("hog/wakeup_pad");
    ParameterSet p = detectorParams(model);
    HogDetector d(*rc.cache);
    ASSERT_EQ(d.init(p), RESULT_OK);
    const cv::Mat image = texturedImage(cv::Size(320, 240), 4);
    ImageFrame frame(image);
    ASSERT_EQ(d.prepare(frame.frame, cv::Mat()), RESULT_OK);
    // The padding is a quarter of each side: 320 / 4 = 80 columns left and right and 240 / 4 = 60
    // rows above and below, so the padded image is 320 + 160 = 480 by 240 + 120 = 360.
    EXPECT_EQ(d.horizontalPadding(), 80);
    EXPECT_EQ(d.verticalPadding(), 60);
    ASSERT_EQ(d.paddedImage().size(), cv::Size(480, 360));
    cv::Mat grey;
    cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
    // The centre must equal the BGR-to-grey conversion exactly. Once the centre is zeroed, nothing
    // else may be non-zero, so the padding is black.
    EXPECT_EQ(cv::norm(d.paddedImage()(cv::Rect(80, 60, 320, 240)), grey, cv::NORM_INF), 0.0);
    cv::Mat border = d.paddedImage().clone();
    border(cv::Rect(80, 60, 320, 240)).setTo(0);
    EXPECT_EQ(cv::countNonZero(border), 0);
}

TEST_F(HogDetectorTest, AModelWithMasksNeedsAMaskOfTheImagesSize)
{
    const std::string model = writeWakeupModel("hog/wakeup_masks", "450.", "1");
    ParameterSet p = detectorParams(model);
    HogDetector d(*rc.cache);
    ASSERT_EQ(d.init(p), RESULT_OK);
    ImageFrame frame(texturedImage(cv::Size(320, 240), 5));
    // Both an empty mask and one of half the image's size (160 x 120 for a 320 x 240 frame) are
    // refused.
    for (const cv::Mat& mask : {cv::Mat(), cv::Mat(120, 160, CV_8UC1, cv::Scalar(255))}) {
        sink.clear();
        EXPECT_EQ(d.prepare(frame.frame, mask), RESULT_FAILURE);
        EXPECT_TRUE(sink.has("the hand mask is empty or not of the image's size", 2));
    }
    // The mask reaches the windows: a white one leaves them as a model
    // without masks sees them, a black one does not.
    const auto descriptorWith = [&](HogDetector& detector, const cv::Mat& mask) {
        EXPECT_EQ(detector.prepare(frame.frame, mask), RESULT_OK);
        zarun::WakeupHypothesis h = at(0, 0, 450);
        float confidence = -1.0f;
        EXPECT_EQ(detector.computeDescriptorAndConfidence(frame.frame, h, cv::Mat(), confidence), RESULT_OK);
        return detector.classifier().descriptorBuffer();
    };
    const std::vector<float> white = descriptorWith(d, cv::Mat(240, 320, CV_8UC1, cv::Scalar(255)));
    // prepare accepts a three-channel black mask of the right size; its descriptor must differ
    // from the white one.
    const std::vector<float> black = descriptorWith(d, cv::Mat(240, 320, CV_8UC3, cv::Scalar::all(0)));
    ParameterSet plain = detectorParams(writeWakeupModel("hog/wakeup_nomasks", "450.", "0"));
    HogDetector withoutMasks(*rc.cache);
    ASSERT_EQ(withoutMasks.init(plain), RESULT_OK);
    ASSERT_FALSE(white.empty());
    EXPECT_EQ(descriptorWith(withoutMasks, cv::Mat()), white);
    EXPECT_NE(black, white);
}

// Frames and hypotheses of the counting table: the hypothesis's blob point,
// and the scores and answer expected.
TEST_F(HogDetectorTest, PositiveFramesAreCountedPerHypothesisAndNeverForgotten)
{
    const std::string model = writeWakeupModel("hog/wakeup_count");
    // The constant model's one label is used as the positive label, so every window matches unless
    // a case changes the label.
    const float positive = constantLabel(model);
    ImageFrame frame(texturedImage(cv::Size(640, 480), 6));
    struct Case {
        const char* name;
        Grid grid;
        std::vector<cv::Point3f> frames;  // the blob point per frame
        std::vector<float> answers;
        std::vector<size_t> scoreCounts;  // per frame; empty: not checked
        std::vector<float> lastScores;    // of the last frame; empty: not checked
    };
    Grid base;
    base.label = positive;
    Grid otherLabel = base;
    otherLabel.label = positive + 1.0f;
    Grid noDepthStep = base;
    noDepthStep.zMin = 10;
    noDepthStep.zMax = 0;
    Grid zeroLabel = base;
    zeroLabel.label = 0.0f;
    zeroLabel.minCount = 1;
    Grid equalShare = zeroLabel;
    equalShare.thresh = 1.0f;
    Grid behindCamera = base;
    behindCamera.zMin = -500;
    behindCamera.zMax = -500;
    behindCamera.label = 0.0f;
    behindCamera.minCount = 1;
    // aside is 2000 mm off in x, which puts the region outside even the padded image; that yields
    // a single score of 0.0.
    const cv::Point3f centre(0, 0, 450), aside(2000, 0, 450);
    // The base case, traced: there is one window per frame and its label matches, so the share is
    // 1 > 0.5 on each centre frame. The count reaches min_positive_count 3 on the third frame, and
    // the answer stays 1 through the aside frame, whose 0.0 score does not match. equalShare gives
    // a share of 1/1 = 1.0, which is not above the threshold 1.0, so nothing counts.
    // behindCamera's depth is 450 - 500 = -50, at or behind the camera, so it scores 0.0 as a
    // region outside does.
    const Case cases[] = {
        {"every window positive: 1.0 from the third frame on, and ever after", base,
         {centre, centre, centre, aside, centre}, {0, 0, 1, 1, 1}, {1, 1, 1, 1, 1}, {positive}},
        {"windows of another label never count", otherLabel, {centre, centre, centre}, {0, 0, 0}, {}, {}},
        {"z max below z min classifies nothing", noDepthStep, {centre, centre, centre}, {0, 0, 0}, {0, 0, 0}, {}},
        {"a region outside the padded image gives one 0.0, counted for label 0.0", zeroLabel, {aside}, {1}, {1},
         {0.0f}},
        {"a share equal to the threshold does not count", equalShare, {aside, aside}, {0, 0}, {1, 1}, {0.0f}},
        {"a depth step at or behind the camera is a region outside", behindCamera, {centre}, {1}, {1}, {0.0f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ParameterSet p = detectorParams(model, c.grid);
        HogDetector d(*rc.cache);
        ASSERT_EQ(d.init(p), RESULT_OK);
        // One hypothesis is reused across frames: its detector state, reached through stateOf,
        // carries the count, so a fresh hypothesis per frame would start over.
        zarun::WakeupHypothesis h;
        for (size_t k = 0; k < c.frames.size(); ++k) {
            SCOPED_TRACE("frame " + std::to_string(k));
            h.blob.secondCandidate.x = c.frames[k].x;
            h.blob.secondCandidate.y = c.frames[k].y;
            h.blob.secondCandidate.z = c.frames[k].z;
            ASSERT_EQ(d.prepare(frame.frame, cv::Mat()), RESULT_OK);
            float confidence = -1.0f;
            ASSERT_EQ(d.computeDescriptorAndConfidence(frame.frame, h, cv::Mat(), confidence), RESULT_OK);
            // The answer is both written to confidence and kept in the hypothesis's state, and the
            // two must agree on each frame.
            EXPECT_EQ(confidence, c.answers[k]);
            ASSERT_NE(HogDetector::stateOf(h), nullptr);
            EXPECT_EQ(HogDetector::stateOf(h)->confidence, c.answers[k]);
            if (!c.scoreCounts.empty()) {
                EXPECT_EQ(HogDetector::stateOf(h)->scores.size(), c.scoreCounts[k]);
            }
        }
        if (!c.lastScores.empty()) {
            EXPECT_EQ(HogDetector::stateOf(h)->scores, c.lastScores);
        }
    }
    EXPECT_EQ(sink.count(), 0u);
}

TEST_F(HogDetectorTest, TheShiftRangesSpreadTheWindowsOverTheRegion)
{
    const std::string model = writeWakeupModel("hog/wakeup_grid");
    ImageFrame frame(texturedImage(cv::Size(640, 480), 7));
    const auto scoresOf = [&](const Grid& g) {
        ParameterSet p = detectorParams(model, g);
        HogDetector d(*rc.cache);
        EXPECT_EQ(d.init(p), RESULT_OK);
        EXPECT_EQ(d.prepare(frame.frame, cv::Mat()), RESULT_OK);
        zarun::WakeupHypothesis h = at(0, 0, 400);
        float confidence = 0.0f;
        EXPECT_EQ(d.computeDescriptorAndConfidence(frame.frame, h, cv::Mat(), confidence), RESULT_OK);
        return HogDetector::stateOf(h)->scores.size();
    };
    // Each axis gives (max - min) / step + 1 shifts. y from -30 to 30 in steps of 30 gives 3 rows;
    // adding x the same way gives 3 x 3 = 9; z from -50 to 50 in steps of 50 adds 3 depths, for 27
    // windows.
    Grid oneColumn;
    oneColumn.yMin = -30;
    oneColumn.yMax = 30;
    oneColumn.yStep = 30;
    Grid threeColumns = oneColumn;
    threeColumns.xMin = -30;
    threeColumns.xMax = 30;
    threeColumns.xStep = 30;
    Grid threeDepths = threeColumns;
    threeDepths.zMin = -50;
    threeDepths.zMax = 50;
    threeDepths.zStep = 50;
    // Three rows (two y steps) in one column; three columns; three depth
    // steps of nine windows each.
    EXPECT_EQ(scoresOf(oneColumn), 3u);
    EXPECT_EQ(scoresOf(threeColumns), 9u);
    EXPECT_EQ(scoresOf(threeDepths), 27u);
}

// At the standard depth with no shift, the one window is cut with its top
// edge centred on the point's projection into the rectified image, as
// OpenCV's own rectification maps the raw camera's pixel there.
TEST_F(HogDetectorTest, TheWindowsTopEdgeIsCentredOnThePointsRectifiedProjection)
{
    // This is the master camera's calibration from the cache's region handler: K, D, R and P, used
    // below to project and rectify.
    const data_abstraction::GEOMETRICAL_CALIB_DATA& calib = rc.cache->m_physicalRoiHandler->getCalibData();
    const cv::Mat image = texturedImage(cv::Size(640, 480), 8);
    ImageFrame frame(image);
    // Engine points (x left, y up) at the model's standard depth of 400 mm.
    const std::vector<cv::Point3d> points = {{0, 0, 400}, {60, 40, 400}, {-80, -50, 400}, {-30, 70, 400}};
    const std::string model = writeWakeupModel("hog/wakeup_geometry", "400.", "0");
    ParameterSet params = detectorParams(model);
    HogDetector d(*rc.cache);
    ASSERT_EQ(d.init(params), RESULT_OK);
    ASSERT_EQ(d.prepare(frame.frame, cv::Mat()), RESULT_OK);
    for (const cv::Point3d& point : points) {
        SCOPED_TRACE(cv::format("%.0f %.0f %.0f", point.x, point.y, point.z));
        // The same point in the raw master camera's frame, its raw pixel, and
        // OpenCV's rectification of that pixel.
        const cv::Mat camera = calib.R_master.t() * cv::Mat(cv::Vec3d(-point.x, -point.y, point.z));
        std::vector<cv::Point2d> raw, rectified;
        cv::projectPoints(std::vector<cv::Point3d>{cv::Point3d(camera.at<double>(0), camera.at<double>(1),
                                                               camera.at<double>(2))},
                          cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), calib.K_master, calib.D_master, raw);
        // undistortPoints with R_master and P_master removes the distortion and maps the raw pixel
        // into the rectified image, giving the expected top-centre point.
        cv::undistortPoints(raw, rectified, calib.K_master, calib.D_master, calib.R_master, calib.P_master);
        zarun::WakeupHypothesis h =
            at(static_cast<float>(point.x), static_cast<float>(point.y), static_cast<float>(point.z));
        float confidence = 0.0f;
        ASSERT_EQ(d.computeDescriptorAndConfidence(frame.frame, h, cv::Mat(), confidence), RESULT_OK);
        ASSERT_EQ(HogDetector::stateOf(h)->scores.size(), 1u);
        const std::vector<float> cut = d.classifier().descriptorBuffer();
        // Find the window of the padded image whose descriptor it was.
        double best = 1e30;
        cv::Point2d bestTopCentre;
        const cv::Point2d expected = rectified[0];
        // Searches a 7 x 7 neighbourhood of top-left corners. x is the expected point minus half
        // the 32-pixel width, and y is the expected point itself as the top edge; both are shifted
        // by the padding into the padded image.
        for (int dy = -3; dy <= 3; ++dy) {
            for (int dx = -3; dx <= 3; ++dx) {
                const int x = static_cast<int>(std::floor(expected.x - 16.0)) + dx + d.horizontalPadding();
                const int y = static_cast<int>(std::floor(expected.y)) + dy + d.verticalPadding();
                std::vector<float> candidate;
                d.classifier().descriptor()->compute(d.paddedImage()(cv::Rect(x, y, 32, 32)).clone(), candidate,
                                                     cv::Size(), cv::Size());
                const double distance = cv::norm(cv::Mat(candidate), cv::Mat(cut), cv::NORM_L2);
                if (distance < best) {
                    best = distance;
                    // The window's top centre is stored back in unpadded image coordinates, to
                    // compare with the rectified projection.
                    bestTopCentre = cv::Point2d(x - d.horizontalPadding() + 16.0, y - d.verticalPadding());
                }
            }
        }
        // The cut window sees its patch's pixels beyond its right and lower
        // edges, a copy does not: nearly, not exactly, the same descriptor.
        EXPECT_LT(best, 0.05 * cv::norm(cv::Mat(cut), cv::NORM_L2)) << "the cut is none of the windows near there";
        EXPECT_LE(std::abs(bestTopCentre.x - expected.x), 1.0);
        EXPECT_LE(std::abs(bestTopCentre.y - expected.y), 1.0);
    }
}

TEST_F(HogDetectorTest, TheFactoryBuildsIt)
{
    // The factory matches the name with its case: the upper-case name builds a HogDetector, while
    // the same words in mixed case give null.
    EXPECT_NE(dynamic_cast<HogDetector*>(algos::createGestureDetector("HOG_WAKEUP_DETECTOR", *rc.cache).get()),
              nullptr);
    EXPECT_EQ(algos::createGestureDetector("Hog_Wakeup_Detector", *rc.cache), nullptr);
}

} // namespace hog_detector_test
} // namespace halvern_sdk::test
