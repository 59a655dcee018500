// Decoding one camera sample and one pair with the camera layer's decoder,
// against plain libjpeg-turbo decoding of the same samples and rows. The
// layer should add no more than a few per cent (it also clears the rows a
// region leaves undecoded). The pairs decode the two samples side by side on
// oneTBB's threads and are timed by wall time, the process's CPU time beside
// it; a single sample is decoded on the calling thread and timed by its CPU
// time.
#include <benchmark/benchmark.h>

#include <csetjmp>
#include <map>
#include <cstring>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <tbb/parallel_invoke.h>

#include "platform/capture/SimulatedStereoCamera.h"
#include "video_capture/JpegDecoder.h"

namespace jpeg_decoder_bench {

using namespace halvern_sdk;
using video_capture::CAPTURE_SETTING;
using video_capture::JpegDecoder;
using video_capture::RawFrame;

// One rendered sample per camera, as the simulated camera delivers it.
struct Samples {
    // Index 0 is decoded as the master camera, index 1 as the slave.
    std::vector<uint8_t> jpeg[2];
    // A width of 0 marks an entry whose samples have not been rendered yet.
    int width = 0, height = 0;
};

const Samples& samples(int width, int height)
{
    // One entry per size, rendered at frame 90 of the simulated camera on the first request.
    // std::map keeps a returned reference valid while other sizes are added later.
    static std::map<std::pair<int, int>, Samples> cache;
    Samples& s = cache[{width, height}];
    if (s.width == 0) {
        auto camera = platform::SimulatedStereoCamera::create(platform::SimulatedCameraConfig());
        cv::Mat scratch;
        std::string error;
        for (int sensor = 0; sensor < 2; ++sensor)
            camera->makeSample(sensor, 90, cv::Size(width, height), s.jpeg[sensor], scratch, error);
        s.width = width;
        s.height = height;
    }
    return s;
}

RawFrame sourceFrame(const std::vector<uint8_t>& bytes)
{
    RawFrame frame;
    frame.assign(bytes.data(), bytes.size(), 1);
    return frame;
}

// Plain libjpeg-turbo: decode rows 0..lastRow into `out` and stop.
struct Plain {
    // pub must stay the first member, because fatal casts libjpeg's error pointer back to Errors.
    struct Errors {
        jpeg_error_mgr pub;
        std::jmp_buf jump;
    };
    // Replaces libjpeg's default error exit with a jump back to decode's setjmp.
    static void fatal(j_common_ptr cinfo)
    {
        std::longjmp(reinterpret_cast<Errors*>(cinfo->err)->jump, 1);
    }
    // Drops libjpeg's warnings and messages so nothing is printed while timing.
    static void quiet(j_common_ptr) {}

    static bool decode(const std::vector<uint8_t>& jpeg, uint8_t* out, unsigned lastRow)
    {
        jpeg_decompress_struct cinfo;
        Errors errors;
        cinfo.err = jpeg_std_error(&errors.pub);
        errors.pub.error_exit = fatal;
        errors.pub.output_message = quiet;
        // Nonzero only when fatal jumped back here; the half-built decompressor is then destroyed
        // and decode returns false.
        if (setjmp(errors.jump)) {
            jpeg_destroy_decompress(&cinfo);
            return false;
        }
        jpeg_create_decompress(&cinfo);
        jpeg_mem_src(&cinfo, jpeg.data(), jpeg.size());
        jpeg_read_header(&cinfo, TRUE);
        jpeg_start_decompress(&cinfo);
        const size_t stride = static_cast<size_t>(cinfo.output_width) * cinfo.output_components;
        // Reads one row per call and stops after lastRow or at the image's end, whichever comes
        // first.
        while (cinfo.output_scanline <= lastRow && cinfo.output_scanline < cinfo.output_height) {
            JSAMPROW row = out + cinfo.output_scanline * stride;
            jpeg_read_scanlines(&cinfo, &row, 1);
        }
        // Aborts rather than finishes, since in the region case the rows after lastRow are left
        // unread.
        jpeg_abort_decompress(&cinfo);
        jpeg_destroy_decompress(&cinfo);
        return true;
    }
};

// With region set, every camera's cameraROI becomes {0, height / 2, 0, 100}; otherwise the
// defaults stay.
CAPTURE_SETTING regionSettings(int height, bool region)
{
    CAPTURE_SETTING settings;
    if (region)
        for (auto& roi : settings.cameraROI) roi = {0, height / 2, 0, 100};
    return settings;
}

void PlainLibjpeg(benchmark::State& state)
{
    const Samples& s = samples(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    const bool region = state.range(2) != 0;
    std::vector<uint8_t> out(static_cast<size_t>(s.width) * s.height * 3);
    // Picks the last row of the 8-row block that holds row height / 2 - 1. For height 100 that is
    // (49 & ~7) + 7 = 55, and for 480 it is (239 & ~7) + 7 = 239. Without a region the whole image
    // is read.
    const unsigned lastRow = region ? static_cast<unsigned>(((s.height / 2 - 1) & ~7) + 7)
                                    : static_cast<unsigned>(s.height - 1);
    for (auto _ : state) {
        // ClobberMemory keeps the compiler from dropping the writes into out.
        benchmark::DoNotOptimize(Plain::decode(s.jpeg[0], out.data(), lastRow));
        benchmark::ClobberMemory();
    }
}

void LayerDecoder(benchmark::State& state)
{
    const Samples& s = samples(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    const CAPTURE_SETTING settings = regionSettings(s.height, state.range(2) != 0);
    JpegDecoder decoder;
    const RawFrame source = sourceFrame(s.jpeg[0]);
    RawFrame destination;
    // Sized for a full three-byte-per-pixel image, even when only a region is decoded.
    destination.reallocate(static_cast<uint64_t>(s.width) * s.height * 3);
    for (auto _ : state) {
        // Calls the decoder's m_decoder directly, as the master camera, on the same source in
        // every iteration.
        benchmark::DoNotOptimize(
            decoder.m_decoder(settings, halvern_sdk::video_capture::VC_MASTER, source, destination));
        benchmark::ClobberMemory();
    }
}

void PlainLibjpegPair(benchmark::State& state)
{
    const Samples& s = samples(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    std::vector<uint8_t> out[2];
    for (auto& o : out) o.resize(static_cast<size_t>(s.width) * s.height * 3);
    const unsigned lastRow = state.range(2) != 0 ? static_cast<unsigned>(((s.height / 2 - 1) & ~7) + 7)
                                                 : static_cast<unsigned>(s.height - 1);
    for (auto _ : state) {
        // The two samples decode side by side on oneTBB's threads, both stopping at the same
        // lastRow.
        tbb::parallel_invoke([&] { Plain::decode(s.jpeg[0], out[0].data(), lastRow); },
                             [&] { Plain::decode(s.jpeg[1], out[1].data(), lastRow); });
        benchmark::ClobberMemory();
    }
}

void LayerDecoderPair(benchmark::State& state)
{
    const Samples& s = samples(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    const CAPTURE_SETTING settings = regionSettings(s.height, state.range(2) != 0);
    JpegDecoder decoder;
    const RawFrame sources[2] = {sourceFrame(s.jpeg[0]), sourceFrame(s.jpeg[1])};
    RawFrame destinations[2];
    for (auto& d : destinations) d.reallocate(static_cast<uint64_t>(s.width) * s.height * 3);
    for (auto _ : state) {
        // The two sides share one decoder object but pass their own camera: master for sample 0,
        // slave for sample 1.
        tbb::parallel_invoke(
            [&] { decoder.m_decoder(settings, halvern_sdk::video_capture::VC_MASTER, sources[0], destinations[0]); },
            [&] { decoder.m_decoder(settings, halvern_sdk::video_capture::VC_SLAVE, sources[1], destinations[1]); });
        benchmark::ClobberMemory();
    }
}

// (width, height, region limited)
BENCHMARK(PlainLibjpeg)->Args({640, 480, 0})->Args({640, 480, 1})->Args({1280, 800, 0})->Args({1280, 800, 1});
BENCHMARK(LayerDecoder)->Args({640, 480, 0})->Args({640, 480, 1})->Args({1280, 800, 0})->Args({1280, 800, 1});
// Wall time is the figure because two threads work at once; the process's CPU time beside it shows
// what both threads spent.
BENCHMARK(PlainLibjpegPair)
    ->Args({640, 480, 0})
    ->Args({640, 480, 1})
    ->Args({1280, 800, 0})
    ->Args({1280, 800, 1})
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(LayerDecoderPair)
    ->Args({640, 480, 0})
    ->Args({640, 480, 1})
    ->Args({1280, 800, 0})
    ->Args({1280, 800, 1})
    ->MeasureProcessCPUTime()
    ->UseRealTime();

} // namespace jpeg_decoder_bench
