/*
 * Builds the fist trackers by name and implements their frame-by-frame update. The factory maps
 * each type string to a maker. The empty tracker returns every detection untouched. The smoother
 * keeps an accepted circle (m_last, m_lastRadius), a jump counter and two exponential smoothers
 * fed from each accepted detection. init creates the smoothers, update still works without them,
 * and resetState clears only the smoothers.
 */
#include "zarun/object_detection/outlier_remover_2d/parts_based_outlier_removers/fist_tracker/FistTracker.h"

#include <cmath>

#include "data_abstraction/ParameterReader.h"

namespace halvern_sdk::zarun {

const FistTracker::Factory& FistTracker::factory()
{
    // A function-local static, so the table is built once, on the first call.
    static const Factory table({
        {"FIST_EXPONENTIAL_SMOOTHER", Factory::make<ExponentialSmootherFistTracker>},
        {"FIST_EMPTY_TRACKER", Factory::make<EmptyFistTracker>},
    });
    return table;
}

std::unique_ptr<FistTracker> createFistTracker(const std::string& type) { return FistTracker::factory().create(type); }

RESULT EmptyFistTracker::init(data_abstraction::ParameterSet& /*params*/) { return RESULT_OK; }

RESULT EmptyFistTracker::update(cv::Point& /*centre*/, float& /*radius*/) { return RESULT_OK; }

void ExponentialSmootherFistTracker::CentreSmoother::take(const cv::Point& p)
{
    // The first value is taken as is; after that each coordinate is round(value * (1 - alpha)) +
    // round(p * alpha), e.g. alpha 0.3, value 100 and p 110 give 70 + 33 = 103.
    if (!initialised) {
        set(p);
        return;
    }
    // Each product rounded on its own, as the running value is whole pixels.
    value.x = static_cast<int>(std::lround(value.x * oneMinusAlpha)) + static_cast<int>(std::lround(p.x * alpha));
    value.y = static_cast<int>(std::lround(value.y * oneMinusAlpha)) + static_cast<int>(std::lround(p.y * alpha));
}

void ExponentialSmootherFistTracker::CentreSmoother::set(const cv::Point& p)
{
    value = p;
    initialised = true;
}

void ExponentialSmootherFistTracker::RadiusSmoother::take(float r)
{
    if (!initialised) {
        set(r);
        return;
    }
    // An unrounded float blend: alpha 0.5, value 20 and r 30 give 25.
    value = value * oneMinusAlpha + alpha * r;
}

void ExponentialSmootherFistTracker::RadiusSmoother::set(float r)
{
    value = r;
    initialised = true;
}

ExponentialSmootherFistTracker::ExponentialSmootherFistTracker() = default;

ExponentialSmootherFistTracker::~ExponentialSmootherFistTracker() = default;

RESULT ExponentialSmootherFistTracker::init(data_abstraction::ParameterSet& params)
{
    // Every key is checked before any is read, so a missing one returns before a member changes.
    for (const char* key : {"gravity_field", "alpha_center", "alpha_radius", "extrapolation_limit"}) {
        if (!params.isDefined(key)) {
            ZARUN_REPORT_ERROR(std::string("Parameter ") + key + " not found!");
            return RESULT_BAD_PARAMETER;
        }
    }
    int32_t gravityField = 0, extrapolationLimit = 0;
    float alphaCentre = 0.0f, alphaRadius = 0.0f;
    data_abstraction::ParameterReader read(params);
    read("gravity_field", gravityField)("extrapolation_limit", extrapolationLimit)("alpha_center", alphaCentre)(
        "alpha_radius", alphaRadius);
    // Members are assigned only after all four reads succeed; the new smoothers start
    // uninitialised, so a second init forgets the smoothed values but keeps the track.
    if (!read.ok()) return read.result();
    m_gravityField = gravityField;
    m_extrapolationLimit = extrapolationLimit;
    m_centre = std::make_unique<CentreSmoother>();
    m_centre->alpha = alphaCentre;
    m_centre->oneMinusAlpha = 1.0f - alphaCentre;
    m_radius = std::make_unique<RadiusSmoother>();
    m_radius->alpha = alphaRadius;
    m_radius->oneMinusAlpha = 1.0f - alphaRadius;
    return RESULT_OK;
}

RESULT ExponentialSmootherFistTracker::update(cv::Point& centre, float& radius)
{
    // Before init there are no smoothers; the track itself still works.
    CentreSmoother fallbackCentre;
    RadiusSmoother fallbackRadius;
    // The fallbacks are locals of this call, so without init nothing smoothed persists between
    // frames.
    CentreSmoother& smoothCentre = m_centre ? *m_centre : fallbackCentre;
    RadiusSmoother& smoothRadius = m_radius ? *m_radius : fallbackRadius;

    // A negative column or row means no detection this frame; it neither moves the track nor
    // counts as a jump.
    const bool valid = centre.x >= 0 && centre.y >= 0;
    if (tracking()) {
        if (valid) {
            const double dx = static_cast<double>(m_last.x) - centre.x;
            const double dy = static_cast<double>(m_last.y) - centre.y;
            // Squares are compared in double so large distances cannot overflow int arithmetic;
            // with a field of 40, a detection 30 right and 30 down (1800 > 1600) is a jump.
            const double field = static_cast<double>(m_gravityField);
            if (dy * dy + dx * dx <= field * field) {
                smoothCentre.take(centre);
                smoothRadius.take(radius);
                m_last = centre;
                m_lastRadius = radius;
                if (m_extrapolating) {
                    m_extrapolating = false;
                    m_jumps = 0;
                }
            } else {
                // m_jumps counts jumps since the last accepted detection, which clears it; with
                // extrapolation_limit 3 the third jump in a row drops the track, and a limit of 0
                // or below drops it at the first jump.
                ++m_jumps;
                m_extrapolating = true;
                // The smoothers are set back to the held circle, so the next accepted detection
                // blends from there.
                smoothCentre.set(m_last);
                smoothRadius.set(m_lastRadius);
                if (m_jumps >= m_extrapolationLimit) {
                    m_extrapolating = false;
                    // Back to the no-track state; the next valid detection starts a new track in
                    // the branch below.
                    m_last = cv::Point(-1, -1);
                    m_lastRadius = 0.0f;
                    m_jumps = 0;
                }
            }
        }
    } else if (valid) {
        // No track: the first valid detection is taken whatever its distance.
        m_last = centre;
        m_lastRadius = radius;
        smoothCentre.set(centre);
        smoothRadius.set(radius);
    }
    // The accepted circle is handed back, not the smoothed one; while no track exists this is (-1,
    // -1) with radius 0.
    centre = m_last;
    radius = m_lastRadius;
    return RESULT_OK;
}

RESULT ExponentialSmootherFistTracker::resetState()
{
    // Each alpha is kept while the value is zeroed and marked uninitialised, so the next take
    // starts from its input; m_last and the jump count stay.
    if (m_centre) *m_centre = CentreSmoother{m_centre->alpha, m_centre->oneMinusAlpha, {0, 0}, false};
    if (m_radius) *m_radius = RadiusSmoother{m_radius->alpha, m_radius->oneMinusAlpha, 0.0f, false};
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
