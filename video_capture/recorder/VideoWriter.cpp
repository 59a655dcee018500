/*
 * Writes raw RGB24 frames to one video stream of a platform sink writer, with evenly spaced
 * timestamps. open creates the writer and sets identical input and output types, except that the
 * output also carries an average bit rate. It begins writing and only then stores its state. write
 * stamps each frame at the running sample time and advances it by one frame duration. finalize
 * closes the file once, and the destructor calls it for a started writer.
 */
#include "video_capture/recorder/VideoWriter.h"

#include "platform/media/SinkWriter.h"

namespace halvern_sdk::video_capture {

using platform::MEDIA_OK;
using platform::VideoMediaType;

VideoWriter::~VideoWriter()
{
    if (m_started) finalize();
}

int VideoWriter::open(uint32_t width, uint32_t height, uint32_t frameRate, const std::string& path)
{
    // Cleared first so that a failing step in this open leaves the writer unstarted.
    m_started = false;
    std::shared_ptr<platform::SinkWriter> writer;
    if (platform::SinkWriter::createFromURL(path, writer) != MEDIA_OK || !writer) return -1;

    VideoMediaType type;
    type.majorType = "video";
    type.subtype = "RGB24";
    type.interlaceMode = platform::MEDIA_INTERLACE_PROGRESSIVE;
    type.width = width;
    type.height = height;
    // The row stride in bytes goes in the high 32 bits and 1 in the low 32 bits; width 640 gives
    // (1920 << 32) | 1.
    type.defaultStride = (uint64_t{3} * width << 32) | 1u;
    const uint32_t imageSize = platform::calculateImageSizeRGB24(width, height);
    type.sampleSize = imageSize;
    type.fixedSizeSamples = true;
    type.allSamplesIndependent = true;
    type.frameRateNumerator = frameRate;
    type.frameRateDenominator = 1;
    type.aspectNumerator = 1;
    type.aspectDenominator = 1;

    VideoMediaType output = type;
    // A 32-bit attribute: the product wraps as the platform's does.
    output.averageBitRate = frameRate * imageSize * 8u;
    uint32_t stream = 0;
    if (writer->addStream(output, stream) != MEDIA_OK) return -1;
    if (writer->setInputMediaType(stream, type) != MEDIA_OK) return -1;
    if (writer->beginWriting() != MEDIA_OK) return -1;

    m_frameDuration = platform::frameRateToAverageTimePerFrame(frameRate, 1);
    m_nextSampleTime = 0;
    m_width = width;
    m_height = height;
    m_streamIndex = stream;
    m_sinkWriter = std::move(writer);
    m_started = true;
    return 0;
}

int VideoWriter::write(const uint8_t* data)
{
    if (!m_started || data == nullptr) return -1;
    // The frame size comes from the opened width and height; 640 x 480 at 3 bytes per pixel is
    // 921600 bytes, which `data` must hold.
    const uint64_t bytes = uint64_t{m_bytesPerPixel} * m_width * m_height;
    // Its result is not looked at: a refused frame leaves a gap of one frame.
    m_sinkWriter->writeSample(m_streamIndex, data, bytes, m_nextSampleTime, m_frameDuration);
    m_nextSampleTime += m_frameDuration;
    return 0;
}

int VideoWriter::finalize()
{
    if (!m_started) return -1;
    // Cleared before the platform call, so a failed finalize still counts as done and the
    // destructor does not try again.
    m_started = false;
    return m_sinkWriter->finalize() == MEDIA_OK ? 0 : -1;
}

} // namespace halvern_sdk::video_capture
