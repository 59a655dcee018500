/*
 * Keeps the OpenCV recorder's producer, queue and threads and replaces its writers with two
 * VideoWriter objects, one per stream. start reaches openWriters, the consumer thread hands each
 * queued pair to writePair, and stop calls closeWriters after the consumer has ended; prepareImage
 * runs on the producer before a pair is queued.
 */
#include "video_capture/recorder/MFRecorder.h"

#include <utility>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace halvern_sdk::video_capture {

MFRecorder::MFRecorder(Camera* camera, std::string extension) : CVRecorder(camera, std::move(extension)) {}

MFRecorder::~MFRecorder()
{
    // Its writers must be finalised while this class still exists.
    stopRecording();
}

VC_RESULT MFRecorder::openWriters(const std::array<std::string, 2>& paths, uint16_t frameRate, cv::Size size)
{
    // Each start makes fresh writers, so the last recording's writers are released here rather
    // than at stop.
    m_videoWriters = {std::make_shared<VideoWriter>(), std::make_shared<VideoWriter>()};
    const auto width = static_cast<uint32_t>(size.width);
    const auto height = static_cast<uint32_t>(size.height);
    if (m_videoWriters[0]->open(width, height, frameRate, paths[0]) != 0 ||
        m_videoWriters[1]->open(width, height, frameRate, paths[1]) != 0) {
        // Nothing is left open.
        m_videoWriters = {};
        return VC_DEVICE_FAILURE;
    }
    return VC_OK;
}

void MFRecorder::writePair(std::array<cv::Mat, 2>& images)
{
    for (int camera = 0; camera < 2; ++camera) {
        const cv::Mat& image = images[camera];
        // The writer takes packed rows.
        const cv::Mat packed = image.isContinuous() ? image : image.clone();
        m_videoWriters[camera]->write(packed.data);
    }
}

void MFRecorder::closeWriters()
{
    for (auto& writer : m_videoWriters) {
        if (writer && writer->started()) writer->finalize();
    }
}

void MFRecorder::prepareImage(const cv::Mat& decoded, cv::Mat& queued)
{
    // RGB24 holds blue first, bottom row first.
    cv::cvtColor(decoded, queued, cv::COLOR_RGB2BGR);
    // Flip code 0 mirrors top to bottom, so row 0 of the queued image is the decoded image's last
    // row.
    cv::flip(queued, queued, 0);
}

} // namespace halvern_sdk::video_capture
