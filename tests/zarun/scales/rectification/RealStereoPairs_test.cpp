// The rectification checked on real camera data that nobody here made:
// OpenCV's sample stereo chessboard pairs (Debian package opencv-doc). The
// pair is calibrated with OpenCV, the calibration written in the system's
// file layout and loaded into the rectification, and the rectified pairs
// must show every chessboard corner on the same row in both cameras.

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "tests/support/TempDir.h"
#include "tests/support/TestSink.h"
#include "tests/zarun/shared_modules/CacheTestSupport.h"
#include "tools/fixtures/CalibrationFixture.h"

namespace halvern_sdk::test {
namespace {

namespace fs = std::filesystem;
using data_abstraction::GEOMETRICAL_CALIB_DATA;
using data_abstraction::ZarunFrame;

const fs::path kSampleFolder = "/usr/share/doc/opencv-doc/examples/data";
const cv::Size kBoard(9, 6);  // inner corners of the sample chessboard

// The bytes of a gzip-compressed file, through the system's gzip.
std::vector<uint8_t> gunzip(const fs::path& file)
{
    std::vector<uint8_t> bytes;
    const std::string command = "gzip -dc -- '" + file.string() + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return bytes;
    }
    uint8_t chunk[65536];
    size_t n = 0;
    while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0) {
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    pclose(pipe);
    return bytes;
}

// A sample image as grey, from "name.jpg" or "name.jpg.gz"; empty when
// neither exists.
cv::Mat loadSample(const std::string& name)
{
    const fs::path plain = kSampleFolder / (name + ".jpg");
    if (fs::exists(plain)) {
        return cv::imread(plain.string(), cv::IMREAD_GRAYSCALE);
    }
    const fs::path packed = kSampleFolder / (name + ".jpg.gz");
    if (fs::exists(packed)) {
        const std::vector<uint8_t> bytes = gunzip(packed);
        if (!bytes.empty()) {
            return cv::imdecode(bytes, cv::IMREAD_GRAYSCALE);
        }
    }
    return cv::Mat();
}

bool findBoard(const cv::Mat& grey, std::vector<cv::Point2f>& corners)
{
    if (!cv::findChessboardCorners(grey, kBoard, corners,
                                   cv::CALIB_CB_ADAPTIVE_THRESH | cv::CALIB_CB_NORMALIZE_IMAGE)) {
        return false;
    }
    cv::cornerSubPix(grey, corners, cv::Size(5, 5), cv::Size(-1, -1),
                     cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 30, 0.01));
    return true;
}

struct SamplePair {
    cv::Mat left;
    cv::Mat right;
    std::vector<cv::Point2f> leftCorners;
    std::vector<cv::Point2f> rightCorners;
};

TEST(RealStereoPairs, RectifiedChessboardCornersShareTheirRows)
{
    std::vector<SamplePair> pairs;
    for (int i = 1; i <= 14; ++i) {
        char suffix[8];
        std::snprintf(suffix, sizeof(suffix), "%02d", i);
        SamplePair pair;
        pair.left = loadSample(std::string("left") + suffix);
        pair.right = loadSample(std::string("right") + suffix);
        if (pair.left.empty() || pair.right.empty()) {
            continue;
        }
        if (findBoard(pair.left, pair.leftCorners) && findBoard(pair.right, pair.rightCorners)) {
            pairs.push_back(pair);
        }
    }
    if (pairs.empty()) {
        GTEST_SKIP() << "OpenCV's sample stereo pairs (left01..right14 .jpg or .jpg.gz) were not found in "
                     << kSampleFolder << "; install the Debian package opencv-doc to run this check";
    }
    ASSERT_GE(pairs.size(), 6u) << "too few sample pairs with a visible chessboard";
    const cv::Size size = pairs.front().left.size();

    // Calibrate the pair: the left camera is the master (the slave sits on
    // its positive image-x side, so disparities are positive).
    std::vector<cv::Point3f> board;
    for (int r = 0; r < kBoard.height; ++r) {
        for (int c = 0; c < kBoard.width; ++c) {
            board.emplace_back(static_cast<float>(c), static_cast<float>(r), 0.0f);
        }
    }
    std::vector<std::vector<cv::Point3f>> objects(pairs.size(), board);
    std::vector<std::vector<cv::Point2f>> left;
    std::vector<std::vector<cv::Point2f>> right;
    for (const SamplePair& p : pairs) {
        left.push_back(p.leftCorners);
        right.push_back(p.rightCorners);
    }
    GEOMETRICAL_CALIB_DATA calib;
    cv::Mat rvecs;
    cv::Mat tvecs;
    cv::calibrateCamera(objects, left, size, calib.K_master, calib.D_master, rvecs, tvecs);
    cv::calibrateCamera(objects, right, size, calib.K_slave, calib.D_slave, rvecs, tvecs);
    cv::Mat essential;
    cv::Mat fundamental;
    const double rms = cv::stereoCalibrate(objects, left, right, calib.K_master, calib.D_master, calib.K_slave,
                                           calib.D_slave, size, calib.R, calib.T, essential, fundamental,
                                           cv::CALIB_FIX_INTRINSIC);
    ASSERT_LT(rms, 2.0);
    calib.Error = (cv::Mat_<double>(1, 1) << rms);
    cv::stereoRectify(calib.K_master, calib.D_master, calib.K_slave, calib.D_slave, size, calib.R, calib.T,
                      calib.R_master, calib.R_slave, calib.P_master, calib.P_slave, calib.Q,
                      cv::CALIB_ZERO_DISPARITY, 0.0, size);

    CapturingSink sink;
    TempDir dir;
    ASSERT_EQ(fixtures::writeCalibrationFile(dir / data_abstraction::CALIBRATION_FILE_NAME, calib), RESULT_OK);
    auto rectification = std::make_shared<HalvRectification>(size.height, size.width);
    ASSERT_EQ(rectification->LoadGeomCalib(dir.str() + data_abstraction::CALIBRATION_FILE_NAME), RESULT_OK);
    auto cache = initCache(rectification, 2);

    // Rectify every pair through the pipeline's path (whole frame at half
    // resolution) and compare the rows of the corners found in both images.
    double rowDifference = 0.0;
    int corners = 0;
    int rectifiedPairs = 0;
    uint64_t stamp = 1;
    for (const SamplePair& p : pairs) {
        OwnedFrame raw(makeRawFrame(size.height, size.width, stamp));
        cv::cvtColor(p.left, imageOf(raw.frame, 0), cv::COLOR_GRAY2BGR);
        cv::cvtColor(p.right, imageOf(raw.frame, 1), cv::COLOR_GRAY2BGR);
        raw.frame.timeStamp = {stamp, stamp};
        ++stamp;
        ZarunFrame frame = raw.frame;
        ASSERT_EQ(rectification->getRectifiedFrames(*cache, frame), RESULT_OK);
        const ZarunFrame& rectified = cache->m_remappedFrameBuffer->buffer.front();
        cv::Mat greyMaster;
        cv::Mat greySlave;
        cv::cvtColor(imageOf(rectified, 0), greyMaster, cv::COLOR_BGR2GRAY);
        cv::cvtColor(imageOf(rectified, 1), greySlave, cv::COLOR_BGR2GRAY);
        std::vector<cv::Point2f> m;
        std::vector<cv::Point2f> s;
        if (!findBoard(greyMaster, m) || !findBoard(greySlave, s)) {
            continue;
        }
        ++rectifiedPairs;
        for (size_t k = 0; k < m.size(); ++k) {
            rowDifference += std::abs(m[k].y - s[k].y);
            // Same rows, and the master sees every corner further right.
            EXPECT_GT(m[k].x - s[k].x, 0.0f);
            ++corners;
        }
    }
    ASSERT_GE(rectifiedPairs, 3) << "the chessboard was found in too few rectified pairs";
    const double meanRowDifference = rowDifference / corners;
    EXPECT_LT(meanRowDifference, 0.5) << "over " << rectifiedPairs << " pairs";
    RecordProperty("mean_row_difference", std::to_string(meanRowDifference));
}

} // namespace
} // namespace halvern_sdk::test
