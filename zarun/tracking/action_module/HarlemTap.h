#pragma once
// The tap: a steady hold followed by a flick. Alternates between a
// steady-detector director (state 0, looking for a hold) and a flick-detector
// director (state 1, following the flick) and raises ACTION_DETECTED
// synchronously on its worker for each step: the hold (kind 0), the flick
// starting (kind 1, every such frame), the tap (kind 2) and the abandoned tap
// (kind 3).
//
// Threads: the directors run on this module's worker (or on the caller's
// thread when it is nested); reset and visualize come from the pipeline's
// thread under the worker mutex; getTapState may be read from any thread.

#include <atomic>
#include <cstdint>
#include <memory>

#include "zarun/tracking/ActionModule.h"
#include "zarun/tracking/action_module/flick_detector/FlickDetectorDirector.h"
#include "zarun/tracking/action_module/steady_detector/SteadyDetectorDirector.h"

namespace halvern_sdk::zarun {

enum TAP_STATE : uint32_t {
    TAP_LOOKING_FOR_HOLD = 0,
    TAP_IN_PROGRESS = 1,
    TAP_INVALID_STATE = 2,
};

class HarlemTap final : public ActionModule {
public:
    HarlemTap(PIPELINE_STATE state, const ZarunCache& cache);
    ~HarlemTap() override;

    // Builds both directors from "additional_module_1" and
    // "additional_module_2"; every other key of `params` fills their gaps.
    RESULT initImpl(data_abstraction::ParameterSet& params) override;
    RESULT processImpl(const data_abstraction::ZarunFrame& frame,
                       const data_abstraction::ITrackerCandidates& candidates,
                       data_abstraction::ParameterSet* intermediateResults) override;
    RESULT resetImpl(const data_abstraction::PhysicalROI& roi) override;
    // Debug view in the window "Click Visualization", drawn into the frame's
    // master image.
    RESULT visualize(const data_abstraction::ZarunFrame& frame,
                     data_abstraction::ParameterSet& intermediateResults) override;

    // TAP_IN_PROGRESS while a flick is being followed. Any thread.
    uint32_t getTapState() const { return m_tapState.load(); }
    const std::shared_ptr<SteadyDetectorDirector>& steadyDirector() const { return m_steadyDirector; }
    const std::shared_ptr<FlickDetectorDirector>& flickDirector() const { return m_flickDirector; }

private:
    RESULT raise(const data_abstraction::Candidate3D& position, int32_t kind, int32_t actionClass);
    // The first candidate, when it lies within the hold's radius of where
    // the flick attempt began.
    bool stillResting(const data_abstraction::ITrackerCandidates& candidates,
                      data_abstraction::TrackerCandidate& now) const;

    std::atomic<uint32_t> m_tapState{TAP_LOOKING_FOR_HOLD};
    std::shared_ptr<SteadyDetectorDirector> m_steadyDirector;
    std::shared_ptr<FlickDetectorDirector> m_flickDirector;
    float m_restRadius = 0.0f;  // the hold's "max_distance_from_steady_position"; 0 without it
    // Where the finger was in the first frame after the hold: every attempt
    // starts there while the finger rests.
    data_abstraction::Candidate3D m_restSpot;
    bool m_restSpotKnown = false;
};

} // namespace halvern_sdk::zarun
