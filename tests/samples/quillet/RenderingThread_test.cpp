// The window's thread on a real display (the CTest run starts a virtual one
// with xvfb-run; without a display the case is skipped).

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "samples/quillet/RenderingThread.h"
#include "tests/support/TestSink.h"

namespace halvern_sdk::test {
namespace {

TEST(RenderingThreadWindow, ShowsPostsTogglesAndStopsOnDestruction)
{
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0')
        GTEST_SKIP() << "no display";
    CapturingSink sink;
    cv::Mat image(480, 640, CV_8UC3, cv::Scalar(0, 128, 0));
    const auto started = std::chrono::steady_clock::now();
    {
        quillet::RenderingThread window("ZARUN Gesture Interface - v. 0.1.1287.0", image);
        window.toggleFullscreen();
        EXPECT_TRUE(window.fullscreen());
        for (int i = 0; i < 20; ++i) {
            image.setTo(cv::Scalar(0, 10 * i, 0));
            window.notify(image);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        window.toggleFullscreen();
        EXPECT_FALSE(window.fullscreen());
        // No key was typed: nothing to act on, and a key is handed out once.
        EXPECT_EQ(window.getKey(), -1);
    }
    // The destructor stopped and joined the thread without waiting for a post.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
}

} // namespace
} // namespace halvern_sdk::test
