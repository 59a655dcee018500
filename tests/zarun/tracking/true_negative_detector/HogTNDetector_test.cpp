// The HOG-verified detector: votes of the upright classifier over a time
// window of master time stamps, and what casts no vote.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/TestSink.h"
#include "tests/zarun/tracking/true_negative_detector/HogDetectorTestSupport.h"
#include "zarun/tracking/true_negative_detector/HogTNDetector.h"

using namespace halvern_sdk;
using data_abstraction::ListTrackerCandidates;
using data_abstraction::ParameterSet;
using test::listOf;
using test::raised;
using test::runFrame;

namespace {

// Reason code expected from the HOG detector; the size checks below also prove it is the only
// reason any of these frames raises.
constexpr int32_t kHog = zarun::HOG_NEGATIVE;

// Each case replays frames through a fresh detector with count 3 and window 1000 ms: a frame
// raises once the votes in the window hold more negatives than the count, and old votes drop only
// when a later frame arrives. Trace of the first case: negatives at 1000 to 1600 make four votes,
// so 1600 raises; at 2300 the votes before 1300 age out, leaving 1400 and 1600, two votes.
TEST(HogTNDetector, CountsTheNegativeVotesOfTheTimeWindow)
{
    test::CapturingSink sink;
    test::HogSpots spots;
    // votes counts positive and negative votes alike; raises says whether kHog is among the
    // frame's reasons.
    struct Step {
        uint64_t t;
        enum { Negative, Positive, Unselected, NoTemplate } vote;
        size_t votes; // after the frame
        bool raises;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // Count 3, window 1000 ms.
    const std::vector<Case> cases{
        {"the fourth negative raises; old ones age out on a frame without a vote",
         {{1000, Step::Negative, 1, false},
          {1200, Step::Negative, 2, false},
          {1400, Step::Negative, 3, false},
          {1600, Step::Negative, 4, true},
          {2300, Step::Unselected, 2, false}}},
        {"a vote exactly as old as the window counts",
         {{1000, Step::Negative, 1, false},
          {1100, Step::Negative, 2, false},
          {1200, Step::Negative, 3, false},
          {2000, Step::Negative, 4, true},
          {2001, Step::Unselected, 3, false}}},
        {"positive votes lengthen the history, never the count",
         {{1000, Step::Negative, 1, false},
          {1100, Step::Positive, 2, false},
          {1200, Step::Negative, 3, false},
          {1300, Step::Positive, 4, false},
          {1400, Step::Negative, 5, false},
          {1500, Step::Negative, 6, true}}},
        {"a candidate without a template casts no vote",
         {{1000, Step::Negative, 1, false},
          {1100, Step::Negative, 2, false},
          {1200, Step::Negative, 3, false},
          {1300, Step::NoTemplate, 3, false},
          {1400, Step::NoTemplate, 3, false}}},
    };
    // A detector per case keeps the votes of one case from reaching the next; the spots and cache
    // are shared.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto detector = zarun::TrueNegativeDetector::create("HOG_TN_DETECTOR", zarun::TRACKING, *spots.cache);
        ASSERT_NE(detector, nullptr);
        ParameterSet params = spots.hogParams(3, 1000);
        ASSERT_EQ(detector->init(params), RESULT_OK);
        // A reference dynamic_cast throws std::bad_cast on a mismatch, so this also checks which
        // class the HOG_TN_DETECTOR name builds.
        auto& hog = dynamic_cast<zarun::HogTNDetector&>(*detector);
        for (const Step& s : c.steps) {
            ListTrackerCandidates prioritized;
            switch (s.vote) {
            case Step::Negative:
                prioritized.add(spots.at(false, false)); // a candidate before the selected one is not judged
                prioritized.add(spots.at(false));
                break;
            case Step::Positive:
                prioritized.add(spots.at(true));
                break;
            case Step::Unselected:
                // No selected candidate means no vote, yet the frame still ages the history: in
                // the second case 2001 drops the vote from 1000, which at 2000 was exactly 1000 ms
                // old and still counted.
                prioritized.add(spots.at(false, false));
                break;
            case Step::NoTemplate: {
                data_abstraction::TrackerCandidate invalid = spots.at(false);
                // An empty reference means no template: the count stays 3 and nothing raises,
                // though three negatives already sit in the window.
                invalid.templateRef[0] = data_abstraction::DatabaseEntryReference();
                prioritized.add(invalid);
                break;
            }
            }
            // The tracked list is empty because only the prioritised list is judged; runFrame also
            // checks RESULT_OK and waits for every event.
            const auto reasons = runFrame(*detector, s.t, spots.image, prioritized, ListTrackerCandidates());
            EXPECT_EQ(hog.voteCount(), s.votes) << "at " << s.t;
            EXPECT_EQ(raised(reasons, kHog), s.raises) << "at " << s.t;
            // Exactly one reason on a raising frame and none otherwise.
            EXPECT_EQ(reasons.size(), s.raises ? 1u : 0u);
        }
    }
    // No case may log anything, the raising frames included.
    EXPECT_EQ(sink.count(), 0u);
}

TEST(HogTNDetector, JudgesThePrioritisedListAndLeavesTheOutputAlone)
{
    test::CapturingSink sink;
    test::HogSpots spots;
    zarun::HogTNDetector detector(zarun::TRACKING, *spots.cache);
    EXPECT_EQ(detector.getName(), "HogTNDetector");
    // Count 0 makes a single negative vote raise, so one frame is enough to see the verdict.
    ParameterSet params = spots.hogParams(0, 1000);
    ASSERT_EQ(detector.init(params), RESULT_OK);
    // visualize succeeds on a frame without pixels.
    EXPECT_EQ(detector.visualize(test::tailFrame(1), static_cast<const ParameterSet&>(params)), RESULT_OK);
    // The tracked list is not read: a negative prioritised candidate raises
    // whatever is tracked.
    const ListTrackerCandidates prioritized = listOf({spots.at(false)});
    const ListTrackerCandidates tracked = listOf({spots.at(true)});
    data_abstraction::ITrackerCandidates* slot = nullptr;
    EXPECT_TRUE(raised(runFrame(detector, 1000, spots.image, prioritized, tracked, RESULT_OK, &slot), kHog));
    // The slot stays null: the detector creates no output list of its own.
    EXPECT_EQ(slot, nullptr);
    ListTrackerCandidates mine = listOf({spots.at(true), spots.at(true)});
    data_abstraction::ITrackerCandidates* given = &mine;
    runFrame(detector, 1033, spots.image, prioritized, tracked, RESULT_OK, &given);
    // A list handed in through the slot is neither replaced nor changed, keeping its two finger
    // candidates.
    EXPECT_EQ(given, &mine);
    EXPECT_EQ(mine.size(), 2u);
    // lastCandidates holds the prioritised list of one, not the two-entry output or the tracked
    // list.
    EXPECT_EQ(detector.lastCandidates().size(), 1u);
    // A reset forgets the votes.
    ASSERT_EQ(detector.reset(data_abstraction::PhysicalROI()), RESULT_OK);
    // The votes from the frames at 1000 and 1033 are gone.
    EXPECT_EQ(detector.voteCount(), 0u);
    EXPECT_EQ(sink.count(), 0u);
}

TEST(HogTNDetector, FailuresOfItsKeysModelAndClassifier)
{
    test::HogSpots spots;
    struct Case {
        const char* name;
        std::string omit;
        std::string model;
        RESULT result;
        std::string report;
    };
    // Taller than the handler's 640 x 480 input frame, though within the
    // sensors' largest: the detector hands the classifier its own camera image.
    test::SyntheticHogModel tall;
    // The 496 rows exceed the camera image's 480, so init refuses the model although the file
    // itself is readable.
    tall.window = {48, 496};
    const std::string tallModel = test::writeSyntheticHogModel("tn_tall", tall);
    const std::vector<Case> cases{
        {"a window taller than the camera image", "", tallModel, RESULT_BAD_PARAMETER,
         "refused: hog.winSize 48 x 496 does not fit the camera image of 640 x 480"},
        {"no time window", "hog_timewindow_ms", "", RESULT_BAD_PARAMETER,
         "The parameter hog_timewindow_ms is not defined."},
        {"no negative count", "hog_negative_count_to_shutdown", "", RESULT_BAD_PARAMETER,
         "The parameter hog_negative_count_to_shutdown is not defined."},
        {"no model", "", "no_such_model", RESULT_BAD_PARAMETER, "invalid hog-svm file"},
        {"no threshold", "hog_svm_thresh", "", RESULT_BAD_PARAMETER, "Parameter hog_svm_thresh not found!"},
    };
    // Each case starts from the full keys, may swap the model file, then drops one key; init must
    // fail with the given result and log the given text.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::CapturingSink sink;
        ParameterSet full = spots.hogParams();
        if (!c.model.empty()) full.set("model_file", c.model);
        ParameterSet params = test::without(full, c.omit);
        // A fresh detector and sink per case, so one case's log cannot satisfy another's check.
        zarun::HogTNDetector detector(zarun::TRACKING, *spots.cache);
        EXPECT_EQ(detector.init(params), c.result);
        EXPECT_TRUE(sink.contains(c.report));
    }
    // A classification that fails ends the frame with its result, before the
    // vote and the ageing.
    test::CapturingSink sink;
    zarun::HogTNDetector detector(zarun::TRACKING, *spots.cache);
    // Window 100 ms, so the second frame, 4000 ms later, would age out the first vote if ageing
    // ran.
    ParameterSet params = spots.hogParams(3, 100);
    ASSERT_EQ(detector.init(params), RESULT_OK);
    const ListTrackerCandidates prioritized = listOf({spots.at(false)});
    runFrame(detector, 1000, spots.image, prioritized, ListTrackerCandidates());
    ASSERT_EQ(detector.voteCount(), 1u);
    // An empty image makes runFrame pass a frame without pixels, so classification fails and the
    // call returns RESULT_FAILURE.
    runFrame(detector, 5000, cv::Mat(), prioritized, ListTrackerCandidates(), RESULT_FAILURE);
    // Still one vote: the call returned before adding a vote and before dropping the vote from
    // 1000, which is far older than the window.
    EXPECT_EQ(detector.voteCount(), 1u);
    EXPECT_GT(sink.count(), 0u);
}

} // namespace
