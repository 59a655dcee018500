// The two combined detectors: their parts in base order on one base part,
// the first failure ends the call, and a reset clears every part.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/TestSink.h"
#include "tests/zarun/tracking/true_negative_detector/HogDetectorTestSupport.h"
#include "zarun/tracking/true_negative_detector/ColorBasedTNDetector.h"
#include "zarun/tracking/true_negative_detector/HogTNDetector.h"
#include "zarun/tracking/true_negative_detector/PollicatJumpyGoToSleepDetector.h"

using namespace halvern_sdk;
using data_abstraction::ListTrackerCandidates;
using data_abstraction::ParameterSet;
using test::listOf;
using test::raised;
using test::runFrame;

namespace {

ParameterSet colourParams()
{
    ParameterSet p;
    p.set("color_dilation_kernel_size", 3u);
    p.set("color_threshold", 0.5f);
    p.set("color_online_update", false);
    p.set("color_check_timewindow_ms", 1000);
    p.set("color_check_negative_count_to_shutdown", 0);
    return p;
}

// Every key of the go-to-sleep detector (no-candidate timeout 0 ms: the
// second frame without a tracked candidate raises), of the HOG part and of
// the colour part.
ParameterSet combinedParams(const test::HogSpots& spots)
{
    ParameterSet p = test::goToSleepParams();
    p.set("nocand_timeout_ms", 0u);
    p.merge(spots.hogParams(0, 1000));
    p.merge(colourParams());
    return p;
}

const char* const kCombined[] = {"HOG_TIMEOUT_JUMPY_GESTURE_DETECTOR", "HOG_TIMEOUT_JUMPY_COLOR_TN_DETECTOR"};

TEST(HogTimeoutJumpyDetectors, InitialiseTheirPartsInOrderAndStopAtTheFirstFailure)
{
    test::HogSpots spots;
    for (const char* type : kCombined) {
        SCOPED_TRACE(type);
        struct Case {
            const char* name;
            std::string omit;
            RESULT result;
            std::string report;
            std::string notReported;
        };
        const std::vector<Case> cases{
            {"all keys", "", RESULT_OK, "", ""},
            // The go-to-sleep part fails first: the HOG part never opens its model.
            {"no go-to-sleep count", "go_to_sleep_down_frame_count", RESULT_BAD_PARAMETER,
             "Parameter go_to_sleep_down_frame_count not found!", "invalid hog-svm file"},
            {"no HOG window", "hog_timewindow_ms", RESULT_BAD_PARAMETER,
             "The parameter hog_timewindow_ms is not defined.", "not found!"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            test::CapturingSink sink;
            ParameterSet full = combinedParams(spots);
            if (c.omit == "go_to_sleep_down_frame_count") full.set("model_file", std::string("no_such_model"));
            ParameterSet params = test::without(full, c.omit);
            auto detector = zarun::TrueNegativeDetector::create(type, zarun::TRACKING, *spots.cache);
            ASSERT_NE(detector, nullptr);
            EXPECT_EQ(detector->init(params), c.result);
            EXPECT_TRUE(c.report.empty() || sink.contains(c.report)) << c.report;
            EXPECT_TRUE(c.notReported.empty() || !sink.contains(c.notReported)) << c.notReported;
            EXPECT_TRUE(c.result != RESULT_OK || sink.count() == 0u);
        }
    }
    // The colour part's keys come last.
    test::CapturingSink sink;
    ParameterSet params = combinedParams(spots);
    ParameterSet noThreshold = test::without(params, "color_threshold");
    auto detector = zarun::TrueNegativeDetector::create(kCombined[1], zarun::TRACKING, *spots.cache);
    EXPECT_EQ(detector->init(noThreshold), RESULT_BAD_PARAMETER);
    EXPECT_TRUE(sink.has("Parameter color_threshold not found!", 2));
}

TEST(HogTimeoutJumpyDetectors, AClassifierFailureKeepsTheEventsOfTheEarlierParts)
{
    test::CapturingSink sink;
    test::HogSpots spots;
    for (const char* type : kCombined) {
        SCOPED_TRACE(type);
        auto detector = zarun::TrueNegativeDetector::create(type, zarun::TRACKING, *spots.cache);
        ParameterSet params = combinedParams(spots);
        ASSERT_EQ(detector->init(params), RESULT_OK);
        const ListTrackerCandidates prioritized = listOf({spots.at(true)});
        // Nothing tracked for two frames: the second raises the no-candidate
        // timeout, then its classification fails (no image).
        // The colour part fails too, later, without the matcher's links.
        const bool colour = std::string(type) == kCombined[1];
        runFrame(*detector, 1000, cv::Mat(), ListTrackerCandidates(), ListTrackerCandidates(),
                 colour ? RESULT_FAILURE : RESULT_OK);
        const auto reasons = runFrame(*detector, 1100, cv::Mat(), prioritized, ListTrackerCandidates(), RESULT_FAILURE);
        EXPECT_TRUE(raised(reasons, zarun::NO_CANDIDATE_TIMEOUT));
        EXPECT_FALSE(raised(reasons, zarun::HOG_NEGATIVE));
    }
}

TEST(HogTimeoutJumpyDetectors, OutputTheTrackedListAndResetEveryPart)
{
    test::CapturingSink sink;
    test::HogSpots spots;
    auto detector = zarun::TrueNegativeDetector::create(kCombined[0], zarun::TRACKING, *spots.cache);
    ParameterSet params = combinedParams(spots);
    ASSERT_EQ(detector->init(params), RESULT_OK);
    auto& hog = dynamic_cast<zarun::HogTNDetector&>(*detector);
    auto& sleep = dynamic_cast<zarun::TimeoutJumpyGoToSleepDetector&>(*detector);
    EXPECT_EQ(detector->getName(), "HogTimeoutJumpyGestureDetector");

    data_abstraction::ITrackerCandidates* out = nullptr;
    const ListTrackerCandidates prioritized = listOf({spots.at(false)});
    // A hand drop, tracked, while the prioritised candidate is not a finger:
    // the go-to-sleep gesture and the HOG verdict on the same frame.
    std::vector<int32_t> reasons;
    for (int k = 0; k < 4; ++k) {
        const ListTrackerCandidates tracked = listOf({test::trackerCandidate(0.0f, 100.0f - 15.0f * k)});
        const auto r = runFrame(*detector, 1000 + 33 * static_cast<uint64_t>(k), spots.image, prioritized, tracked,
                                RESULT_OK, &out);
        reasons.insert(reasons.end(), r.begin(), r.end());
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(out->size(), 1u);
        EXPECT_EQ(dynamic_cast<ListTrackerCandidates&>(*out)[0].y, tracked[0].y);
    }
    EXPECT_TRUE(raised(reasons, zarun::GO_TO_SLEEP));
    EXPECT_TRUE(raised(reasons, zarun::HOG_NEGATIVE));
    // The last candidates are the prioritised list, as the HOG part ran last.
    EXPECT_EQ(detector->lastCandidates()[0].u, prioritized[0].u);
    EXPECT_EQ(hog.voteCount(), 4u);
    EXPECT_GT(sleep.historySize(), 0u);
    ASSERT_EQ(detector->reset(data_abstraction::PhysicalROI()), RESULT_OK);
    EXPECT_EQ(hog.voteCount(), 0u);
    EXPECT_EQ(sleep.historySize(), 0u);
    EXPECT_EQ(sleep.downCounter(), 0);
    delete out;
    EXPECT_EQ(sink.count(), 0u);
}

} // namespace
