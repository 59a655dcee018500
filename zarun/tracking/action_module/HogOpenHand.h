#pragma once
// Reports an open hand: while a finger is tracked, searches a horizontal
// stripe of the master image at the selected candidate with an open-hand
// point model, keeps one time-stamped vote per accepted window, and raises
// the open-hand action (kind 4, class 4) once when the votes of the last
// "hog_timewindow_ms" exceed "hog_postive_count_to_trigger". It re-arms (and
// drops its votes) when the count falls back to the trigger count or below.
//
// Threads: processImpl runs on the module's worker under the worker mutex; a
// reset from the pipeline takes the same mutex. The action is delivered from
// a detached event thread.

#include <cstdint>
#include <deque>

#include "data_abstraction/CandidateContainers.h"
#include "zarun/scales/algos/HogSvmClassifier.h"
#include "zarun/tracking/ActionModule.h"

namespace halvern_sdk::zarun {

class HogOpenHand final : public ActionModule {
public:
    struct Vote {
        uint8_t positive = 1;
        uint64_t time = 0;  // the frame's master time stamp, ms
    };

    HogOpenHand(PIPELINE_STATE state, const ZarunCache& cache);
    ~HogOpenHand() override;

    // "hog_timewindow_ms", "hog_postive_count_to_trigger" (not below 0),
    // then the point classifier's keys and model.
    RESULT initImpl(data_abstraction::ParameterSet& params) override;
    RESULT processImpl(const data_abstraction::ZarunFrame& frame,
                       const data_abstraction::ITrackerCandidates& candidates,
                       data_abstraction::ParameterSet* intermediateResults) override;
    // Drops the votes and re-arms; the region is not used.
    RESULT resetImpl(const data_abstraction::PhysicalROI& roi) override;

    size_t voteCount() const { return m_votes.size(); }
    bool triggered() const { return m_triggered; }

private:
    data_abstraction::ListTrackerCandidates m_candidates;
    int m_windowMs = 0;
    int m_triggerCount = 0;
    algos::PointHogSvmClassifier m_classifier;
    std::deque<Vote> m_votes;
    bool m_triggered = false;
};

} // namespace halvern_sdk::zarun
