/*
 * Chooses the track the prioritiser reports each frame. process finds the most confident track,
 * counts its consecutive wins in winFrames, and moves the selected flag to it only after
 * num_frames_to_win wins. Both fields live in the tracks, so the hysteresis lasts only while the
 * caller keeps them across frames.
 */
#include "zarun/tracking/candidate_prioritization/multitrackmodularprioritizer/TrackSelection.h"

#include <optional>

#include "data_abstraction/ParameterReader.h"

namespace halvern_sdk::zarun {

using data_abstraction::ListTrackerCandidates;
using data_abstraction::TrackerCandidate;

std::shared_ptr<TrackSelection> TrackSelection::create(std::string type, PIPELINE_STATE state,
                                                       const ZarunCache* cache)
{
    // A null cache, or any type other than the one string, gives an empty pointer.
    if (cache == nullptr) return {};
    if (type == "HYSTERESIS_TRACK_SELECTION") return std::make_shared<HysteresisTrackSelection>(state, *cache);
    return {};
}

TrackSelection::TrackSelection(std::string name, PIPELINE_STATE state, const ZarunCache& cache)
    : BaseModule(std::move(name), state, cache)
{
}

TrackSelection::~TrackSelection() = default;

RESULT TrackSelection::exportIntermediateResults(data_abstraction::InterRltWriter& /*writer*/) const
{
    return RESULT_NOT_IMPLEMENTED;
}

RESULT TrackSelection::visualize(cv::Mat& /*image*/, data_abstraction::CommonData& /*common*/) { return RESULT_OK; }

HysteresisTrackSelection::HysteresisTrackSelection(PIPELINE_STATE state, const ZarunCache& cache)
    : TrackSelection("HYSTERESIS_TRACK_SELECTION", state, cache)
{
}

HysteresisTrackSelection::~HysteresisTrackSelection() = default;

RESULT HysteresisTrackSelection::init(data_abstraction::ParameterSet& params)
{
    uint32_t numFramesToWin = 0;
    bool outputDuringExtrapolation = false;
    data_abstraction::ParameterReader read(params);
    read("num_frames_to_win", numFramesToWin)("output_during_extrapolation", outputDuringExtrapolation);
    // The members are set only after both keys are read, so a failed init keeps the previous
    // settings.
    if (!read.ok()) return read.result();
    m_numFramesToWin = numFramesToWin;
    m_outputDuringExtrapolation = outputDuringExtrapolation;
    return RESULT_OK;
}

RESULT HysteresisTrackSelection::resetImpl(const data_abstraction::PhysicalROI& /*roi*/) { return RESULT_OK; }

RESULT HysteresisTrackSelection::process(ListTrackerCandidates& tracks, TrackerCandidate& selected,
                                         data_abstraction::CommonData& /*common*/)
{
    // streak and flagged end as the last track with winFrames > 0 or with selected set.
    // Confidences are compared against 0, so a track with negative confidence is never best. With
    // all confidences at 0 the last track is best, and an empty list leaves best unset.
    std::optional<uint32_t> best, streak, flagged;
    float bestConfidence = 0.0f;
    bool locked = false;
    for (uint32_t i = 0; i < tracks.size(); ++i) {
        const TrackerCandidate& t = tracks[i];
        if (t.winFrames > 0) streak = i;
        if (t.selected) flagged = i;
        const float conf = t.confidence;
        if (conf > bestConfidence) {
            bestConfidence = conf;
            best = i;
            if (streak == i) locked = true;
        }
        // Among equal confidences the later track wins, unless the track
        // holding the run was already the best so far.
        if (!locked && conf == bestConfidence) best = i;
    }

    std::optional<uint32_t> reported;
    if (best) {
        TrackerCandidate& winner = tracks[*best];
        ++winner.winFrames;
        // The track that held the run before starts again from 0.
        if (streak && *streak != *best) tracks[*streak].winFrames = 0;
        // With num_frames_to_win 3, a new best reaches winFrames 1 and then 2 while the flagged
        // track is still reported, and takes the flag on the third frame. A value of 0 or 1
        // switches at once.
        if (winner.winFrames >= m_numFramesToWin) {
            if (flagged) tracks[*flagged].selected = false;
            winner.selected = true;
            reported = best;
        } else {
            reported = flagged;
        }
    }

    // selected is cleared first, so with no reported track, or a missed one while
    // output_during_extrapolation is off, the caller gets a default track.
    selected = TrackerCandidate();
    if (reported) {
        const TrackerCandidate& r = tracks[*reported];
        if (m_outputDuringExtrapolation || r.missedFrames == 0) selected.assignShared(r);
    }
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
