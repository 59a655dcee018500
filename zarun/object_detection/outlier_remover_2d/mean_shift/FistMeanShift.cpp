/*
 * Builds one fist cluster per 2-D candidate in a single pass. process keeps a copy of the input.
 * buildSamples turns each candidate into a sample carrying its template's pose and the cosine and
 * sine of its turn. computeCluster then gathers, for each posed sample, every posed sample within
 * the angle and scale bandwidths whose position lies inside an ellipse sized by the centre's
 * template box, and takes their score-weighted mean position. Samples and clusters share the
 * candidates' index order, so member indices point into candidates().
 */
#include "zarun/object_detection/outlier_remover_2d/mean_shift/FistMeanShift.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>

#include "data_abstraction/ParameterReader.h"

namespace halvern_sdk::zarun {

using data_abstraction::Candidate2D;
using data_abstraction::ICandidates2D;

FistMeanShift::FistMeanShift(PIPELINE_STATE state, const ZarunCache& cache) : MeanShift(state, cache) {}

FistMeanShift::~FistMeanShift() = default;

// These two keys are checked first so their absence is reported by name. The reader then stops at
// any other missing key, and no bandwidth is stored unless all four were read.
RESULT FistMeanShift::init(data_abstraction::ParameterSet& params)
{
    for (const char* key : {"scale_bandwidth", "angle_bandwidth"}) {
        if (!params.isDefined(key)) {
            ZARUN_REPORT_ERROR(std::string("Parameter ") + key + " not found!");
            return RESULT_BAD_PARAMETER;
        }
    }
    float distX = 0.0f, distY = 0.0f, scale = 0.0f;
    int32_t angle = 0;
    data_abstraction::ParameterReader read(params);
    read("dist_x_bandwidth", distX)("dist_y_bandwidth", distY)("angle_bandwidth", angle)("scale_bandwidth", scale);
    if (!read.ok()) return read.result();
    m_distXBandwidth = distX;
    m_distYBandwidth = distY;
    m_angleBandwidth = angle;
    m_scaleBandwidth = scale;
    m_templateMatcher = nullptr;
    return RESULT_OK;
}

RESULT FistMeanShift::process(const ICandidates2D& input, ICandidates2D* /*output*/)
{
    m_candidates = input;
    m_clusters.clear();
    buildSamples();
    m_clusters.reserve(m_samples.size());
    for (size_t i = 0; i < m_samples.size(); ++i) m_clusters.push_back(computeCluster(i));
    return RESULT_OK;
}

void FistMeanShift::buildSamples()
{
    m_samples.clear();
    std::unique_ptr<data_abstraction::ICandidatesIterator<Candidate2D>> it(m_candidates.createIterator());
    for (Candidate2D* c = it ? it->first() : nullptr; it && !it->isDone(); c = it->next()) {
        Sample sample;
        // Positions are truncated to whole pixels, so 12.9 becomes 12.
        sample.record.x = static_cast<int32_t>(c->x);
        sample.record.y = static_cast<int32_t>(c->y);
        sample.record.weight = c->score;
        if (const linemod::Template* t = referencedTemplate(c->templateRef)) {
            sample.record.scale = t->scale;
            sample.record.angle = t->rotation;
            sample.smallerSide = std::min(t->box.width, t->box.height);
            sample.posed = true;
            // Each visit turns by the sample's own angle: computed once.
            const float theta = -static_cast<float>(t->rotation) * 0.017453292f;
            sample.cosine = std::cos(theta);
            sample.sine = std::sin(theta);
        } else {
            ZARUN_REPORT_ERROR("Candidate without a template: index " + std::to_string(c->templateRef.index));
        }
        // An unposed candidate still gets a sample, so sample indices keep matching candidate
        // indices.
        m_samples.push_back(std::move(sample));
    }
}

FistCluster FistMeanShift::computeCluster(size_t centre) const
{
    const Sample& c = m_samples[centre];
    FistCluster result;
    result.scale = c.record.scale;
    result.angle = c.record.angle;
    // An unposed centre keeps position (0, 0) and has no members.
    if (!c.posed) return result;
    // The semi-axes scale with the centre's smaller box side. A bandwidth of 0.5 on a 40-pixel
    // side gives a = 20, so a2 = 400.
    const double a = static_cast<double>(m_distXBandwidth) * c.smallerSide;
    const double b = static_cast<double>(m_distYBandwidth) * c.smallerSide;
    const double a2 = a * a, b2 = b * b;
    // The running mean of the members' positions in the order they join,
    // each weighted by its score.
    float W = 0.0f, previousW = 0.0f, mx = 0.0f, my = 0.0f;
    for (size_t j = 0; j < m_samples.size(); ++j) {
        const Sample& s = m_samples[j];
        if (!s.posed) continue;
        // Subtracting in 64 bits keeps the difference from overflowing. With nonnegative
        // bandwidths the centre passes its own tests and joins its own cluster.
        if (std::llabs(static_cast<int64_t>(c.record.angle) - s.record.angle) > m_angleBandwidth) continue;
        if (std::fabs(c.record.scale - s.record.scale) > m_scaleBandwidth) continue;
        // The ellipse is turned by the member's angle, not the centre's.
        if (!isInsideTurnedEllipse(c.record.x, c.record.y, s.record.x, s.record.y, s.cosine, s.sine, a2, b2)) {
            continue;
        }
        W += s.record.weight;
        // A zero total weight is taken as 1 so the divisions stay finite.
        if (W == 0.0f) W = 1.0f;
        // Rescaling the old mean by previousW / W keeps a weighted mean. For members at x = 10 and
        // x = 20, each of weight 2, the mean goes 10, then (10 / 4) * 2 + 20 * (2 / 4) = 15.
        mx = (mx / W) * previousW + static_cast<float>(s.record.x) * (s.record.weight / W);
        my = (my / W) * previousW + static_cast<float>(s.record.y) * (s.record.weight / W);
        result.members.push_back(static_cast<int32_t>(j));
        previousW = W;
    }
    result.x = static_cast<int32_t>(std::lround(mx));
    result.y = static_cast<int32_t>(std::lround(my));
    return result;
}

bool FistMeanShift::isInsideRotatedEllipse(int32_t cx, int32_t cy, const FistCluster& sample, double a2, double b2)
{
    const float theta = -static_cast<float>(sample.angle) * 0.017453292f;
    return isInsideTurnedEllipse(cx, cy, sample.x, sample.y, std::cos(theta), std::sin(theta), a2, b2);
}

bool FistMeanShift::isInsideTurnedEllipse(int32_t cx, int32_t cy, int32_t x, int32_t y, float cosine, float sine,
                                          double a2, double b2)
{
    // The offsets are made absolute before turning, so the sign of the displacement never matters.
    const auto dx = static_cast<float>(std::llabs(static_cast<int64_t>(x) - cx));
    const auto dy = static_cast<float>(std::llabs(static_cast<int64_t>(y) - cy));
    const float p = dx * cosine + dy * sine;
    const float q = dx * sine + dy * cosine;
    // The boundary counts as outside. At angle 0, dx = 10 and dy = 0 with a2 = 400 give 0.25,
    // which lies inside.
    return static_cast<double>(p) * p / a2 + static_cast<double>(q) * q / b2 < 1.0;
}

} // namespace halvern_sdk::zarun
