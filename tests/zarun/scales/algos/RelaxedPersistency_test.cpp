// The relaxed-persistency debouncer: its timing on 33 ms frames, as one table
// of input sequences with the expected output and state after every frame.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/TestSink.h"
#include "zarun/scales/algos/RelaxedPersistency.h"

namespace halvern_sdk::test {
namespace {

using algos::RelaxedPersistency;
using data_abstraction::ParameterSet;

// Builds the three keys init reads: two ints and a float, the float type being required for the
// ratio.
ParameterSet debouncerParams(int waitMs, int holdMs, float ratio)
{
    ParameterSet p;
    p.set("wait_min_time_ms", waitMs);
    p.set("hold_max_time_ms", holdMs);
    p.set("acceptance_ratio", ratio);
    return p;
}

// One frame: input ('T' or 'F'), then the expected output (1 or 0) and state
// (0 idle, 1 pending, 2 active, 3 holding) after it.
struct Step {
    char input;
    int output;
    int state;
};

std::vector<Step> repeat(int n, Step step) { return std::vector<Step>(static_cast<size_t>(n), step); }

// Takes the left side by value so it can append to it and return the result.
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct TimingCase {
    std::string name;
    int waitMs;
    int holdMs;
    float ratio;
    std::vector<Step> steps;
};

TEST(RelaxedPersistency, TimingTable)
{
    CapturingSink sink;
    // 33 ms frames throughout. Confirmation needs a true time above the
    // wait: with 300 ms the tenth true frame (330 ms).
    const std::vector<TimingCase> cases = {
        {"all true: pending first, confirmed in the first frame over the wait", 300, 100, 0.8f,
         std::vector<Step>{{'T', 0, 1}} + repeat(8, {'T', 0, 1}) + repeat(5, {'T', 1, 2})},
        {"three false frames are bridged, a true one resumes", 300, 100, 0.8f,
         repeat(9, {'T', 0, 1}) + repeat(11, {'T', 1, 2}) + repeat(3, {'F', 0, 3}) + repeat(2, {'T', 1, 2})},
        {"a fourth false frame falls back; the next true one starts over", 300, 100, 0.8f,
         repeat(9, {'T', 0, 1}) + repeat(11, {'T', 1, 2}) + repeat(3, {'F', 0, 3}) +
             std::vector<Step>{{'F', 0, 0}, {'T', 0, 1}, {'T', 0, 1}}},
        {"a gap after a short active phase fails the ratio while holding", 300, 100, 0.8f,
         repeat(9, {'T', 0, 1}) + std::vector<Step>{{'T', 1, 2}, {'F', 0, 3}, {'F', 0, 3}, {'F', 0, 0}}},
        // 7 of 10 frames true: 231 true, then 264 x 0.8 <= 231 still holds,
        // 297 x 0.8 > 231 no longer.
        {"70 % true with ratio 0.8 falls back when the share drops below", 300, 100, 0.8f,
         repeat(7, {'T', 0, 1}) + std::vector<Step>{{'F', 0, 1}, {'F', 0, 0}, {'T', 0, 1}}},
        {"false frames while idle change nothing", 300, 100, 0.8f,
         repeat(3, {'F', 0, 0}) + std::vector<Step>{{'T', 0, 1}, {'T', 0, 1}}},
    };
    for (const TimingCase& c : cases) {
        SCOPED_TRACE(c.name);
        RelaxedPersistency debouncer;
        ParameterSet params = debouncerParams(c.waitMs, c.holdMs, c.ratio);
        ASSERT_EQ(debouncer.init(params), RESULT_OK);
        // A freshly initialised debouncer is idle and reports a restart.
        EXPECT_EQ(debouncer.state(), 0u);
        EXPECT_TRUE(debouncer.restarted());
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            // Every frame lasts 33 ms, so the hold of 100 ms bridges three false frames (99 ms)
            // but not a fourth (132 ms).
            const bool out = debouncer.process(step.input == 'T', 33);
            EXPECT_EQ(out ? 1 : 0, step.output) << "frame " << i;
            EXPECT_EQ(static_cast<int>(debouncer.state()), step.state) << "frame " << i;
        }
    }
    EXPECT_EQ(sink.count(), 0u);
}

TEST(RelaxedPersistency, EpisodeTimesAndRestartFlag)
{
    CapturingSink sink;
    RelaxedPersistency debouncer;
    ParameterSet params = debouncerParams(300, 100, 0.8f);
    ASSERT_EQ(debouncer.init(params), RESULT_OK);
    // A false frame while idle clears the restart flag.
    debouncer.process(false, 33);
    EXPECT_FALSE(debouncer.restarted());
    // The episode starts with the starting frame's interval as true time and
    // forgets the false time before it.
    debouncer.process(true, 40);
    EXPECT_EQ(debouncer.trueTime(), 40u);
    EXPECT_EQ(debouncer.falseTime(), 0u);
    // The episode holds 40 ms true and 33 ms false: 73 × 0.8 = 58.4 > 40, so the ratio fails, the
    // state drops to idle, and all three times reset.
    debouncer.process(false, 33);
    EXPECT_EQ(debouncer.state(), 0u);
    EXPECT_TRUE(debouncer.restarted());
    EXPECT_EQ(debouncer.trueTime(), 0u);
    EXPECT_EQ(debouncer.falseTime(), 0u);
    EXPECT_EQ(debouncer.holdTime(), 0u);
}

TEST(RelaxedPersistency, UseBeforeInitIsReportedAndGoesOn)
{
    CapturingSink sink;
    RelaxedPersistency debouncer;
    EXPECT_FALSE(debouncer.process(true, 33));
    EXPECT_TRUE(sink.has("Please call the init first!", 2));
    // Despite the report, the uninitialised debouncer still steps into pending.
    EXPECT_EQ(debouncer.state(), 1u);
}

TEST(RelaxedPersistency, MissingKeysAreReportedInOrder)
{
    CapturingSink sink;
    const std::vector<std::pair<ParameterSet, std::string>> cases = [] {
        ParameterSet none;
        ParameterSet wait;
        wait.set("wait_min_time_ms", 300);
        ParameterSet waitHold = wait;
        waitHold.set("hold_max_time_ms", 100);
        ParameterSet mistyped = waitHold;
        // init checks the keys in order, wait then hold then ratio, and reports the first one
        // missing; a ratio stored as double counts as the wrong type, not as missing.
        mistyped.set("acceptance_ratio", 0.8);  // a double, not a float
        return std::vector<std::pair<ParameterSet, std::string>>{
            {none, "Parameter wait_min_time_ms not found!"},
            {wait, "Parameter hold_max_time_ms not found!"},
            {waitHold, "Parameter acceptance_ratio not found!"},
            {mistyped, "Parameter acceptance_ratio has the wrong type!"},
        };
    }();
    for (auto [params, message] : cases) {
        sink.clear();
        RelaxedPersistency debouncer;
        EXPECT_EQ(debouncer.init(params), RESULT_BAD_PARAMETER) << message;
        EXPECT_TRUE(sink.has(message, 2)) << message;
        // Still not initialised.
        sink.clear();
        // A failed init leaves the debouncer uninitialised, so process still reports.
        debouncer.process(true, 33);
        EXPECT_TRUE(sink.has("Please call the init first!")) << message;
    }
}

} // namespace
} // namespace halvern_sdk::test
