// The image-based 2-D removers against the mean-shift remover the default
// configuration uses, on the same frames: the simulated camera's pointing run
// and rooms in which a user holds or moves a pointing finger (300..600 mm)
// before furniture, with the other hand resting nearby. The detector runs
// once per frame; every configuration filters its candidates.
//
// Per camera, over the frames where the detector hit (its first finger
// candidate names the tip): K, the share in which a configuration keeps a
// finger candidate at the tip (and the share with exactly one there); over
// all frames: F, the finger candidates a configuration keeps away from the
// tip per frame, by what their pixel shows. The rooms' seed is 2 (the
// values in TrackingSectionFixture were tuned on seed 1;
// ZARUN_REMOVERS_SEED films another).

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "data_abstraction/PipelineParams.h"
#include "tests/support/TestSink.h"
#include "tests/zarun/object_detection/candidate_detector/SimulatedCameraRun.h"
#include "tools/fixtures/capture/RoomScenes.h"
#include "tools/fixtures/zarun/ColorModelFixture.h"
#include "tools/fixtures/zarun/TrackingSectionFixture.h"
#include "zarun/object_detection/OutlierRemover2D.h"
#include "zarun/shared_modules/color_model/BackProjectColorModel.h"

namespace halvern_sdk::test {
namespace {

using data_abstraction::Candidate2D;
using data_abstraction::ICandidates2D;
using data_abstraction::ParameterSet;
using data_abstraction::PIPELINE_MODULE_PARAMS;

constexpr int kLabels = 5;
const char* const kLabelNames[kLabels] = {"background", "finger", "hand", "other hand", "clutter"};

struct Configuration {
    std::string name;
    PIPELINE_MODULE_PARAMS section;
    bool alone = false; // a member on its own: the members' floors apply
};

std::vector<Configuration> configurations()
{
    using namespace fixtures;
    const std::vector<std::pair<std::string, PIPELINE_MODULE_PARAMS>> members{
        {"gradient", gradientRemoverSection()},       {"texture", textureRemoverSection()},
        {"colour", colourRemoverSection()},           {"finger colour", fingerColourRemoverSection()},
        {"morphological", morphologicalRemoverSection()}};
    std::vector<Configuration> out{{"mean shift (today)", outlierRemover2DSection(), false}};
    for (const auto& [name, section] : members) out.push_back({name, section, true});
    for (const auto& [name, section] : members) {
        out.push_back({name + " + mean shift", outlierRemover2DDirectorSection({section}, true), false});
    }
    out.push_back({"all + mean shift", imageRemoversSection(), false});
    return out;
}

struct Tally {
    int frames = 0;
    int hits = 0; // frames where the detector hit
    int kept = 0; // of them, a finger candidate kept at the tip
    int one = 0;  // of them, exactly one there
    std::array<long, kLabels> away{}; // finger candidates away from the tip, by label

    long awayTotal() const
    {
        long n = 0;
        for (long a : away) n += a;
        return n;
    }
    double K() const { return hits == 0 ? 0.0 : static_cast<double>(kept) / hits; }
    double exactlyOne() const { return hits == 0 ? 0.0 : static_cast<double>(one) / hits; }
    double F() const { return frames == 0 ? 0.0 : static_cast<double>(awayTotal()) / frames; }
};

struct Camera {
    SimulatedCameraDetector detector;
    std::vector<std::unique_ptr<zarun::OutlierRemover2D>> removers; // one per configuration
    std::vector<ICandidates2D*> slots;
};

// Counts one list's finger candidates against the truth into a tally;
// returns the number at the tip.
int count(const ICandidates2D& list, const SimulatedWindowTruth& truth, int camera, Tally& tally)
{
    const double radius = truth.hitRadius(camera);
    int near = 0;
    std::unique_ptr<data_abstraction::ICandidatesIterator<Candidate2D>> it(list.createIterator());
    for (auto* c = it ? it->first() : nullptr; it && !it->isDone(); c = it->next()) {
        if (c->templateClass != data_abstraction::TEMPLATE_CLASS_FINGER) continue;
        if (std::hypot(c->x - truth.tip[camera].x, c->y - truth.tip[camera].y) <= radius) {
            ++near;
        } else {
            ++tally.away[std::min<int>(truth.labelAt(camera, c->x, c->y), kLabels - 1)];
        }
    }
    return near;
}

bool detectorHit(const ICandidates2D& list, const SimulatedWindowTruth& truth, int camera)
{
    std::unique_ptr<data_abstraction::ICandidatesIterator<Candidate2D>> it(list.createIterator());
    for (auto* c = it ? it->first() : nullptr; it && !it->isDone(); c = it->next()) {
        if (c->templateClass != data_abstraction::TEMPLATE_CLASS_FINGER) continue;
        return std::hypot(c->x - truth.tip[camera].x, c->y - truth.tip[camera].y) <= truth.hitRadius(camera);
    }
    return false;
}

// Trains a colour model as the wake-up does, inside the hand's mask of the
// master window over the run's first frames, and gives it to the run's cache.
::testing::AssertionResult trainColourModel(SimulatedPointingRun& run)
{
    auto model = std::make_shared<zarun::BackProjectCM>();
    ParameterSet params = fixtures::backProjectParameters();
    params.set("NIMAGES", 5);
    if (model->init(params) != RESULT_OK) return ::testing::AssertionFailure() << "colour model init";
    for (int i = 0; model->getTrainingState() != zarun::CM_TRAINED; i = (i + 1) % std::min(5, run.frames())) {
        SimulatedWindowTruth truth;
        const auto prepared = run.prepare(i, truth);
        if (!prepared) return prepared;
        cv::Mat image = imageOf(run.window(), 0);
        cv::Mat mask = (truth.labels[0] == platform::PIXEL_INDEX_FINGER) | (truth.labels[0] == platform::PIXEL_REST_OF_HAND);
        if (model->train(image, mask) != RESULT_OK) {
            return ::testing::AssertionFailure() << "colour model training, state " << model->getTrainingState();
        }
    }
    run.cache().setColorModel(model);
    return ::testing::AssertionSuccess();
}

// One run through every configuration; tallies[configuration][camera], and
// the detector's own under index configurations().size().
void evaluate(SimulatedPointingRun& run, const std::string& folder, const std::vector<Configuration>& configs,
              std::vector<std::array<Tally, 2>>& tallies)
{
    ASSERT_TRUE(run.loaded());
    ASSERT_GT(run.frames(), 0);
    ASSERT_TRUE(trainColourModel(run));
    std::array<Camera, 2> cameras;
    for (int c = 0; c < 2; ++c) {
        ASSERT_TRUE(cameras[c].detector.init(c, run.cache(), folder));
        for (const Configuration& config : configs) {
            auto remover = zarun::OutlierRemover2D::create(config.section.type, zarun::TRACKING,
                                                           static_cast<data_abstraction::VC_CAMERA>(c), run.cache());
            ASSERT_NE(remover, nullptr) << config.name;
            ParameterSet params = config.section.params;
            ASSERT_EQ(remover->init(params), RESULT_OK) << config.name;
            cameras[c].removers.push_back(std::move(remover));
            cameras[c].slots.push_back(nullptr);
        }
    }
    for (int i = 0; i < run.frames(); ++i) {
        SimulatedWindowTruth truth;
        ASSERT_TRUE(run.prepare(i, truth));
        ParameterSet intermediates;
        for (int c = 0; c < 2; ++c) {
            Camera& cam = cameras[c];
            ASSERT_EQ(truth.labels[c].size(), cv::Size(run.window().cols, run.window().rows));
            ICandidates2D* candidates = nullptr;
            ASSERT_TRUE(cam.detector.detect(run.window(), intermediates, candidates)) << i << " " << c;
            const bool hit = detectorHit(*candidates, truth, c);
            Tally& detector = tallies[configs.size()][c];
            ++detector.frames;
            detector.hits += hit;
            count(*candidates, truth, c, detector);
            for (size_t k = 0; k < configs.size(); ++k) {
                ASSERT_EQ(cam.removers[k]->process(run.window(), *candidates, &cam.slots[k], &intermediates),
                          RESULT_OK)
                    << configs[k].name << " frame " << i << " camera " << c;
                Tally& t = tallies[k][c];
                ++t.frames;
                const int near = count(*cam.slots[k], truth, c, t);
                if (hit) {
                    ++t.hits;
                    t.kept += near > 0;
                    t.one += near == 1;
                }
            }
        }
    }
}

uint64_t roomSeed()
{
    const char* text = std::getenv("ZARUN_REMOVERS_SEED");
    return text != nullptr ? std::strtoull(text, nullptr, 10) : 2;
}

void print(const std::string& title, const std::vector<Configuration>& configs,
           const std::vector<std::array<Tally, 2>>& tallies)
{
    std::printf("%s\n%-26s %-6s %6s %6s %7s |", title.c_str(), "configuration", "camera", "K", "one", "F");
    for (const char* l : kLabelNames) std::printf(" %10s", l);
    std::printf("\n");
    for (size_t k = 0; k <= configs.size(); ++k) {
        for (int c = 0; c < 2; ++c) {
            const Tally& t = tallies[k][c];
            if (k < configs.size()) {
                std::printf("%-26s %-6s %6.3f %6.3f %7.2f |", configs[k].name.c_str(), c == 0 ? "master" : "slave",
                            t.K(), t.exactlyOne(), t.F());
            } else {
                // K and the share with one are the configurations' own: the
                // detector's hit frames are where they are counted.
                std::printf("%-26s %-6s %6s %6s %7.2f |", "detector", c == 0 ? "master" : "slave", "-", "-", t.F());
            }
            for (long a : t.away) std::printf(" %10.2f", t.frames == 0 ? 0.0 : static_cast<double>(a) / t.frames);
            std::printf("\n");
        }
    }
}

TEST(OutlierRemoversSimulatedCamera, ImageBasedRemoversAgainstMeanShiftInClutteredRooms)
{
    CapturingSink sink;
    const std::string folder = "sim_templates";
    ASSERT_TRUE(writeSimulatedCameraDatabase(folder));
    const std::vector<Configuration> configs = configurations();
    std::vector<std::array<Tally, 2>> pointing(configs.size() + 1), rooms(configs.size() + 1);

    {
        std::vector<double> times;
        for (int i = 0; i < SimulatedPointingRun::kFrames; ++i) times.push_back(i * SimulatedPointingRun::kFramePeriod);
        SimulatedPointingRun run(SimulatedPointingRun::scene(), times, true);
        evaluate(run, folder, configs, pointing);
    }
    const uint64_t seed = roomSeed();
    for (fixtures::RoomSceneKind kind : {fixtures::RoomSceneKind::PointingHold, fixtures::RoomSceneKind::FreeMotion}) {
        for (int index = 0; index < 3; ++index) {
            const platform::SceneScript scene =
                fixtures::buildRoomScene(kind, fixtures::roomSuiteSceneSeed(kind, seed, index));
            std::vector<double> times;
            for (double t = 0.0; t <= scene.pathDuration(); t += 0.2) times.push_back(t);
            SimulatedPointingRun run(scene, times, true, {300.0, 600.0});
            evaluate(run, folder, configs, rooms);
        }
    }
    if (::testing::Test::HasFailure()) {
        for (const Report& r : sink.reports()) std::printf("report: %s\n", r.message.c_str());
    }
    print("pointing run", configs, pointing);
    print("rooms, seed " + std::to_string(seed), configs, rooms);

    // F decides among the configurations that keep the tip (K) as often as
    // the mean shift, less 0.01, on both cameras in both runs.
    const auto admissible = [&](size_t k) {
        for (const auto* part : {&pointing, &rooms}) {
            for (int c = 0; c < 2; ++c) {
                if ((*part)[k][c].K() < (*part)[0][c].K() - 0.01) return false;
            }
        }
        return true;
    };
    const auto falseOnes = [&](size_t k) {
        double f = 0.0;
        for (const auto* part : {&pointing, &rooms}) f += (*part)[k][0].F() + (*part)[k][1].F();
        return f;
    };
    size_t best = 0;
    for (size_t k = 1; k < configs.size(); ++k) {
        if (admissible(k) && falseOnes(k) < falseOnes(best)) best = k;
    }
    std::printf("fewest false fingers keeping the tip: %s (F, both runs and cameras: %.2f; mean shift %.2f)\n",
                configs[best].name.c_str(), falseOnes(best), falseOnes(0));

    // Floors that catch a broken member: it keeps the tip where the detector
    // found it, and it drops candidates the detector made away from it.
    const Tally* detector = rooms[configs.size()].data();
    for (size_t k = 0; k < configs.size(); ++k) {
        if (!configs[k].alone) continue;
        for (int c = 0; c < 2; ++c) {
            EXPECT_GE(rooms[k][c].K(), 0.90) << configs[k].name << " camera " << c;
            EXPECT_LT(rooms[k][c].F(), detector[c].F()) << configs[k].name << " camera " << c;
        }
    }
}

} // namespace
} // namespace halvern_sdk::test
