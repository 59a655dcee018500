/*
 * Tests the lookup-table colour model: a binary table file is written into a temporary folder and
 * handed to LutColorModel by path, or found through CALIB_DATA by the default constructor.
 * initModel loads the table, and process then turns each 3-byte pixel into one mask byte. A
 * CapturingSink collects every report, so each test checks both the result code and what was
 * logged. initModel must succeed before process can classify; after a failed load, process returns
 * RESULT_NO_IMAGE.
 */
#include "zarun/shared_modules/color_model/LabLutColorModel.h"

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/TempDir.h"
#include "tests/support/TestSink.h"
#include "tools/fixtures/zarun/ColorModelFixture.h"

namespace halvern_sdk::test {
namespace {

using data_abstraction::PhysicalROI;
using data_abstraction::VC_MASTER;
using zarun::LUT_COLOR_TABLE_SIZE;
using zarun::LutColorModel;

// Writes a zero-filled table of exactly size bytes, then sets each listed index to its value.
// Every index must be below size, since operator[] does no bounds check, and a later entry for the
// same index wins.
void writeTable(const std::filesystem::path& file, size_t size, const std::vector<std::pair<size_t, char>>& entries = {})
{
    std::vector<char> bytes(size, 0);
    for (const auto& [index, value] : entries) {
        bytes[index] = value;
    }
    // Binary mode keeps the file length equal to size, and the cases below show the loader refuses
    // any other length.
    std::ofstream out(file, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(LutColorModel, TableFileMustHaveExactlyOneEntryPerColour)
{
    CapturingSink sink;
    TempDir dir;
    const struct {
        const char* name;
        long size;  // -1: no file
        const char* context;
        const char* message;
    } cases[] = {
        {"missing", -1, "LutColorMdel::init()", "Color calibration file not found"},
        {"one byte short", static_cast<long>(LUT_COLOR_TABLE_SIZE) - 1, "LutColorModel::init()",
         "Error reading color calibration file"},
        {"one byte long", static_cast<long>(LUT_COLOR_TABLE_SIZE) + 1, "LutColorModel::init()",
         "Error reading color calibration file"},
        {"empty", 0, "LutColorModel::init()", "Error reading color calibration file"},
    };
    for (const auto& c : cases) {
        // Cleared per case so the single-report count below covers only this case's load.
        sink.clear();
        const auto file = dir / (std::string(c.name) + ".bin");
        // A negative size leaves the file absent, which gives the missing case.
        if (c.size >= 0) {
            writeTable(file, static_cast<size_t>(c.size));
        }
        LutColorModel model(file.string());
        // A missing file and a file of the wrong length, whether empty or off by one byte, give
        // the same result code; only the logged message tells them apart.
        EXPECT_EQ(model.initModel(PhysicalROI()), RESULT_DATA_FILE_MISSING) << c.name;
        EXPECT_FALSE(model.isLoaded()) << c.name;
        ASSERT_EQ(sink.count(), 1u) << c.name;
        EXPECT_EQ(sink.reports()[0].context, c.context) << c.name;
        EXPECT_EQ(sink.reports()[0].message, c.message) << c.name;
        EXPECT_EQ(sink.reports()[0].level, 2) << c.name;

        // A model without a table fails cleanly instead of reading it.
        cv::Mat mask;
        const cv::Mat image(2, 2, CV_8UC3, cv::Scalar(1, 2, 3));
        // The 2 x 2 image passes the input check, so RESULT_NO_IMAGE here comes from the table not
        // being loaded.
        EXPECT_EQ(model.process(image, mask, VC_MASTER), RESULT_NO_IMAGE) << c.name;
        EXPECT_TRUE(sink.has("Color lookup table not loaded", 2)) << c.name;
    }
}

TEST(LutColorModel, PixelBytesIndexTheTable)
{
    CapturingSink sink;
    TempDir dir;
    const auto file = dir / "table.bin";
    // A pixel's table index is b0 + 256*b1 + 65536*b2 over its bytes in memory order, so indexes
    // 1, 256 and 65536 are reached by a 1 in the first, second and third byte. 255,255,255 gives
    // 16777215, which must be the last entry, so LUT_COLOR_TABLE_SIZE is 16777216.
    writeTable(file, LUT_COLOR_TABLE_SIZE,
               {{0, 33}, {LUT_COLOR_TABLE_SIZE - 1, 44}, {1, 11}, {65536, 22}, {256, 55}});
    LutColorModel model(file.string());
    ASSERT_EQ(model.initModel(PhysicalROI()), RESULT_OK);
    ASSERT_TRUE(model.isLoaded());

    const struct {
        cv::Vec3b bytes;  // in memory order
        uchar expected;
    } cases[] = {{{0, 0, 0}, 33}, {{255, 255, 255}, 44}, {{1, 0, 0}, 11}, {{0, 0, 1}, 22}, {{0, 1, 0}, 55},
                 {{9, 9, 9}, 0}};
    // The last case, 9,9,9, lands on 9 + 2304 + 589824 = 592137, an entry left at zero.
    cv::Mat image(1, static_cast<int>(std::size(cases)), CV_8UC3);
    for (size_t i = 0; i < std::size(cases); ++i) {
        image.at<cv::Vec3b>(0, static_cast<int>(i)) = cases[i].bytes;
    }
    // The mask is made to the image's size; a view into a larger image works too.
    cv::Mat big(3, image.cols + 2, CV_8UC3, cv::Scalar(0, 0, 0));
    image.copyTo(big(cv::Rect(1, 1, image.cols, 1)));
    // The second input is a one-row view inside big, whose rows are longer than the view, so
    // process must follow the view's row stride instead of assuming continuous data.
    for (const cv::Mat& input : {image, big(cv::Rect(1, 1, image.cols, 1))}) {
        // The mask starts with the wrong size and type; process must reallocate it to CV_8UC1 at
        // the input's size.
        cv::Mat mask(7, 7, CV_16S);
        ASSERT_EQ(model.process(input, mask, VC_MASTER), RESULT_OK);
        ASSERT_EQ(mask.type(), CV_8UC1);
        ASSERT_EQ(mask.size(), input.size());
        for (size_t i = 0; i < std::size(cases); ++i) {
            EXPECT_EQ(mask.at<uchar>(0, static_cast<int>(i)), cases[i].expected) << i;
        }
    }
    // A successful load and classification log nothing.
    EXPECT_EQ(sink.count(), 0u);
}

TEST(LutColorModel, OnlyColourImagesAreClassified)
{
    CapturingSink sink;
    TempDir dir;
    const auto file = dir / "table.bin";
    writeTable(file, LUT_COLOR_TABLE_SIZE);
    LutColorModel model(file.string());
    ASSERT_EQ(model.initModel(PhysicalROI()), RESULT_OK);
    // Single-channel, 16-bit three-channel and empty images all fail the same assertion, which
    // throws cv::Exception instead of returning a code.
    for (const cv::Mat& bad : {cv::Mat(4, 4, CV_8UC1, cv::Scalar(0)), cv::Mat(4, 4, CV_16UC3), cv::Mat()}) {
        cv::Mat mask;
        try {
            model.process(bad, mask, VC_MASTER);
            // Reached only if process returned instead of throwing.
            ADD_FAILURE() << "no exception";
        } catch (const cv::Exception& e) {
            EXPECT_EQ(e.err, "inImg.depth() == CV_8U && inImg.channels()==3 && !inImg.empty()");
            EXPECT_EQ(e.func, "halvern_sdk::zarun::LutColorModel::process");
        }
    }
}

TEST(LutColorModel, DefaultTableComesFromTheCalibrationFolder)
{
    CapturingSink sink;
    TempDir calibFolder;
    TempDir dataFolder;
    // The fixture writes a full-size table under the calibration file name that the default
    // constructor looks for.
    ASSERT_EQ(fixtures::writeLutColorTable(calibFolder / zarun::LUT_COLOR_CALIBRATION_FILE), RESULT_OK);
    EXPECT_EQ(std::filesystem::file_size(calibFolder / zarun::LUT_COLOR_CALIBRATION_FILE), LUT_COLOR_TABLE_SIZE);
    // The folders are read once per process; this is the only test here that asks.
    ::setenv("CALIB_DATA", calibFolder.str().c_str(), 1);
    ::setenv("ZARUN_DATA", dataFolder.str().c_str(), 1);

    // Default-constructed, the model takes its table path from the folders set above, so the
    // environment has to be set before this line.
    LutColorModel model;
    ASSERT_EQ(model.initModel(PhysicalROI()), RESULT_OK);
    cv::Mat image(1, 2, CV_8UC3);
    image.at<cv::Vec3b>(0, 0) = cv::Vec3b(110, 140, 205);  // skin tone of the fixture
    image.at<cv::Vec3b>(0, 1) = cv::Vec3b(200, 90, 40);    // blue
    cv::Mat mask;
    ASSERT_EQ(model.process(image, mask, VC_MASTER), RESULT_OK);
    // 255 marks a colour the fixture's table classifies as skin, and 0 marks any other colour.
    EXPECT_EQ(mask.at<uchar>(0, 0), 255);
    EXPECT_EQ(mask.at<uchar>(0, 1), 0);
    EXPECT_EQ(sink.count(), 0u);
}

} // namespace
} // namespace halvern_sdk::test
