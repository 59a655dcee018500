#include "video_capture/JpegDecoder.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <string>

#include <jpeglib.h>

#include "video_capture/CameraLog.h"

namespace halvern_sdk::video_capture {

void libjpeg_output_message(jpeg_common_struct* cinfo)
{
    char buffer[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, buffer);
    // We are inside the library's C frames: nothing may unwind through them.
    try {
        VC_REPORT_WARNING(buffer);
    } catch (...) {
    }
}

namespace {

struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

[[noreturn]] void onFatalError(j_common_ptr cinfo)
{
    (*cinfo->err->output_message)(cinfo);
    std::longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1);
}

// Owns the library's decompression record for one decoding; all of it lives
// on the caller's stack so concurrent decodings share nothing.
struct Decompression {
    jpeg_decompress_struct cinfo{};
    ErrorManager errors{};
    bool created = false;

    Decompression()
    {
        cinfo.err = jpeg_std_error(&errors.pub);
        errors.pub.trace_level = -1;
        errors.pub.output_message = &libjpeg_output_message;
        errors.pub.error_exit = &onFatalError;
    }
    ~Decompression()
    {
        if (created) jpeg_destroy_decompress(&cinfo);
    }
    Decompression(const Decompression&) = delete;
    Decompression& operator=(const Decompression&) = delete;
};

// Without a session size to hold a sample to, no image beyond this many
// pixels is decoded: far above any sensor, far below what a forged header
// can claim (65500 x 65500).
constexpr uint64_t MAX_PIXELS_WITHOUT_SESSION = uint64_t{8192} * 8192;

// The library's working memory beyond the decoded image: a progressive
// sample keeps all its coefficients (two bytes per component and pixel),
// the rest is small. Beyond the cap the library ends the decoding with its
// own error rather than allocating.
constexpr uint64_t DECODER_MEMORY_SLACK = uint64_t{16} << 20;

// The library leaves a fatal error by a long jump, so the phases that may
// raise one hold no object with a destructor.
bool readHeader(Decompression& d, const uint8_t* source, unsigned long size)
{
    if (setjmp(d.errors.jump)) return false;
    jpeg_create_decompress(&d.cinfo);
    d.created = true;
    jpeg_mem_src(&d.cinfo, source, size);
    jpeg_read_header(&d.cinfo, TRUE);
    // The output size and components, without allocating anything for them.
    jpeg_calc_output_dimensions(&d.cinfo);
    return true;
}

bool startDecompression(Decompression& d, uint64_t memoryCap)
{
    if (setjmp(d.errors.jump)) return false;
    d.cinfo.mem->max_memory_to_use = static_cast<long>(memoryCap);
    jpeg_start_decompress(&d.cinfo);
    return true;
}

bool readRows(Decompression& d, uint32_t lastRow, uint8_t* destination, uint64_t stride,
              volatile uint64_t& rows)
{
    if (setjmp(d.errors.jump)) return false;
    // Never past the image's last row: the library warns "Application
    // transferred too many scanlines" for every row asked beyond it.
    while (d.cinfo.output_scanline < d.cinfo.output_height && d.cinfo.output_scanline <= lastRow) {
        JSAMPROW row = destination + rows * stride;
        if (jpeg_read_scanlines(&d.cinfo, &row, 1) != 1) break;
        rows = rows + 1;
    }
    return true;
}

// Empty when a sample of this header may be decoded for the session, else
// why not. A session with a frame size takes exactly its size in three
// components: anything else is a damaged sample, and the host's frame
// buffer holds rows x columns x 3 bytes.
std::string refusal(const CAPTURE_SETTING& settings, uint64_t width, uint64_t height, int components)
{
    const auto size = [](uint64_t w, uint64_t h, int c) {
        return std::to_string(w) + "x" + std::to_string(h) + "x" + std::to_string(c);
    };
    if (settings.frameWidth != 0 && settings.frameHeight != 0) {
        if (width == settings.frameWidth && height == settings.frameHeight && components == 3) return {};
        return "Damaged sample: its image of " + size(width, height, components) +
               " does not match the session's " + size(settings.frameWidth, settings.frameHeight, 3) +
               "; sample not decoded.";
    }
    if (width * height <= MAX_PIXELS_WITHOUT_SESSION) return {};
    return "Damaged sample: its image of " + size(width, height, components) +
           " is larger than any camera's; sample not decoded.";
}

// Decodes into `destination` of `capacity` bytes; with `grow` set and an
// empty destination, allocates it there once the image size is known.
VC_RESULT decodeSample(const CAPTURE_SETTING& settings, VC_CAMERA camera, const uint8_t* source,
                       uint64_t sourceSize, uint8_t* destination, uint64_t capacity,
                       RawFrame* grow, uint64_t& written)
{
    written = 0;
    if (sourceSize > std::numeric_limits<uint32_t>::max()) {
        VC_REPORT_WARNING("JPEG sample too large to decode.");
        return VC_NOT_DECODABLE;
    }
    static const uint8_t empty[1] = {0};
    Decompression d;
    if (!readHeader(d, source ? source : empty, source ? static_cast<unsigned long>(sourceSize) : 0))
        return VC_NOT_DECODABLE;

    // Checked on the header, before the library allocates for the image or
    // entropy-decodes a single scan: a forged size costs nothing.
    const uint64_t width = d.cinfo.output_width;
    const uint64_t height = d.cinfo.output_height;
    const std::string refused = refusal(settings, width, height, d.cinfo.output_components);
    if (!refused.empty()) {
        VC_REPORT_WARNING(refused);
        return VC_NOT_DECODABLE;
    }
    const uint64_t stride = width * static_cast<uint64_t>(d.cinfo.output_components);
    const uint64_t needed = stride * height;
    if (!startDecompression(d, 3 * needed + DECODER_MEMORY_SLACK)) return VC_NOT_DECODABLE;

    if (grow && grow->capacity == 0) {
        try {
            grow->reallocate(needed);
        } catch (const std::bad_alloc&) {
            jpeg_abort_decompress(&d.cinfo);
            VC_REPORT_WARNING("No memory for a decoded image; sample not decoded.");
            return VC_NOT_DECODABLE;
        }
        destination = grow->data.get();
        capacity = grow->capacity;
    }
    if (needed > capacity || (needed && !destination)) {
        jpeg_abort_decompress(&d.cinfo);
        VC_REPORT_WARNING("Decoded image of " + std::to_string(width) + "x" + std::to_string(height) +
                          " does not fit the destination buffer; sample not decoded.");
        return VC_NOT_DECODABLE;
    }

    // A region that ends below the image (its block rounded up past the last
    // row, a last row of 0 that wraps, one taken from a remap table that
    // points outside the image) is decoded to the image's last row.
    const int64_t regionEnd = JpegDecoder::lastRowToDecode(settings, camera);
    const uint64_t lastImageRow = height ? height - 1 : 0;
    const auto lastRow = static_cast<uint32_t>(
        regionEnd < 0 || static_cast<uint64_t>(regionEnd) > lastImageRow ? lastImageRow
                                                                         : static_cast<uint64_t>(regionEnd));
    volatile uint64_t rows = 0;
    const bool ok = readRows(d, lastRow, destination, stride, rows);
    const uint64_t done = rows;
    if (done < height) std::memset(destination + done * stride, 0, (height - done) * stride);
    if (!ok) return VC_NOT_DECODABLE;
    // Rows not read are dropped; that is not an error.
    jpeg_abort_decompress(&d.cinfo);
    written = needed;
    return VC_OK;
}

} // namespace

JpegDecoder::JpegDecoder()
    : m_decoder([this](const CAPTURE_SETTING& settings, VC_CAMERA camera, const RawFrame& source,
                       RawFrame& destination) {
          return decode(settings, camera, source, destination);
      })
{
}

int64_t JpegDecoder::lastRowToDecode(const CAPTURE_SETTING& settings, VC_CAMERA camera)
{
    if (camera != VC_MASTER && camera != VC_SLAVE) return -1;
    const CameraROI& roi = settings.cameraROI[camera];
    if (roi.firstRow == -1 || roi.lastRow == -1 || roi.firstCol == -1 || roi.lastCol == -1)
        return -1;
    return ((static_cast<uint32_t>(roi.lastRow) - 1u) & ~7u) + 7u;
}

VC_RESULT JpegDecoder::decode(const CAPTURE_SETTING& settings, VC_CAMERA camera,
                              const RawFrame& source, RawFrame& destination)
{
    uint64_t written = 0;
    const VC_RESULT result =
        decodeSample(settings, camera, source.data.get(), source.size, destination.data.get(),
                     destination.capacity, &destination, written);
    if (result == VC_OK) {
        destination.size = written;
        destination.sequence = source.sequence;
    }
    return result;
}

VC_RESULT JpegDecoder::decodeInto(const CAPTURE_SETTING& settings, VC_CAMERA camera,
                                  const uint8_t* source, uint64_t sourceSize, uint8_t* destination,
                                  uint64_t capacity, uint64_t& written)
{
    return decodeSample(settings, camera, source, sourceSize, destination, capacity, nullptr,
                        written);
}

} // namespace halvern_sdk::video_capture
