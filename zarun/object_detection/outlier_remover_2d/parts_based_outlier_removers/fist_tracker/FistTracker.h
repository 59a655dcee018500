#pragma once
// Fist trackers: follow the fist circle that the fist remover finds in one
// camera image from frame to frame. The smoother accepts a circle only near
// the last accepted one, holds that circle while detections jump away and
// drops the track after too many jumps; the empty tracker passes every
// detection through. A detection is valid when its column and row are 0 or
// more; "no track" is the circle (-1, -1) with radius 0.
//
// Threads: one thread at a time (the remover's).

#include <cstdint>
#include <memory>
#include <string>

#include <opencv2/core/types.hpp>

#include "data_abstraction/ErrorReport.h"
#include "data_abstraction/ParameterSet.h"
#include "zarun/pipeline/TypeFactory.h"

namespace halvern_sdk::zarun {

class FistTracker {
public:
    using Factory = TypeFactory<FistTracker>;

    virtual ~FistTracker() = default;
    virtual RESULT init(data_abstraction::ParameterSet& params) = 0;
    // In: this frame's detection; out: the tracked circle. Always 0.
    virtual RESULT update(cv::Point& centre, float& radius) = 0;
    virtual RESULT resetState() { return RESULT_OK; }

    // "FIST_EXPONENTIAL_SMOOTHER", "FIST_EMPTY_TRACKER"; exact strings.
    static const Factory& factory();
};

// Null for any other type string.
std::unique_ptr<FistTracker> createFistTracker(const std::string& type);

class EmptyFistTracker : public FistTracker {
public:
    RESULT init(data_abstraction::ParameterSet& params) override;
    RESULT update(cv::Point& centre, float& radius) override;
};

class ExponentialSmootherFistTracker : public FistTracker {
public:
    ExponentialSmootherFistTracker();
    ~ExponentialSmootherFistTracker() override;

    // Keys "gravity_field" (INT, pixels), "alpha_center", "alpha_radius"
    // (FLOAT), "extrapolation_limit" (INT, jumps), all required: -2 with a
    // report at the first missing one, the tracker left as it was.
    RESULT init(data_abstraction::ParameterSet& params) override;
    // Hands back the last accepted circle; exponentially smoothed values of
    // it are kept beside it.
    RESULT update(cv::Point& centre, float& radius) override;
    // Forgets the smoothed values; the track itself stays.
    RESULT resetState() override;

private:
    bool tracking() const { return m_last.x >= 0 && m_last.y >= 0; }

    struct CentreSmoother {
        float alpha = 0.0f;
        float oneMinusAlpha = 1.0f;
        cv::Point value{0, 0};
        bool initialised = false;
        void take(const cv::Point& p);
        void set(const cv::Point& p);
    };
    struct RadiusSmoother {
        float alpha = 0.0f;
        float oneMinusAlpha = 1.0f;
        float value = 0.0f;
        bool initialised = false;
        void take(float r);
        void set(float r);
    };

    cv::Point m_last{-1, -1};
    float m_lastRadius = 0.0f;
    int32_t m_jumps = 0;
    bool m_extrapolating = false;
    int32_t m_extrapolationLimit = 0;
    int32_t m_gravityField = 0;
    std::unique_ptr<CentreSmoother> m_centre;
    std::unique_ptr<RadiusSmoother> m_radius;
};

} // namespace halvern_sdk::zarun
