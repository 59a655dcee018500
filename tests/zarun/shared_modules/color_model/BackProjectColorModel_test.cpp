/*
 * Tests the back-projection colour model: reading its settings from a parameter set, training
 * through the driver, classifying images, computing thresholds, saving and loading model storages,
 * adapting each camera online, and working from two threads at once. writeStorage and the example
 * histogram and pixels build a tiny model whose thresholds and masks can be traced by hand. Other
 * tests use the fixture's skin patches and masks, which SetUp creates for each test. A capturing
 * sink collects reports so each test can count them. Masks are compared pixel by pixel with same.
 */
#include "zarun/shared_modules/color_model/BackProjectColorModel.h"

#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "tests/support/TempDir.h"
#include "tests/support/TestSink.h"
#include "tools/fixtures/zarun/ColorModelFixture.h"

namespace halvern_sdk::test {
namespace {

using data_abstraction::PhysicalROI;
using data_abstraction::VC_CAMERA;
using data_abstraction::VC_MASTER;
using data_abstraction::VC_SLAVE;
using zarun::BackProjectCM;

// Warning text the load cases look for as a substring of the single report when a storage node is
// absent.
constexpr const char* kMissingField = "A necessary field does not exist in the color model calibration file";

// Writes a model storage with every node: `hist` as "Histogram", the numbers
// of `values` over the defaults, without the nodes named in `omit`. The
// defaults describe a 2 x 2 histogram over the red and green bytes (below or
// from 128).
void writeStorage(const std::filesystem::path& file, const cv::Mat& hist,
                  const std::map<std::string, double>& values = {}, const std::set<std::string>& omit = {})
{
    // Each default bin spans 128 byte values, because there are 2 bins over 0..256. Channels 0 and
    // 1 after the BGR to RGB conversion are red and green.
    std::map<std::string, double> v = {
        {"ColorSpace", cv::COLOR_BGR2RGB}, {"Ch1Bins", 2}, {"Ch2Bins", 2}, {"acquire_closest_object", 1},
        {"mc_ch1_range0", 0}, {"mc_ch1_range1", 256}, {"mc_ch2_range0", 0}, {"mc_ch2_range1", 256},
        {"mc_pChannels0", 0}, {"mc_pChannels1", 1}, {"mc_nChannels", 2}, {"mc_threshold", 7},
        {"mc_keepProbablity", 0.8}, {"mc_erosion", 0}, {"mc_dilation", 0}, {"mc_NIMAGES", 12},
        {"mc_onlineColorContribute", 0.5}, {"mc_onlineHistHistoryLength", 2.6},
        {"m_maxColorDistanceForOnlineUpdate", 10},
    };
    // Overrides replace defaults and may also add keys that are not in the table.
    for (const auto& [key, value] : values) {
        v[key] = value;
    }
    // Only these keys are written as reals. Every other value is truncated to an int, so
    // mc_onlineHistHistoryLength keeps 2.6 while an override such as Ch2Bins 3.0 is stored as the
    // integer 3.
    const std::set<std::string> reals = {"mc_ch1_range0",     "mc_ch1_range1",           "mc_ch2_range0",
                                         "mc_ch2_range1",     "mc_keepProbablity",       "mc_onlineColorContribute",
                                         "mc_onlineHistHistoryLength"};
    cv::FileStorage fs(file.string(), cv::FileStorage::WRITE);
    // An ASSERT in a void helper returns only from the helper, so the caller keeps running after a
    // failed open.
    ASSERT_TRUE(fs.isOpened());
    // The histogram goes first. The other nodes follow in the map's alphabetical key order, and
    // any node named in omit is skipped, including the histogram.
    if (!omit.count("Histogram")) {
        fs << "Histogram" << hist;
    }
    for (const auto& [key, value] : v) {
        if (omit.count(key)) {
            continue;
        }
        if (reals.count(key)) {
            fs << key << value;
        } else {
            fs << key << static_cast<int>(value);
        }
    }
}

// Rows are the red bin and columns the green bin, so 100 is red low and green low, and 20 is both
// high. The total is 200.
cv::Mat exampleHistogram() { return (cv::Mat_<float>(2, 2) << 100, 50, 30, 20); }

// One pixel per bin of the example histogram, in the order 100, 50, 30, 20.
cv::Mat examplePixels()
{
    // Pixels are stored as BGR, so Vec3b(0, 200, 10) has green 200 and red 10.
    cv::Mat image(1, 4, CV_8UC3);
    image.at<cv::Vec3b>(0, 0) = cv::Vec3b(0, 10, 10);    // red low, green low
    image.at<cv::Vec3b>(0, 1) = cv::Vec3b(0, 200, 10);   // red low, green high
    image.at<cv::Vec3b>(0, 2) = cv::Vec3b(0, 10, 200);   // red high, green low
    image.at<cv::Vec3b>(0, 3) = cv::Vec3b(0, 200, 200);  // red high, green high
    return image;
}

// Two matrices count as equal only if their size, their type and every element match exactly. For
// empty matrices, equal size and type are enough.
bool same(const cv::Mat& a, const cv::Mat& b)
{
    return a.size() == b.size() && a.type() == b.type() && (a.empty() || cv::norm(a, b, cv::NORM_INF) == 0.0);
}

class BackProjectTest : public ::testing::Test {
protected:
    // Builds the default patch set. The training tests index it up to image 29.
    void SetUp() override { fixtures::makeSkinPatches({}, images, masks); }

    // A model trained on the fixture patches through the training driver.
    void train(BackProjectCM& model, const data_abstraction::ParameterSet& params = fixtures::backProjectParameters())
    {
        ASSERT_EQ(model.init(params), RESULT_OK);
        for (size_t i = 0; i < images.size() && model.getTrainingState() != zarun::CM_TRAINED; ++i) {
            ASSERT_EQ(model.train(images[i], masks[i]), RESULT_OK);
        }
        ASSERT_EQ(model.getTrainingState(), zarun::CM_TRAINED);
    }

    // Every call writes to the same example.xml, so a later call overwrites what an earlier one
    // wrote.
    void loadExample(BackProjectCM& model, const std::map<std::string, double>& values = {})
    {
        writeStorage(dir / "example.xml", exampleHistogram(), values);
        ASSERT_EQ(model.loadColorModel((dir / "example.xml").string()), RESULT_OK);
    }

    // Gives the (x, y) positions of the non-zero pixels in the mask with that index.
    std::vector<cv::Point> skinPixels(int index) const
    {
        std::vector<cv::Point> points;
        cv::findNonZero(masks[index], points);
        return points;
    }

    CapturingSink sink;
    TempDir dir;
    std::vector<cv::Mat> images;
    std::vector<cv::Mat> masks;
};

TEST_F(BackProjectTest, InitWithoutAModel)
{
    // Before any model is trained or loaded, process and onlineUpdate answer RESULT_NO_IMAGE and
    // visualize fails, and none of them reports anything.
    BackProjectCM model;
    cv::Mat mask;
    ASSERT_EQ(model.init(fixtures::backProjectParameters()), RESULT_OK);
    EXPECT_EQ(model.getName(), "BACKPROJECT");
    EXPECT_EQ(model.getTrainingSetSize(), 30);
    EXPECT_EQ(model.getStopCriterion(), "FixedSetSize");
    EXPECT_EQ(model.process(images[0], mask, VC_MASTER), RESULT_NO_IMAGE);
    EXPECT_EQ(model.process(images[0], mask, VC_SLAVE), RESULT_NO_IMAGE);
    EXPECT_EQ(model.onlineUpdate(images[0], skinPixels(0), VC_MASTER), RESULT_NO_IMAGE);
    EXPECT_EQ(model.visualize("slave"), RESULT_FAILURE);
    EXPECT_EQ(sink.count(), 0u);

    // The keys are tested in the order of the table, before any is read.
    const struct {
        std::vector<std::string> omit;
        std::string reported;
    } missing[] = {
        {{"ColorSpace"}, "ColorSpace"},
        {{"ch2_range1", "NIMAGES"}, "ch2_range1"},
        {{"acquire_closest_object", "trainingStopCriteria"}, "trainingStopCriteria"},
        {{"max_color_distance_for_online_update"}, "max_color_distance_for_online_update"},
    };
    // Each case removes keys from the fixture parameters. Only the first missing key in the
    // table's order is reported, once at level 2, so omitting ch2_range1 and NIMAGES names
    // ch2_range1 alone. The failed init leaves the stop criterion at its default, ExternalStop.
    for (const auto& c : missing) {
        sink.clear();
        BackProjectCM other;
        EXPECT_EQ(other.init(fixtures::backProjectParameters(c.omit)), RESULT_BAD_PARAMETER) << c.reported;
        EXPECT_TRUE(sink.has("Parameter " + c.reported + " not found!", 2)) << c.reported;
        EXPECT_EQ(sink.count(), 1u);
        EXPECT_EQ(other.getStopCriterion(), "ExternalStop") << c.reported;
    }

    // A value of another type than the key's fails the same way and leaves
    // the model as it was.
    const struct {
        std::string key;
        data_abstraction::Parameter value;
    } mistyped[] = {
        {"Ch1Bins", data_abstraction::Parameter(30.0f)},
        {"ch2_range1", data_abstraction::Parameter(256.0)},
        {"trainingStopCriteria", data_abstraction::Parameter(1)},
        {"online_hist_history_length", data_abstraction::Parameter(5)},
        {"acquire_closest_object", data_abstraction::Parameter(false)},
    };
    // Each key gets a parameter of the wrong kind, for example Ch1Bins as a float or
    // trainingStopCriteria as an int. The result is one level-2 report and the default stop
    // criterion.
    for (const auto& c : mistyped) {
        sink.clear();
        auto params = fixtures::backProjectParameters();
        params.set(c.key, c.value);
        BackProjectCM other;
        EXPECT_EQ(other.init(params), RESULT_BAD_PARAMETER) << c.key;
        EXPECT_TRUE(sink.has("Parameter " + c.key + " has the wrong type!", 2)) << c.key;
        EXPECT_EQ(sink.count(), 1u) << c.key;
        EXPECT_EQ(other.getStopCriterion(), "ExternalStop") << c.key;
    }

    sink.clear();
    auto params = fixtures::backProjectParameters();
    // A contribution outside [0, 1] is reported at level 2, but init still succeeds.
    params.set("online_color_contribute", 1.5f);
    BackProjectCM outOfRange;
    EXPECT_EQ(outOfRange.init(params), RESULT_OK);
    EXPECT_TRUE(sink.has("online_color_contribute has to be in [0, 1]", 2));

    // The histograms have one or two dimensions; anything else is refused
    // before a setting changes.
    for (int dims : {0, 3}) {
        sink.clear();
        // nChannels 0 and 3 are both refused with RESULT_BAD_PARAMETER, and the stop criterion
        // keeps its default.
        params = fixtures::backProjectParameters();
        params.set("nChannels", dims);
        BackProjectCM wrongDims;
        EXPECT_EQ(wrongDims.init(params), RESULT_BAD_PARAMETER) << dims;
        EXPECT_TRUE(sink.has("nChannels must be 1 or 2", 2)) << dims;
        EXPECT_EQ(wrongDims.getStopCriterion(), "ExternalStop") << dims;
    }
}

TEST_F(BackProjectTest, TrainingFinishesWithTheLastFrameOfTheSet)
{
    BackProjectCM model;
    ASSERT_EQ(model.init(fixtures::backProjectParameters()), RESULT_OK);
    // With a set size of 30, each of the first 29 frames leaves the model collecting.
    for (int call = 1; call <= 29; ++call) {
        cv::Mat mask = masks[call - 1].clone();
        ASSERT_EQ(model.train(images[call - 1], mask), RESULT_OK);
        ASSERT_EQ(model.getTrainingState(), zarun::CM_COLLECTING) << call;
    }
    cv::Mat last = masks[29].clone();
    // The thirtieth frame finishes training within this one call.
    ASSERT_EQ(model.train(images[29], last), RESULT_OK);
    EXPECT_EQ(model.getTrainingState(), zarun::CM_TRAINED);
    const cv::Mat trained = model.getTrainedHistogram();
    ASSERT_EQ(trained.type(), CV_32FC1);
    // cv::Size takes the width first, so the trained histogram has 30 rows and 32 columns. Its
    // values are spread over exactly 0 to 255.
    EXPECT_EQ(trained.size(), cv::Size(32, 30));
    double lo = 0, hi = 0;
    cv::minMaxLoc(trained, &lo, &hi);
    EXPECT_EQ(lo, 0.0);
    EXPECT_EQ(hi, 255.0);
    EXPECT_EQ(model.getThreshold(VC_MASTER), model.getThreshold(VC_SLAVE));

    // The next call already classifies the image into its mask argument.
    cv::Mat mask = masks[0].clone();
    cv::Mat expected;
    ASSERT_EQ(model.process(images[0], expected, VC_MASTER), RESULT_OK);
    ASSERT_EQ(model.train(images[0], mask), RESULT_OK);
    // Once trained, train writes the master camera's classification into its mask argument,
    // exactly as process does.
    EXPECT_TRUE(same(mask, expected));
    EXPECT_EQ(sink.count(), 0u);
}

TEST_F(BackProjectTest, ProcessIsThresholdedBackProjectionThenEroded)
{
    BackProjectCM model;
    train(model);
    std::vector<cv::Mat> heldOut;
    std::vector<cv::Mat> truth;
    // A second patch set made with explicit fixture arguments serves as held-out images for
    // classification.
    fixtures::makeSkinPatches({160, 120, 6, 99}, heldOut, truth);

    // Rebuilds the expected mask by hand: HSV conversion, back projection over hue 0..180 and
    // saturation 0..256, keeping values strictly above the camera's threshold, a 3 x 3 elliptic
    // erosion, then a 5 x 5 elliptic dilation.
    const int channels[2] = {0, 1};
    const float hue[2] = {0, 180}, sat[2] = {0, 256};
    const float* ranges[2] = {hue, sat};
    for (size_t i = 0; i < heldOut.size(); ++i) {
        for (VC_CAMERA camera : {VC_MASTER, VC_SLAVE}) {
            cv::Mat hsv, backProjection, expected;
            cv::cvtColor(heldOut[i], hsv, cv::COLOR_BGR2HSV);
            cv::calcBackProject(&hsv, 1, channels, model.getCombinedHistogram(camera), backProjection, ranges);
            expected = backProjection > model.getThreshold(camera);
            cv::erode(expected, expected, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(3, 3)));
            cv::dilate(expected, expected, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(5, 5)));

            cv::Mat mask;
            ASSERT_EQ(model.process(heldOut[i], mask, camera), RESULT_OK);
            ASSERT_EQ(mask.type(), CV_8UC1);
            EXPECT_TRUE(same(mask, expected)) << i;
        }
        // The trained fixture model tells skin from background.
        cv::Mat mask;
        ASSERT_EQ(model.process(heldOut[i], mask, VC_MASTER), RESULT_OK);
        // The share of pixels where the mask equals the fixture's truth mask.
        const double agree = 1.0 - cv::countNonZero(mask != truth[i]) / static_cast<double>(mask.total());
        EXPECT_GT(agree, 0.9) << i;
    }
}

TEST_F(BackProjectTest, ThresholdKeepsTheRequestedShareOfTheHistogram)
{
    BackProjectCM model;
    // The loaded storage sets both thresholds to 7, acquire_closest_object to 1 and the training
    // set size to 12, the value of mc_NIMAGES.
    loadExample(model);
    EXPECT_EQ(model.getThreshold(VC_MASTER), 7);
    EXPECT_EQ(model.getThreshold(VC_SLAVE), 7);
    EXPECT_EQ(model.getAcquireClosestObject(), 1);
    EXPECT_EQ(model.getTrainingSetSize(), 12);

    // Shares 0.5, 0.75, 0.9: the first above 0.8 is at 30, so the threshold is 29.
    ASSERT_EQ(model.computeThreshold(VC_MASTER), RESULT_OK);
    EXPECT_EQ(model.getThreshold(VC_MASTER), 29);
    EXPECT_EQ(model.getThreshold(VC_SLAVE), 7);
    // After computeThreshold the model reports the trained state.
    EXPECT_EQ(model.getTrainingState(), zarun::CM_TRAINED);

    cv::Mat master, slave;
    ASSERT_EQ(model.process(examplePixels(), master, VC_MASTER), RESULT_OK);
    ASSERT_EQ(model.process(examplePixels(), slave, VC_SLAVE), RESULT_OK);
    const std::vector<uchar> masterValues(master.begin<uchar>(), master.end<uchar>());
    const std::vector<uchar> slaveValues(slave.begin<uchar>(), slave.end<uchar>());
    // Each expected mask is the plain comparison of a pixel's bin value with its camera's
    // threshold. Against 29, the values 100, 50 and 30 pass and 20 fails. Against 7, all four
    // pass.
    EXPECT_EQ(masterValues, (std::vector<uchar>{255, 255, 255, 0}));
    EXPECT_EQ(slaveValues, (std::vector<uchar>{255, 255, 255, 255}));

    // Both cameras at once: one threshold, and the slave takes the master's histogram.
    ASSERT_EQ(model.computeThreshold(static_cast<VC_CAMERA>(2)), RESULT_OK);
    EXPECT_EQ(model.getThreshold(VC_SLAVE), 29);

    // With keep probability 1 no share exceeds it: the thresholds stay.
    BackProjectCM keepAll;
    // With a keep probability of 1.0, the cumulative share 0.5, 0.75, 0.9, 1.0 reaches 1 but never
    // exceeds it, so computeThreshold succeeds without changing either threshold.
    loadExample(keepAll, {{"mc_keepProbablity", 1.0}});
    ASSERT_EQ(keepAll.computeThreshold(static_cast<VC_CAMERA>(2)), RESULT_OK);
    EXPECT_EQ(keepAll.getThreshold(VC_MASTER), 7);
    EXPECT_EQ(keepAll.getThreshold(VC_SLAVE), 7);
}

TEST_F(BackProjectTest, SavedModelLoadsBack)
{
    BackProjectCM model;
    train(model);
    // Adapts the slave camera before saving. The checks below show that the file carries only the
    // trained histogram and the master threshold.
    ASSERT_EQ(model.onlineUpdate(images[3], skinPixels(3), VC_SLAVE), RESULT_OK);
    const std::string file = (dir / "BackProjectCM.xml").string();
    ASSERT_EQ(model.saveColorModel(file), RESULT_OK);

    BackProjectCM loaded;
    ASSERT_EQ(loaded.loadColorModel(file), RESULT_OK);
    EXPECT_TRUE(same(loaded.getTrainedHistogram(), model.getTrainedHistogram()));
    EXPECT_EQ(loaded.getThreshold(VC_MASTER), model.getThreshold(VC_MASTER));
    // The slave threshold after loading equals the master threshold that was saved.
    EXPECT_EQ(loaded.getThreshold(VC_SLAVE), model.getThreshold(VC_MASTER));
    EXPECT_EQ(loaded.getTrainingSetSize(), 30);
    // Loading this saved model leaves the training state at collecting.
    EXPECT_EQ(loaded.getTrainingState(), zarun::CM_COLLECTING);
    for (VC_CAMERA camera : {VC_MASTER, VC_SLAVE}) {
        EXPECT_TRUE(same(loaded.getCombinedHistogram(camera), model.getTrainedHistogram()));
    }
    // Same settings, same kernels: the master masks agree.
    cv::Mat a, b;
    ASSERT_EQ(model.process(images[5], a, VC_MASTER), RESULT_OK);
    ASSERT_EQ(loaded.process(images[5], b, VC_MASTER), RESULT_OK);
    EXPECT_TRUE(same(a, b));
    EXPECT_EQ(sink.count(), 0u);
}

TEST_F(BackProjectTest, IncompleteOrMismatchedStorageIsRefused)
{
    BackProjectCM model;
    loadExample(model);
    const cv::Mat before = model.getTrainedHistogram();

    const struct {
        const char* name;
        cv::Mat hist;
        std::map<std::string, double> values;
        std::set<std::string> omit;
        std::string warning;
    } cases[] = {
        {"no histogram", exampleHistogram(), {}, {"Histogram"}, kMissingField},
        {"no threshold", exampleHistogram(), {}, {"mc_threshold"}, kMissingField},
        {"no colour distance", exampleHistogram(), {}, {"m_maxColorDistanceForOnlineUpdate"}, kMissingField},
        {"empty histogram", cv::Mat(), {}, {}, "does not match"},
        {"more bins than declared", cv::Mat::ones(3, 3, CV_32F), {}, {}, "does not match"},
        {"fewer columns than declared", exampleHistogram(), {{"Ch2Bins", 3}}, {}, "does not match"},
        {"double histogram", cv::Mat::ones(2, 2, CV_64F), {}, {}, "does not match"},
        {"three dimensions", exampleHistogram(), {{"mc_nChannels", 3}}, {}, "does not match"},
        {"not a number", (cv::Mat_<float>(2, 2) << 100, std::nanf(""), 30, 20), {}, {}, "invalid values"},
    };
    // Each case writes its own file and expects RESULT_DATA_FILE_MISSING with exactly one level-1
    // report containing the case's warning. The model keeps its earlier histogram and its
    // threshold of 7. A declared Ch2Bins of 3 against a 2 x 2 matrix, a CV_64F histogram, three
    // channels and a NaN bin are all refused.
    for (const auto& c : cases) {
        sink.clear();
        const auto file = dir / (std::string(c.name) + ".xml");
        writeStorage(file, c.hist, c.values, c.omit);
        EXPECT_EQ(model.loadColorModel(file.string()), RESULT_DATA_FILE_MISSING) << c.name;
        ASSERT_EQ(sink.count(), 1u) << c.name;
        EXPECT_EQ(sink.reports()[0].level, 1) << c.name;
        EXPECT_NE(sink.reports()[0].message.find(c.warning), std::string::npos) << c.name;
        EXPECT_TRUE(same(model.getTrainedHistogram(), before)) << c.name;
        EXPECT_EQ(model.getThreshold(VC_MASTER), 7) << c.name;
    }

    // A file that cannot be opened is refused without a report.
    sink.clear();
    EXPECT_EQ(model.loadColorModel((dir / "absent.xml").string()), RESULT_DATA_FILE_MISSING);
    EXPECT_EQ(sink.count(), 0u);

    // A file that cannot be written is a failure, not a success.
    EXPECT_EQ(model.saveColorModel((dir / "no such folder" / "model.xml").string()), RESULT_FAILURE);
    // The failed write is reported once.
    EXPECT_EQ(sink.count(), 1u);
    // Saving does not create the missing folder.
    EXPECT_FALSE(std::filesystem::exists(dir / "no such folder"));
}

TEST_F(BackProjectTest, OnlineUpdateAdaptsOnlyItsCamera)
{
    BackProjectCM model;
    train(model);
    const cv::Mat trained = model.getTrainedHistogram();
    // Read before initModel, the peak bin is still (0, 0).
    const cv::Point peak = model.getPeakBin(VC_MASTER);
    double maxValue = 0;
    cv::Point maxAt;
    cv::minMaxLoc(trained, nullptr, &maxValue, nullptr, &maxAt);
    // Training alone does not move the peak; initModel does.
    EXPECT_EQ(peak, cv::Point(0, 0));
    // initModel sets both cameras' peak to the position of the trained histogram's maximum.
    ASSERT_EQ(model.initModel(PhysicalROI()), RESULT_OK);
    EXPECT_EQ(model.getPeakBin(VC_MASTER), maxAt);
    EXPECT_EQ(model.getPeakBin(VC_SLAVE), maxAt);

    // Background pixels pull the slave's histogram away from the trained one.
    std::vector<cv::Point> background;
    cv::findNonZero(masks[2] == 0, background);
    // Adapting the slave adds one entry to the slave's history only, and the master's combined
    // histogram stays exactly the trained one.
    ASSERT_EQ(model.onlineUpdate(images[2], background, VC_SLAVE), RESULT_OK);
    EXPECT_EQ(model.getHistoryCount(VC_SLAVE), 1u);
    EXPECT_EQ(model.getHistoryCount(VC_MASTER), 0u);
    EXPECT_TRUE(same(model.getCombinedHistogram(VC_MASTER), trained));

    // initModel discards every adaptation.
    ASSERT_EQ(model.initModel(PhysicalROI()), RESULT_OK);
    EXPECT_TRUE(same(model.getCombinedHistogram(VC_SLAVE), trained));
    EXPECT_EQ(model.getHistoryCount(VC_SLAVE), 0u);
    EXPECT_EQ(sink.count(), 0u);
}

TEST_F(BackProjectTest, OnlineHistoryAndOutsidePositions)
{
    const struct {
        double length;
        size_t kept;
    } cases[] = {{2.6, 3u}, {1.0, 1u}, {0.0, 1u}};
    // Each model gets five updates with the pixels at (0, 0) and (1, 0), which fall in bins 100
    // and 50. A history length of 2.6 keeps three entries, while both 1.0 and 0.0 keep one.
    for (const auto& c : cases) {
        BackProjectCM model;
        loadExample(model, {{"mc_onlineHistHistoryLength", c.length}});
        for (int i = 0; i < 5; ++i) {
            ASSERT_EQ(model.onlineUpdate(examplePixels(), {cv::Point(0, 0), cv::Point(1, 0)}, VC_MASTER), RESULT_OK);
        }
        EXPECT_EQ(model.getHistoryCount(VC_MASTER), c.kept) << c.length;
    }

    // Positions outside the image count for nothing: the blend keeps only the
    // trained histogram's share, scaled to 0..255.
    BackProjectCM model;
    loadExample(model);
    // The image is 4 x 1, so x -1, x 4, y 1 and y -3 each fall outside it.
    const std::vector<cv::Point> outside = {cv::Point(-1, 0), cv::Point(4, 0), cv::Point(0, 1), cv::Point(0, -3)};
    ASSERT_EQ(model.onlineUpdate(examplePixels(), outside, VC_SLAVE), RESULT_OK);
    EXPECT_EQ(model.getHistoryCount(VC_SLAVE), 1u);
    cv::Mat expected;
    // Worked values: min-max scaling maps 100 to 255, 20 to 0, 50 to 80 * 30 / 80... that is 30 /
    // 80 * 255 = 95.625, and 30 to 10 / 80 * 255 = 31.875. The tolerance of 1e-3 allows for float
    // rounding.
    cv::normalize(exampleHistogram(), expected, 0, 255, cv::NORM_MINMAX);
    EXPECT_LT(cv::norm(model.getCombinedHistogram(VC_SLAVE), expected, cv::NORM_INF), 1e-3);
    EXPECT_EQ(sink.count(), 0u);
}

TEST_F(BackProjectTest, CameraOutsideThePairIsRefused)
{
    BackProjectCM model;
    loadExample(model);
    const auto bad = static_cast<VC_CAMERA>(5);
    cv::Mat mask;
    // Camera 5 is refused by process, onlineUpdate and computeThreshold alike.
    EXPECT_EQ(model.process(examplePixels(), mask, bad), RESULT_BAD_PARAMETER);
    EXPECT_EQ(model.onlineUpdate(examplePixels(), {cv::Point(0, 0)}, bad), RESULT_BAD_PARAMETER);
    EXPECT_EQ(model.computeThreshold(bad), RESULT_BAD_PARAMETER);
    // computeThreshold accepts value 2 for both cameras, but process refuses it.
    EXPECT_EQ(model.process(examplePixels(), mask, static_cast<VC_CAMERA>(2)), RESULT_BAD_PARAMETER);
    // Each of the four refusals is reported once, and the threshold stays unchanged.
    EXPECT_EQ(sink.count(), 4u);
    EXPECT_EQ(model.getThreshold(VC_MASTER), 7);
}

TEST_F(BackProjectTest, BothCamerasAtOnceGiveTheSerialResult)
{
    // The camera stages adapt and classify from two threads at once. The
    // master adapts to skin pixels, the slave strongly to background colours,
    // so the cameras' states drift apart; each must still get exactly what
    // the same calls made one after another give.
    auto params = fixtures::backProjectParameters();
    // A larger colour distance and a contribution of 0.9 let the online updates move the
    // histograms further.
    params.set("max_color_distance_for_online_update", 64);
    params.set("online_color_contribute", 0.9f);
    BackProjectCM serialModel, parallelModel;
    train(serialModel, params);
    train(parallelModel, params);
    ASSERT_EQ(serialModel.initModel(PhysicalROI()), RESULT_OK);
    ASSERT_EQ(parallelModel.initModel(PhysicalROI()), RESULT_OK);

    constexpr int kRounds = 8;
    // For each camera and round, the master gets the skin pixels and the slave the background
    // pixels of the same frame.
    std::vector<cv::Point> pixels[2][kRounds];
    for (int i = 0; i < kRounds; ++i) {
        cv::findNonZero(masks[i], pixels[VC_MASTER][i]);
        cv::findNonZero(masks[i] == 0, pixels[VC_SLAVE][i]);
    }
    // Counts failures instead of asserting, so each thread runs all rounds. The mask is pushed
    // even after a failure, which keeps the round indices aligned for the comparison.
    const auto run = [&](BackProjectCM& model, VC_CAMERA camera, std::vector<cv::Mat>& out, int& failures) {
        for (int i = 0; i < kRounds; ++i) {
            cv::Mat mask;
            if (model.onlineUpdate(images[i], pixels[camera][i], camera) != RESULT_OK ||
                model.process(images[i], mask, camera) != RESULT_OK) {
                ++failures;
            }
            out.push_back(mask);
        }
    };

    std::vector<cv::Mat> serial[2], parallel[2];
    int serialFailures = 0, failures[2] = {0, 0};
    // The serial baseline runs every master round before any slave round, on its own model.
    run(serialModel, VC_MASTER, serial[VC_MASTER], serialFailures);
    run(serialModel, VC_SLAVE, serial[VC_SLAVE], serialFailures);
    ASSERT_EQ(serialFailures, 0);
    // The cameras must end in different states, or the comparison could not show that they stay
    // apart.
    ASSERT_FALSE(same(serial[VC_MASTER].back(), serial[VC_SLAVE].back()));

    // std::thread copies its arguments, so std::ref is needed for the lambda's reference
    // parameters to bind to the shared model and to these vectors and counters.
    std::thread master(run, std::ref(parallelModel), VC_MASTER, std::ref(parallel[VC_MASTER]),
                       std::ref(failures[VC_MASTER]));
    std::thread slave(run, std::ref(parallelModel), VC_SLAVE, std::ref(parallel[VC_SLAVE]),
                      std::ref(failures[VC_SLAVE]));
    // Both threads are joined before any result is read.
    master.join();
    slave.join();
    for (VC_CAMERA camera : {VC_MASTER, VC_SLAVE}) {
        EXPECT_EQ(failures[camera], 0) << camera;
        ASSERT_EQ(parallel[camera].size(), serial[camera].size());
        for (int i = 0; i < kRounds; ++i) {
            EXPECT_TRUE(same(parallel[camera][i], serial[camera][i])) << camera << ", round " << i;
        }
        EXPECT_EQ(parallelModel.getThreshold(camera), serialModel.getThreshold(camera)) << camera;
        EXPECT_TRUE(same(parallelModel.getCombinedHistogram(camera), serialModel.getCombinedHistogram(camera)))
            << camera;
    }
}

} // namespace
} // namespace halvern_sdk::test
