#pragma once
// A hold is the fingertip staying inside a small box (each step within
// "jitter_th" of the previous sample, every sample within "margin_th" of the
// first) for "steady_min_length" milliseconds while its motion energy (the
// mean of squared steps times their time over "velocity_history_length" ms)
// lies inside ["velocity_min_th", "velocity_max_th"]. Runs on its owner's
// thread.

#include <array>
#include <cstdint>
#include <limits>
#include <list>
#include <string>

#include "zarun/tracking/action_module/steady_detector/SteadyDetector.h"

namespace halvern_sdk::zarun {

class SpeedSteadyDetector final : public SteadyDetector {
public:
    struct Point3fWithTime {
        float x = 0.0f;
        float y = 0.0f;
        float z = 0.0f;
        uint64_t time = 0;
    };
    // "None yet" in every float coordinate of the last sample, the mean
    // motion and the tip.
    static constexpr float NONE = 2147483648.0f;

    SpeedSteadyDetector(PIPELINE_STATE state, const ZarunCache& cache);
    ~SpeedSteadyDetector() override;

    // Clears both histories, the last sample and the mean motion; the region
    // is not kept.
    RESULT reset(const data_abstraction::PhysicalROI& roi) override;
    // Debug view in the window "Steady detection <detector_name>".
    RESULT visualize(const data_abstraction::ZarunFrame& frame,
                     data_abstraction::ParameterSet& intermediateResults) override;
    RESULT initImpl(data_abstraction::ParameterSet& params) override;
    RESULT processImpl(const data_abstraction::ZarunFrame& frame,
                       const data_abstraction::ITrackerCandidates& candidates,
                       data_abstraction::ParameterSet* intermediateResults) override;

    const std::list<Point3fWithTime>& motionHistory() const { return m_motionHistory; }
    const std::list<Point3fWithTime>& tipHistory() const { return m_tipHistory; }
    float holdRatio() const { return m_holdRatio; }
    // (mean motion x + mean motion y) / 2; NONE-sized before two samples.
    float motionMeasure() const { return (m_meanMotion[0] + m_meanMotion[1]) * 0.5f; }

private:
    RESULT updateVelocity(const Point3fWithTime& p);
    RESULT updateTip(const Point3fWithTime& p);
    bool isWithinJitter(const Point3fWithTime& q) const;
    void resetTip();
    RESULT checkSteady();

    std::string m_detectorName;
    uint64_t m_velocityHistoryLength = 0;
    std::list<Point3fWithTime> m_motionHistory;
    std::array<float, 3> m_lastSample{NONE, NONE, NONE};
    uint64_t m_lastSampleTime = std::numeric_limits<uint64_t>::max();
    std::array<float, 3> m_meanMotion{NONE, NONE, NONE};
    std::array<float, 3> m_tip{NONE, NONE, NONE};
    float m_holdRatio = 0.0f;
    uint64_t m_holdLength = 0;
    std::list<Point3fWithTime> m_tipHistory;
    uint64_t m_minHoldLength = 0;
    std::array<float, 3> m_jitter{};
    std::array<float, 3> m_margin{};
    float m_minMotion = 0.0f;
    float m_maxMotion = 0.0f;
};

} // namespace halvern_sdk::zarun
