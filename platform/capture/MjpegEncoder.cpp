/*
 * Compresses an 8-bit BGR image with libjpeg into a vector the caller owns, stamping a 16-bit
 * counter in an APP4 segment, and reads that stamp back from a sample. libjpeg errors go to
 * onError, which formats the message and jumps back to the setjmp in encode. The destination
 * callbacks write straight into the vector: the start callback exposes its whole capacity, the
 * overflow callback doubles it, and the end callback trims it to the bytes written.
 */
#include "platform/capture/MjpegEncoder.h"

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

namespace halvern_sdk::platform {

namespace {

// base must stay the first member: libjpeg hands back only the jpeg_error_mgr pointer, and onError
// casts it to the whole struct.
struct ErrorManager {
    jpeg_error_mgr base;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void onError(j_common_ptr info)
{
    auto* err = reinterpret_cast<ErrorManager*>(info->err);
    (*info->err->format_message)(info, err->message);
    // Never returns to libjpeg; control resumes where setjmp in encode returns 1.
    std::longjmp(err->jump, 1);
}

// Warnings and trace messages are dropped rather than printed.
void onMessage(j_common_ptr) {}

// Writes the compressed stream into a std::vector that keeps its capacity.
struct VectorDestination {
    jpeg_destination_mgr base;
    std::vector<std::uint8_t>* out;
};

constexpr std::size_t INITIAL_CHUNK = 64 * 1024;

void initDestination(j_compress_ptr info)
{
    auto* dest = reinterpret_cast<VectorDestination*>(info->dest);
    auto& out = *dest->out;
    if (out.capacity() < INITIAL_CHUNK)
        out.reserve(INITIAL_CHUNK);
    // Exposes the full allocation, so a vector reused from an earlier frame of similar size needs
    // no growth.
    out.resize(out.capacity());
    dest->base.next_output_byte = out.data();
    dest->base.free_in_buffer = out.size();
}

boolean emptyOutput(j_compress_ptr info)
{
    auto* dest = reinterpret_cast<VectorDestination*>(info->dest);
    auto& out = *dest->out;
    const std::size_t used = out.size();
    // Called only when the buffer is full, so used equals size; 64 KiB grows to 128 KiB with the
    // upper 64 KiB free. data() is read again because resizing may move the storage.
    out.resize(used * 2);
    dest->base.next_output_byte = out.data() + used;
    dest->base.free_in_buffer = out.size() - used;
    return TRUE;
}

void termDestination(j_compress_ptr info)
{
    auto* dest = reinterpret_cast<VectorDestination*>(info->dest);
    // Size minus the unused tail is the count of bytes written.
    dest->out->resize(dest->out->size() - dest->base.free_in_buffer);
}

} // namespace

bool MjpegEncoder::encode(const cv::Mat& bgr, std::uint16_t counter, int quality, std::vector<std::uint8_t>& out,
                          std::string& error)
{
    if (bgr.empty() || bgr.type() != CV_8UC3) {
        error = "image to encode is not 8-bit BGR";
        return false;
    }
    jpeg_compress_struct info{};
    ErrorManager err{};
    info.err = jpeg_std_error(&err.base);
    err.base.error_exit = onError;
    err.base.output_message = onMessage;
    // A nonzero return means onError jumped here; destroying the compressor frees what libjpeg
    // allocated.
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&info);
        error = std::string("JPEG encoding failed: ") + err.message;
        return false;
    }
    jpeg_create_compress(&info);
    VectorDestination dest{};
    dest.base.init_destination = initDestination;
    dest.base.empty_output_buffer = emptyOutput;
    dest.base.term_destination = termDestination;
    dest.out = &out;
    info.dest = &dest.base;

    info.image_width = static_cast<JDIMENSION>(bgr.cols);
    info.image_height = static_cast<JDIMENSION>(bgr.rows);
    info.input_components = 3;
    info.in_color_space = JCS_EXT_BGR;
    jpeg_set_defaults(&info);
    // Quality is clamped to 1..100, so 0 becomes 1 and 150 becomes 100.
    jpeg_set_quality(&info, quality < 1 ? 1 : (quality > 100 ? 100 : quality), TRUE);
    // The counter segment must come first after the start-of-image marker.
    info.write_JFIF_header = FALSE;
    jpeg_start_compress(&info, TRUE);
    const JOCTET stamp[2] = {static_cast<JOCTET>(counter & 0xFF), static_cast<JOCTET>(counter >> 8)};
    // With no JFIF header, the stream starts with the 2-byte start marker, the 2-byte APP4 marker
    // and its 2-byte length, so the stamp lands at bytes 6 and 7. Low byte first: counter 0x1234
    // is written as 0x34, 0x12.
    jpeg_write_marker(&info, JPEG_APP0 + 4, stamp, 2);
    while (info.next_scanline < info.image_height) {
        // The const_cast only fits libjpeg's non-const row type; the rows are passed to the
        // compressor one per call.
        JSAMPROW row = const_cast<JSAMPROW>(bgr.ptr<std::uint8_t>(static_cast<int>(info.next_scanline)));
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return true;
}

int sampleCounter(const std::uint8_t* data, std::size_t size)
{
    // Needs at least 8 bytes; a shorter or null sample gives -1.
    if (!data || size < SAMPLE_COUNTER_OFFSET + 2)
        return -1;
    return data[SAMPLE_COUNTER_OFFSET] | (data[SAMPLE_COUNTER_OFFSET + 1] << 8);
}

} // namespace halvern_sdk::platform
