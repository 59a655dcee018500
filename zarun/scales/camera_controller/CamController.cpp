/*
 * Builds camera exposure controllers by type name and implements the fixed-trainer one.
 * `trainInit` checks the camera and reads every setting, then writes white balance, switches on
 * automatic exposure and reads back exposure and gain. After that, `process` runs once per frame.
 * It measures a percentile of the masked red channel and reads the camera's exposure and gain,
 * then either declares convergence or writes a new pair and waits for the camera to settle. Once
 * converged, it only rewrites the stored pair periodically. The none controller converges on its
 * first call, the simulated one after a fixed number of calls.
 */
#include "zarun/scales/camera_controller/CamController.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <sstream>

#include <opencv2/core.hpp>

#include "data_abstraction/ParameterReader.h"
#include "zarun/scales/camera_controller/CamControllerSupport.h"
#include "zarun/scales/camera_controller/HistoBasedController.h"
#include "zarun/scales/utils/ImageOperations.h"
#include "zarun/scales/utils/Percentile.h"

namespace halvern_sdk::video_capture {

using data_abstraction::ParameterSet;

namespace {

constexpr VC_RESULT kInitFailed = VC_DEVICE_FAILURE;  // -8
// After convergence, the stored exposure and gain are rewritten on every call whose count is a
// multiple of this.
constexpr int kRefreshPeriod = 600;
// Upper bound on the extra pairs read while waiting for the settling time.
constexpr int kMaxSettlePairs = 50;

// The low bound is applied first, so with low above high the result is high.
float clampTo(float value, float low, float high) { return std::min(std::max(value, low), high); }

template <typename T>
ICamController* make()
{
    // An allocation failure yields null, the same as an unknown type name; the caller owns the
    // controller.
    return new (std::nothrow) T();
}

} // namespace

VC_RESULT ICamController::trainInit(ParameterSet&) { return VC_NOT_SUPPORTED; }

ICamController* CreateCamController(const std::string& type)
{
    // Exact strings, in this order.
    static const std::pair<const char*, ICamController* (*)()> kTable[] = {
        {"FIXED_TRAINER", &make<FixedTrainerCamController>},
        {"HISTOGRAM_TRAINER", &make<HistoBasedController>},
        {"SIMULATED", &make<SimulatedCamController>},
        {"NONE", &make<NoneCamController>},
    };
    for (const auto& [name, maker] : kTable) {
        // Names must match exactly; anything else returns null.
        if (type == name) return maker();
    }
    return nullptr;
}

// --- FixedTrainerCamController ---------------------------------------------

FixedTrainerCamController::FixedTrainerCamController() : ICamController("FIXED_TRAINER") {}

VC_RESULT FixedTrainerCamController::init()
{
    // Always fails; `trainInit` is the working setup path.
    ZARUN_REPORT_ERROR("Obsloete, use ::trainInit(Camera* cam, data_abstraction::ParameterSet& params) instead");
    return kInitFailed;
}

VC_RESULT FixedTrainerCamController::trainInit(ParameterSet& params)
{
    Camera* camera = detail::initialisedCamera();
    if (!camera) {
        ZARUN_REPORT_ERROR("Controller initialization failed: uninitialized camera.");
        return kInitFailed;
    }
    uint32_t current = 0;
    // A failing exposure read ends setup before any parameter is looked at.
    if (camera->GetExposure(&current, nullptr) < 0) return kInitFailed;

    static const char* const kKeys[] = {"whiteBalanceGains", "okRegionUpperBound", "okRegionLowerBound",
                                        "exposureMaxDesired", "gainMaxAllowed",    "reallyMaxExposure",
                                        "decreaseStepRatio",  "desiredMinImgValue", "percentile",
                                        "compensate_gamma",   "okRegionTargetValue", "settlingTime_ms"};
    // Presence of all twelve keys is checked first, and the first missing one is reported by name.
    for (const char* key : kKeys) {
        if (!params.isDefined(key)) {
            ZARUN_REPORT_ERROR(std::string("Parameter ") + key + " not found!");
            return kInitFailed;
        }
    }
    if (!detail::readWhiteBalanceGains(params, m_whiteBalanceGains)) return kInitFailed;
    data_abstraction::ParameterReader read(params);

    int upper = 0, lower = 0;
    float exposureMaxDesired = 0, gainMaxAllowed = 0, reallyMaxExposure = 0, decreaseStepRatio = 0;
    float desiredMinImgValue = 0, percentileValue = 0, targetValue = 0;
    bool compensateGamma = false;
    int settlingTimeMs = 0;
    read("okRegionUpperBound", upper)("okRegionLowerBound", lower)("exposureMaxDesired", exposureMaxDesired)(
        "gainMaxAllowed", gainMaxAllowed)("reallyMaxExposure", reallyMaxExposure)("decreaseStepRatio",
                                                                                   decreaseStepRatio)(
        "desiredMinImgValue", desiredMinImgValue)("percentile", percentileValue)("compensate_gamma",
                                                                                  compensateGamma)(
        "okRegionTargetValue", targetValue)("settlingTime_ms", settlingTimeMs);
    // A read failure is mapped to the setup failure code, not the reader's own code.
    if (!read.ok()) return kInitFailed;
    // The percentile indexes the sorted sample: outside [0, 1] it would read
    // past either end.
    if (!(percentileValue >= 0.0f && percentileValue <= 1.0f)) {
        ZARUN_REPORT_ERROR("Parameter percentile must lie in [0, 1]");
        return kInitFailed;
    }
    // The int bounds are narrowed to 8 bits, so values outside 0–255 wrap modulo 256.
    m_okRegionUpperBound = static_cast<uint8_t>(upper);
    m_okRegionLowerBound = static_cast<uint8_t>(lower);
    m_exposureMaxDesired = exposureMaxDesired;
    m_gainMaxAllowed = gainMaxAllowed;
    m_reallyMaxExposure = reallyMaxExposure;
    m_decreaseStepRatio = decreaseStepRatio;
    m_desiredMinImgValue = desiredMinImgValue;
    m_percentile = percentileValue;
    m_compensateGamma = compensateGamma;
    m_okRegionTargetValue = targetValue;
    m_settlingTimeMs = settlingTimeMs;

    // Each step runs only if the previous one succeeded; the first failing code is reported and
    // returned.
    VC_RESULT hr = api::SetProperty(CAPTURE_WHITE_BALANCE, m_whiteBalanceGains.data(), 3 * sizeof(float));
    if (hr >= 0) {
        // The sensor returns to manual exposure and gain by itself at the
        // first exposure or gain write, so its own control runs only until
        // the first correction.
        const bool automatic = true;
        hr = api::SetProperty(CAPTURE_AUTO_EXPOSURE, &automatic, sizeof(automatic));
    }
    // These readings become the previous values for the first unchanged test in `process`.
    if (hr >= 0) hr = api::GetProperty(CAPTURE_EXPOSURE, &m_exposure, sizeof(m_exposure));
    if (hr >= 0) hr = api::GetProperty(CAPTURE_GAIN, &m_gain, sizeof(m_gain));
    if (hr < 0) {
        VC_CONTROLLER_REPORT_WRITE(hr);
        return hr;
    }
    m_refreshCounter = 0;
    m_initialized = true;
    m_converged = 0;
    m_unchangedCount = 0;
    // Two consecutive unchanged readings count as convergence.
    m_unchangedLimit = 2;
    return VC_OK;
}

VC_RESULT FixedTrainerCamController::writeResults(float exposure, float gain)
{
    // Convergence is marked even when the range check fails; nothing is written to the camera.
    m_converged = 1;
    if (exposure < 0.0f || exposure > m_reallyMaxExposure || gain < 1.0f || gain > m_gainMaxAllowed) {
        std::ostringstream text;
        text << "Error in exposure algo, exposure = " << exposure << ", gain = " << gain;
        ZARUN_REPORT_ERROR(text.str());
        return VC_FAILURE;
    }
    return VC_OK;
}

VC_RESULT FixedTrainerCamController::settle()
{
    // A wait for a pair that ran out (a busy machine) is no failure: the
    // camera had that time to settle, and whether it still delivers is for
    // the detection thread's watch to judge.
    CameraFrame pair;
    VC_RESULT hr = api::GetFrames(pair);
    if (hr == VC_NO_PAIR_IN_TIME) return VC_OK;
    if (hr < 0) {
        VC_CONTROLLER_REPORT_WRITE(hr);
        return hr;
    }
    const uint64_t t0 = pair.timeStamp[0];
    // A settling time of 0 waits for a single pair only.
    if (m_settlingTimeMs == 0) return VC_OK;
    // Pairs are read until channel 0's time stamp has moved on by the settling time, or 50 more
    // pairs were taken; a negative setting reads none.
    for (int taken = 0; taken < kMaxSettlePairs &&
                        pair.timeStamp[0] - t0 < static_cast<uint64_t>(std::max(m_settlingTimeMs, 0));
         ++taken) {
        hr = api::GetFrames(pair);
        if (hr == VC_NO_PAIR_IN_TIME) return VC_OK;
        if (hr < 0) {
            VC_CONTROLLER_REPORT_WRITE(hr);
            return hr;
        }
    }
    return VC_OK;
}

VC_RESULT FixedTrainerCamController::process(const cv::Mat& image, const cv::Mat& mask)
{
    if (!m_initialized) return VC_NOT_INITIALISED;
    if (!image.data || image.empty() || image.channels() != 3) {
        ZARUN_REPORT_ERROR("input image invalid");
        return VC_FAILURE;
    }
    if (mask.channels() != 3) {
        ZARUN_REPORT_ERROR("input mask should have same channels as input image");
        return VC_FAILURE;
    }

    if (m_converged != 0) {
        m_converged = 1;
        // The counter counts only calls after convergence: the 1st, 601st, 1201st … such calls
        // rewrite the pair.
        const int taken = m_refreshCounter++;
        if (taken % kRefreshPeriod != 0) return VC_OK;
        VC_RESULT hr = api::SetProperty(CAPTURE_EXPOSURE, &m_exposure, sizeof(m_exposure));
        if (hr >= 0) hr = api::SetProperty(CAPTURE_GAIN, &m_gain, sizeof(m_gain));
        if (hr < 0) {
            VC_CONTROLLER_REPORT_WRITE(hr);
            return hr;
        }
        return VC_OK;
    }

    // A mask that selects nothing gives no sample to measure: nothing to do,
    // and nothing is read from or written to the camera.
    cv::Mat single, red;
    std::vector<unsigned char> values;
    double least = 0.0;
    try {
        if (mask.empty() || mask.size() != image.size()) {
            ZARUN_REPORT_ERROR("input mask should have the input image's size");
            return VC_FAILURE;
        }
        utils::makeSingleChannel(mask, single);
        if (cv::countNonZero(single) == 0) return VC_OK;
        cv::extractChannel(image, red, 2);
        // The darkest and all selected red values are taken only where the single-channel mask is
        // non-zero.
        cv::minMaxLoc(red, &least, nullptr, nullptr, nullptr, single);
        utils::matToVector(red, values, single);
    } catch (const cv::Exception& e) {
        ZARUN_REPORT_ERROR(e.what());
        return VC_FAILURE;
    }

    uint32_t exposureRead = 0;
    float gainRead = 0.0f;
    VC_RESULT hr = detail::readExposureGain(exposureRead, gainRead);
    if (hr < 0) {
        VC_CONTROLLER_REPORT_READ(hr);
        return hr;
    }
    const float e = static_cast<float>(exposureRead);
    const float g = gainRead;
    // The camera's reading is compared with the pair stored at the previous call; with the limit
    // of 2, a second unchanged reading in a row ends the loop.
    if (exposureRead == m_exposure && g == m_gain) {
        if (++m_unchangedCount >= m_unchangedLimit) return writeResults(e, g);
    } else {
        m_unchangedCount = 0;
    }
    m_exposure = exposureRead;
    m_gain = g;

    const float p = static_cast<float>(utils::percentile(values, m_percentile));
    const float minValue = static_cast<float>(static_cast<uint8_t>(least));

    float E = e, G = g;
    // Scales the exposure–gain product towards the target. Example: target 120 with p = 60, gain 2
    // and exposure 1000 give a product of 4000; with a desired exposure maximum of 2000 the gain
    // is 2 and the exposure 2000.
    const auto towardsTarget = [&] {
        float r = m_okRegionTargetValue / p;
        if (m_compensateGamma) r = std::sqrt(r);
        const float P = g * e * r;
        G = clampTo(P / m_exposureMaxDesired, 1.0f, m_gainMaxAllowed);
        E = std::min(P / G, m_reallyMaxExposure);
    };
    // Too dark; nothing is left to raise once exposure and gain are both at their maxima.
    if (p < m_okRegionLowerBound) {
        if (e == m_reallyMaxExposure && g == m_gainMaxAllowed) return writeResults(e, g);
        towardsTarget();
    } else if (p > m_okRegionUpperBound) {
        // Darkening step: a desired minimum of 10 over a darkest value of 40 gives 0.25, which is
        // used if it is below the step ratio.
        const float s = std::min(m_desiredMinImgValue / minValue, m_decreaseStepRatio);
        if (e <= m_exposureMaxDesired && g <= m_gainMaxAllowed) {
            // The product shrinks by s: gain 2, exposure 1000 and s 0.25 give gain 1 (0.5 clamped)
            // and exposure 500.
            G = std::max(s * g, 1.0f);
            E = std::max(s * e * g / G, 0.0f);
        } else if (g > m_gainMaxAllowed) {
            G = m_gainMaxAllowed;
            E = clampTo(g * e / m_gainMaxAllowed * s, 0.0f, m_reallyMaxExposure);
        } else {
            const float X = g * e * s;
            G = clampTo(X / m_exposureMaxDesired, 1.0f, m_gainMaxAllowed);
            E = clampTo(X / G, 0.0f, m_reallyMaxExposure);
        }
    } else if (e <= m_exposureMaxDesired && g <= m_gainMaxAllowed) {
        // In range: done once exposure is at its desired maximum or the gain is 1.
        if (e == m_exposureMaxDesired || g == 1.0f) return writeResults(e, g);
        // Gain moves into exposure at a constant product: less noise.
        E = std::min(g * e, m_exposureMaxDesired);
        // Example: gain 4 and exposure 500 with a desired maximum of 1000 give exposure 1000 and
        // gain 2.
        G = (e / E) * g;
    } else {
        if (e >= m_exposureMaxDesired && g == m_gainMaxAllowed) return writeResults(e, g);
        towardsTarget();
    }

    // The exposure is truncated to the camera's integer value.
    const auto exposureOut = static_cast<uint32_t>(E);
    hr = api::SetProperty(CAPTURE_EXPOSURE, &exposureOut, sizeof(exposureOut));
    if (hr >= 0) hr = api::SetProperty(CAPTURE_GAIN, &G, sizeof(G));
    if (hr < 0) {
        VC_CONTROLLER_REPORT_WRITE(hr);
        return hr;
    }
    // The result of this frame is that of waiting for the camera to apply the new pair.
    return settle();
}

// --- NoneCamController and SimulatedCamController ---------------------------

NoneCamController::NoneCamController() : ICamController("NONE") {}

VC_RESULT NoneCamController::init() { return VC_OK; }
VC_RESULT NoneCamController::trainInit(ParameterSet&) { return VC_OK; }

VC_RESULT NoneCamController::process(const cv::Mat&, const cv::Mat&)
{
    // Converges on its first call and never touches the camera.
    m_converged = 1;
    return VC_OK;
}

// Naming `ICamController` here is possible only because it is a virtual base, so this class's name
// is the one it gets.
SimulatedCamController::SimulatedCamController() : ICamController("SIMULATED"), NoneCamController() {}

VC_RESULT SimulatedCamController::init() { return VC_OK; }

VC_RESULT SimulatedCamController::trainInit(ParameterSet&)
{
    // Convergence follows on the fourth `process` call after this.
    m_calls = 0;
    m_converged = 0;
    m_limit = 4;
    return VC_OK;
}

VC_RESULT SimulatedCamController::process(const cv::Mat&, const cv::Mat&)
{
    if (++m_calls >= m_limit) m_converged = 1;
    return VC_OK;
}

} // namespace halvern_sdk::video_capture
