#pragma once
// Turns one camera's MJPEG sample into an 8-bit image (the library's default
// output: RGB, red first), stopping below the camera's region of interest
// when one is set, so rows nobody looks at are not decoded.

#include <cstdint>
#include <functional>

#include "data_abstraction/FrameRecords.h"
#include "video_capture/SampleRing.h"
#include "video_capture/VideoCaptureTypes.h"

struct jpeg_common_struct;

namespace halvern_sdk::video_capture {

// The library's message hook: formats the current message and reports it to
// the camera layer's handler at warning level. It never stops a decoding.
void libjpeg_output_message(jpeg_common_struct* cinfo);

class JpegDecoder {
public:
    using DecodeFunction =
        std::function<VC_RESULT(const CAPTURE_SETTING&, VC_CAMERA, const RawFrame&, RawFrame&)>;

    JpegDecoder();
    virtual ~JpegDecoder() = default;
    JpegDecoder(const JpegDecoder&) = delete;
    JpegDecoder& operator=(const JpegDecoder&) = delete;

    // Decodes `source` into `destination` (rows packed, top to bottom). The
    // sample's header is checked before anything is decoded or allocated:
    // with a frame size in `settings` the image must have exactly that size
    // and three components, without one it must not exceed 8192 x 8192
    // pixels; anything else is a damaged sample (-10, reported). The
    // library's working memory is capped near the image's own size. A
    // destination without an array is given one of the decoded size; a
    // destination whose array is smaller than the decoded image is refused
    // with -10 and left untouched. With the camera's region set, rows below
    // the 8-row block holding the region's last row are left zero. Returns 0,
    // or -10 when the sample cannot be decoded (reported). Safe to call from
    // several threads at once with different destinations.
    VC_RESULT decode(const CAPTURE_SETTING& settings, VC_CAMERA camera, const RawFrame& source,
                     RawFrame& destination);

    // The same into memory the caller owns: `capacity` bytes at `destination`.
    // An image that would not fit gives -10 and writes nothing. `written`
    // receives the decoded byte size.
    static VC_RESULT decodeInto(const CAPTURE_SETTING& settings, VC_CAMERA camera,
                                const uint8_t* source, uint64_t sourceSize, uint8_t* destination,
                                uint64_t capacity, uint64_t& written);

    // The last row decoded for `camera` under `settings` (the end of the
    // 8-row block holding the region's last row, on unsigned 32-bit values),
    // or -1 without a region: the whole image.
    static int64_t lastRowToDecode(const CAPTURE_SETTING& settings, VC_CAMERA camera);

    // Users decode through this, bound to this object's decode.
    DecodeFunction m_decoder;
};

} // namespace halvern_sdk::video_capture
