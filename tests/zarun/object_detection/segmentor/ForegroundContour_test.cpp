/*
 * Tests the foreground-contour element factory, the run-length coding of masks, the ".fgc" dump
 * written through the stacked segmentor, the debug view's treatment of the frame image, and the
 * mask overlay helper. readFgc decodes a dump independently of the engine: each record is a
 * marker, frame, width and height as little-endian 32-bit integers, followed by runs until they
 * cover width times height pixels. Runs alternate and always begin with background, so a mask that
 * starts on foreground opens with a zero run. CapturingSink lets tests check what was logged.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "data_abstraction/InterRltWriter.h"
#include "tests/support/TestSink.h"
#include "tests/zarun/object_detection/segmentor/SegmentorTestSupport.h"
#include "zarun/object_detection/segmentor/FGCBuilder.h"
#include "zarun/object_detection/segmentor/ForegroundContour.h"
#include "zarun/scales/utils/ImageOperations.h"

namespace halvern_sdk::test {
namespace {

using data_abstraction::ParameterSet;

// One ".fgc" record as a reader outside the engine decodes it.
struct FgcRecord {
    int32_t marker = 0;
    int32_t frame = 0;
    int32_t width = 0;
    int32_t height = 0;
    std::vector<int32_t> runs;
};

std::vector<FgcRecord> readFgc(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    const auto next = [&in](int32_t& v) {
        unsigned char b[4];
        if (!in.read(reinterpret_cast<char*>(b), 4)) return false;
        // Bytes are assembled least significant first, so decoding does not depend on host byte
        // order; the top byte is widened to uint32_t so shifting it by 24 cannot overflow a signed
        // int.
        v = static_cast<int32_t>(b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24));
        return true;
    };
    std::vector<FgcRecord> records;
    FgcRecord r;
    // A failed marker read at end of file ends decoding normally; the same record object is
    // reused, which is why runs are cleared for each record.
    while (next(r.marker)) {
        EXPECT_TRUE(next(r.frame) && next(r.width) && next(r.height));
        int64_t total = 0;
        r.runs.clear();
        // The 64-bit total keeps width times height and the running sum from overflowing; for a 4
        // x 2 image with runs 0, 3, 5 the loop stops at a total of 8.
        while (total < static_cast<int64_t>(r.width) * r.height) {
            int32_t run = 0;
            // A record cut off inside its runs is dropped, and the complete records read so far
            // are returned.
            if (!next(run)) return records;
            r.runs.push_back(run);
            total += run;
        }
        records.push_back(r);
    }
    return records;
}

TEST(ForegroundContour, FactoryMatchesWholeStringsOnly)
{
    RectifiedCache rc;
    struct Case {
        std::string type;
        bool built;
    };
    // Names must match exactly and case-sensitively: lowercase forms, a trailing space and the
    // empty string all fail, and "Blur" is not a known element.
    for (const Case& c : {Case{"Empty", true}, Case{"DepthBasedFGC", true}, Case{"empty", false},
                          Case{"Empty ", false}, Case{"Magnitude", true}, Case{"magnitude", false},
                          Case{"BackgroundSubtraction", true}, Case{"Blur", false},
                          Case{"", false}}) {
        CapturingSink sink;
        const auto element = zarun::ForegroundContour::create(c.type, data_abstraction::VC_MASTER, *rc.cache);
        EXPECT_EQ(static_cast<bool>(element), c.built) << c.type;
        // The undefined-element message must appear exactly when creation fails.
        EXPECT_EQ(sink.has("Specified FGC Element is not defined", 2), !c.built) << c.type;
        if (element) {
            EXPECT_EQ(element->getType(), c.type);
        }
    }
}

TEST(ForegroundContour, RunLengthsStartWithARunOfZero)
{
    cv::Mat example = (cv::Mat_<uint8_t>(2, 4) << 255, 255, 255, 0, 0, 0, 0, 0);
    // The 2 x 4 mask is read row by row: a zero-length background run, three foreground pixels,
    // then five background pixels.
    EXPECT_EQ(zarun::fgcRunLengths(example), (std::vector<int32_t>{0, 3, 5}));
    EXPECT_EQ(zarun::fgcRunLengths(cv::Mat(3, 5, CV_8UC1, cv::Scalar(0))), (std::vector<int32_t>{15}));
    EXPECT_EQ(zarun::fgcRunLengths(cv::Mat(3, 5, CV_8UC1, cv::Scalar(255))), (std::vector<int32_t>{0, 15}));
}

TEST(ForegroundContour, EmptyElementDumpIsReadableBelowTheStateSubfolder)
{
    CapturingSink sink;
    RectifiedCache rc;
    TempDir results;
    std::filesystem::create_directories(results / "tracking");
    data_abstraction::InterRltWriter writer;
    ASSERT_EQ(writer.init(results.str(), "InterRlt.csv"), RESULT_OK);

    // Of the two chained Empty elements, only the second leaves a file, named by its chain
    // position 2; the first element's file must not exist.
    ParameterSet params = chainParams({{"Empty", emptyElement(false)}, {"Empty", emptyElement(true)}});
    auto builder = zarun::Segmentor::create("STACKED_FGC", zarun::TRACKING, data_abstraction::VC_MASTER, *rc.cache);
    ASSERT_EQ(builder->init(params), RESULT_OK);
    // Before any frame: no record, but the file is there.
    ASSERT_EQ(builder->exportIntermediateResults(writer), RESULT_OK);
    // In the tracking state the file goes under the "tracking" subfolder, which is created before
    // the writer is set up.
    const std::filesystem::path file = results / "tracking" / "FGC_2_Empty_master.fgc";
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_TRUE(readFgc(file).empty());
    EXPECT_FALSE(std::filesystem::exists(results / "tracking" / "FGC_1_Empty_master.fgc"));

    OwnedFrame owned(makeRawFrame(kWorkRows, kWorkCols, 10));
    ParameterSet intermediates;
    data_abstraction::ICandidates2D* out = nullptr;
    for (int frame = 0; frame < 2; ++frame) {
        ASSERT_EQ(builder->process(owned.frame, &out, &intermediates, false), RESULT_OK);
        ASSERT_EQ(builder->exportIntermediateResults(writer), RESULT_OK);
    }
    const std::vector<FgcRecord> records = readFgc(file);
    // Each export after a processed frame adds one record, so two frames give two records.
    ASSERT_EQ(records.size(), 2u);
    for (const FgcRecord& r : records) {
        EXPECT_EQ(r.marker, -1000);
        EXPECT_EQ(r.frame, 0);
        EXPECT_EQ(r.width, kWorkCols);
        EXPECT_EQ(r.height, kWorkRows);
        // The Empty element keeps the whole mask: a zero background run, then every pixel as
        // foreground.
        EXPECT_EQ(r.runs, (std::vector<int32_t>{0, kWorkCols * kWorkRows}));
    }

    // The listening state writes straight into the results folder.
    auto listening =
        zarun::Segmentor::create("STACKED_FGC", zarun::LISTENING_COARSE, data_abstraction::VC_SLAVE, *rc.cache);
    ParameterSet one = chainParams({{"Empty", emptyElement(true)}});
    ASSERT_EQ(listening->init(one), RESULT_OK);
    ASSERT_EQ(listening->exportIntermediateResults(writer), RESULT_OK);
    // The listening state on the slave camera writes the file straight into the results folder,
    // with a "slave" suffix.
    EXPECT_TRUE(std::filesystem::exists(results / "FGC_1_Empty_slave.fgc"));
}

TEST(ForegroundContour, DebugViewLeavesTheFrameImageAlone)
{
    CapturingSink sink;
    RectifiedCache rc;
    OwnedFrame owned(makeRawFrame(kWorkRows, kWorkCols, 10));
    const cv::Mat before = imageOf(owned.frame, 0).clone();
    auto element = zarun::ForegroundContour::create("Empty", data_abstraction::VC_MASTER, *rc.cache);
    ParameterSet params = emptyElement();
    // "101" selects planes 0 and 2, as the usesPlane checks confirm.
    params.set("color_space", std::string("101"));
    ASSERT_EQ(element->init(params), RESULT_OK);
    EXPECT_TRUE(element->usesPlane(0));
    EXPECT_FALSE(element->usesPlane(1));
    EXPECT_TRUE(element->usesPlane(2));
    // The view itself opens a window, which tests never do: what matters is
    // that the blend the view shows is made on a copy.
    cv::Mat mask(kWorkRows, kWorkCols, CV_8UC1, cv::Scalar(255));
    std::vector<cv::Mat> planes;
    data_abstraction::ListTrackerCandidates feedback;
    ParameterSet intermediates;
    ASSERT_EQ(element->process(owned.frame, planes, mask, feedback, intermediates), RESULT_OK);
    // The frame image is compared with a clone taken before processing; any difference would mean
    // the blend was drawn into the frame itself.
    EXPECT_EQ(maxDifference(before, imageOf(owned.frame, 0)), 0.0);
}

TEST(ImageOperations, OverlayMaskKeepsPixelsUnderTheMask)
{
    CapturingSink sink;
    cv::Mat image(4, 4, CV_8UC3, cv::Scalar(10, 120, 250));
    cv::Mat mask = cv::Mat::zeros(4, 4, CV_8UC1);
    // This rectangle covers columns 0 and 1 of every row, so pixel (1,1) lies under the mask and
    // (1,3) does not.
    mask(cv::Rect(0, 0, 2, 4)).setTo(255);
    cv::Mat out;
    ASSERT_EQ(utils::overlayMask(image, mask, out), RESULT_OK);
    EXPECT_EQ(out.at<cv::Vec3b>(1, 1), cv::Vec3b(10, 120, 250));
    EXPECT_EQ(out.at<cv::Vec3b>(1, 3), cv::Vec3b(0, 0, 0));
    cv::Mat untouched(1, 1, CV_8UC1, cv::Scalar(7));
    // A 3 x 3 mask against a 4 x 4 image fails the size check; the call must log the failed
    // condition and leave the output untouched.
    EXPECT_EQ(utils::overlayMask(image, cv::Mat::zeros(3, 3, CV_8UC1), untouched), RESULT_FAILURE);
    EXPECT_TRUE(sink.contains("src.depth() == CV_8U && src.size() == mask.size() && !src.empty()"));
    EXPECT_EQ(untouched.at<uint8_t>(0, 0), 7);
}

} // namespace
} // namespace halvern_sdk::test
