/*
 * Writes one video stream to a file through OpenCV's FFmpeg backend. The calls must come in order:
 * addStream, setInputMediaType, beginWriting, writeSample repeatedly, then finalize. Each call
 * refuses when its predecessor has not happened.
 */
#include "platform/media/SinkWriter.h"

#include <cmath>
#include <utility>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

namespace halvern_sdk::platform {

struct SinkWriter::File {
    cv::VideoWriter writer;
};

uint32_t calculateImageSizeRGB24(uint32_t width, uint32_t height)
{
    // Each row is rounded up to a multiple of 4 bytes. Width 5 gives 15 bytes, padded to 16, so a
    // 5x2 image takes 32 bytes.
    const uint64_t stride = (uint64_t{width} * 3 + 3) & ~uint64_t{3};
    return static_cast<uint32_t>(stride * height);
}

int64_t frameRateToAverageTimePerFrame(uint32_t numerator, uint32_t denominator)
{
    if (numerator == 0) return 0;
    // There are 1e7 units per second, divided by the rate. At 30000/1001 fps this gives
    // 1e7*1001/30000 ≈ 333667.
    return static_cast<int64_t>(std::llround(1e7 * denominator / numerator));
}

MediaResult SinkWriter::createFromURL(const std::string& path, std::shared_ptr<SinkWriter>& out)
{
    if (path.empty()) return MEDIA_E_INVALIDARG;
    out.reset(new SinkWriter(path));
    return MEDIA_OK;
}

SinkWriter::SinkWriter(std::string path) : m_path(std::move(path)) {}

SinkWriter::~SinkWriter() = default;

MediaResult SinkWriter::addStream(const VideoMediaType& output, uint32_t& streamIndex)
{
    if (m_hasStream || output.width == 0 || output.height == 0) return MEDIA_E_INVALIDARG;
    m_output = output;
    m_hasStream = true;
    streamIndex = 0;
    return MEDIA_OK;
}

MediaResult SinkWriter::setInputMediaType(uint32_t streamIndex, const VideoMediaType& input)
{
    if (!m_hasStream || streamIndex != 0) return MEDIA_E_INVALIDARG;
    // The input type must match the output's size and subtype, since samples reach the file
    // unconverted.
    if (input.width != m_output.width || input.height != m_output.height || input.subtype != m_output.subtype) {
        return MEDIA_E_INVALIDARG;
    }
    m_input = input;
    m_hasInput = true;
    return MEDIA_OK;
}

MediaResult SinkWriter::beginWriting()
{
    if (!m_hasInput || m_file) return MEDIA_E_INVALIDREQUEST;
    if (m_output.frameRateNumerator == 0 || m_output.frameRateDenominator == 0) return MEDIA_E_INVALIDARG;
    auto file = std::make_unique<File>();
    const double fps = static_cast<double>(m_output.frameRateNumerator) / m_output.frameRateDenominator;
    bool opened = false;
    try {
        // A failed or throwing open both give MEDIA_E_FAIL and leave no file set, so beginWriting
        // may be called again.
        opened = file->writer.open(m_path, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('F', 'F', 'V', '1'), fps,
                                   cv::Size(static_cast<int>(m_output.width), static_cast<int>(m_output.height)),
                                   true);
    } catch (const cv::Exception&) {
        opened = false;
    }
    if (!opened) return MEDIA_E_FAIL;
    m_file = std::move(file);
    return MEDIA_OK;
}

MediaResult SinkWriter::writeSample(uint32_t streamIndex, const uint8_t* data, uint64_t length, int64_t time,
                                    int64_t)
{
    if (!m_file || m_finalised) return MEDIA_E_INVALIDREQUEST;
    // Samples are packed 3-byte pixels with no row padding, unlike calculateImageSizeRGB24. Longer
    // buffers are accepted and the excess is ignored.
    const uint64_t bytes = uint64_t{m_input.width} * m_input.height * 3;
    if (streamIndex != 0 || data == nullptr || length < bytes) return MEDIA_E_INVALIDARG;
    const cv::Mat image(static_cast<int>(m_input.height), static_cast<int>(m_input.width), CV_8UC3,
                        const_cast<uint8_t*>(data));
    try {
        m_file->writer.write(image);
    } catch (const cv::Exception&) {
        return MEDIA_E_FAIL;
    }
    m_times.push_back(time);
    return MEDIA_OK;
}

MediaResult SinkWriter::finalize()
{
    if (!m_file || m_finalised) return MEDIA_E_INVALIDREQUEST;
    // It is marked finalised before release, so even a failed release refuses further writes and a
    // second finalize.
    m_finalised = true;
    try {
        m_file->writer.release();
    } catch (const cv::Exception&) {
        return MEDIA_E_FAIL;
    }
    return MEDIA_OK;
}

} // namespace halvern_sdk::platform
