// The open-hand action: votes of accepted stripe windows in a sliding time
// window, one action per burst from a detached thread, re-arming.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestSink.h"
#include "tests/zarun/scales/algos/HogTestSupport.h"
#include "tests/zarun/shared_modules/CacheTestSupport.h"
#include "tests/zarun/tracking/action_module/ActionTestSupport.h"
#include "zarun/shared_modules/ZarunCache.h"
#include "zarun/tracking/action_module/HogOpenHand.h"

namespace halvern_sdk::test {
namespace hog_open_hand_test {

using data_abstraction::ListTrackerCandidates;
using data_abstraction::ParameterSet;
using zarun::HogOpenHand;

// A 32 x 32 point model whose linear detector accepts every window.
std::string writeAcceptingModel(const std::string& name)
{
    SyntheticHogModel m;
    m.window = cv::Size(32, 32);
    writeSyntheticHogModel(name, m);
    const std::filesystem::path file = zarunDataRoot() / (name + ".yml");
    writeFile(file, std::regex_replace(readFile(file), std::regex("rho: [-+0-9.eE]+"), "rho: 1.0e+09"));
    return name;
}

ParameterSet openHandParams(const std::string& model, int window = 500, int trigger = 3)
{
    ParameterSet p;
    p.set("hog_timewindow_ms", window);
    p.set("hog_postive_count_to_trigger", trigger);
    p.set("model_file", model);
    p.set("stripe_height", 0);
    return p;
}

// A frame 32 rows high whose stripe holds `windows` window positions (the
// detector steps 8 columns).
class StripeFrame {
public:
    StripeFrame(int windows, uint64_t ms) : m_image(texturedImage(cv::Size(32 + 8 * (windows - 1), 32), 3), ms) {}
    const data_abstraction::ZarunFrame& frame() const { return m_image.frame; }

private:
    ImageFrame m_image;
};

ListTrackerCandidates selectedAt(float x, float y, float z, bool selected = true)
{
    ListTrackerCandidates list;
    data_abstraction::TrackerCandidate c;
    c.x = x;
    c.y = y;
    c.z = z;
    c.u = 16.0f;
    c.v = 0.0f;
    c.selected = selected;
    list.add(c);
    return list;
}

struct Step {
    uint64_t t;
    int windows;   // accepted windows; 0: no selected candidate
    size_t votes;  // votes after the frame
    size_t events; // actions raised so far
    bool reset = false; // a reset from the pipeline before the frame
};

TEST(HogOpenHand, VotesInTheWindowRaiseOneActionPerBurst)
{
    CapturingSink sink;
    RectifiedCache rc;
    const std::string model = writeAcceptingModel("hog/open_hand_all");
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"four votes within 500 ms raise one action, later votes none, and the count falling back re-arms",
         {{0, 1, 1, 0},
          {100, 1, 2, 0},
          {200, 1, 3, 0},
          {300, 1, 4, 1},
          {400, 1, 5, 1},
          // Frames without a selected candidate age the votes: the vote of 0
          // is 600 ms old and leaves, that of 100 is exactly 500 ms old and
          // stays; four votes are still more than three.
          {600, 0, 4, 1},
          // 501 ms old: the votes of 100 and 200 leave, two remain, which
          // re-arms the module and drops them.
          {701, 0, 0, 1},
          {800, 1, 1, 1},
          {900, 1, 2, 1},
          {1000, 1, 3, 1},
          {1100, 1, 4, 2}}},
        {"five windows in one frame raise in that frame", {{0, 5, 5, 1}, {33, 0, 5, 1}}},
        // Without the reset the five votes would keep the module triggered.
        {"a reset re-arms at once", {{0, 5, 5, 1}, {33, 0, 0, 1, true}, {66, 4, 4, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EventRecorder recorder;
        {
            HogOpenHand module(zarun::TRACKING, *rc.cache);
            module.registerCallback(recorder.callback());
            ParameterSet p = openHandParams(model);
            ASSERT_EQ(module.initImpl(p), RESULT_OK);
            for (const Step& s : c.steps) {
                SCOPED_TRACE("t " + std::to_string(s.t));
                if (s.reset) {
                    ASSERT_EQ(module.reset(data_abstraction::PhysicalROI()), RESULT_OK);
                }
                const StripeFrame frame(std::max(1, s.windows), s.t);
                ASSERT_EQ(module.processImpl(frame.frame(), selectedAt(10, -20, 400, s.windows > 0), nullptr),
                          RESULT_OK);
                EXPECT_EQ(module.voteCount(), s.votes);
                ASSERT_TRUE(recorder.waitForCount(s.events));
                EXPECT_EQ(recorder.events().size(), s.events);
            }
        } // the module joins its event threads
        for (const auto& e : recorder.events()) {
            EXPECT_EQ(e.kind, zarun::ACTION_OPEN_HAND);
            EXPECT_EQ(e.actionClass, zarun::ACTION_CLASS_HAND);
            EXPECT_EQ(e.x, 10.0f);
            EXPECT_EQ(e.y, -20.0f);
            EXPECT_EQ(e.z, 400.0f);
            // Row and column are the projection of x, y, z, not the
            // candidate's own u, v.
            data_abstraction::Candidate3D expected;
            expected.x = 10.0f;
            expected.y = -20.0f;
            expected.z = 400.0f;
            rc.cache->m_physicalRoiHandler->project3Dto2D(expected);
            EXPECT_FLOAT_EQ(e.row, expected.v);
            EXPECT_FLOAT_EQ(e.col, expected.u);
        }
    }
    EXPECT_EQ(sink.count(), 0u);
}

TEST(HogOpenHand, KeysAreReadAndAPositionlessTriggerIsRefused)
{
    CapturingSink sink;
    RectifiedCache rc;
    const std::string model = writeAcceptingModel("hog/open_hand_keys");
    struct Case {
        const char* name;
        ParameterSet params;
        const char* report;
    };
    ParameterSet noWindow, noTrigger, negative, mistyped, noStripe;
    noWindow.set("hog_postive_count_to_trigger", 3);
    noWindow.set("model_file", model);
    noTrigger.set("hog_timewindow_ms", 500);
    negative = openHandParams(model, 500, -1);
    mistyped = openHandParams(model);
    mistyped.set("hog_timewindow_ms", 500.0f);
    noStripe.set("hog_timewindow_ms", 500);
    noStripe.set("hog_postive_count_to_trigger", 3);
    noStripe.set("model_file", model);
    const Case cases[] = {
        {"no window", noWindow, "Parameter hog_timewindow_ms not found!"},
        {"no trigger count", noTrigger, "Parameter hog_postive_count_to_trigger not found!"},
        {"a negative trigger count", negative, "hog_postive_count_to_trigger must be >= 0"},
        {"a window of another type", mistyped, "Parameter hog_timewindow_ms has the wrong type!"},
        {"no stripe height", noStripe, "Parameter stripe_height not found!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sink.clear();
        HogOpenHand module(zarun::TRACKING, *rc.cache);
        ParameterSet p = c.params;
        EXPECT_EQ(module.initImpl(p), RESULT_BAD_PARAMETER);
        EXPECT_TRUE(sink.has(c.report, 2));
    }
}

} // namespace hog_open_hand_test
} // namespace halvern_sdk::test
