#pragma once
// Stands in for the platform's media sink writer: a writer of one video
// stream into a file whose extension chooses the container, given an output
// media type (what the file holds) and an input media type (what the caller
// hands over), then one sample at a time with its presentation time and
// duration in 100-nanosecond units, and finalised to complete the file.
//
// Here the stream is written through OpenCV's video writer with the lossless
// FFV1 code, so a ".wmv" file (FFmpeg's ASF container) reads back bit-exact.
// Each input sample is width x height packed 3-byte pixels, handed to the
// file as they are. The writer keeps the media types and the sample times it
// was given, so a caller's values can be checked.
//
// Threads: one writer is used from one thread at a time (it may change
// threads between calls).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace halvern_sdk::platform {

using MediaResult = long;
inline constexpr MediaResult MEDIA_OK = 0;
inline constexpr MediaResult MEDIA_E_FAIL = static_cast<MediaResult>(0x80004005L);
inline constexpr MediaResult MEDIA_E_INVALIDARG = static_cast<MediaResult>(0x80070057L);
inline constexpr MediaResult MEDIA_E_INVALIDREQUEST = static_cast<MediaResult>(0xC00D36B2L);

struct VideoMediaType {
    std::string majorType;              // "video"
    std::string subtype;                // "RGB24"
    uint32_t interlaceMode = 0;         // 2: progressive
    uint32_t width = 0;                 // frame size
    uint32_t height = 0;
    uint64_t defaultStride = 0;         // as given (a 64-bit attribute)
    uint32_t averageBitRate = 0;        // 0: not set
    uint32_t sampleSize = 0;
    bool fixedSizeSamples = false;
    bool allSamplesIndependent = false;
    uint32_t frameRateNumerator = 0;
    uint32_t frameRateDenominator = 0;
    uint32_t aspectNumerator = 0;
    uint32_t aspectDenominator = 0;
};

inline constexpr uint32_t MEDIA_INTERLACE_PROGRESSIVE = 2;

// The byte size of one uncompressed RGB24 image (rows padded to 4 bytes).
uint32_t calculateImageSizeRGB24(uint32_t width, uint32_t height);
// The duration of one frame at numerator / denominator frames per second,
// in 100-nanosecond units.
int64_t frameRateToAverageTimePerFrame(uint32_t numerator, uint32_t denominator);

class SinkWriter {
public:
    // A writer for `path`; MEDIA_E_INVALIDARG for an empty path.
    static MediaResult createFromURL(const std::string& path, std::shared_ptr<SinkWriter>& out);
    ~SinkWriter();
    SinkWriter(const SinkWriter&) = delete;
    SinkWriter& operator=(const SinkWriter&) = delete;

    // One video stream only; its index is 0.
    MediaResult addStream(const VideoMediaType& output, uint32_t& streamIndex);
    MediaResult setInputMediaType(uint32_t streamIndex, const VideoMediaType& input);
    // Opens the file: MEDIA_E_FAIL when it cannot be written.
    MediaResult beginWriting();
    MediaResult writeSample(uint32_t streamIndex, const uint8_t* data, uint64_t length, int64_t time,
                            int64_t duration);
    // Completes and closes the file; later writes are refused.
    MediaResult finalize();

    const VideoMediaType& outputType() const { return m_output; }
    const VideoMediaType& inputType() const { return m_input; }
    const std::vector<int64_t>& sampleTimes() const { return m_times; }
    const std::string& path() const { return m_path; }

private:
    explicit SinkWriter(std::string path);
    struct File;

    std::string m_path;
    VideoMediaType m_output;
    VideoMediaType m_input;
    bool m_hasStream = false;
    bool m_hasInput = false;
    bool m_finalised = false;
    std::unique_ptr<File> m_file;
    std::vector<int64_t> m_times;
};

} // namespace halvern_sdk::platform
