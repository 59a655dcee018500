// The image-based 2-D removers on one thread (oneTBB and OpenCV capped to one
// for each benchmark), at 320 x 240 (argument 0) and 640 x 480 (argument 1):
// a rendered room with a pointing hand, 200 candidates of the generator's
// templates, timed by the process's CPU time. Each remover is set beside
// the bare OpenCV calls it makes for its mask (a floor: the remover also
// filters the candidates) and beside the mean-shift remover on the same
// candidates (a reference of another kind, and the floor of the chain that
// ends in it). And a director of two pass-through members beside calling
// the two in turn, by wall time: the director runs its members on threads
// of its own.

#include <filesystem>
#include <memory>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "bench/support/Pools.h"
#include "data_abstraction/CandidateContainers.h"
#include "platform/capture/SceneRenderer.h"
#include "tools/fixtures/capture/RoomScenes.h"
#include "tools/fixtures/zarun/ColorModelFixture.h"
#include "tools/fixtures/zarun/HandlerFixture.h"
#include "tools/fixtures/zarun/TemplateDatabaseFixture.h"
#include "tools/fixtures/zarun/TrackingSectionFixture.h"
#include "zarun/object_detection/OutlierRemover2D.h"
#include "zarun/object_detection/candidate_detector/template_matching/TemplateMatcher.h"
#include "zarun/object_detection/outlier_remover_2d/Empty2DRejector.h"
#include "zarun/shared_modules/ZarunCache.h"
#include "zarun/shared_modules/color_model/BackProjectColorModel.h"

namespace {

using namespace halvern_sdk;
using data_abstraction::Candidate2D;
using data_abstraction::ICandidates2D;
using data_abstraction::ParameterSet;

// Everything here reads one Setup through setup(), a function-local static, so the template file,
// handler, rendering, colour-model training and candidate lists are made once, on first use. The
// benchmark argument indexes kSizes and Setup's per-size frames, candidates and regions.
// runRemover makes a remover from a section's type, initialises it with the section's parameters
// and calls process on the size's frame and candidates; a null remover or any non-OK result skips
// the run. The floor benchmarks repeat OpenCV calls on image 0 of the same frame, and the colour
// floor calls the cache's trained model directly.
const cv::Size kSizes[2] = {{320, 240}, {640, 480}};

// What every case shares: the matcher, a cache whose handler covers the
// whole frame and whose colour model learnt the rendered hand, the frames
// and the candidates per size.
struct Setup {
    std::filesystem::path dir = std::filesystem::temp_directory_path() / "zarun_image_removers_bench";
    std::unique_ptr<zarun::linemod::TemplateMatcher> matcher;
    // The back-projection colour model is trained in the constructor; the default handler made
    // here is replaced there by one updated to the whole frame.
    std::shared_ptr<zarun::ZarunCache> cache = std::make_shared<zarun::ZarunCache>(
        std::make_shared<zarun::PhysicalROIHandler>(), std::make_shared<zarun::FeedbackCand>(),
        std::make_shared<zarun::FrameCache>(), std::make_shared<zarun::BackProjectCM>(),
        std::make_shared<zarun::DescriptorBuilder>(), std::make_shared<zarun::RawFrameBuffer>(),
        std::make_shared<zarun::RemappedBandedFrameBuffer>(), std::make_shared<zarun::RemappedFrameBuffer>());
    data_abstraction::ZarunFrame frames[2];
    data_abstraction::ListCandidates2D candidates[2];
    // Each covers its whole frame and is published through results(s) under
    // "master_template_matcher_roi".
    cv::Rect regions[2];

    Setup()
    {
        data_abstraction::setLogSink([](const char*, const char*, int) {});
        std::filesystem::create_directories(dir);
        const auto file = dir / "fingers.yml";
        fixtures::writeFingerTemplates(file);
        matcher = std::make_unique<zarun::linemod::TemplateMatcher>(
            data_abstraction::VC_MASTER, std::vector<std::string>{file.string()}, 4,
            std::vector<std::pair<std::string, float>>{{"finger", 80.0f}},
            static_cast<const zarun::ZarunCache*>(nullptr));
        fixtures::HandlerCalibrations calib;
        fixtures::makeHandlerCalibrations(calib);
        auto handler = std::make_shared<zarun::PhysicalROIHandler>();
        handler->init(fixtures::handlerParameters(calib.full, calib.half));
        // An empty PhysicalROI with the whole-frame mode; the updated handler then replaces the
        // cache's default one.
        handler->update(data_abstraction::PhysicalROI{}, zarun::ROI_HANDLER_WHOLE_FRAME);
        cache->m_physicalRoiHandler = handler;

        const platform::SceneScript scene = fixtures::buildRoomScene(fixtures::RoomSceneKind::PointingHold, 1);
        platform::SceneRenderer renderer(scene, platform::StereoCalibration::builtIn());
        ParameterSet model = fixtures::backProjectParameters();
        // NIMAGES is overridden to 1 on top of the fixture's back-projection parameters before
        // init.
        model.set("NIMAGES", 1);
        cache->m_colorModel->init(model);
        for (int s = 0; s < 2; ++s) {
            cv::Mat image;
            renderer.render(0, 2.0, kSizes[s], platform::SensorResponse{}, 0, image);
            // Sized from the render: its rows, its columns and three bytes per pixel.
            frames[s].allocate(image.rows, image.cols, image.total() * 3);
            cv::Mat target;
            frames[s].getImage(target, 0);
            image.copyTo(target);
            frames[s].getImage(target, 1);
            image.copyTo(target);
            regions[s] = cv::Rect(0, 0, image.cols, image.rows);
            // Only the 640 x 480 render trains the colour model, so the 320 x 240 runs use a model
            // learnt at the larger size.
            if (s == 1) {
                const platform::GroundTruthRecord g =
                    renderer.groundTruth(2.0, kSizes[s], platform::GroundTruthImages::HandMaskAndDepth);
                cv::Mat mask = g.handMask[0].clone();
                // At most four training calls, stopping once the model reports CM_TRAINED;
                // initModel runs afterwards either way.
                for (int i = 0; i < 4 && cache->m_colorModel->getTrainingState() != zarun::CM_TRAINED; ++i) {
                    cache->m_colorModel->train(image, mask);
                }
                cache->m_colorModel->initModel(data_abstraction::PhysicalROI{});
            }
            // Seed 11 for both sizes: the draws are identical, so cluster centres and scattered
            // points scale with the frame while the ±6 px jitter does not.
            candidates[s] = spread(image.cols, image.rows, 200, 11);
        }
    }

    ~Setup()
    {
        // Frames are released before the template directory is removed.
        for (auto& f : frames) f.release();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    const zarun::linemod::TemplateDatabase& db() const { return matcher->getLineMod()->getDatabase(0); }

    // Clusters of matches at a few places and scattered ones, as a detector
    // leaves them.
    data_abstraction::ListCandidates2D spread(int cols, int rows, int n, unsigned seed) const
    {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> around(-6.0f, 6.0f), anywhere(0.0f, 1.0f), score(0.8f, 1.0f);
        // Any template index, chosen uniformly; the database must not be empty.
        std::uniform_int_distribution<uint64_t> pick(0, db().size() - 1);
        data_abstraction::ListCandidates2D list(static_cast<uint32_t>(rows), static_cast<uint32_t>(cols));
        for (int i = 0; i < n; ++i) {
            Candidate2D c;
            // Every third candidate (i = 2, 5, 8, ...) lands anywhere in the frame; the rest
            // cluster around one of four centres chosen by i % 4.
            const bool scattered = i % 3 == 2;
            // Centres sit at 0.25, 0.40, 0.55 and 0.70 of the width: at 640 columns, i % 4 = 1
            // gives x = 256 ± 6.
            c.x = scattered ? cols * anywhere(rng) : cols * (0.25f + 0.15f * (i % 4)) + around(rng);
            // Rows sit at 0.3 to 0.6 of the height in steps of 0.1: at 480 rows, i % 4 = 1 gives y
            // = 192 ± 6.
            c.y = scattered ? rows * anywhere(rng) : rows * (0.3f + 0.1f * (i % 4)) + around(rng);
            c.templateClass = data_abstraction::TEMPLATE_CLASS_FINGER;
            c.templateRef = db().getReference(pick(rng));
            c.score = score(rng);
            list.add(c);
        }
        return list;
    }

    // A new set per call holding const pointers into this Setup, valid as long as setup()'s
    // instance lives; the region pointer is to regions[s].
    ParameterSet results(int s) const
    {
        ParameterSet r;
        r.set("master_linemode_detector", static_cast<const zarun::linemod::LineMod*>(matcher->getLineMod()));
        r.set("master_template_matcher", static_cast<const zarun::linemod::TemplateMatcher*>(matcher.get()));
        r.set("master_template_matcher_roi", static_cast<const cv::Rect*>(&regions[s]));
        return r;
    }
};

Setup& setup()
{
    static Setup s;
    return s;
}

// One remover of a fixture section, filtering the size's candidates.
void runRemover(benchmark::State& state, const data_abstraction::PIPELINE_MODULE_PARAMS& section)
{
    const bench::ScopedPools pools(1);
    const int s = static_cast<int>(state.range(0));
    auto remover = zarun::OutlierRemover2D::create(section.type, zarun::TRACKING, data_abstraction::VC_MASTER,
                                                   *setup().cache);
    ParameterSet params = section.params;
    // A null remover or a non-OK init skips the run with an error instead of timing it.
    if (!remover || remover->init(params) != RESULT_OK) {
        state.SkipWithError("remover not initialised");
        return;
    }
    // Copied once, outside the timed loop.
    ParameterSet results = setup().results(s);
    ICandidates2D* slot = nullptr;
    for (auto _ : state) {
        // A non-OK process ends the run at that iteration with an error, so it reports no time.
        if (remover->process(setup().frames[s], setup().candidates[s], &slot, &results) != RESULT_OK) {
            state.SkipWithError("remover failed");
            return;
        }
        benchmark::DoNotOptimize(slot->size());
    }
    // Size of the last iteration's output.
    state.counters["kept"] = slot->size();
}

// Image 0 of the size's frame; the floor benchmarks work on it.
cv::Mat imageOf(int s)
{
    cv::Mat image;
    setup().frames[s].getImage(image, 0);
    return image;
}

void BM_MeanShift(benchmark::State& state) { runRemover(state, fixtures::outlierRemover2DSection()); }
BENCHMARK(BM_MeanShift)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

void BM_Gradient(benchmark::State& state) { runRemover(state, fixtures::gradientRemoverSection()); }
BENCHMARK(BM_Gradient)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

// The gradient mask's OpenCV calls alone (box 7, window 31).
void BM_Floor_GradientOpenCv(benchmark::State& state)
{
    const bench::ScopedPools pools(1);
    const cv::Mat image = imageOf(static_cast<int>(state.range(0)));
    std::vector<cv::Mat> channels;
    cv::Mat blurred[2], gradient[2], magnitude, mask, opened;
    const cv::Mat square = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3));
    for (auto _ : state) {
        cv::split(image, channels);
        for (int k = 0; k < 2; ++k) {
            // Channels 1 and 2 only (k + 1), each box-blurred over 7 x 7.
            cv::blur(channels[k + 1], blurred[k], cv::Size(7, 7));
            // Vertical Sobel into 8 bits with 127 added, so a derivative d is stored as d + 127
            // saturated to 0..255, and the absdiff gives back |d| capped at 127: d = -40 is stored
            // as 87 and comes back as 40.
            cv::Sobel(blurred[k], gradient[k], CV_8U, 0, 1, 3, 1.0, 127.0);
            cv::absdiff(gradient[k], cv::Scalar::all(127), gradient[k]);
        }
        cv::max(gradient[0], gradient[1], magnitude);
        // Block 31 and C = -30: a pixel becomes 255 only where it exceeds its 31 x 31 mean by more
        // than 30.
        cv::adaptiveThreshold(magnitude, mask, 255, cv::ADAPTIVE_THRESH_MEAN_C, cv::THRESH_BINARY, 31, -30);
        // Erosion then dilation with a 3 x 3 square, an opening that clears white specks smaller
        // than the square.
        cv::erode(mask, opened, square);
        cv::dilate(opened, mask, square);
        benchmark::DoNotOptimize(mask.data);
    }
}
BENCHMARK(BM_Floor_GradientOpenCv)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

void BM_Texture(benchmark::State& state) { runRemover(state, fixtures::textureRemoverSection()); }
BENCHMARK(BM_Texture)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

// The texture mask's OpenCV calls alone.
void BM_Floor_TextureOpenCv(benchmark::State& state)
{
    const bench::ScopedPools pools(1);
    const cv::Mat image = imageOf(static_cast<int>(state.range(0)));
    std::vector<cv::Mat> channels;
    cv::Mat blurred[3], response[3], strongest, mask;
    const cv::Mat square = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3));
    for (auto _ : state) {
        cv::split(image, channels);
        for (int k = 0; k < 3; ++k) {
            // Sigma 100 on an 11 x 11 kernel (sigmaY 0 takes sigmaX), so the weights are nearly
            // flat and the blur is close to a box mean.
            cv::GaussianBlur(channels[k], blurred[k], cv::Size(11, 11), 100.0, 0.0);
            // Per channel, how far each pixel departs from its neighbourhood.
            cv::absdiff(channels[k], blurred[k], response[k]);
        }
        cv::max(response[0], response[1], strongest);
        cv::max(strongest, response[2], strongest);
        // Inverted: pixels whose strongest departure is at most 24 become 255 and the rest 0, so
        // 20 maps to 255 and 30 to 0.
        cv::threshold(strongest, mask, 24.0, 255.0, cv::THRESH_BINARY_INV);
        // A 3 x 3 opening done in place on mask.
        cv::erode(mask, mask, square);
        cv::dilate(mask, mask, square);
        benchmark::DoNotOptimize(mask.data);
    }
}
BENCHMARK(BM_Floor_TextureOpenCv)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

void BM_Colour(benchmark::State& state) { runRemover(state, fixtures::colourRemoverSection()); }
BENCHMARK(BM_Colour)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

void BM_FingerColour(benchmark::State& state) { runRemover(state, fixtures::fingerColourRemoverSection()); }
BENCHMARK(BM_FingerColour)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

// The colour response's calls alone: the model over the whole frame, then
// the 3 x 3 dilation in two passes.
void BM_Floor_ColourOpenCv(benchmark::State& state)
{
    const bench::ScopedPools pools(1);
    const cv::Mat image = imageOf(static_cast<int>(state.range(0)));
    // Preallocated as one 8-bit channel at frame size before process fills it.
    cv::Mat response(image.size(), CV_8UC1), buffer;
    // A 1 x 3 then a 3 x 1 dilation with all-ones kernels equals one 3 x 3 dilation, done in two
    // cheaper passes.
    const cv::Mat row = cv::Mat::ones(1, 3, CV_8UC1), column = cv::Mat::ones(3, 1, CV_8UC1);
    for (auto _ : state) {
        setup().cache->m_colorModel->process(image, response, data_abstraction::VC_MASTER);
        cv::dilate(response, buffer, row);
        cv::dilate(buffer, response, column);
        benchmark::DoNotOptimize(response.data);
    }
}
BENCHMARK(BM_Floor_ColourOpenCv)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

void BM_Morphological(benchmark::State& state) { runRemover(state, fixtures::morphologicalRemoverSection()); }
BENCHMARK(BM_Morphological)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

void BM_ImageRemoversBeforeMeanShift(benchmark::State& state) { runRemover(state, fixtures::imageRemoversSection()); }
BENCHMARK(BM_ImageRemoversBeforeMeanShift)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

// A director of two pass-through members against the two called in turn:
// what the director's threads, copies and intersection add to a frame.
void BM_DirectorOfTwoEmpty(benchmark::State& state)
{
    // Name "outlier_remover_2d" and type "EMPTY_OUTLIER_REJECTOR"; the same section is given twice
    // as the director's two members.
    data_abstraction::PIPELINE_MODULE_PARAMS empty;
    empty.name = "outlier_remover_2d";
    empty.type = "EMPTY_OUTLIER_REJECTOR";
    runRemover(state, fixtures::outlierRemover2DDirectorSection({empty, empty}, false));
}
// Wall time is reported, as for the in-turn case below, so the pair compares directly while the
// director's own threads run.
BENCHMARK(BM_DirectorOfTwoEmpty)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_TwoEmptyInTurn(benchmark::State& state)
{
    const bench::ScopedPools pools(1);
    const int s = static_cast<int>(state.range(0));
    zarun::Empty2DRejector a(zarun::TRACKING, data_abstraction::VC_MASTER, *setup().cache);
    zarun::Empty2DRejector b(zarun::TRACKING, data_abstraction::VC_MASTER, *setup().cache);
    ParameterSet none;
    a.init(none);
    b.init(none);
    ParameterSet results = setup().results(s);
    ICandidates2D* first = nullptr;
    ICandidates2D* second = nullptr;
    for (auto _ : state) {
        // Both rejectors take the original candidates, not a's output, so the two passes do not
        // chain.
        a.process(setup().frames[s], setup().candidates[s], &first, &results);
        b.process(setup().frames[s], setup().candidates[s], &second, &results);
        benchmark::DoNotOptimize(second->size());
    }
}
BENCHMARK(BM_TwoEmptyInTurn)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();

} // namespace
