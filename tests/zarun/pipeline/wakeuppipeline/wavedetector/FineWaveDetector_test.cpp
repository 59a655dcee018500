// The fine wave detectors: the factory's table, the pass-through member and
// the steady member's acceptance, running mean, restart and confirmation.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/TestSink.h"
#include "tests/zarun/shared_modules/CacheTestSupport.h"
#include "zarun/pipeline/wakeuppipeline/wavedetector/EmptyWaveDector.h"
#include "zarun/pipeline/wakeuppipeline/wavedetector/SteadyWaveDetecor.h"

namespace halvern_sdk::test {
namespace {

using data_abstraction::Candidate3D;
using data_abstraction::ICandidates3D;
using data_abstraction::ListCandidates3D;
using data_abstraction::ParameterSet;
using data_abstraction::UNSET_COORDINATE;
using data_abstraction::ZarunFrame;
using zarun::FineWaveDetector;

// Every fine detector here is created in the listening-fine state.
constexpr auto kFine = zarun::LISTENING_FINE;

// The defaults are 20 mm on each axis, a 300 ms wait, a 100 ms hold and a ratio of 0.8; times are
// set as ints and the limits as three floats.
ParameterSet steadyParams(float limit = 20.0f, int waitMs = 300, int holdMs = 100, float ratio = 0.8f)
{
    ParameterSet p;
    p.set("hold_max_time_ms", holdMs);
    p.set("wait_min_time_ms", waitMs);
    p.set("wakeup_dist_max_xyz", std::vector<float>{limit, limit, limit});
    p.set("acceptance_ratio", ratio);
    return p;
}

Candidate3D at(float x, float y, float z, float u = 320.0f, float v = 240.0f, float d = 40.0f)
{
    // The last two arguments are the same for every test candidate.
    return Candidate3D(x, y, z, u, v, d, 1.0f, 0.0f);
}

bool samePosition(const Candidate3D& a, const Candidate3D& b)
{
    // Only the six coordinates are compared, so other fields may differ.
    return a.x == b.x && a.y == b.y && a.z == b.z && a.u == b.u && a.v == b.v && a.d == b.d;
}

std::vector<Candidate3D> contents(const ICandidates3D& list)
{
    std::vector<Candidate3D> out;
    // The iterator from createIterator is owned here; the loop reads first() and then next() until
    // isDone().
    std::unique_ptr<data_abstraction::ICandidatesIterator<Candidate3D>> it(list.createIterator());
    for (Candidate3D* c = it->first(); !it->isDone(); c = it->next()) out.push_back(*c);
    return out;
}

// Drives one detector with frames 33 ms apart.
struct Driver {
    // Each driver makes its own cache.
    std::shared_ptr<zarun::ZarunCache> cache = makeCache();
    std::unique_ptr<FineWaveDetector> detector;
    ZarunFrame frame;
    std::unique_ptr<ICandidates3D> out;

    explicit Driver(const std::string& type, ParameterSet params = steadyParams())
    {
        detector = FineWaveDetector::create(type, kFine, *cache);
        EXPECT_NE(detector, nullptr);
        EXPECT_EQ(detector->init(params), RESULT_OK);
        // Time starts at {1000, 1000}, and step advances only the first field.
        frame.timeStamp = {1000, 1000};
    }

    // One frame with `in` (at most the first candidate counts); returns the
    // output.
    std::vector<Candidate3D> step(const std::vector<Candidate3D>& in, uint64_t dt = 33)
    {
        ListCandidates3D list;
        for (const Candidate3D& c : in) list.add(c);
        frame.timeStamp[0] += dt;
        // process receives the address of the output pointer and may point it at a new list; when
        // it does, the driver takes ownership of that list, otherwise the current one is kept.
        ICandidates3D* slot = out.get();
        EXPECT_EQ(detector->process(frame, list, &slot, nullptr), RESULT_OK);
        if (out.get() != slot) out.reset(slot);
        return contents(*out);
    }

    // The reference cast throws std::bad_cast if the detector is not the steady one.
    zarun::SteadyWaveDetecor& steady() { return dynamic_cast<zarun::SteadyWaveDetecor&>(*detector); }
};

TEST(FineWaveDetectorFactory, ExactTypeStrings)
{
    CapturingSink sink;
    auto cache = makeCache();
    auto steady = FineWaveDetector::create("STEADY", kFine, *cache);
    ASSERT_NE(dynamic_cast<zarun::SteadyWaveDetecor*>(steady.get()), nullptr);
    EXPECT_EQ(steady->getName(), "STEADY");
    EXPECT_EQ(steady->getState(), kFine);
    auto empty = FineWaveDetector::create("EMPTY", kFine, *cache);
    ASSERT_NE(dynamic_cast<zarun::EmptyWaveDector*>(empty.get()), nullptr);
    EXPECT_EQ(empty->getName(), "EMPTY");
    // Only the exact strings work: a case change, a trailing space, the empty string or the class
    // name gives nullptr.
    for (const char* type : {"steady", "Empty", "", "STEADY ", "SteadyWaveDetecor"}) {
        EXPECT_EQ(FineWaveDetector::create(type, kFine, *cache), nullptr) << type;
    }
    // Both list themselves; the unused refinement step is 0 only where the
    // steady member implements it.
    std::vector<zarun::BaseModule*> modules;
    EXPECT_EQ(steady->getModules(modules), RESULT_OK);
    EXPECT_EQ(modules, std::vector<zarun::BaseModule*>{steady.get()});
    EXPECT_EQ(steady->refine(ZarunFrame()), RESULT_OK);
    EXPECT_EQ(empty->refine(ZarunFrame()), RESULT_NOT_IMPLEMENTED);
}

TEST(EmptyWaveDector, PassesItsInputThroughAndNeverHasACentre)
{
    CapturingSink sink;
    ParameterSet none;
    // The pass-through detector needs no keys.
    Driver driver("EMPTY", none);
    const std::vector<Candidate3D> in{at(1, 2, 400), at(50, 60, 500)};
    for (int i = 0; i < 20; ++i) {
        const std::vector<Candidate3D> out = driver.step(in);
        ASSERT_EQ(out.size(), 2u);
        // Both candidates come out unchanged and in order on every frame, with no warm-up.
        EXPECT_TRUE(samePosition(out[0], in[0]) && samePosition(out[1], in[1]));
    }
    EXPECT_TRUE(driver.step({}).empty());
    Candidate3D centre = at(7, 7, 7);
    EXPECT_EQ(driver.detector->getRoiCenter(centre), RESULT_FAILURE);
    EXPECT_TRUE(sink.has("Roi Center not yet estimated!", 2));
    // A failed query leaves the caller's candidate untouched.
    EXPECT_EQ(centre.x, 7.0f);
}

TEST(SteadyWaveDetecor, AcceptanceIsStrictlyInsideTheLimitsOfTheRunningMean)
{
    CapturingSink sink;
    // A hold time long enough that the rejections below never restart the
    // mean.
    Driver driver("STEADY", steadyParams(20.0f, 300, 10000));
    auto& steady = driver.steady();
    // The first candidate is accepted however far.
    driver.step({at(100, -50, 900, 300, 200, 30)});
    EXPECT_EQ(steady.getSampleCount(), 1.0f);
    struct Probe {
        Candidate3D candidate;
        bool accepted;
    };
    // Limits 20 mm on each axis from the mean (100, -50, 900).
    const std::vector<Probe> probes = {
        {at(120, -50, 900), false},  // exactly at the x limit
        {at(100, -30, 900), false},  // exactly at the y limit
        {at(100, -50, 880), false},  // exactly at the z limit
        {at(80, -70, 920), false},
        {at(100, -50, 900 + UNSET_COORDINATE), false},
        {at(119.5f, -50, 900), true},
    };
    // count tracks the expected sample count. Only the last probe adds one, so it ends at 2, and
    // the mean x moves to (100 + 119.5) / 2 = 109.75.
    float count = 1.0f;
    for (const Probe& p : probes) {
        driver.step({p.candidate});
        count += p.accepted ? 1.0f : 0.0f;
        EXPECT_EQ(steady.getSampleCount(), count) << p.candidate.x << " " << p.candidate.y << " " << p.candidate.z;
    }
    // Only the first candidate of a frame counts.
    driver.step({at(500, 500, 500), at(100, -50, 900)});
    EXPECT_EQ(steady.getSampleCount(), count);
}

TEST(SteadyWaveDetecor, CentreIsTheMeanOfTheAcceptedCandidates)
{
    CapturingSink sink;
    Driver driver("STEADY");
    Candidate3D centre;
    // Before any sample the centre is unavailable, and the query logs why.
    EXPECT_EQ(driver.detector->getRoiCenter(centre), RESULT_FAILURE);
    EXPECT_TRUE(sink.has("Roi Center not yet estimated!", 2));

    Candidate3D first = at(10, 20, 400, 300, 200, 50);
    first.templateClass = {data_abstraction::TEMPLATE_CLASS(0), data_abstraction::TEMPLATE_CLASS(1)};
    first.confidence = 0.25f;
    // The first sample carries classes and a confidence that the centre must keep.
    driver.step({first});
    driver.step({at(12, 23, 406, 306, 206, 53)});
    driver.step({at(14, 17, 397, 297, 194, 47)});
    driver.step({at(90, 20, 400)});  // rejected: the mean stays
    // Earlier messages are cleared so the count below sees only what the successful query logs.
    sink.clear();
    ASSERT_EQ(driver.detector->getRoiCenter(centre), RESULT_OK);
    EXPECT_EQ(sink.count(), 0u);
    // These are the means of the three accepted samples: x (10 + 12 + 14) / 3 = 12, z (400 + 406 +
    // 397) / 3 = 401, d (50 + 53 + 47) / 3 = 50. The x = 90 frame lay 78 mm from the mean of 12.
    EXPECT_FLOAT_EQ(centre.x, 12.0f);
    EXPECT_FLOAT_EQ(centre.y, 20.0f);
    EXPECT_FLOAT_EQ(centre.z, 401.0f);
    EXPECT_FLOAT_EQ(centre.u, 301.0f);
    EXPECT_FLOAT_EQ(centre.v, 200.0f);
    EXPECT_FLOAT_EQ(centre.d, 50.0f);
    // The other fields are the first sample's.
    EXPECT_EQ(centre.confidence, 0.25f);
    EXPECT_EQ(centre.templateClass[1], data_abstraction::TEMPLATE_CLASS(1));

    // A reset forgets the centre.
    ASSERT_EQ(driver.detector->reset(data_abstraction::PhysicalROI()), RESULT_OK);
    sink.clear();
    EXPECT_EQ(driver.detector->getRoiCenter(centre), RESULT_FAILURE);
    EXPECT_TRUE(sink.has("Roi Center not yet estimated!", 2));
    EXPECT_EQ(driver.steady().getSampleCount(), 0.0f);
}

TEST(SteadyWaveDetecor, OutputHoldsTheAcceptedCandidateOnlyInConfirmedFrames)
{
    CapturingSink sink;
    Driver driver("STEADY");
    // The first frame after init has interval 0; confirmation needs more
    // than 300 ms of accepted frames: the eleventh frame (330 ms).
    std::vector<int> confirmed;
    for (int i = 0; i < 14; ++i) {
        // x cycles through 10, 10.5 and 11, well inside 20 mm, so every frame is accepted.
        const Candidate3D c = at(10.0f + 0.5f * (i % 3), 20, 400);
        const std::vector<Candidate3D> out = driver.step({c});
        if (!out.empty()) {
            confirmed.push_back(i);
            ASSERT_EQ(out.size(), 1u);
            // The output is the frame's accepted candidate itself, not the mean.
            EXPECT_TRUE(samePosition(out[0], c));
        }
    }
    // Frame i comes i x 33 ms after the first, so frames 10 to 13, at 330 ms and later, are the
    // confirmed ones.
    EXPECT_EQ(confirmed, (std::vector<int>{10, 11, 12, 13}));
    // A rejected candidate in a confirmed episode: nothing out that frame
    // (the debouncer holds), the next accepted frame is out again.
    EXPECT_TRUE(driver.step({at(60, 20, 400)}).empty());
    // The debouncer's state value is pinned for a rejected frame inside a confirmed episode.
    EXPECT_EQ(driver.steady().getDebouncer().state(), 3u);
    EXPECT_EQ(driver.step({at(10, 20, 400)}).size(), 1u);
    EXPECT_TRUE(driver.step({}).empty());
}

TEST(SteadyWaveDetecor, NoDetectionForTheHoldTimeRestartsMeanAndDebouncer)
{
    CapturingSink sink;
    Driver driver("STEADY");
    // Twelve accepted frames, confirmed from frame 10 on, leave a sample count of 12.
    for (int i = 0; i < 12; ++i) driver.step({at(10, 20, 400)});
    ASSERT_EQ(driver.steady().getDebouncer().state(), 2u);
    // 33, 66, 99 ms without an accepted candidate: the mean holds, so a
    // far candidate is still rejected.
    driver.step({});
    driver.step({at(200, 20, 400)});
    driver.step({});
    // Each frame without an accepted candidate adds its 33 ms interval; the rejected frame counts
    // like the empty ones.
    EXPECT_EQ(driver.steady().getNoDetectionTime(), 99);
    EXPECT_EQ(driver.steady().getSampleCount(), 12.0f);
    // 132 ms: the mean and the debouncer start again; the centre keeps its
    // value until the next acceptance replaces it.
    driver.step({});
    // The fourth 33 ms step passes the 100 ms hold, and the restart clears the samples and the
    // debouncer.
    EXPECT_EQ(driver.steady().getSampleCount(), 0.0f);
    EXPECT_EQ(driver.steady().getDebouncer().state(), 0u);
    Candidate3D centre;
    ASSERT_EQ(driver.detector->getRoiCenter(centre), RESULT_OK);
    EXPECT_FLOAT_EQ(centre.x, 10.0f);
    // After the restart any candidate is accepted as the first sample, so x = 200, 190 mm from the
    // old centre, replaces it and clears the no-detection time.
    driver.step({at(200, 20, 400)});
    ASSERT_EQ(driver.detector->getRoiCenter(centre), RESULT_OK);
    EXPECT_FLOAT_EQ(centre.x, 200.0f);
    EXPECT_EQ(driver.steady().getDebouncer().state(), 1u);
    EXPECT_EQ(driver.steady().getNoDetectionTime(), 0);
}

TEST(SteadyWaveDetecor, InitChecksItsKeys)
{
    CapturingSink sink;
    auto cache = makeCache();
    struct KeyCase {
        std::vector<std::string> drop;
        std::string message;
        RESULT result;
    };
    // Each case expects the message of its earliest dropped key in the order hold, wait, limits,
    // ratio, although in most cases later keys are missing too.
    const std::vector<KeyCase> cases = {
        {{"hold_max_time_ms", "wait_min_time_ms", "wakeup_dist_max_xyz"}, "Parameter hold_max_time_ms not found!",
         RESULT_BAD_PARAMETER},
        {{"wait_min_time_ms", "wakeup_dist_max_xyz"}, "Parameter wait_min_time_ms not found!", RESULT_BAD_PARAMETER},
        {{"wakeup_dist_max_xyz", "acceptance_ratio"}, "Parameter wakeup_dist_max_xyz not found!",
         RESULT_BAD_PARAMETER},
        {{"acceptance_ratio"}, "Parameter acceptance_ratio not found!", RESULT_BAD_PARAMETER},
    };
    for (const KeyCase& c : cases) {
        sink.clear();
        // keep is true for each key not in the case's drop list.
        const auto keep = [&](const char* key) {
            return std::find(c.drop.begin(), c.drop.end(), key) == c.drop.end();
        };
        ParameterSet params;
        if (keep("hold_max_time_ms")) params.set("hold_max_time_ms", 100);
        if (keep("wait_min_time_ms")) params.set("wait_min_time_ms", 300);
        if (keep("wakeup_dist_max_xyz")) params.set("wakeup_dist_max_xyz", std::vector<float>{20, 20, 20});
        if (keep("acceptance_ratio")) params.set("acceptance_ratio", 0.8f);
        auto detector = FineWaveDetector::create("STEADY", kFine, *cache);
        EXPECT_EQ(detector->init(params), c.result) << c.message;
        EXPECT_TRUE(sink.has(c.message, 2)) << c.message;
    }
    // Two or four limits fail with RESULT_FAILURE rather than RESULT_BAD_PARAMETER: the key is
    // present but has the wrong length.
    for (const std::vector<float>& limits : {std::vector<float>{20, 20}, std::vector<float>{20, 20, 20, 20}}) {
        sink.clear();
        ParameterSet params = steadyParams();
        params.set("wakeup_dist_max_xyz", limits);
        auto detector = FineWaveDetector::create("STEADY", kFine, *cache);
        EXPECT_EQ(detector->init(params), RESULT_FAILURE);
        EXPECT_TRUE(sink.has("wakeup_dist_max_xyz must be a 3 element vector<float>", 2));
    }
}

} // namespace
} // namespace halvern_sdk::test
