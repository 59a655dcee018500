/*
 * Sets exposure and gain from a histogram of the masked grey image, taken over logarithms of
 * table-mapped grey values. trainInit reads and checks the settings, derives the bin range and the
 * bins of the target bounds and saturation threshold, and reads the camera's current settings.
 * Each process waits out settling, reads the settings back, builds the histogram, finds the window
 * start that best fits the target region, and scales the exposure-gain product so that this start
 * moves to the lower target bin. When the first histogram is saturated enough, it takes one
 * shorter shot and from then on extends each histogram's top with that shot (bracketing states 0,
 * 1, 2). finalize writes the chosen settings once, and the converged controller rewrites them
 * periodically.
 */
#include "zarun/scales/camera_controller/HistoBasedController.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <sstream>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "data_abstraction/ParameterReader.h"
#include "zarun/scales/camera_controller/CamControllerSupport.h"
#include "zarun/scales/utils/ImageOperations.h"

namespace halvern_sdk::video_capture {

using data_abstraction::ParameterSet;

namespace {

constexpr VC_RESULT kInitFailed = VC_DEVICE_FAILURE;  // -8
// After convergence the held settings are written again on every 600th call that gets past
// settling, counting from the first such call.
constexpr int kRefreshPeriod = 600;

// Knots (grey value, mapped value) of a piecewise-linear map. The first coordinates rise strictly,
// which the interpolation's division needs.
constexpr std::array<std::array<float, 2>, 17> kResponse{{{0, 0},
                                                          {8, 16},
                                                          {20, 32},
                                                          {42, 64},
                                                          {78, 128},
                                                          {95, 160},
                                                          {110, 192},
                                                          {124, 224},
                                                          {137, 256},
                                                          {151, 288},
                                                          {162, 320},
                                                          {179, 384},
                                                          {193, 448},
                                                          {214, 576},
                                                          {228, 704},
                                                          {240, 832},
                                                          {255, 1023}}};

// Sum of bins [from, to), clipped to the histogram's rows; an empty or inverted range gives 0.
float sumOf(const cv::Mat& hist, int from, int to)
{
    from = std::max(from, 0);
    to = std::min(to, hist.rows);
    float sum = 0.0f;
    for (int i = from; i < to; ++i) sum += hist.at<float>(i);
    return sum;
}

} // namespace

HistoBasedController::HistoBasedController() : ICamController("HISTOGRAM_TRAINER") {}

HistoBasedController::~HistoBasedController() = default;

VC_RESULT HistoBasedController::init()
{
    ZARUN_REPORT_ERROR("Obsloete, use ::trainInit(Camera* cam, data_abstraction::ParameterSet& params) instead");
    return kInitFailed;
}

// Finds the segment whose right knot is the first at or above value and interpolates on it. Values
// up to the second knot use segment 0, and values above the last knot extend the last segment.
// Example: 100 falls on segment 5 (95 to 110 mapping to 160 to 192), giving 160 + 5·32/15 ≈ 170.7;
// 1 gives 2.
float HistoBasedController::linearizePixelValue(float value)
{
    size_t segment = 0;  // segment k runs from knot k to knot k + 1
    if (value > kResponse[1][0]) {
        segment = kResponse.size() - 2;
        for (size_t k = 1; k + 1 < kResponse.size(); ++k) {
            if (kResponse[k + 1][0] >= value) {
                segment = k;
                break;
            }
        }
    }
    const auto& a = kResponse[segment];
    const auto& b = kResponse[segment + 1];
    return a[1] + (value - a[0]) * (b[1] - a[1]) / (b[0] - a[0]);
}

// The bin that holds the logarithm of value, rounded up. Example: with extrapolated_value_max 255
// and 64 bins, m_logMin is log 2 and the width is log(1023/2)/64 ≈ 0.0975, so 100 gives
// ceil(log(170.7/2)/0.0975) = ceil(45.6) = 46.
int HistoBasedController::binOf(float value) const
{
    return static_cast<int>(std::ceil((std::log(linearizePixelValue(value)) - m_logMin) / m_binWidth));
}

VC_RESULT HistoBasedController::trainInit(ParameterSet& params)
{
    if (!detail::initialisedCamera()) {
        ZARUN_REPORT_ERROR("Controller initialization failed: uninitialized camera.");
        return kInitFailed;
    }
    uint32_t current = 0;
    float currentGain = 0.0f;
    if (detail::readExposureGain(current, currentGain) < 0) return kInitFailed;

    if (!detail::readWhiteBalanceGains(params, m_whiteBalanceGains)) return kInitFailed;
    data_abstraction::ParameterReader read(params);

    // Read into locals: a failed trainInit leaves the running set-up whole.
    HistoBasedController c;
    read("gainMaxAllowed", c.m_gainMaxAllowed)("exposureMaxAllowed", c.m_exposureMaxAllowed)(
        "min_change_ratio_to_continue", c.m_minChangeRatioToContinue)("min_improvement_to_continue",
                                                                       c.m_minImprovementToContinue)(
        "settling_time_frames", c.m_settlingTimeFrames)("high_irradiance_weight", c.m_highIrradianceWeight)(
        "saturated_weight", c.m_saturatedWeight)("num_bins", c.m_numBins)("extrapolated_value_max",
                                                                           c.m_extrapolatedValueMax)(
        "hist_target_region_lb", c.m_histTargetRegionLb)("hist_target_region_ub", c.m_histTargetRegionUb)(
        "hist_saturation_tresh", c.m_histSaturationThresh)("hist_push_up_to", c.m_histPushUpTo)(
        "saturated_area_threshold", c.m_saturatedAreaThreshold)("max_iterations", c.m_maxIterations);
    if (!read.ok()) return kInitFailed;
    // With 1 no call after a change would ever get past settling, with 0 the
    // settle count would be taken modulo zero.
    if (c.m_settlingTimeFrames < 2) {
        ZARUN_REPORT_ERROR("Parameter settling_time_frames must be 2 or more");
        return kInitFailed;
    }
    // The histogram needs bins over a range that grows with the pixel value.
    if (c.m_numBins < 1 || !(c.m_extrapolatedValueMax > 1.0f)) {
        ZARUN_REPORT_ERROR("Parameter num_bins must be positive and extrapolated_value_max above 1");
        return kInitFailed;
    }

    // These are copied only after both checks pass.
    m_gainMaxAllowed = c.m_gainMaxAllowed;
    m_exposureMaxAllowed = c.m_exposureMaxAllowed;
    m_minChangeRatioToContinue = c.m_minChangeRatioToContinue;
    m_minImprovementToContinue = c.m_minImprovementToContinue;
    m_settlingTimeFrames = c.m_settlingTimeFrames;
    m_highIrradianceWeight = c.m_highIrradianceWeight;
    m_saturatedWeight = c.m_saturatedWeight;
    m_numBins = c.m_numBins;
    m_extrapolatedValueMax = c.m_extrapolatedValueMax;
    m_histTargetRegionLb = c.m_histTargetRegionLb;
    m_histTargetRegionUb = c.m_histTargetRegionUb;
    m_histSaturationThresh = c.m_histSaturationThresh;
    m_histPushUpTo = c.m_histPushUpTo;
    m_saturatedAreaThreshold = c.m_saturatedAreaThreshold;
    m_maxIterations = c.m_maxIterations;

    // The histogram spans the logarithms of the mapped values from grey 1 up to
    // extrapolated_value_max; a value above 255 reaches past the table by extending its last
    // segment.
    m_logMin = std::log(linearizePixelValue(1.0f));
    m_logMax = std::log(linearizePixelValue(m_extrapolatedValueMax));
    m_binWidth = (m_logMax - m_logMin) / static_cast<float>(m_numBins);
    // Window bounds in bins: the target region runs from m_lbBin up to m_ubBin, and mass from
    // m_satBin upward counts as saturated.
    m_lbBin = binOf(m_histTargetRegionLb);
    m_ubBin = binOf(m_histTargetRegionUb);
    m_satBin = binOf(m_histSaturationThresh);

    // The held settings start as the camera's current ones, and the first step compares them with
    // what it reads back.
    VC_RESULT hr = api::GetProperty(CAPTURE_EXPOSURE, &m_exposure, sizeof(m_exposure));
    if (hr >= 0) hr = api::GetProperty(CAPTURE_GAIN, &m_gain, sizeof(m_gain));
    if (hr < 0) {
        VC_CONTROLLER_REPORT_WRITE(hr);
        return hr;
    }
    m_refreshCounter = 0;
    m_initialized = true;
    m_converged = 0;
    m_unchangedCount = 0;
    m_settleCounter = 0;
    // Settings that read back unchanged on two calls in a row are finalised.
    m_unchangedLimit = 2;
    // Settling starts at 1 with a zero counter, so the first process passes the settle check at
    // once (counter 1) and takes a control step.
    m_settling = 1;
    m_storedExposure = 0.0f;
    m_storedGain = 0.0f;
    m_storedHist.release();
    m_bracketing = 0;
    m_iterations = 0;
    m_finalized = false;
    return VC_OK;
}

VC_RESULT HistoBasedController::getHistogram(const cv::Mat& image, const cv::Mat& mask, cv::Mat& hist,
                                             float& exposure, float& gain, bool& usable)
{
    usable = true;
    // Grey 0 counts as 1 (its logarithm is the range's lower end); the
    // response and the logarithm are one table per grey level.
    cv::Mat lut(1, 256, CV_32F);
    for (int v = 0; v < 256; ++v) lut.at<float>(v) = std::log(linearizePixelValue(static_cast<float>(std::max(v, 1))));
    cv::Mat grey;
    cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
    cv::LUT(grey, lut, m_logImage);

    const int channels[] = {0};
    const int sizes[] = {m_numBins};
    const float range[] = {m_logMin, m_logMax};
    const float* ranges[] = {range};
    // Uniform bins over [m_logMin, m_logMax) count only non-zero mask pixels; a level whose
    // logarithm reaches m_logMax is left out.
    cv::calcHist(&m_logImage, 1, channels, mask, hist, 1, sizes, ranges, true, false);
    const float total = static_cast<float>(cv::sum(hist)[0]);
    if (!(total > 0.0f)) {
        usable = false;
        return VC_OK;
    }
    // Normalised to sum 1, so thresholds and scores are fractions of the counted masked area.
    hist /= total;

    if (m_bracketing == 1) {
        // This image was taken with the short exposure: the long one's
        // histogram is the one to control with, the short one extends it.
        cv::Mat shortHist = hist.clone();
        hist = m_storedHist.clone();
        m_storedHist = shortHist;
        // The caller's exposure and gain become the long shot's values and the stored ones become
        // the short shot's, so the shift below compares long with short.
        std::swap(exposure, m_storedExposure);
        std::swap(gain, m_storedGain);
        m_bracketing = 2;
    }
    // State 2 stays for the rest of the run, and each later histogram is extended from the one
    // stored short shot.
    if (m_bracketing == 2) {
        const int n = m_numBins;
        // Settings read back as zero give no exposure ratio to shift by.
        if (!(gain * exposure > 0.0f) || !(m_storedGain * m_storedExposure > 0.0f)) {
            usable = false;
            return VC_OK;
        }
        // The number of bins the short histogram must move up to line up with the current one: the
        // log ratio of the exposure-gain products over the bin width, truncated toward zero.
        // Example: products 8000 and 1000 at width 0.0975 give ln 8 / 0.0975 ≈ 21.3, so 21.
        const float shiftBins =
            (std::log(gain * exposure) - std::log(m_storedGain * m_storedExposure)) / m_binWidth;
        const int shift = static_cast<int>(std::clamp(shiftBins, -2.0f * n, 2.0f * n));
        const cv::Mat& S = m_storedHist;
        // The short shot's bins that land at or above m_satBin replace the current ones, rescaled
        // by sumH / sumS.
        const float sumS = sumOf(S, std::max(m_satBin - shift, 0), n);
        const float sumH = sumOf(hist, m_satBin, n);
        if (!(sumS > 0.0f)) {
            usable = false;
            return VC_OK;
        }
        for (int i = std::max(m_satBin, 0); i <= n - 2; ++i) {
            const int j = i - shift;
            if (j >= 0 && j < n) hist.at<float>(i) = S.at<float>(j) / sumS * sumH;
        }
        // The last bin collects the short shot's whole tail that maps at or beyond it.
        const int k = std::max(n - shift - 1, 0);
        hist.at<float>(n - 1) = sumOf(S, k, n) / sumS * sumH;
        return VC_OK;
    }
    // Bracketing starts only on the first control step after trainInit (settle counter 1), and
    // only when the mass at or above m_satBin exceeds saturated_area_threshold.
    if (sumOf(hist, m_satBin, m_numBins) > m_saturatedAreaThreshold && m_settleCounter == 1) {
        m_bracketing = 1;
        m_storedHist = hist.clone();
        m_storedExposure = exposure;
        m_storedGain = gain;
        // exp((m_lbBin − m_satBin)·width) moves the saturation bin down onto the lower target bin,
        // and the product is then halved. The gain is kept and the exposure takes the change;
        // below exposure 1, the exposure is 1 and the gain takes the product, at least 1.
        const float P = 0.5f * std::exp(static_cast<float>(m_lbBin - m_satBin) * m_binWidth) * exposure * gain;
        float E = P / gain, G = gain;
        if (E < 1.0f) {
            E = 1.0f;
            G = std::max(P, 1.0f);
        }
        const VC_RESULT hr = detail::writeExposureGain(static_cast<uint32_t>(E), G);
        if (hr < 0) {
            VC_CONTROLLER_REPORT_READ(hr);
            return hr;
        }
        // process returns after this without a step, and the short shot is histogrammed once
        // settling has passed.
        m_settling = 1;
    }
    return VC_OK;
}

float HistoBasedController::scoreWindow(const cv::Mat& hist, int start, int top) const
{
    // The window spans top − m_lbBin bins from start, which is the width the region from m_lbBin
    // to top has now, cut off at the histogram's end.
    const int end = std::min(start - m_lbBin + top, m_numBins);
    float score = sumOf(hist, start, end);
    if (m_bracketing == 2) {
        // On an extended histogram, the mass above the window and the mass in the window's own
        // saturated part are subtracted with their weights.
        score -= m_highIrradianceWeight * sumOf(hist, end, m_numBins);
        score -= m_saturatedWeight * sumOf(hist, start + m_satBin - m_lbBin, end);
    }
    return score;
}

int HistoBasedController::findBestWindowStart(const cv::Mat& hist, float& best, float& base) const
{
    // Without bracketing the window reaches up to the saturation bin; on an extended histogram it
    // reaches only the upper target bound.
    const int top = m_bracketing == 0 ? m_satBin : m_ubBin;
    int last = 0;
    for (int i = m_numBins - 1; i >= 0; --i) {
        if (hist.at<float>(i) != 0.0f) {
            last = i;
            break;
        }
    }
    // base scores the current settings (start at m_lbBin). Candidates run from the highest start
    // whose window still fits down to 0. A strictly better score wins; on a tie, the lower start
    // wins only while the highest non-empty bin lies below that start's saturation bin.
    base = best = scoreWindow(hist, m_lbBin, top);
    int b = m_lbBin;
    for (int i = m_numBins - top + m_lbBin; i >= 0; --i) {
        const float sc = scoreWindow(hist, i, top);
        if (sc > best || (sc == best && last < i + m_satBin - m_lbBin)) {
            b = i;
            best = sc;
        }
    }
    return b;
}

VC_RESULT HistoBasedController::finalize(float exposure, float gain)
{
    m_finalized = true;
    // m_finalized is set before the range check, so a rejected pair still ends the search and the
    // next call past settling marks the controller converged. The allowed range is exposure 0 to
    // exposureMaxAllowed and gain 1 to gainMaxAllowed.
    if (exposure < 0.0f || exposure > m_exposureMaxAllowed || gain < 1.0f || gain > m_gainMaxAllowed) {
        std::ostringstream text;
        text << "Error in exposure algo, exposure = " << exposure << ", gain = " << gain;
        ZARUN_REPORT_ERROR(text.str());
        return VC_FAILURE;
    }
    m_exposure = static_cast<uint32_t>(exposure);
    m_gain = gain;
    const VC_RESULT hr = detail::writeExposureGain(m_exposure, m_gain);
    if (hr != VC_OK) {
        VC_CONTROLLER_REPORT_WRITE(hr);
        return hr;
    }
    // Once this write has settled, the m_finalized branch in process marks the controller
    // converged.
    m_settling = 1;
    return VC_OK;
}

VC_RESULT HistoBasedController::process(const cv::Mat& image, const cv::Mat& mask)
{
    if (!m_initialized) return VC_NOT_INITIALISED;
    // The image must have 3 channels. An empty mask, or one with no non-zero pixel, is not an
    // error: the call does nothing and does not even count toward settling.
    if (!image.data || image.empty() || image.channels() != 3) {
        ZARUN_REPORT_ERROR("input image invalid");
        return VC_FAILURE;
    }
    cv::Mat single;
    try {
        if (mask.empty()) return VC_OK;
        if (mask.channels() == 1)
            single = mask;
        else
            utils::makeSingleChannel(mask, single);
        if (cv::countNonZero(single) == 0) return VC_OK;
        if (single.size() != image.size() || single.depth() != CV_8U) {
            ZARUN_REPORT_ERROR("input mask should have the input image's size");
            return VC_FAILURE;
        }
    } catch (const cv::Exception& e) {
        ZARUN_REPORT_ERROR(e.what());
        return VC_FAILURE;
    }

    if (m_settling == 1) {
        ++m_settleCounter;
        // A change waits settling_time_frames calls. After a step the counter is ≡ 1, so with 3
        // the next two calls bring it to ≡ 2 and ≡ 0 and return early, and the third, at ≡ 1,
        // proceeds.
        if (m_settleCounter % m_settlingTimeFrames != 1) return VC_OK;
        m_settling = 0;
    }

    if (m_converged != 0) {
        m_converged = 1;
        const int taken = m_refreshCounter++;
        // Refreshes write the held settings, not a read-back, and start another settle.
        if (taken % kRefreshPeriod != 0) return VC_OK;
        VC_RESULT hr = api::SetProperty(CAPTURE_EXPOSURE, &m_exposure, sizeof(m_exposure));
        if (hr >= 0) hr = api::SetProperty(CAPTURE_GAIN, &m_gain, sizeof(m_gain));
        if (hr < 0) {
            VC_CONTROLLER_REPORT_WRITE(hr);
            return hr;
        }
        m_settling = 1;
        return VC_OK;
    }
    if (m_finalized) {
        m_converged = 1;
        return VC_OK;
    }

    ++m_iterations;
    uint32_t exposureRead = 0;
    float gainRead = 0.0f;
    VC_RESULT hr = detail::readExposureGain(exposureRead, gainRead);
    if (hr < 0) {
        VC_CONTROLLER_REPORT_READ(hr);
        return hr;
    }
    float e = static_cast<float>(exposureRead);
    float g = gainRead;
    // Settings that read back equal to the held ones on m_unchangedLimit calls in a row are final;
    // any difference restarts the count.
    if (exposureRead == m_exposure && g == m_gain) {
        if (++m_unchangedCount >= m_unchangedLimit) return finalize(e, g);
    } else {
        m_unchangedCount = 0;
    }
    m_exposure = exposureRead;
    m_gain = g;

    cv::Mat hist;
    bool usable = true;
    try {
        hr = getHistogram(image, single, hist, e, g, usable);
    } catch (const cv::Exception& ex) {
        ZARUN_REPORT_ERROR(ex.what());
        hr = VC_FAILURE;
    }
    if (hr < 0) {
        VC_CONTROLLER_REPORT_READ(hr);
        return hr;
    }
    // No mass to place (every masked value outside the histogram's range):
    // no step can be derived; the settings stay as they are.
    if (!usable) return VC_OK;
    // The short bracketing shot has just been written, and the next step after settling uses it.
    if (m_bracketing == 1) return VC_OK;

    float best = 0.0f, base = 0.0f;
    const int b = findBestWindowStart(hist, best, base);
    // The factor that moves the best start b onto m_lbBin. Example: b = m_lbBin + 5 at width
    // 0.0975 gives f = exp(−0.4875) ≈ 0.61, so the product drops by about 39%.
    const float f = std::exp(static_cast<float>(m_lbBin - b) * m_binWidth);
    const float P = f * e * g;

    // Converged when the settings read back match the held ones and are within limits, with gain
    // at 1 or exposure at its maximum. In addition, either f must lie within
    // min_change_ratio_to_continue of 1, or no window may beat the current one by
    // min_improvement_to_continue, which is never accepted on the first step.
    const bool smallChange = f >= 1.0f - m_minChangeRatioToContinue && f <= 1.0f + m_minChangeRatioToContinue;
    // The ratio speaks of improvement only for a base score of at least 0.
    // On an extended histogram the penalties can make the current window's score
    // negative: a better window is then an improvement whatever the ratio
    // says, and a fully saturated view would otherwise stop the search at
    // its first step.
    const bool noBetterWindow = base < 0.0f ? !(best > base) : best / base < 1.0f + m_minImprovementToContinue;
    const bool smallImprovement = noBetterWindow && m_settleCounter > 1;
    if (m_exposure == static_cast<uint32_t>(e) && m_gain == g && e <= m_exposureMaxAllowed &&
        g <= m_gainMaxAllowed && (g == 1.0f || e == m_exposureMaxAllowed) && (smallChange || smallImprovement)) {
        m_converged = 1;
        return finalize(e, g);
    }
    // max_iterations counts control steps, not settling calls.
    if (m_iterations >= m_maxIterations) {
        m_converged = 1;
        return finalize(e, g);
    }
    // Exposure takes the product first, up to exposureMaxAllowed, and gain takes the rest.
    // Example: P = 25000 with a maximum of 10000 gives exposure 10000 and gain 2.5. A gain over
    // its maximum finalises at that maximum, and a product under 1 finalises at exposure 1, gain
    // 1.
    if (P < 1.0f) return finalize(1.0f, 1.0f);
    float E = P, G = 1.0f;
    if (P > m_exposureMaxAllowed) {
        E = m_exposureMaxAllowed;
        G = P / E;
    }
    if (G > m_gainMaxAllowed) return finalize(E, m_gainMaxAllowed);

    // The exposure is truncated to whole units. The held settings are not changed here; they are
    // updated from the next read-back.
    const auto exposureOut = static_cast<uint32_t>(E);
    hr = api::SetProperty(CAPTURE_EXPOSURE, &exposureOut, sizeof(exposureOut));
    if (hr >= 0) hr = api::SetProperty(CAPTURE_GAIN, &G, sizeof(G));
    if (hr < 0) {
        VC_CONTROLLER_REPORT_WRITE(hr);
        return hr;
    }
    m_settling = 1;
    return VC_OK;
}

} // namespace halvern_sdk::video_capture
