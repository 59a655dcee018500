/*
 * Tests HYSTERESIS_TRACK_SELECTION, which picks the track to report from a list and marks it
 * `selected`. A track that is not yet reported must be the best for num_frames_to_win frames in a
 * row before it takes over, and its run is counted in winFrames. Tracks are told apart by x, and
 * step() returns the reported x or -32768. The tests cover the factory and key order, takeover
 * timing, challengers that keep changing, tie breaks, and reporting while the reported track is
 * extrapolated.
 */
#include "zarun/tracking/candidate_prioritization/multitrackmodularprioritizer/TrackSelection.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/TestSink.h"
#include "tests/zarun/shared_modules/CacheTestSupport.h"

namespace halvern_sdk::test {
namespace {

using data_abstraction::CommonData;
using data_abstraction::ListTrackerCandidates;
using data_abstraction::ParameterSet;
using data_abstraction::TrackerCandidate;

// A track told apart by its x.
TrackerCandidate track(float x, float confidence, bool selected = false, uint32_t winFrames = 0,
                       uint32_t missedFrames = 0)
{
    // x is also scaled by 10 into the fourth field, z is fixed at 400, and only x and confidence
    // matter to the tests.
    TrackerCandidate t(x, 0.0f, 400.0f, 10.0f * x, 20.0f, 30.0f, confidence, 0.0f);
    t.selected = selected;
    t.winFrames = winFrames;
    t.missedFrames = missedFrames;
    return t;
}

struct SelectionRig {
    std::shared_ptr<zarun::ZarunCache> cache = makeCache();
    std::shared_ptr<zarun::TrackSelection> selection;
    ListTrackerCandidates tracks;
    TrackerCandidate selected;
    CommonData common;

    SelectionRig(uint32_t framesToWin, bool outputDuringExtrapolation)
    {
        // create is given the exact name; the factory test shows a trailing space is rejected.
        selection = zarun::TrackSelection::create("HYSTERESIS_TRACK_SELECTION", zarun::TRACKING, cache.get());
        EXPECT_NE(selection, nullptr);
        ParameterSet p;
        p.set("num_frames_to_win", framesToWin);
        p.set("output_during_extrapolation", outputDuringExtrapolation);
        // Both keys are required, so the rig sets each of them.
        EXPECT_EQ(selection->init(p), RESULT_OK);
    }
    // The x of the reported track, or -32768 when none.
    float step()
    {
        EXPECT_EQ(selection->process(tracks, selected, common), RESULT_OK);
        return selected.x;
    }
};

TEST(HysteresisTrackSelection, FactoryAndKeys)
{
    CapturingSink sink;
    auto cache = makeCache();
    EXPECT_EQ(zarun::TrackSelection::create("HYSTERESIS_TRACK_SELECTION ", zarun::TRACKING, cache.get()), nullptr);
    auto selection = zarun::TrackSelection::create("HYSTERESIS_TRACK_SELECTION", zarun::TRACKING, cache.get());
    ASSERT_NE(selection, nullptr);
    EXPECT_EQ(selection->getName(), "HYSTERESIS_TRACK_SELECTION");
    ParameterSet p;
    // Keys are checked in order: with none set, num_frames_to_win is named first, and once it is
    // set, output_during_extrapolation is named.
    EXPECT_EQ(selection->init(p), RESULT_BAD_PARAMETER);
    EXPECT_TRUE(sink.has("Parameter num_frames_to_win not found!"));
    p.set("num_frames_to_win", 2u);
    EXPECT_EQ(selection->init(p), RESULT_BAD_PARAMETER);
    EXPECT_TRUE(sink.has("Parameter output_during_extrapolation not found!"));
}

TEST(HysteresisTrackSelection, OneFrameToWinReportsTheBestAtOnce)
{
    CapturingSink sink;
    SelectionRig rig(1, true);
    // An empty list reports nothing.
    EXPECT_EQ(rig.step(), -32768.0f) << "no tracks, no report";
    rig.tracks.add(track(1, 0.3f));
    rig.tracks.add(track(2, 0.6f));
    // With a run of 1 the best confidence takes over on its first frame, and its flag is set while
    // the other track's is cleared.
    EXPECT_EQ(rig.step(), 2.0f);
    EXPECT_TRUE(rig.tracks[1].selected);
    EXPECT_FALSE(rig.tracks[0].selected);
}

TEST(HysteresisTrackSelection, ANewBestTakesOverOnlyAfterItsRun)
{
    CapturingSink sink;
    SelectionRig rig(3, true);
    rig.tracks.add(track(1, 0.4f, true));
    rig.tracks.add(track(2, 0.8f));
    // Track 2 at 0.8 is best from the first frame but needs three frames in a row, so frames 1 and
    // 2 still report track 1.
    EXPECT_EQ(rig.step(), 1.0f);
    EXPECT_EQ(rig.step(), 1.0f);
    EXPECT_EQ(rig.step(), 2.0f);
    EXPECT_FALSE(rig.tracks[0].selected);
    EXPECT_TRUE(rig.tracks[1].selected);
    // The challenger's winFrames counts its run, which reaches 3 on the frame it takes over.
    EXPECT_EQ(rig.tracks[1].winFrames, 3u);
}

TEST(HysteresisTrackSelection, ABestThatChangesEveryFrameNeverTakesOver)
{
    CapturingSink sink;
    SelectionRig rig(2, true);
    rig.tracks.add(track(1, 0.1f, true));
    rig.tracks.add(track(2, 0.5f));
    rig.tracks.add(track(3, 0.4f));
    for (int frame = 0; frame < 6; ++frame) {
        // The two challengers swap places every frame.
        rig.tracks[1].confidence = frame % 2 == 0 ? 0.5f : 0.4f;
        rig.tracks[2].confidence = frame % 2 == 0 ? 0.4f : 0.5f;
        EXPECT_EQ(rig.step(), 1.0f) << frame;
        int running = 0;
        for (uint32_t i = 0; i < rig.tracks.size(); ++i) running += rig.tracks[i].winFrames > 0;
        // A new best's run replaces the old one, so exactly one track has winFrames above 0.
        EXPECT_EQ(running, 1) << "one run at a time";
    }
}

TEST(HysteresisTrackSelection, EqualTopConfidences)
{
    CapturingSink sink;
    struct Case {
        const char* name;
        std::vector<TrackerCandidate> tracks;
        float best;
    };
    // Among tracks tied at the top, the later one wins unless an earlier one already holds a run.
    // A run held by a track below the top does not count, as in the third case, where track 3
    // wins. A confidence of 0 can win, but a negative one cannot.
    const std::vector<Case> cases{
        {"neither holds the run: the later", {track(1, 0.5f), track(2, 0.5f)}, 2.0f},
        {"the run holder comes first", {track(1, 0.5f, false, 2), track(2, 0.5f)}, 1.0f},
        {"the run holder comes later", {track(1, 0.5f), track(2, 0.5f, false, 2)}, 2.0f},
        {"the run holder was never the best so far", {track(1, 0.7f), track(2, 0.5f, false, 2), track(3, 0.7f)},
         3.0f},
        {"confidences of 0 count", {track(1, 0.0f), track(2, 0.0f)}, 2.0f},
        {"below 0 never", {track(1, -0.1f)}, -32768.0f},
    };
    for (const Case& c : cases) {
        SelectionRig rig(1, true);
        for (const auto& t : c.tracks) rig.tracks.add(t);
        EXPECT_EQ(rig.step(), c.best) << c.name;
    }
}

TEST(HysteresisTrackSelection, AReportedTrackWithoutCandidateIsReportedOnlyWhenAsked)
{
    CapturingSink sink;
    for (const bool extrapolate : {false, true}) {
        SelectionRig rig(1, extrapolate);
        // Track 1 is reported, has a run of 4 and has missed 1 frame. It is output only when
        // output_during_extrapolation is true.
        rig.tracks.add(track(1, 0.6f, true, 4, 1));
        EXPECT_EQ(rig.step(), extrapolate ? 1.0f : -32768.0f) << extrapolate;
        EXPECT_TRUE(rig.tracks[0].selected) << "the flag stays";
    }
}

} // namespace
} // namespace halvern_sdk::test
