#pragma once
// Camera controllers: they set the stereo camera's exposure and gain (one
// kind also its white balance) from what the master camera sees under a
// mask, step by step, until the masked region is exposed as configured, and
// then hold those settings.
//
// Calling order: construct (through CreateCamController), trainInit (again
// whenever the caller restarts the controller), then process once per frame;
// the caller watches m_converged (and m_settling for the histogram kind).
//
// Threads: trainInit and process run on the thread of the listening pipeline
// (the engine's detection thread), and the public state is read on that same
// thread. The controllers take no locks of their own; they reach the camera
// through the video-capture layer, which locks its camera mutex. The fixed
// controller blocks that thread while it lets the camera settle (at most 51
// frame pairs, each wait bounded by the layer's wait limit).

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "data_abstraction/ParameterSet.h"
#include "video_capture/VideoCaptureTypes.h"

namespace halvern_sdk::video_capture {

class ICamController {
public:
    virtual ~ICamController() = default;
    ICamController(const ICamController&) = delete;
    ICamController& operator=(const ICamController&) = delete;

    // Kept for old callers.
    virtual VC_RESULT init() = 0;
    virtual VC_RESULT trainInit(data_abstraction::ParameterSet& params);
    // One control step on `image` (8-bit, 3 channels, the master camera's
    // image) under `mask` (non-zero pixels count).
    virtual VC_RESULT process(const cv::Mat& image, const cv::Mat& mask) = 0;

    std::string m_name;
    bool m_initialized = false;
    uint32_t m_exposure = 0;  // camera exposure units (capture property 3)
    float m_gain = 0.0f;      // 1.0 is unity gain (capture property 2)
    std::array<float, 3> m_whiteBalanceGains{};
    int32_t m_converged = 0;  // 1 once the adjustment has finished
    int32_t m_settling = 0;   // 1 while the camera settles after a change

protected:
    ICamController() = default;
    explicit ICamController(std::string name) : m_name(std::move(name)) {}
};

// Builds the controller of an exact type string: "FIXED_TRAINER",
// "HISTOGRAM_TRAINER", "SIMULATED" or "NONE"; null for any other string.
// The caller owns (and deletes) the new, untrained controller.
ICamController* CreateCamController(const std::string& type);

// Drives the red channel's masked percentile into a fixed band.
class FixedTrainerCamController : public virtual ICamController {
public:
    FixedTrainerCamController();

    VC_RESULT init() override;
    VC_RESULT trainInit(data_abstraction::ParameterSet& params) override;
    VC_RESULT process(const cv::Mat& image, const cv::Mat& mask) override;

    // Sets m_converged and checks (exposure, gain) against the limits;
    // writes nothing, the values are the settings in force.
    VC_RESULT writeResults(float exposure, float gain);

    // Configuration.
    uint8_t m_okRegionUpperBound = 0;
    uint8_t m_okRegionLowerBound = 0;
    float m_exposureMaxDesired = 0.0f;
    float m_gainMaxAllowed = 0.0f;
    float m_reallyMaxExposure = 0.0f;
    float m_decreaseStepRatio = 0.0f;
    float m_desiredMinImgValue = 0.0f;
    float m_percentile = 0.0f;
    bool m_compensateGamma = false;
    float m_okRegionTargetValue = 0.0f;
    int32_t m_settlingTimeMs = 0;
    // Run-time state.
    int32_t m_refreshCounter = 0;
    int32_t m_unchangedCount = 0;
    int32_t m_unchangedLimit = 0;

private:
    VC_RESULT settle();
};

// Converged after its first process; never touches the camera.
class NoneCamController : public virtual ICamController {
public:
    NoneCamController();
    VC_RESULT init() override;
    VC_RESULT trainInit(data_abstraction::ParameterSet& params) override;
    VC_RESULT process(const cv::Mat& image, const cv::Mat& mask) override;
};

// Converged after the fourth process following trainInit; never touches
// the camera.
class SimulatedCamController : public virtual NoneCamController, public virtual ICamController {
public:
    SimulatedCamController();
    VC_RESULT init() override;
    VC_RESULT trainInit(data_abstraction::ParameterSet& params) override;
    VC_RESULT process(const cv::Mat& image, const cv::Mat& mask) override;

    int32_t m_calls = 0;
    int32_t m_limit = 0;
};

} // namespace halvern_sdk::video_capture
