// Per camera: the template-matching detector with the generator's database
// over the whole frame and cropped to a prediction, beside its floor, a bare
// LINE-MOD match of the same image and templates; the "Empty" +
// "DepthBasedFGC" chain; TBRIEF descriptors of 30 candidates. The matching
// runs on the matcher's thread pool, so the detector and its floor are timed
// by wall time, the process's CPU time beside it. The first call of each run
// is not timed (WarmTiming.h).

#include <cstdlib>
#include <filesystem>
#include <memory>

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

#include "bench/support/DataFolders.h"
#include "bench/support/WarmTiming.h"
#include "data_abstraction/MaskCandidates2D.h"
#include "tools/fixtures/zarun/TemplateDatabaseFixture.h"
#include "zarun/object_detection/candidate_detector/TemplateMatcherInterface.h"
#include "zarun/object_detection/Segmentor.h"
#include "zarun/shared_modules/TBriefDescriptorBuilder.h"
#include "zarun/shared_modules/ZarunCache.h"

namespace candidate_detection_bench {

using namespace halvern_sdk;
using data_abstraction::ParameterSet;

// A database that also holds the fingers pointing down, beside the default one.
constexpr const char* kInvertedFolder = "templates_inverted";

// ZARUN_DATA with the generator's default database, made once.
const std::filesystem::path& dataFolder()
{
    // Built once per process. The template files are written only when the data folders are
    // usable, but the path is returned either way.
    static const std::filesystem::path folder = [] {
        const std::filesystem::path zarun = bench::dataFolders().zarun;
        if (bench::dataFolders().ok) {
            fixtures::writeDefaultTemplates(zarun, false);
            fixtures::FingerTemplateOptions inverted;
            inverted.invertedFingers = true;
            // The inverted database goes to templates_inverted/fingers.yml under the same data
            // folder, and detectorParams can select it by folder name.
            fixtures::writeFingerTemplates(zarun / kInvertedFolder / "fingers.yml", inverted);
        }
        return zarun;
    }();
    return folder;
}

// A cache made of default-constructed parts, with logging silenced. Each benchmark gets its own.
std::shared_ptr<zarun::ZarunCache> bareCache()
{
    data_abstraction::setLogSink([](const char*, const char*, int) {});
    return std::make_shared<zarun::ZarunCache>(
        std::make_shared<zarun::PhysicalROIHandler>(), std::make_shared<zarun::FeedbackCand>(),
        std::make_shared<zarun::FrameCache>(), std::make_shared<zarun::IColorModel>("UNDEFINED"),
        std::make_shared<zarun::DescriptorBuilder>(), std::make_shared<zarun::RawFrameBuffer>(),
        std::make_shared<zarun::RemappedBandedFrameBuffer>(), std::make_shared<zarun::RemappedFrameBuffer>());
}

// A frame pair with the generator's finger near the middle of the master.
struct Scene {
    data_abstraction::ZarunFrame frame;
    // Allocates area × 3 bytes, for example 640 × 480 × 3 = 921600. Each camera gets normal noise
    // with mean 60 and spread 6, seeded 5 and 6. The same finger is drawn at the image centre in
    // both cameras.
    explicit Scene(cv::Size size)
    {
        frame.allocate(size.height, size.width, static_cast<size_t>(size.area()) * 3);
        for (int camera = 0; camera < 2; ++camera) {
            cv::Mat image;
            frame.getImage(image, camera);
            cv::RNG rng(5 + camera);
            rng.fill(image, cv::RNG::NORMAL, 60, 6);
            const fixtures::FingerTemplateOptions options;
            fixtures::drawFinger(image, cv::Point2f(size.width / 2.0f, size.height / 2.0f), 15.0f, 100.0f,
                                 options.finger, 400.0f, options.fingerColour);
            // Both stamps are 1000, the same time the cropped run gives its prediction.
            frame.timeStamp[camera] = 1000;
        }
    }
    // The frame's images are released explicitly when the scene goes away.
    ~Scene() { frame.release(); }
};

// The same thresholds and sizes for every detector run. Only the cropping flag and the template
// folder change.
ParameterSet detectorParams(bool crop, const std::string& folder = fixtures::kTemplateFolderName)
{
    ParameterSet p;
    p.set("block_size", 4);
    p.set("template_folder_path", folder);
    p.set("template_modalities", std::vector<std::string>{"SilhouetteGradient"});
    p.set("match_thresh_names", std::vector<std::string>{"finger"});
    p.set("match_thresh_values", std::vector<float>{80.0f});
    p.set("calibration_data", 0);
    p.set("min_finger_width", 5);
    p.set("max_finger_width", 40);
    p.set("max_num_matches", -1);
    p.set("tm_crop_margin", 8);
    p.set("tm_feedback_max_scale_delta", 0.3f);
    p.set("tm_feedback_max_rot_delta", 30);
    p.set("tm_feedback_max_num_candidates", 1);
    p.set("crop_image_based_on_prediction", crop);
    p.set("sort_using_tip_proximity", false);
    return p;
}

// range(0) is the width and range(1) the height, so Args({320, 240}) gives a 320 × 240 frame.
cv::Size sizeOf(const benchmark::State& state)
{
    return cv::Size(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
}

void runDetector(benchmark::State& state, bool crop, const std::string& folder = fixtures::kTemplateFolderName)
{
    // Makes sure the template databases exist before init reads the folder.
    dataFolder();
    const auto cache = bareCache();
    Scene scene(sizeOf(state));
    cache->m_frameCache->setFrame(scene.frame);
    zarun::TemplateMatcherInterface detector(zarun::TRACKING, data_abstraction::VC_MASTER, *cache);
    ParameterSet params = detectorParams(crop, folder);
    if (detector.init(params) != RESULT_OK) {
        state.SkipWithError("detector init failed");
        return;
    }
    // The prediction sits on the drawn finger at the frame centre, with an 8 × 6 uncertainty
    // ellipse, and is stamped 1000 like the frame.
    if (crop) {
        data_abstraction::TrackerCandidate predicted;
        predicted.u = scene.frame.cols / 2.0f;
        predicted.v = scene.frame.rows / 2.0f;
        predicted.selected = true;
        predicted.uncertainty.ellipseWidth = 8.0f;
        predicted.uncertainty.ellipseHeight = 6.0f;
        data_abstraction::ListTrackerCandidates list;
        list.add(predicted);
        cache->m_feedbackCand->update(list, 1000);
    }
    // A mask of all 255, so no pixel of the frame is excluded.
    const std::vector<uint8_t> ones(static_cast<size_t>(scene.frame.rows) * scene.frame.cols, 255);
    const data_abstraction::MaskCandidates2D mask(scene.frame.rows, scene.frame.cols, ones.data());
    data_abstraction::ListCandidates2D output(scene.frame.rows, scene.frame.cols);
    bench::timeWarm(state, [&] {
        data_abstraction::ICandidates2D* out = &output;
        const bool ok = detector.process(scene.frame, mask, &out, nullptr) == RESULT_OK;
        benchmark::DoNotOptimize(output.size());
        return ok;
    });
    // Reports the width of the detector's crop rectangle after the runs.
    state.counters["crop_width"] = detector.getCropRect().width;
}

void BM_TemplateDetector(benchmark::State& state) { runDetector(state, false); }
void BM_TemplateDetectorCropped(benchmark::State& state) { runDetector(state, true); }
// The same detector, thresholds and frame with inverted-finger templates in
// its database: what they cost where nobody asks for their matches.
void BM_TemplateDetectorInvertedDatabase(benchmark::State& state) { runDetector(state, false, kInvertedFolder); }

// The floor: LINE-MOD alone on the same blurred image and templates.
void BM_Floor_LineModBare(benchmark::State& state)
{
    dataFolder();
    const auto cache = bareCache();
    Scene scene(sizeOf(state));
    cache->m_frameCache->setFrame(scene.frame);
    zarun::TemplateMatcherInterface detector(zarun::TRACKING, data_abstraction::VC_MASTER, *cache);
    ParameterSet params = detectorParams(false);
    if (detector.init(params) != RESULT_OK) {
        state.SkipWithError("detector init failed");
        return;
    }
    // Uses the detector's own LineMod, so the floor matches against exactly the templates the
    // detector loaded.
    zarun::linemod::LineMod& lineMod = *detector.getMatcher()->getLineMod();
    // 3.4028235e38 is the largest finite float, so the second range has no upper bound.
    lineMod.setRotationScaleThresholds({}, {0.0f, 3.4028235e38f});
    zarun::FrameDescriptor blurred;
    // The blurred image of camera 0 that the frame cache holds for the frame set above.
    cache->m_frameCache->getImage(0, 0, zarun::FrameCache::KIND_BLURRED, blurred);
    const cv::Mat mask(scene.frame.rows, scene.frame.cols, CV_8UC1, cv::Scalar(255));
    // Two match lists, cleared before every run so matches do not pile up across iterations.
    std::vector<std::vector<zarun::linemod::Match>> matches(2);
    std::vector<cv::Mat> quantised;
    bench::timeWarm(state, [&] {
        for (auto& list : matches) list.clear();
        lineMod.match(blurred.image, matches, {}, quantised, mask, 0, nullptr);
        benchmark::DoNotOptimize(matches[0].size());
        return true;
    });
}

void BM_EmptyDepthChain(benchmark::State& state)
{
    const auto cache = bareCache();
    Scene scene(sizeOf(state));
    cache->m_frameCache->setFrame(scene.frame);
    // Disparity is -1000 everywhere except a central rectangle of half the width and height set to
    // 16 × 40 = 640. At 320 × 240 that rectangle is (80, 60, 160, 120), and the 20 × 20 motion
    // patch starts at (106, 80).
    cv::Mat disparity(scene.frame.rows, scene.frame.cols, CV_16SC1, cv::Scalar(-1000));
    disparity(cv::Rect(scene.frame.cols / 4, scene.frame.rows / 4, scene.frame.cols / 2, scene.frame.rows / 2))
        .setTo(16 * 40);
    cv::Mat motion = cv::Mat::zeros(scene.frame.rows, scene.frame.cols, CV_8UC1);
    motion(cv::Rect(scene.frame.cols / 3, scene.frame.rows / 3, 20, 20)).setTo(1);

    // A stacked segmentor whose additional modules run as "Empty" then "DepthBasedFGC", each with
    // its own parameter set.
    auto segmentor = zarun::Segmentor::create("STACKED_FGC", zarun::TRACKING, data_abstraction::VC_MASTER, *cache);
    ParameterSet empty;
    empty.set("write_mask_result", false);
    // Copying the empty set gives the depth module write_mask_result false as well.
    ParameterSet depth = empty;
    depth.set("dilation_size_short", 5);
    depth.set("dilation_vert_increment_short", 2);
    depth.set("dilation_size_long", 7);
    depth.set("dilation_vert_increment_long", 4);
    depth.set("alpha_z", 0.5f);
    depth.set("use_predicted_disparity_noise", false);
    depth.set("zfocus_depth_slack", 50);
    depth.set("zfocus_width_slack", 60);
    depth.set("zfocus_height_slack", 60);
    depth.set("zfocus_reset_frames", 3);
    depth.set("use_localisation_mask", false);
    depth.set("localize_fgc_mask", false);
    depth.set("disparity_resolution", 1.0f);
    depth.set("max_speckle_size", 200);
    ParameterSet params;
    params.set("use_optical_flow_extrapolation", false);
    params.set("fb_extrapolation_error_thresh", 2.0f);
    params.set("color_space", std::string("111"));
    params.set("additional_module_1", data_abstraction::PIPELINE_MODULE_PARAMS{"e", "Empty", empty});
    params.set("additional_module_2", data_abstraction::PIPELINE_MODULE_PARAMS{"d", "DepthBasedFGC", depth});
    if (segmentor->init(params) != RESULT_OK) {
        state.SkipWithError("segmentor init failed");
        return;
    }
    ParameterSet intermediates;
    for (auto _ : state) {
        // Dense stereo stores its maps once per frame.
        cache->m_frameCache->storeImage(0, 0, disparity);
        cache->m_frameCache->storeImage(0, 2, motion);
        // Reset each iteration so the segmentor always starts from a null output.
        data_abstraction::ICandidates2D* out = nullptr;
        if (segmentor->process(scene.frame, &out, &intermediates, false) != RESULT_OK) {
            state.SkipWithError("process failed");
            break;
        }
        benchmark::DoNotOptimize(out);
    }
}

void BM_Tbrief30Candidates(benchmark::State& state)
{
    dataFolder();
    const auto cache = bareCache();
    Scene scene(cv::Size(320, 240));
    cache->m_frameCache->setFrame(scene.frame);
    zarun::TemplateMatcherInterface detector(zarun::TRACKING, data_abstraction::VC_MASTER, *cache);
    ParameterSet params = detectorParams(false);
    if (detector.init(params) != RESULT_OK) {
        state.SkipWithError("detector init failed");
        return;
    }
    const zarun::linemod::TemplateDatabase& database = detector.getMatcher()->getLineMod()->getDatabase(0);
    zarun::appearance_descriptor::TBriefDescriptorBuilder builder;
    // The frame is processed once, outside the loop, and only the per-candidate descriptors are
    // timed.
    builder.process(*cache->m_frameCache, scene.frame, data_abstraction::VC_MASTER);
    std::vector<data_abstraction::Candidate2D> candidates(30);
    // A grid of 6 columns by 5 rows. For example, i = 29 gives x = 120 + 5 × 15 = 195 and y = 90 +
    // 4 × 12 = 138. Template references cycle through the database.
    for (size_t i = 0; i < candidates.size(); ++i) {
        candidates[i].x = 120.0f + static_cast<float>(i % 6) * 15.0f;
        candidates[i].y = 90.0f + static_cast<float>(i / 6) * 12.0f;
        candidates[i].templateRef = data_abstraction::DatabaseEntryReference(i % database.size(), &database);
    }
    for (auto _ : state) {
        for (data_abstraction::Candidate2D& c : candidates) {
            builder.computeDescriptor(*cache->m_frameCache, c, data_abstraction::VC_MASTER);
        }
        benchmark::DoNotOptimize(candidates[0].descriptors.get(0));
    }
}

// Each Args pair is width then height. The matching uses the matcher's threads, so wall time is
// the figure and the process's CPU time is beside it.
BENCHMARK(BM_Floor_LineModBare)
    ->Args({320, 240})
    ->Args({640, 480})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_TemplateDetector)
    ->Args({320, 240})
    ->Args({640, 480})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_TemplateDetectorInvertedDatabase)
    ->Args({640, 480})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_TemplateDetectorCropped)
    ->Args({320, 240})
    ->Args({640, 480})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
// Without UseRealTime these two are timed by the benchmark thread's CPU time, the library's
// default.
BENCHMARK(BM_EmptyDepthChain)->Args({320, 240})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Tbrief30Candidates)->Unit(benchmark::kMicrosecond);

} // namespace candidate_detection_bench
