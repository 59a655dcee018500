// The multi-resolution camera on the simulated stereo camera: the firmware
// check, the three modes and their working-size pairs, and changes of the
// capture size while pairs are fetched.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <functional>
#include <vector>
#include <memory>
#include <string>

#include <opencv2/imgproc.hpp>

#include "platform/capture/SimulatedStereoCamera.h"
#include "tests/video_capture/CameraTestSupport.h"
#include "video_capture/CamOVWrapper.h"
#include "video_capture/JpegDecoder.h"

namespace halvern_sdk::video_capture {
namespace {

using namespace platform;
using test::settingsOf;

SimulatedCameraConfig freeRunning()
{
    SimulatedCameraConfig config;
    config.scene.pacing = Pacing::Free;
    return config;
}

// Exposes the capture pair each working pair was made from.
class ObservedWrapper : public CamOVWrapper {
public:
    using CamOVWrapper::CamOVWrapper;
    // Copies the capture pair under m_outputMutex.
    CameraFrame capture() const
    {
        std::lock_guard<std::mutex> lock(m_outputMutex);
        return m_captureFrame;
    }
};

cv::Mat image(const CameraFrame& frame, int camera)
{
    return cv::Mat(frame.rows, frame.cols, CV_8UC3, frame.buffer[camera].get());
}

bool same(const cv::Mat& a, const cv::Mat& b)
{
    // Size and type are compared first, since cv::norm needs matching ones; any pixel difference
    // fails.
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0.0;
}

// Puts the same region on both cameras of a copy of the settings.
CAPTURE_SETTING withRegion(CAPTURE_SETTING settings, const CameraROI& roi)
{
    settings.cameraROI[0] = roi;
    settings.cameraROI[1] = roi;
    return settings;
}

TEST(CamOVWrapperFirmware, OnlyTheExpectedVersionBuildsTheCamera)
{
    struct Case {
        std::vector<uint8_t> block;
        VC_RESULT result;
        std::string report;
    };
    const Case cases[] = {
        {{0, 0, 13, 9, 15, 1}, VC_OK, ""},
        {{0, 0, 12, 9, 15, 1}, VC_FAILURE, "Invalid firmware version: 1.15.9.12. Expected: 1.15.9.13"},
        {{0, 0, 13, 9, 15, 2}, VC_FAILURE, "Invalid firmware version: 2.15.9.13. Expected: 1.15.9.13"},
    };
    for (const Case& c : cases) {
        test::CameraLogCapture log;
        SimulatedCameraConfig config = freeRunning();
        config.firmware = c.block;
        ScopedSimulatedCamera sim(config);
        CamOVWrapper camera;
        EXPECT_EQ(camera.name(), "CamOVWrapper");
        CAPTURE_SETTING settings = settingsOf(640, 480, 30);
        EXPECT_EQ(camera.init(settings), c.result);
        EXPECT_EQ(camera.isInitialised(), c.result == VC_OK);
        EXPECT_EQ(camera.pairingRunning(), c.result == VC_OK);
        // A success case expects no level-2 report at all.
        if (!c.report.empty()) {
            EXPECT_TRUE(log.has(c.report, 2));
        } else {
            EXPECT_EQ(log.count(2), 0u);
        }
    }
}

class CamOVWrapperTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test starts from pass-through at the 640 by 480 working size.
        CAPTURE_SETTING settings = settingsOf(640, 480, 30);
        ASSERT_EQ(camera.init(settings), VC_OK);
    }

    // The next pair, checked against the capture pair it was made from.
    void expectPair(const std::function<cv::Mat(const cv::Mat& capture, int camera)>& expected)
    {
        // The last pair passed as the previous one asks for a newer pair, which must be at the
        // working size whatever the capture size.
        ASSERT_EQ(camera.getFrames(pair, &pair), VC_OK);
        ASSERT_EQ(pair.rows, 480);
        ASSERT_EQ(pair.cols, 640);
        const CameraFrame capture = camera.capture();
        // Equal stamps tie the pair to the capture pair read just after it.
        EXPECT_EQ(pair.timeStamp, capture.timeStamp);
        for (int c = 0; c < 2; ++c) {
            ASSERT_EQ(pair.size[c], 640u * 480 * 3);
            // expected builds the working image from that camera's capture image.
            EXPECT_TRUE(same(image(pair, c), expected(image(capture, c), c))) << "camera " << c;
        }
    }

    test::CameraLogCapture log;
    ScopedSimulatedCamera sim{freeRunning()};
    ObservedWrapper camera;
    CameraFrame pair;
};

cv::Mat downscaled(const cv::Mat& capture, int)
{
    cv::Mat out;
    // Nearest-neighbour scaling, which the wrapper's output must match pixel for pixel.
    cv::resize(capture, out, cv::Size(640, 480), 0, 0, cv::INTER_NEAREST);
    return out;
}

TEST_F(CamOVWrapperTest, WorkingSizeCapturePassesThroughAndATallerCaptureIsDownscaled)
{
    EXPECT_EQ(camera.mode(), CamOVWrapper::PASS_THROUGH);
    expectPair([](const cv::Mat& capture, int) { return capture; });
    // Pass-through hands on the capture buffer itself, so the pointers are equal.
    EXPECT_EQ(pair.buffer[0], camera.capture().buffer[0]);

    CAPTURE_SETTING large = settingsOf(1280, 800, 30);
    ASSERT_EQ(camera.applySettings(large), VC_OK);
    EXPECT_EQ(camera.mode(), CamOVWrapper::DOWNSCALE);
    uint32_t width = 0, height = 0;
    // captureSize gives the device size, while pairs stay at the working size.
    camera.captureSize(width, height);
    EXPECT_EQ(width, 1280u);
    EXPECT_EQ(height, 800u);
    for (int i = 0; i < 3; ++i) expectPair(downscaled);
    EXPECT_EQ(camera.capture().rows, 800);
    EXPECT_EQ(log.count(2), 0u);
}

TEST_F(CamOVWrapperTest, ARegionIsPlacedFlippedInABlackWorkingImage)
{
    // Rows 400 to 460 of the 800 capture rows, flipped: rows 340 to 400.
    const CameraROI roi{400, 460, 100, 420};
    CAPTURE_SETTING settings = withRegion(settingsOf(1280, 800, 30), roi);
    // On failure the message shows the last report.
    ASSERT_EQ(camera.applySettings(settings), VC_OK) << (log.reports().empty() ? "" : log.reports().back().message);
    EXPECT_EQ(camera.mode(), CamOVWrapper::REGION);
    EXPECT_EQ(camera.settings().cameraROI[0].firstRow, 340);
    EXPECT_EQ(camera.settings().cameraROI[0].lastRow, 400);
    // Columns 100 to 420 and flipped rows 340 to 400 give a 320 by 60 view; the whole capture is
    // shrunk into it and the rest stays black.
    const cv::Rect view(100, 340, 320, 60);
    expectPair([&](const cv::Mat& capture, int) {
        cv::Mat out = cv::Mat::zeros(480, 640, CV_8UC3);
        cv::Mat inside = out(view);
        cv::resize(capture, inside, view.size(), 0, 0, cv::INTER_NEAREST);
        return out;
    });

    // The same capture size with another region stores it and keeps the mode.
    CAPTURE_SETTING again = withRegion(settingsOf(1280, 800, 30), CameraROI{0, 100, 0, 100});
    ASSERT_EQ(camera.applySettings(again), VC_OK);
    EXPECT_EQ(camera.mode(), CamOVWrapper::REGION);
    EXPECT_EQ(camera.settings().cameraROI[0].lastRow, 100);
}

TEST_F(CamOVWrapperTest, ARegionOutsideTheWorkingImageIsRefusedAndChangesNothing)
{
    const CameraROI outside[] = {
        {0, 100, 600, 700},   // beyond the working width
        {100, 200, 10, 20},   // flipped rows 600 to 700: below the working height
        {300, 200, 10, 20},   // no rows
    };
    for (const CameraROI& roi : outside) {
        log.clear();
        CAPTURE_SETTING settings = withRegion(settingsOf(1280, 800, 30), roi);
        EXPECT_EQ(camera.applySettings(settings), VC_FAILURE);
        EXPECT_TRUE(log.has("Cannot apply settings: the region lies outside the working image.", 2));
        // A refused region leaves the mode and the 640 width from SetUp.
        EXPECT_EQ(camera.mode(), CamOVWrapper::PASS_THROUGH);
        EXPECT_EQ(camera.settings().frameWidth, 640u);
    }
    // The stream still delivers after the refusals.
    expectPair([](const cv::Mat& capture, int) { return capture; });
}

TEST_F(CamOVWrapperTest, CaptureSizesInTurnGiveRightPairsDecodedAndEncoded)
{
    // Two rounds switch the capture size back and forth.
    for (int round = 0; round < 2; ++round) {
        for (const auto& [width, height] : {std::pair{1280u, 800u}, std::pair{640u, 480u}}) {
            SCOPED_TRACE(std::to_string(width) + " round " + std::to_string(round));
            CAPTURE_SETTING settings = settingsOf(width, height, 30);
            ASSERT_EQ(camera.applySettings(settings), VC_OK);
            for (int i = 0; i < 2; ++i) {
                expectPair(width == 640 ? std::function<cv::Mat(const cv::Mat&, int)>(
                                              [](const cv::Mat& capture, int) { return capture; })
                                        : downscaled);
            }
            // Encoded pairs come at the capture size.
            CameraFrame raw;
            ASSERT_EQ(camera.getRawFrames(raw, &pair), VC_OK);
            for (int c = 0; c < 2; ++c) {
                // Large enough for the largest capture, 1280 * 800 * 3 bytes.
                std::vector<uint8_t> whole(1280 * 800 * 3);
                uint64_t decoded = 0;
                // Empty settings decode at the encoded size, for example 1280 * 800 * 3 = 3072000
                // bytes.
                ASSERT_EQ(JpegDecoder::decodeInto(CAPTURE_SETTING{}, static_cast<VC_CAMERA>(c), raw.buffer[c].get(),
                                                  raw.size[c], whole.data(), whole.size(), decoded),
                          VC_OK);
                EXPECT_EQ(decoded, uint64_t{width} * height * 3);
                // The engine decodes at its working size: another capture
                // size is refused, never written beyond its buffer.
                std::vector<uint8_t> working(640 * 480 * 3);
                uint64_t written = 0;
                const VC_RESULT r = JpegDecoder::decodeInto(settingsOf(640, 480, 30), static_cast<VC_CAMERA>(c),
                                                            raw.buffer[c].get(), raw.size[c], working.data(),
                                                            working.size(), written);
                EXPECT_EQ(r, width == 640 ? VC_OK : VC_NOT_DECODABLE);
            }
            // The raw pair becomes the previous pair for the next request.
            pair = raw;
        }
    }
}

TEST_F(CamOVWrapperTest, PairsFetchedWhileTheCaptureSizeChangesKeepTheWorkingSize)
{
    std::atomic<bool> done{false};
    std::atomic<int> fetched{0};
    std::atomic<int> wrong{0};
    // Keeps fetching until stopped, skips failed requests and counts pairs not at the working
    // size.
    std::thread host([&] {
        CameraFrame frame;
        while (!done.load()) {
            if (camera.getFrames(frame, &frame) != VC_OK) continue;
            ++fetched;
            if (frame.rows != 480 || frame.cols != 640 || frame.size[0] != 640u * 480 * 3 ||
                frame.size[1] != 640u * 480 * 3)
                ++wrong;
        }
    });
    for (int round = 0; round < 2; ++round) {
        for (const auto& [width, height] : {std::pair{1280u, 800u}, std::pair{640u, 480u}}) {
            CAPTURE_SETTING settings = settingsOf(width, height, 30);
            EXPECT_EQ(camera.applySettings(settings), VC_OK);
            const int before = fetched.load();
            // After each switch, waits for two more pairs, for at most 20 seconds.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (fetched.load() < before + 2 && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // The thread is stopped and joined before the checks and before the fixture's camera goes
    // away.
    done = true;
    host.join();
    // Four switches each waiting for two pairs give more than four.
    EXPECT_GT(fetched.load(), 4);
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
} // namespace halvern_sdk::video_capture
