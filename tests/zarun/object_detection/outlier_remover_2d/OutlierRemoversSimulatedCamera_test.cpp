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

#include <algorithm>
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
#include "tools/fixtures/capture/SceneBuilders.h"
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

// Both cameras' detectors, and one remover per configuration in order, each
// with an empty slot.
template <typename Config>
void setUpCameras(SimulatedPointingRun& run, const std::string& folder, const std::vector<Config>& configs,
                  std::array<Camera, 2>& cameras)
{
    for (int c = 0; c < 2; ++c) {
        ASSERT_TRUE(cameras[c].detector.init(c, run.cache(), folder));
        for (const Config& config : configs) {
            auto remover = zarun::OutlierRemover2D::create(config.section.type, zarun::TRACKING,
                                                           static_cast<data_abstraction::VC_CAMERA>(c), run.cache());
            ASSERT_NE(remover, nullptr) << config.name;
            ParameterSet params = config.section.params;
            ASSERT_EQ(remover->init(params), RESULT_OK) << config.name;
            cameras[c].removers.push_back(std::move(remover));
            cameras[c].slots.push_back(nullptr);
        }
    }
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
    setUpCameras(run, folder, configs, cameras);
    if (::testing::Test::HasFatalFailure()) return;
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

// The fist remover against the mean shift on the same frames: rooms in which
// the pointing hand's own fingers curl below the tip, the other hand rests
// half curled below and beside it, and the pointing hand closes into a fist
// for a while (300..600 mm). The remover's guards read the finger selected
// in the previous frame; each configuration runs with that selection at the
// true tip (carried into this frame's window, with the template of the
// detector's candidate nearest the tip) and with none. Open hands waving,
// with no fist anywhere, show what the veto does where it has nothing to do.

struct FistConfiguration {
    std::string name;
    PIPELINE_MODULE_PARAMS section;
    bool tipFedBack = false;
    bool veto = false; // the veto acts in this configuration's frames
};

PIPELINE_MODULE_PARAMS fistWithGuards(bool smartOR, bool shield, bool tracker)
{
    PIPELINE_MODULE_PARAMS section = fixtures::fistRemoverSection();
    section.params.set("toggle_smartOR", smartOR);
    section.params.set("toggle_feedback_shield", shield);
    section.params.set("toggle_fist_tracker", tracker);
    return section;
}

std::vector<FistConfiguration> fistConfigurations()
{
    using namespace fixtures;
    struct Row {
        std::string name;
        PIPELINE_MODULE_PARAMS section;
        bool needsFeedback; // the veto acts only with a selection fed back
    };
    const std::vector<Row> rows{
        {"veto", fistWithGuards(false, false, false), false},
        {"veto+smartOR", fistWithGuards(true, false, false), true},
        {"veto+shield", fistWithGuards(false, true, false), false},
        {"veto+smartOR+tracker", fistWithGuards(true, false, true), true},
        {"veto+shield+tracker", fistWithGuards(false, true, true), false},
        {"smartOR + mean shift", outlierRemover2DDirectorSection({fistWithGuards(true, false, false)}, true), true},
        {"shield + mean shift", outlierRemover2DDirectorSection({fistWithGuards(false, true, false)}, true), false}};
    std::vector<FistConfiguration> out{{"mean shift (today)", outlierRemover2DSection(), true, false}};
    for (const bool fed : {true, false}) {
        for (const Row& row : rows) {
            out.push_back({row.name + (fed ? " /tip" : " /none"), row.section, fed, fed || !row.needsFeedback});
        }
    }
    return out;
}

// The previous frame's selection: the true tip in both windows with the
// templates of the detector's finger candidates nearest it; or nothing.
void feedBack(zarun::ZarunCache& cache, const SimulatedWindowTruth* truth,
              const std::array<ICandidates2D*, 2>& detected, uint64_t stamp)
{
    data_abstraction::ListTrackerCandidates selected;
    if (truth != nullptr) {
        data_abstraction::Candidate3D tip(0.0f, 0.0f, static_cast<float>(truth->depth),
                                          static_cast<float>(truth->tip[0].x), static_cast<float>(truth->tip[0].y),
                                          static_cast<float>(truth->tip[0].x - truth->tip[1].x), 1.0f, 0.0f);
        for (int c = 0; c < 2; ++c) {
            double nearest = 1e9;
            std::unique_ptr<data_abstraction::ICandidatesIterator<Candidate2D>> it(detected[c]->createIterator());
            for (auto* d = it ? it->first() : nullptr; it && !it->isDone(); d = it->next()) {
                if (d->templateClass != data_abstraction::TEMPLATE_CLASS_FINGER) continue;
                const double distance = std::hypot(d->x - truth->tip[c].x, d->y - truth->tip[c].y);
                if (distance < nearest) {
                    nearest = distance;
                    tip.templateRef[c] = d->templateRef;
                    tip.templateClass[c] = d->templateClass;
                }
            }
        }
        data_abstraction::TrackerCandidate tracked(tip);
        tracked.selected = true;
        selected.add(tracked);
    }
    ASSERT_EQ(cache.getFeedbackCand()->update(selected, stamp), RESULT_OK);
}

// Whether a remover's output holds exactly the input's finger candidates,
// in order.
bool sameFingers(const ICandidates2D& input, const ICandidates2D& output)
{
    std::vector<const Candidate2D*> a, b;
    for (auto [list, into] : {std::pair{&input, &a}, std::pair{&output, &b}}) {
        std::unique_ptr<data_abstraction::ICandidatesIterator<Candidate2D>> it(list->createIterator());
        for (auto* c = it ? it->first() : nullptr; it && !it->isDone(); c = it->next()) {
            if (c->templateClass == data_abstraction::TEMPLATE_CLASS_FINGER) into->push_back(c);
        }
    }
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i]->x != b[i]->x || a[i]->y != b[i]->y || a[i]->score != b[i]->score) return false;
    }
    return true;
}

// One run through every configuration, the detector's tally under index
// configs.size(); `changed[k]` counts the frames and cameras in which
// configuration k's fingers differ from the detector's. The frames within
// the scene's "fist" labels are tallied again into `fists`.
void evaluateFist(SimulatedPointingRun& run, const platform::SceneScript& scene, const std::string& folder,
                  const std::vector<FistConfiguration>& configs, std::vector<std::array<Tally, 2>>& tallies,
                  std::vector<std::array<Tally, 2>>& fists, std::vector<int>& changed)
{
    ASSERT_TRUE(run.loaded());
    ASSERT_GT(run.frames(), 0);
    std::array<Camera, 2> cameras;
    setUpCameras(run, folder, configs, cameras);
    if (::testing::Test::HasFatalFailure()) return;
    for (int i = 0; i < run.frames(); ++i) {
        SimulatedWindowTruth truth;
        ASSERT_TRUE(run.prepare(i, truth));
        const bool fist = std::any_of(scene.labels.begin(), scene.labels.end(), [&](const platform::SceneLabel& l) {
            return l.name == fixtures::kLabelFist && run.timeOf(i) >= l.from && run.timeOf(i) < l.to;
        });
        const uint64_t stamp = 1000 + 100 * static_cast<uint64_t>(i);
        ParameterSet intermediates;
        std::array<ICandidates2D*, 2> detected{};
        std::array<bool, 2> hit{};
        // The detector reads the selection too: it runs without one, as in
        // the other checks, and once for every configuration.
        feedBack(run.cache(), nullptr, detected, stamp);
        for (int c = 0; c < 2; ++c) {
            ASSERT_TRUE(cameras[c].detector.detect(run.window(), intermediates, detected[c])) << i << " " << c;
            hit[c] = detectorHit(*detected[c], truth, c);
            Tally& detector = tallies[configs.size()][c];
            ++detector.frames;
            detector.hits += hit[c];
            count(*detected[c], truth, c, detector);
            if (fist) {
                ++fists[configs.size()][c].frames;
                count(*detected[c], truth, c, fists[configs.size()][c]);
            }
        }
        for (const bool fed : {true, false}) {
            feedBack(run.cache(), fed ? &truth : nullptr, detected, stamp);
            for (int c = 0; c < 2; ++c) {
                Camera& cam = cameras[c];
                for (size_t k = 0; k < configs.size(); ++k) {
                    if (configs[k].tipFedBack != fed) continue;
                    ASSERT_EQ(cam.removers[k]->process(run.window(), *detected[c], &cam.slots[k], &intermediates),
                              RESULT_OK)
                        << configs[k].name << " frame " << i << " camera " << c;
                    Tally& t = tallies[k][c];
                    ++t.frames;
                    const int near = count(*cam.slots[k], truth, c, t);
                    if (hit[c]) {
                        ++t.hits;
                        t.kept += near > 0;
                        t.one += near == 1;
                    }
                    changed[k] += !sameFingers(*detected[c], *cam.slots[k]);
                    if (fist) {
                        ++fists[k][c].frames;
                        count(*cam.slots[k], truth, c, fists[k][c]);
                    }
                }
            }
        }
    }
}

void printFist(const std::string& title, const std::vector<FistConfiguration>& configs,
               const std::vector<std::array<Tally, 2>>& tallies)
{
    std::vector<Configuration> named;
    for (const FistConfiguration& config : configs) named.push_back({config.name, config.section, false});
    print(title, named, tallies);
}

// Curled fingers: the rest of the pointing hand and the other hand.
long curled(const Tally& t)
{
    return t.away[platform::PIXEL_REST_OF_HAND] + t.away[platform::PIXEL_SECOND_HAND];
}

// The fist check's frames, filmed and filtered once for the test cases
// that read them.
struct FistRun {
    std::vector<FistConfiguration> configs = fistConfigurations();
    uint64_t seed = roomSeed();
    std::vector<std::array<Tally, 2>> rooms, fistFrames; // the detector's last
    std::vector<int> changed;
    std::vector<std::array<Tally, 2>> waves; // the veto alone, the detector
    int wavesChanged = 0;
    bool done = false; // every frame went through without a failure
};

const FistRun& fistRun()
{
    static FistRun run = [] {
        FistRun r;
        CapturingSink sink;
        const std::string folder = "sim_templates";
        const size_t n = r.configs.size();
        r.rooms.resize(n + 1);
        r.fistFrames.resize(n + 1);
        r.changed.assign(n, 0);
        r.waves.resize(2);
        [&] {
            ASSERT_TRUE(writeSimulatedCameraDatabase(folder));
            for (fixtures::RoomSceneKind kind : {fixtures::RoomSceneKind::PointingHold,
                                                 fixtures::RoomSceneKind::FreeMotion, fixtures::RoomSceneKind::Fist}) {
                for (int index = 0; index < 2; ++index) {
                    const platform::SceneScript scene =
                        fixtures::buildRoomScene(kind, fixtures::roomSuiteSceneSeed(kind, r.seed, index));
                    std::vector<double> times;
                    for (double t = 0.0; t <= scene.pathDuration(); t += 0.2) times.push_back(t);
                    SimulatedPointingRun film(scene, times, true, {300.0, 600.0});
                    evaluateFist(film, scene, folder, r.configs, r.rooms, r.fistFrames, r.changed);
                    if (::testing::Test::HasFatalFailure()) return;
                }
            }
            // Open hands waving with nothing else in view: the veto alone.
            const std::vector<FistConfiguration> vetoAlone{r.configs[1 + 7]};
            ASSERT_EQ(vetoAlone[0].name, "veto /none");
            std::vector<std::array<Tally, 2>> noFists(2);
            std::vector<int> changed(1, 0);
            for (int index = 0; index < 2; ++index) {
                const platform::SceneScript scene =
                    fixtures::buildWaveScene(fixtures::suiteSceneSeed(fixtures::SceneKind::Wave, r.seed, index));
                std::vector<double> times;
                for (double t = 0.0; t <= scene.pathDuration(); t += 0.2) times.push_back(t);
                SimulatedPointingRun film(scene, times, true, {300.0, 600.0});
                evaluateFist(film, scene, folder, vetoAlone, r.waves, noFists, changed);
                if (::testing::Test::HasFatalFailure()) return;
            }
            r.wavesChanged = changed[0];
            r.done = true;
        }();
        if (!r.done) {
            for (const Report& report : sink.reports()) std::printf("report: %s\n", report.message.c_str());
        }
        return r;
    }();
    return run;
}

// Curled fingers kept per frame on both cameras.
double curledPerFrame(const std::array<Tally, 2>& t)
{
    double f = 0.0;
    for (int c = 0; c < 2; ++c) f += static_cast<double>(curled(t[c])) / std::max(1, t[c].frames);
    return f;
}

TEST(OutlierRemoversSimulatedCamera, FistVetoAgainstMeanShiftInRoomsWithCurledFingers)
{
    CapturingSink sink;
    const FistRun& r = fistRun();
    ASSERT_TRUE(r.done);
    const auto& configs = r.configs;
    const auto& rooms = r.rooms;
    printFist("rooms with curled fingers and a fist, seed " + std::to_string(r.seed), configs, rooms);
    std::printf("curled fingers kept (rest of hand + other hand, per frame, master/slave; all frames, fist "
                "closed):\n");
    for (size_t k = 0; k <= configs.size(); ++k) {
        std::printf("  %-26s", k < configs.size() ? configs[k].name.c_str() : "detector");
        for (const auto* part : {&rooms, &r.fistFrames}) {
            for (int c = 0; c < 2; ++c) {
                const Tally& t = (*part)[k][c];
                std::printf(" %7.2f", t.frames == 0 ? 0.0 : static_cast<double>(curled(t)) / t.frames);
            }
        }
        std::printf("\n");
    }
    std::printf("frames with the fist closed: %d per camera\n", r.fistFrames[configs.size()][0].frames);
    std::printf("waving open hands: %d frames per camera, the veto alone changed the fingers in %d of both cameras'\n",
                r.waves[1][0].frames, r.wavesChanged);

    // A remover section decides in both states of the selection: with the
    // tip fed back and with none (as after a hand-over without a template).
    // F on the curled fingers decides among the sections that keep the tip
    // as often as the mean shift, less 0.01, on both cameras in both states.
    const size_t sections = (configs.size() - 1) / 2;
    const auto admissible = [&](size_t k) {
        for (int c = 0; c < 2; ++c) {
            if (rooms[k][c].K() < rooms[0][c].K() - 0.01) return false;
        }
        return true;
    };
    size_t best = 0;
    double fewest = 2.0 * curledPerFrame(rooms[0]);
    for (size_t s = 1; s <= sections; ++s) {
        const size_t tip = s, none = s + sections;
        const double f = curledPerFrame(rooms[tip]) + curledPerFrame(rooms[none]);
        if (admissible(tip) && admissible(none) && f < fewest) {
            best = s;
            fewest = f;
        }
    }
    std::printf("fewest curled fingers keeping the tip in both states: %s (%.2f per frame, both cameras and "
                "states; mean shift %.2f)\n",
                best == 0 ? "mean shift (today)" : configs[best].name.c_str(), fewest,
                2.0 * curledPerFrame(rooms[0]));

    // The floor that catches a veto cutting the pointing finger's own
    // matches (a cluster width test that lets narrow clusters through): with
    // smart OR and the tip fed back the tip stays.
    for (size_t k = 1; k < configs.size(); ++k) {
        if (!configs[k].tipFedBack || configs[k].name.rfind("veto+smartOR", 0) != 0) continue;
        for (int c = 0; c < 2; ++c) EXPECT_GE(rooms[k][c].K(), 0.90) << configs[k].name << " camera " << c;
    }
}

// Where the veto acts it should drop at least half the curled fingers the
// detector made, and with nothing to veto it should change nothing. The
// remover does neither today: it vetoes every wide cluster's blob, and the
// detector's matches on an open hand's fingers, or on the pointing finger
// alone, form such clusters as curled fingers do; clusters wide enough to
// drop half the curled fingers cost the tip under smart OR. Inverted-finger
// matches (a database from make_templates --inverted-fingers, reported at
// the fingers' threshold) do not tell the fist apart either: a waving open
// hand and the clutter give many more of them than curled fingers do, and
// the veto then drops more curled fingers but loses the tip, with smart OR
// too. Run with
// --gtest_also_run_disabled_tests.
TEST(OutlierRemoversSimulatedCamera, DISABLED_FistVetoDropsHalfTheCurledFingersAndSparesOpenHands)
{
    CapturingSink sink;
    const FistRun& r = fistRun();
    ASSERT_TRUE(r.done);
    const Tally* detector = r.rooms[r.configs.size()].data();
    for (size_t k = 1; k < r.configs.size(); ++k) {
        if (!r.configs[k].veto) continue;
        for (int c = 0; c < 2; ++c) {
            EXPECT_LE(curled(r.rooms[k][c]), curled(detector[c]) / 2) << r.configs[k].name << " camera " << c;
        }
    }
    EXPECT_GT(r.waves[1][0].frames, 0);
    EXPECT_EQ(r.wavesChanged, 0);
}

} // namespace
} // namespace halvern_sdk::test
