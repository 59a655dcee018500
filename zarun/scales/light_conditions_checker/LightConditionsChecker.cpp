/*
 * Runs the grey-histogram light check for one camera of a frame. init takes the master sensor's
 * exposure and gain when a camera is up, then reads the thresholds. process decides per frame
 * whether a check is due and builds a masked histogram of the grey image. It judges that histogram
 * dark, bright, high-contrast or good and passes the judgement to debounce, which reports a change
 * only once it has lasted. The last check time and the pending and reported conditions carry over
 * from frame to frame.
 */
#include "zarun/scales/light_conditions_checker/LightConditionsChecker.h"

#include <opencv2/imgproc.hpp>

#include "data_abstraction/ParameterReader.h"
#include "video_capture/VideoCaptureApi.h"
#include "zarun/scales/utils/ImageOperations.h"

namespace halvern_sdk::zarun {

using data_abstraction::ParameterSet;
using data_abstraction::ZarunFrame;

namespace {

// Exposures at or below this are short: only then may a scene be too bright.
constexpr float kShortExposure = 20.0f;

// Time differences are taken on the low 32 bits and cast through uint32_t, so a wrap of that word
// still gives the small elapsed time: last 0xFFFFFFF0 and now 0x00000010 give 0x20, that is 32 ms.
uint32_t low32(uint64_t value) { return static_cast<uint32_t>(value & 0xFFFFFFFFu); }

} // namespace

LightConditionsChecker* LightConditionsChecker::create(const std::string& type, PIPELINE_STATE state,
                                                       data_abstraction::VC_CAMERA, const ZarunCache& cache)
{
    if (type == "GRAY_HIST_LIGHT_CHECK") return new LightConditionsChecker(type, state, cache);
    ZARUN_REPORT_ERROR("Specified Light Checker is not defined");
    return nullptr;
}

LightConditionsChecker::LightConditionsChecker(const std::string& name, PIPELINE_STATE state,
                                               const ZarunCache& cache)
    : BaseModule(name, state, cache)
{
}

RESULT LightConditionsChecker::init(ParameterSet& params)
{
    // m_cameraAvailable becomes true only when the exposure read succeeds. A failed exposure read
    // leaves the checker camera-less without an error, while a failed gain read after it ends init
    // with RESULT_CAMERA_FAILURE.
    m_cameraAvailable = false;
    if (video_capture::api::HasInitialisedCamera()) {
        video_capture::Camera* camera = video_capture::api::GetCamera("").get();
        uint32_t exposure = 0;
        if (camera && camera->GetExposure(&exposure, nullptr) >= 0) {
            m_cameraAvailable = true;
            m_exposure = static_cast<float>(exposure);
            camera = video_capture::api::GetCamera("").get();
            const int hr = camera ? static_cast<int>(camera->GetGain(&m_gain, nullptr))
                                  : static_cast<int>(video_capture::VC_NOT_INITIALISED);
            if (hr < 0) {
                ZARUN_REPORT_ERROR(data_abstraction::failedCalleeMessage(hr, __FILE__, __LINE__));
                return RESULT_CAMERA_FAILURE;
            }
        }
    }
    static const char* const kKeys[] = {"debug_light_conditions", "min_too_dark_pixel_ratio",
                                        "min_too_bright_pixel_ratio", "light_check_offline",
                                        "min_interval_bad_light", "reset_exposure_every_ms",
                                        "gainMaxAllowed", "exposureMaxAllowed", "settling_time_frames"};
    // Every listed key must be defined before any is read; the first missing one ends init with
    // RESULT_BAD_PARAMETER.
    for (const char* key : kKeys) {
        if (!params.isDefined(key)) {
            ZARUN_REPORT_ERROR(std::string("Parameter ") + key + " not found!");
            return RESULT_BAD_PARAMETER;
        }
    }
    bool debug = false, offline = false;
    float darkRatio = 0, brightRatio = 0, gainMax = 0, exposureMax = 0;
    int minIntervalBad = 0, resetEvery = 0;
    data_abstraction::ParameterReader read(params);
    read("debug_light_conditions", debug)("min_too_dark_pixel_ratio", darkRatio)("min_too_bright_pixel_ratio",
                                                                                   brightRatio)(
        "light_check_offline", offline)("min_interval_bad_light", minIntervalBad)("reset_exposure_every_ms",
                                                                                  resetEvery)(
        "gainMaxAllowed", gainMax)("exposureMaxAllowed", exposureMax);
    // The thresholds and m_initialised are written only after all reads succeed, so a failed read
    // leaves them as they were.
    if (!read.ok()) return read.result();
    m_debug = debug;
    m_minTooDarkPixelRatio = darkRatio;
    m_minTooBrightPixelRatio = brightRatio;
    m_lightCheckOffline = offline;
    m_minIntervalBadLight = minIntervalBad;
    m_resetExposureEveryMs = resetEvery;
    m_gainMaxAllowed = gainMax;
    m_exposureMaxAllowed = exposureMax;
    m_initialised = true;
    return RESULT_OK;
}

void LightConditionsChecker::greyHistogram(const cv::Mat& image, const cv::Mat& mask, int bins, cv::Mat& hist)
{
    // With the default 128 bins each bin spans two grey levels; accumulate is false, so hist is
    // rebuilt, not added to.
    cv::Mat grey;
    cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
    const int channels[] = {0};
    const int sizes[] = {bins};
    const float range[] = {0.0f, 256.0f};
    const float* ranges[] = {range};
    cv::calcHist(&grey, 1, channels, mask, hist, 1, sizes, ranges, true, false);
}

RESULT LightConditionsChecker::process(const ZarunFrame& frame, const cv::Mat& mask, const float exposure,
                                       const float gain, LIGHT_CONDITION_ID& light, bool& changed)
{
    // `changed` is first written further down; the early returns before that leave the caller's
    // value untouched.
    light = LIGHT_CONDITION_UNKNOWN;
    if (!m_initialised) return RESULT_NO_IMAGE;

    const uint64_t stamp = frame.timeStamp[m_camera == data_abstraction::VC_SLAVE ? 1 : 0];
    if (m_cameraAvailable) {
        // A first check (no previous time) counts as a full interval, so it always runs. After
        // that, with a 1000 ms interval, a frame 400 ms after the last check with unchanged
        // exposure and gain returns with light still UNKNOWN.
        const int64_t dt = m_lastCheckTimeMs == 0
                               ? m_checkIntervalMs
                               : static_cast<int64_t>(static_cast<uint32_t>(low32(stamp) - low32(m_lastCheckTimeMs)));
        if (dt < m_checkIntervalMs && gain == m_gain && exposure == m_exposure) return RESULT_OK;
        m_exposure = exposure;
        m_gain = gain;
        // Exact float comparisons: too dark is judged only when gain or exposure sits exactly at
        // its configured maximum, too bright only at exposures of 20 or less.
        m_tooDarkPossible = gain == m_gainMaxAllowed || exposure == m_exposureMaxAllowed;
        m_tooBrightPossible = exposure <= kShortExposure;
    } else {
        // Without a camera nothing is checked unless light_check_offline is set; then both
        // extremes may be judged, and no interval applies.
        if (!m_lightCheckOffline) {
            m_tooDarkPossible = false;
            m_tooBrightPossible = false;
            return RESULT_OK;
        }
        m_tooDarkPossible = true;
        m_tooBrightPossible = true;
    }

    light = LIGHT_CONDITION_GOOD;
    m_checkTimeMs = stamp;
    changed = false;

    cv::Mat image;
    frame.getImage(image, m_camera);
    if (image.empty() || image.channels() != 3) {
        ZARUN_REPORT_ERROR("input image invalid");
        return RESULT_FAILURE;
    }
    cv::Mat hist;
    try {
        cv::Mat single = mask;
        if (mask.channels() > 1) utils::makeSingleChannel(mask, single);
        // An empty or all-zero mask gives GOOD with changed false and does not advance
        // m_lastCheckTimeMs, so debounce's next interval still counts from the previous check.
        if (single.empty() || cv::countNonZero(single) == 0) return RESULT_OK;
        greyHistogram(image, single, m_histogramBins, hist);
    } catch (const cv::Exception& e) {
        ZARUN_REPORT_ERROR(e.what());
        return RESULT_FAILURE;
    }

    // dark is the share in the first m_darkBins bins (12 of 128, grey below 24), bright the share
    // in the last bin, and middle leaves out both end bins.
    const float* h = hist.ptr<float>(0);
    const int last = m_histogramBins - 1;
    double total = 0.0, darkSum = 0.0, middle = 0.0;
    for (int i = 0; i < m_histogramBins; ++i) {
        total += h[i];
        if (i < m_darkBins) darkSum += h[i];
        if (i >= 1 && i < last) middle += h[i];
    }
    const double dark = darkSum / total;
    const double bright = h[last] / total;
    const bool brightEnd = h[last] > h[last - 1];
    LIGHT_CONDITION_ID judgement = LIGHT_CONDITION_GOOD;
    // Checked in this order, the first match wins. High contrast needs both end bins above their
    // neighbours and the top bin above half the middle mass: with middle 400, h[last] must exceed
    // 200.
    if (m_tooDarkPossible && dark > m_minTooDarkPixelRatio)
        judgement = LIGHT_CONDITION_TOO_DARK;
    else if (m_tooBrightPossible && bright > m_minTooBrightPixelRatio && brightEnd)
        judgement = LIGHT_CONDITION_TOO_BRIGHT;
    else if (brightEnd && h[0] > h[1] && 2.0 * h[last] > middle)
        judgement = LIGHT_CONDITION_HIGH_CONTRAST;
    light = judgement;

    // m_lastCheckTimeMs moves on only after debounce, which measures the time since the previous
    // check from it.
    debounce(light, changed);
    m_lastCheckTimeMs = m_checkTimeMs;
    return RESULT_OK;
}

void LightConditionsChecker::debounce(LIGHT_CONDITION_ID& light, bool& changed)
{
    changed = false;
    // A judgement equal to the reported one clears both timers, so any pending change must start
    // over.
    if (light == m_reportedCondition) {
        m_badTimeMs = 0;
        m_goodTimeMs = 0;
        return;
    }
    // The first check after start adds no time.
    const int32_t dt = m_lastCheckTimeMs == 0
                           ? 0
                           : static_cast<int32_t>(low32(m_checkTimeMs) - low32(m_lastCheckTimeMs));
    // Returning to GOOD needs more than 1.1 times reset_exposure_every_ms of GOOD checks in a row:
    // with 1000 that is over 1100 ms. The reported condition starts UNKNOWN, so the first GOOD
    // report waits that long too.
    if (light == LIGHT_CONDITION_GOOD) {
        m_goodTimeMs += dt;
        if (static_cast<double>(m_goodTimeMs) > 1.1 * static_cast<double>(m_resetExposureEveryMs)) {
            m_goodTimeMs = 0;
            changed = true;
            m_reportedCondition = LIGHT_CONDITION_GOOD;
        }
        return;
    }
    m_goodTimeMs = 0;
    // A new bad condition restarts its timer at zero, so the time up to its second check is not
    // counted; a GOOD check in between does not clear this timer.
    if (light == m_pendingCondition) {
        m_badTimeMs += dt;
    } else {
        m_pendingCondition = light;
        m_badTimeMs = 0;
    }
    if (m_badTimeMs > m_minIntervalBadLight) {
        changed = true;
        m_reportedCondition = light;
        m_badTimeMs = 0;
    }
}

} // namespace halvern_sdk::zarun
