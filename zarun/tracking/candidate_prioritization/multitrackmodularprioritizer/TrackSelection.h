#pragma once
// The third step of the multi-track prioritiser: picks the one track that is
// reported. A new best track takes over only after it stayed the best for
// "num_frames_to_win" frames in a row; until then the track reported before
// stays reported. The state lives in the tracks: `winFrames` counts the run
// of the current best track, `selected` marks the reported one (at most one
// track each).
//
// Threads: the pipeline's thread only.

#include <memory>
#include <string>

#include <opencv2/core.hpp>

#include "data_abstraction/CandidateContainers.h"
#include "zarun/pipeline/BaseModule.h"
#include "zarun/tracking/candidate_prioritization/multitrackmodularprioritizer/CommonData.h"

namespace halvern_sdk::zarun {

class TrackSelection : public BaseModule {
public:
    // "HYSTERESIS_TRACK_SELECTION", or empty for any other string.
    static std::shared_ptr<TrackSelection> create(std::string type, PIPELINE_STATE state, const ZarunCache* cache);

    TrackSelection(std::string name, PIPELINE_STATE state, const ZarunCache& cache);
    ~TrackSelection() override;

    RESULT exportIntermediateResults(data_abstraction::InterRltWriter& writer) const override;
    // `selected` becomes the reported track, or a default candidate
    // (x = -32768.0f) when none is reported.
    virtual RESULT process(data_abstraction::ListTrackerCandidates& tracks, data_abstraction::TrackerCandidate& selected,
                           data_abstraction::CommonData& common) = 0;
    using BaseModule::visualize;
    virtual RESULT visualize(cv::Mat& image, data_abstraction::CommonData& common);
};

class HysteresisTrackSelection : public TrackSelection {
public:
    HysteresisTrackSelection(PIPELINE_STATE state, const ZarunCache& cache);
    ~HysteresisTrackSelection() override;

    // "num_frames_to_win" (UINT) and "output_during_extrapolation" (BOOL).
    RESULT init(data_abstraction::ParameterSet& params) override;
    RESULT resetImpl(const data_abstraction::PhysicalROI& roi) override;
    RESULT process(data_abstraction::ListTrackerCandidates& tracks, data_abstraction::TrackerCandidate& selected,
                   data_abstraction::CommonData& common) override;

private:
    uint32_t m_numFramesToWin = 0;
    bool m_outputDuringExtrapolation = false;
};

} // namespace halvern_sdk::zarun
