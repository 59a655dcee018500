// Per frame at a 320 x 240 and a 640 x 480 working frame: the template-based
// sparse stereo with 30 master and 30 slave candidates on the rows a finger
// spans (metric 3 with localisation errors 1 x 1 and 2 x 2, metric 4), one
// patch comparison alone, and the dense alternative, OpenCV's block matcher
// (64 disparities, block 9), on the same pair: a reference of another kind.
// Everything on one thread (oneTBB and OpenCV capped for each benchmark),
// timed by the process's CPU time.

#include <filesystem>
#include <map>
#include <memory>

#include <benchmark/benchmark.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "bench/support/Pools.h"
#include "data_abstraction/CandidateContainers.h"
#include "data_abstraction/HeaderConstants.h"
#include "tools/fixtures/CalibrationFixture.h"
#include "tools/fixtures/zarun/HandlerFixture.h"
#include "tools/fixtures/zarun/ColorModelFixture.h"
#include "tools/fixtures/zarun/TemplateDatabaseFixture.h"
#include "zarun/object_detection/candidate_detector/template_matching/TemplateMatcher.h"
#include "zarun/scales/rectification/HalvRectification.h"
#include "zarun/shared_modules/ZarunCache.h"
#include "zarun/stereo/SparseStereo.h"
#include "zarun/stereo/sparse_stereo/TemplateBasedSparseStereo.h"

namespace template_based_sparse_stereo_bench {

using namespace halvern_sdk;
using data_abstraction::Candidate2D;
using data_abstraction::ParameterSet;

// Times the template-based sparse stereo, one warped patch comparison and OpenCV's block matcher
// on a synthetic frame, with each benchmark capped to one thread. benchFolder writes the finger
// templates once into a temporary folder, after replacing the log sink with one that discards
// messages. Each Rig writes a calibration for its input width, initialises a cache whose ROI
// handler covers the whole frame, and draws the same finger into both camera images, shifted by
// the disparity of depth 400. It then lays 30 master and 30 slave candidates down the finger. rig
// keeps one Rig per input width for the whole process, and stereo() builds a fresh matcher from
// fixed parameters for the metric and localisation error given.
const std::filesystem::path& benchFolder()
{
    // The lambda runs only on the first call, as a function-local static, so the templates are
    // written once per process and later calls return the same folder.
    static const std::filesystem::path folder = [] {
        data_abstraction::setLogSink([](const char*, const char*, int) {});
        const auto root = std::filesystem::temp_directory_path() / "zarun_bench_sparse_stereo";
        std::filesystem::create_directories(root);
        fixtures::FingerTemplateOptions options;
        fixtures::writeFingerTemplates(root / "fingers.yml", options);
        return root;
    }();
    return folder;
}

// A cache whose handler works on the whole frame at half the input size.
struct Rig {
    std::shared_ptr<zarun::HalvRectification> rectification;
    std::shared_ptr<zarun::ZarunCache> cache;
    std::unique_ptr<zarun::linemod::TemplateMatcher> matcher;
    data_abstraction::ZarunFrame frame;
    std::vector<Candidate2D> masters, slaves;
    // The depth-400 disparity in working-frame pixels, rounded; the slave finger and the slave
    // candidates are shifted left by exactly this amount.
    float disparity = 0.0f;

    explicit Rig(int inputWidth)
    {
        fixtures::StereoCalibrationOptions options;
        options.width = inputWidth;
        // The height is three quarters of the width: 640 gives 480 and 1280 gives 960.
        options.height = inputWidth * 3 / 4;
        // Each width writes into its own subfolder, so the rigs for 640 and 1280 never overwrite
        // each other's calibration file.
        const auto calibFolder = benchFolder() / std::to_string(inputWidth);
        fixtures::writeStereoCalibration(calibFolder, options);
        rectification = std::make_shared<zarun::HalvRectification>(options.height, options.width);
        rectification->LoadGeomCalib((calibFolder / data_abstraction::CALIBRATION_FILE_NAME).string());
        cache = std::make_shared<zarun::ZarunCache>(
            std::make_shared<zarun::PhysicalROIHandler>(), std::make_shared<zarun::FeedbackCand>(),
            std::make_shared<zarun::FrameCache>(), std::make_shared<zarun::IColorModel>("UNDEFINED"),
            std::make_shared<zarun::DescriptorBuilder>(), std::make_shared<zarun::RawFrameBuffer>(),
            std::make_shared<zarun::RemappedBandedFrameBuffer>(), std::make_shared<zarun::RemappedFrameBuffer>());
        const ParameterSet handler =
            fixtures::handlerParameters(rectification->getCalibData(), rectification->getCalibDataHalf(),
                                        static_cast<unsigned>(options.height), static_cast<unsigned>(options.width));
        ParameterSet rings;
        rings.set("remapped_frame_buffer_size", 2);
        rings.set("remapped_frame_buffer_history", 2);
        data_abstraction::PIPELINE_MODULE_PARAMS colour, zone;
        colour.name = "color_model";
        colour.type = "BACKPROJECT";
        colour.params = fixtures::backProjectParameters();
        zone.name = "interaction_zone_handler";
        zone.params = handler;
        std::map<std::string, data_abstraction::PIPELINE_MODULE_PARAMS> modules{{"color_model", colour},
                                                                              {"interaction_zone_handler", zone}};
        cache->init(rectification, rings, modules);
        // The whole-frame update must come after init, because the working rows and columns read
        // below come from this handler; at a 640 input they give the 320 x 240 working frame.
        cache->m_physicalRoiHandler->update(data_abstraction::PhysicalROI{}, zarun::ROI_HANDLER_WHOLE_FRAME);

        matcher = std::make_unique<zarun::linemod::TemplateMatcher>(
            data_abstraction::VC_MASTER, std::vector<std::string>{(benchFolder() / "fingers.yml").string()}, 4,
            std::vector<std::pair<std::string, float>>{{"finger", 80.0f}},
            static_cast<const zarun::ZarunCache*>(nullptr));

        const int rows = static_cast<int>(cache->m_physicalRoiHandler->getWorkingRows());
        const int cols = static_cast<int>(cache->m_physicalRoiHandler->getWorkingCols());
        disparity = std::round(cache->m_physicalRoiHandler->depth2Disparity(400.0f));
        // The size passed is rows * cols * 3. At 320 x 240 that is 230400, one three-channel 8-bit
        // image's worth, which suits the colour fill and the BGR-to-grey conversions done on these
        // images.
        frame.allocate(rows, cols, static_cast<size_t>(rows) * cols * 3);
        const fixtures::FingerTemplateOptions templ;
        const cv::Point2f tip(cols / 2.0f, rows / 3.0f);
        for (int camera = 0; camera < 2; ++camera) {
            cv::Mat image;
            frame.getImage(image, camera);
            // Reseeding with 11 for each camera gives both images the same background noise, so
            // the two images differ only in the finger's horizontal shift.
            cv::RNG rng(11);
            rng.fill(image, cv::RNG::UNIFORM, 30, 60);
            // Camera 0 gets the finger at the tip, and camera 1 gets it disparity pixels further
            // left.
            fixtures::drawFinger(image, tip - cv::Point2f(camera * disparity, 0), 0.0f, 100.0f, templ.finger, 400.0f,
                                 templ.fingerColour);
        }
        // The stereo reaches the images through the cache, so the frame must be set here before
        // any process call.
        cache->m_frameCache->setFrame(frame);
        // 30 candidates per camera along the finger, two rows apart.
        const auto& db = matcher->getLineMod()->getDatabase(0);
        // The loop overwrites on every hit, so it keeps the last upright template at scale 1. If
        // none matches, index 0 is used.
        uint64_t upright = 0;
        for (uint64_t i = 0; i < db.size(); ++i) {
            if (db.getTemplate(i).getRotation() == 0 && db.getTemplate(i).getScale() == 1.0f) upright = i;
        }
        // Columns cycle through tip.x - 1, tip.x and tip.x + 1 with k % 3, and rows step by 2. For
        // example, k = 0, 1, 2, 3 give (x-1, y), (x, y+2), (x+1, y+4) and (x-1, y+6), down to y +
        // 58 at k = 29.
        for (int k = 0; k < 30; ++k) {
            Candidate2D c;
            c.x = tip.x + static_cast<float>(k % 3 - 1);
            c.y = tip.y + static_cast<float>(2 * k);
            c.templateRef = data_abstraction::DatabaseEntryReference(upright, &db);
            c.templateClass = data_abstraction::TEMPLATE_CLASS_FINGER;
            c.score = 90.0f;
            masters.push_back(c);
            // Each slave is its master moved left by the disparity on the same row, so every pair
            // has a true match at a known disparity.
            c.x -= disparity;
            slaves.push_back(c);
        }
    }
    ~Rig() { frame.release(); }

    // Every call creates a new matcher in TRACKING mode over this rig's cache, so the benchmarks
    // never share matcher state. Only the metric and the localisation error vary.
    std::unique_ptr<zarun::SparseStereo> stereo(int metric, int error) const
    {
        ParameterSet p;
        p.set("metric", metric);
        p.set("patch_width", 9);
        p.set("patch_height", 9);
        p.set("gradient_image_contribute", 0.5f);
        p.set("median_kernel_size", 3);
        p.set("slave_refinement_only", true);
        p.set("stereo_confidence_th", 0.5f);
        p.set("stereo_n_rows_tolerance", 1);
        p.set("min_finger_width", 10);
        p.set("max_finger_width", 40);
        p.set("disparity_resolution", 1.0f);
        p.set("calibration_data", cache->m_physicalRoiHandler->getCalibData());
        // One error value bounds both the row and the column localisation, making the search
        // region square: 1 x 1 or 2 x 2.
        p.set("max_row_localization_error", error);
        p.set("max_col_localization_error", error);
        p.set("min_blob_distance", 250);
        p.set("max_blob_distance", 700);
        p.set("brief_descriptors_max_hamming_distance", 0.25f);
        p.set("templates_to_use", std::string("admissible"));
        p.set("refine_disparity", true);
        p.set("max_angle_diff_from_projection", 0);
        p.set("admissibility_scale_slack", 0.1f);
        p.set("admissibility_angle_slack", 5.0f);
        p.set("template_matching_contribute", 0.5f);
        p.set("stereo_LR_delta", 2);
        p.set("disparity_slack", 2);
        p.set("stereo_smoothing_window_half_width", 3);
        p.set("stereo_smoothing_window_half_height", 3);
        p.set("match_thresh_increase", 0);
        p.set("smooth_to_top_row", false);
        p.set("perform_z_check", true);
        p.set("weak_z_check_slack", 0);
        auto stereo = zarun::SparseStereo::create("TEMPLATE_BASED_SPARSE_STEREO", zarun::TRACKING, *cache);
        stereo->init(p);
        return stereo;
    }
};

Rig& rig(int inputWidth)
{
    // Rigs are built lazily on the first request for a width and live until exit, which keeps the
    // costly setup out of every timed loop and shares it between benchmarks of the same width.
    static std::map<int, std::unique_ptr<Rig>> rigs;
    auto& r = rigs[inputWidth];
    if (!r) r = std::make_unique<Rig>(inputWidth);
    return *r;
}

// Arguments: input width (the working frame is half of it), metric,
// localisation error.
void BM_TemplateBasedSparseStereo(benchmark::State& state)
{
    const bench::ScopedPools single(1);
    Rig& r = rig(static_cast<int>(state.range(0)));
    // The matcher is built before the loop, so only process() is timed.
    auto stereo = r.stereo(static_cast<int>(state.range(1)), static_cast<int>(state.range(2)));
    data_abstraction::ListCandidates2D masters, slaves;
    // The candidate lists are filled once, and every iteration processes the same 30 masters and
    // 30 slaves.
    for (const auto& c : r.masters) masters.add(c);
    for (const auto& c : r.slaves) slaves.add(c);
    data_abstraction::ListCandidates3D out;
    data_abstraction::ParameterSet published;
    // The matcher reaches the master template matcher only through this published parameter.
    published.set("master_template_matcher", static_cast<const zarun::linemod::TemplateMatcher*>(r.matcher.get()));
    size_t found = 0;
    for (auto _ : state) {
        // Each iteration hands process the address of a pointer that names out.
        data_abstraction::ICandidates3D* slot = &out;
        // A failed call ends the run with an error instead of counting as a fast iteration.
        if (stereo->process(r.frame, masters, slaves, &slot, &published) != RESULT_OK) {
            state.SkipWithError("process failed");
            break;
        }
        found = out.size();
    }
    // This reports the match count of the last iteration, or 0 if no iteration completed.
    state.counters["matches"] = static_cast<double>(found);
}
// Inputs 640 and 1280 give working frames of 320 x 240 and 640 x 480.
BENCHMARK(BM_TemplateBasedSparseStereo)
    ->ArgNames({"input", "metric", "error"})
    ->Args({640, 3, 1})
    ->Args({640, 3, 2})
    ->Args({640, 4, 1})
    ->Args({1280, 3, 1})
    ->Args({1280, 3, 2})
    ->Args({1280, 4, 1})
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime();

void BM_PatchComparer(benchmark::State& state)
{
    const bench::ScopedPools single(1);
    Rig& r = rig(static_cast<int>(state.range(0)));
    const int error = static_cast<int>(state.range(1));
    // Metric 3 with a 9 x 9 patch and a square localisation error, like the stereo's patch
    // settings; the last two arguments match its gradient and Hamming settings.
    zarun::PatchComparer comparer(r.cache.get(), 3, cv::Size(9, 9), cv::Size(error, error), true, 0.5f, 0.25f);
    std::array<cv::Mat, 2> gradients;
    data_abstraction::ZarunFrame gradientFrame;
    // Only the size and the image pointers are set on this frame. The pointers refer to the
    // gradients array, which stays alive through the timed loop.
    gradientFrame.rows = r.frame.rows;
    gradientFrame.cols = r.frame.cols;
    for (int k = 0; k < 2; ++k) {
        cv::Mat image, grey;
        r.frame.getImage(image, k);
        cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
        // A Laplacian written to CV_8U saturates, so negative responses become 0.
        cv::Laplacian(grey, gradients[k], CV_8U);
        gradientFrame.image[k] = gradients[k].data;
    }
    comparer.setImages(r.frame, gradientFrame);
    comparer.setTemplateMatcher(r.matcher.get());
    float cost = 0.0f;
    for (auto _ : state) {
        // The first pair is copied fresh each iteration, so every call starts from the same
        // candidates whatever the comparison does to them.
        Candidate2D m = r.masters[0], s = r.slaves[0];
        comparer.processWarpedGADTAD(m, s, data_abstraction::VC_MASTER, data_abstraction::VC_SLAVE, {error, error},
                                     cost);
        benchmark::DoNotOptimize(cost);
    }
}
BENCHMARK(BM_PatchComparer)
    ->ArgNames({"input", "error"})
    ->Args({640, 1})
    ->Args({640, 2})
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime();

// The dense alternative on the same pair.
void BM_Reference_StereoBM(benchmark::State& state)
{
    const bench::ScopedPools single(1);
    Rig& r = rig(static_cast<int>(state.range(0)));
    // The grey conversion happens before the loop, so only the block matching is timed.
    cv::Mat grey[2];
    for (int k = 0; k < 2; ++k) {
        cv::Mat image;
        r.frame.getImage(image, k);
        cv::cvtColor(image, grey[k], cv::COLOR_BGR2GRAY);
    }
    // 64 disparities with a 9 x 9 block, on the same frame as the sparse stereo.
    auto bm = cv::StereoBM::create(64, 9);
    cv::Mat disparity;
    for (auto _ : state) {
        bm->compute(grey[0], grey[1], disparity);
        benchmark::DoNotOptimize(disparity.data);
    }
}
BENCHMARK(BM_Reference_StereoBM)
    ->ArgNames({"input"})
    ->Arg(640)
    ->Arg(1280)
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime();

} // namespace template_based_sparse_stereo_bench
