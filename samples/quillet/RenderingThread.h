#pragma once
// Where the display loop's finished images go. RenderingThread owns the
// window on a thread of its own; HeadlessDisplay stands in where no display
// exists.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <opencv2/core.hpp>

namespace halvern_sdk::quillet {

class Display {
public:
    virtual ~Display() = default;
    // Posts a finished display image (copied: the caller may draw on), in
    // blue, green, red order as the window shows it.
    virtual void notify(const cv::Mat& image) = 0;
    // The last key read from the window, once; -1 for none.
    virtual int getKey() = 0;
    virtual void toggleFullscreen() = 0;
};

class HeadlessDisplay final : public Display {
public:
    void notify(const cv::Mat&) override {}
    int getKey() override { return -1; }
    void toggleFullscreen() override {}
};

// The main thread posts, the rendering thread shows; image, posted flag and
// key are exchanged under m_mutex only, the two flags are atomic. Closing the
// window reads as the Esc key.
class RenderingThread final : public Display {
public:
    RenderingThread(std::string windowName, const cv::Mat& image);
    ~RenderingThread() override;
    RenderingThread(const RenderingThread&) = delete;
    RenderingThread& operator=(const RenderingThread&) = delete;

    void notify(const cv::Mat& image) override;
    int getKey() override;
    void toggleFullscreen() override;
    bool fullscreen() const { return m_fullscreen.load(); }

private:
    void run();
    void runWindow();

    const std::string m_windowName;
    const cv::Size m_size;
    cv::Mat m_image;
    bool m_posted = false;
    int m_key = -1;
    std::atomic<bool> m_fullscreen{false};
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::thread m_thread;
};

} // namespace halvern_sdk::quillet
