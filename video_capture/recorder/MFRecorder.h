#pragma once
// The recorder of ordinary cameras on systems with the media sink writer:
// the OpenCV recorder's producer, queue and threads, with two VideoWriter
// objects in place of its writers. Each stream goes into a ".wmv" file as
// uncompressed RGB24 frames, bottom row first as the format stores them (a
// frame read back and turned upright equals the decoded image, in the
// reader's channel order), the n-th frame at n x the frame duration.
//
// Threads: as the OpenCV recorder; the writers are opened on the thread
// that calls start, written by the consumer and finalised by stop after the
// consumer has ended. They stay until the next start or the destructor.

#include <array>
#include <memory>
#include <string>

#include "video_capture/recorder/CVRecorder.h"
#include "video_capture/recorder/VideoWriter.h"

namespace halvern_sdk::video_capture {

class MFRecorder : public CVRecorder {
public:
    MFRecorder(Camera* camera, std::string extension);
    ~MFRecorder() override;

    // The writer of a camera (null before the first start).
    const VideoWriter* writer(int camera) const { return m_videoWriters[static_cast<size_t>(camera)].get(); }

protected:
    // -8 when either writer cannot be opened (the master first).
    VC_RESULT openWriters(const std::array<std::string, 2>& paths, uint16_t frameRate, cv::Size size) override;
    void writePair(std::array<cv::Mat, 2>& images) override;
    void closeWriters() override;
    void prepareImage(const cv::Mat& decoded, cv::Mat& queued) override;

private:
    std::array<std::shared_ptr<VideoWriter>, 2> m_videoWriters;
};

} // namespace halvern_sdk::video_capture
