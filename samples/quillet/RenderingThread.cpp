#include "samples/quillet/RenderingThread.h"

#include <chrono>
#include <exception>
#include <utility>
#include <iostream>

#include <opencv2/highgui.hpp>

namespace halvern_sdk::quillet {

namespace {
constexpr int kEscape = 27;
} // namespace

RenderingThread::RenderingThread(std::string windowName, const cv::Mat& image)
    : m_windowName(std::move(windowName)), m_size(image.size())
{
    m_thread = std::thread([this] { run(); });
}

RenderingThread::~RenderingThread()
{
    m_stop = true;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void RenderingThread::notify(const cv::Mat& image)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        image.copyTo(m_image);
        m_posted = true;
    }
    m_wake.notify_all();
}

int RenderingThread::getKey()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const int key = m_key;
    m_key = -1;
    return key;
}

void RenderingThread::toggleFullscreen()
{
    m_fullscreen = !m_fullscreen.load();
}

void RenderingThread::run()
{
    try {
        runWindow();
    } catch (const std::exception& e) {
        // Without a window the run cannot be seen or steered: ask the loop to
        // end as the user would.
        std::cerr << "The display window failed: " << e.what() << std::endl;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_key = kEscape;
    }
}

void RenderingThread::runWindow()
{
    cv::namedWindow(m_windowName, cv::WINDOW_NORMAL);
    cv::resizeWindow(m_windowName, m_size.width, m_size.height);
    bool closedByUser = false;
    while (true) {
        if (m_stop)
            break;
        if (cv::getWindowProperty(m_windowName, cv::WND_PROP_VISIBLE) <= 0) {
            closedByUser = true;
            break;
        }
        cv::setWindowProperty(m_windowName, cv::WND_PROP_FULLSCREEN,
                              m_fullscreen ? cv::WINDOW_FULLSCREEN : cv::WINDOW_NORMAL);
        cv::Mat shown;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // A bounded wait keeps the window answering (and its closing
            // seen) while the engine delivers no frame.
            m_wake.wait_for(lock, std::chrono::milliseconds(50), [this] { return m_posted || m_stop; });
            if (m_stop)
                break;
            if (m_posted) {
                // Take the buffer itself: the next post fills a new one, so
                // the image being shown is never written.
                std::swap(shown, m_image);
                m_posted = false;
            }
        }
        if (!shown.empty())
            cv::imshow(m_windowName, shown);
        const int key = cv::waitKey(1);
        if (key != -1) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_key = key;
        }
    }
    if (closedByUser) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_key = kEscape;
    } else {
        cv::destroyWindow(m_windowName);
        cv::waitKey(1);
    }
}

} // namespace halvern_sdk::quillet
