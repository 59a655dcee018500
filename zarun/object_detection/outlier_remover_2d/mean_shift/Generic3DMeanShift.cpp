/*
 * Runs mean shift over 3-D candidates in a seven-dimensional space of position and both templates'
 * poses. shiftModes moves each candidate toward the confidence-weighted mean of the data points
 * whose windows it falls in, then picks each camera's template again at the reached pose. cluster
 * sorts the shifted modes and drops any that lie within T of an earlier one on x, y and z. It then
 * projects the survivors through the cache's ROI handler and keeps those inside the bounds of the
 * frame at index 0 of the rectified ring. Both passes read the bandwidths stored by init.
 */
#include "zarun/object_detection/outlier_remover_2d/mean_shift/Generic3DMeanShift.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <string>

#include "data_abstraction/ParameterReader.h"
#include "zarun/shared_modules/ZarunCache.h"

namespace halvern_sdk::zarun {

using data_abstraction::Candidate3D;
using data_abstraction::DatabaseEntry;

namespace {

// Position, then master angle, slave angle, master scale, slave scale.
constexpr int kDims = 7;

// One data point: v feeds the windows and means, angleInt holds the templates' integer rotations
// for the angle window, and weight is the candidate's confidence.
struct Point3D {
    float v[kDims];
    int32_t angleInt[2];
    float weight;
};

bool readPose(const data_abstraction::DatabaseEntryReference& ref, const DatabaseEntry*& entry)
{
    // A null database or an index past its end counts as no template. entry is written only on
    // success.
    if (ref.database == nullptr || ref.index >= ref.database->size()) return false;
    entry = &ref.database->getEntry(ref.index);
    return true;
}

} // namespace

Generic3DMeanShift::Generic3DMeanShift(PIPELINE_STATE state, const ZarunCache& cache) : MeanShift(state, cache) {}

Generic3DMeanShift::~Generic3DMeanShift() = default;

RESULT Generic3DMeanShift::init(data_abstraction::ParameterSet& params)
{
    std::vector<float> bandwidth;
    float scale = 0.0f;
    int32_t angle = 0;
    int32_t iterations = 0;
    int32_t termination = 0;
    data_abstraction::ParameterReader read(params);
    read("dist_bandwidth_xyz", bandwidth)("scale_bandwidth", scale)("angle_bandwidth", angle)(
        "max_iterations", iterations)("termination_difference", termination);
    // The check joins the reader's result, so too few values fail init like a missing key, and no
    // member changes.
    read.require(bandwidth.size() >= 3, "Bandwidth should have at least 3 values");
    if (!read.ok()) return read.result();
    m_distBandwidthXYZ = bandwidth;
    m_angleBandwidth = angle;
    m_scaleBandwidth = scale;
    m_maxIterations = iterations;
    m_terminationDifference = termination;
    m_templateMatcher = nullptr;
    return RESULT_OK;
}

RESULT Generic3DMeanShift::shiftModes(std::vector<Candidate3D>& candidates) const
{
    if (candidates.empty()) return RESULT_OK;
    // Every pose is read through the candidate's own master and slave
    // references, so a candidate of another class reads its own database.
    std::vector<Candidate3D> working;
    std::vector<Point3D> points;
    working.reserve(candidates.size());
    points.reserve(candidates.size());
    for (const Candidate3D& c : candidates) {
        const DatabaseEntry* master = nullptr;
        const DatabaseEntry* slave = nullptr;
        // Skipped candidates are left out of working, which replaces candidates at the end, so
        // they vanish from the result. points and working stay index-aligned.
        if (!readPose(c.templateRef[0], master) || !readPose(c.templateRef[1], slave)) {
            ZARUN_REPORT_ERROR("3-D candidate without a template: indices " + std::to_string(c.templateRef[0].index) +
                               ", " + std::to_string(c.templateRef[1].index));
            continue;
        }
        points.push_back({{c.x, c.y, c.z, static_cast<float>(master->rotation), static_cast<float>(slave->rotation),
                           master->scale, slave->scale},
                          {master->rotation, slave->rotation},
                          c.confidence});
        working.push_back(c);
    }

    // These fall back to 0 when fewer than three values exist. A successful init never stores
    // fewer.
    const float bx = m_distBandwidthXYZ.size() >= 3 ? m_distBandwidthXYZ[0] : 0.0f;
    const float by = m_distBandwidthXYZ.size() >= 3 ? m_distBandwidthXYZ[1] : 0.0f;
    const float bz = m_distBandwidthXYZ.size() >= 3 ? m_distBandwidthXYZ[2] : 0.0f;
    const float T = static_cast<float>(m_terminationDifference);
    // Angles converge within 5 T and scales within T / 10, so T = 2 gives 2 pixels, 10 degrees and
    // 0.2. The product is formed in 64 bits so a large T cannot overflow.
    const float angleT = static_cast<float>(5 * static_cast<int64_t>(m_terminationDifference));
    const float scaleT = 0.1f * T;
    const int64_t angleBandwidth = m_angleBandwidth;

    for (size_t i = 0; i < points.size(); ++i) {
        float cur[kDims];
        std::copy(points[i].v, points[i].v + kDims, cur);
        // W, S and n are not reset inside the loop. Each iteration's window therefore adds to the
        // earlier totals, and every mean covers all windows seen so far.
        double W = 0.0;
        double S[kDims] = {};
        uint32_t n = 0;
        // With no iterations allowed, the candidate keeps its start, its old templates' pose and
        // confidence 0.
        if (m_maxIterations > 0) {
            int32_t k = 0;
            while (true) {
                const int64_t AM = roundPose(cur[3]);
                const int64_t AS = roundPose(cur[4]);
                for (const Point3D& p : points) {
                    // The position window is a box on each axis, not a sphere. Angles and scales
                    // are tested for master and slave alike.
                    if (std::fabs(cur[0] - p.v[0]) <= bx && std::fabs(cur[1] - p.v[1]) <= by &&
                        std::fabs(cur[2] - p.v[2]) <= bz && std::llabs(AM - p.angleInt[0]) <= angleBandwidth &&
                        std::llabs(AS - p.angleInt[1]) <= angleBandwidth &&
                        std::fabs(cur[5] - p.v[5]) <= m_scaleBandwidth &&
                        std::fabs(cur[6] - p.v[6]) <= m_scaleBandwidth) {
                        ++n;
                        W += p.weight;
                        for (int d = 0; d < kDims; ++d) S[d] += static_cast<double>(p.weight) * p.v[d];
                    }
                }
                // An empty window leaves the point where it is.
                if (std::fabs(W) < FLT_EPSILON) break;
                float mean[kDims];
                for (int d = 0; d < kDims; ++d) mean[d] = static_cast<float>(S[d] / W);
                // On convergence the point stays at its current value, not at the new mean.
                if (std::fabs(mean[0] - cur[0]) <= T && std::fabs(mean[1] - cur[1]) <= T &&
                    std::fabs(mean[2] - cur[2]) <= T && std::fabs(mean[3] - cur[3]) <= angleT &&
                    std::fabs(mean[4] - cur[4]) <= angleT && std::fabs(mean[5] - cur[5]) <= scaleT &&
                    std::fabs(mean[6] - cur[6]) <= scaleT) {
                    break;
                }
                std::copy(mean, mean + kDims, cur);
                if (++k >= m_maxIterations) break;
            }
        }
        Candidate3D& out = working[i];
        out.x = cur[0];
        out.y = cur[1];
        out.z = cur[2];
        // Confidence becomes the mean weight of all window hits counted over every iteration.
        out.confidence = n == 0 ? 0.0f : static_cast<float>(W / n);
        // Each camera's template is chosen again in that camera's own
        // database (the same database on class-0 input).
        const auto* masterDb = out.templateRef[0].database;
        const auto* slaveDb = out.templateRef[1].database;
        out.templateRef[0] = masterDb->getReference(roundPose(cur[3]), cur[5]);
        out.templateRef[1] = slaveDb->getReference(roundPose(cur[4]), cur[6]);
    }
    candidates.swap(working);
    return RESULT_OK;
}

RESULT Generic3DMeanShift::cluster(std::vector<Candidate3D>& candidates, data_abstraction::ICandidates3D& output) const
{
    shiftModes(candidates);
    std::vector<Candidate3D> modes = candidates;
    const utils::CompareCandidate3DByScaleAndConf before;
    // Sorting first lets the preferred mode absorb the later ones in the merge below.
    std::sort(modes.begin(), modes.end(), [&](const Candidate3D& a, const Candidate3D& b) { return before(a, b); });

    const float T = static_cast<float>(m_terminationDifference);
    for (size_t i = 0; i < modes.size(); ++i) {
        for (size_t j = i + 1; j < modes.size();) {
            // Only positions are compared, so modes of any class or pose merge. The merge is not
            // transitive: with T = 3, modes at x = 0, 2 and 4 leave 0 and 4, because 2 is erased
            // before it can reach 4.
            if (std::fabs(modes[i].x - modes[j].x) <= T && std::fabs(modes[i].y - modes[j].y) <= T &&
                std::fabs(modes[i].z - modes[j].z) <= T) {
                modes.erase(modes.begin() + static_cast<std::ptrdiff_t>(j));
            } else {
                ++j;
            }
        }
    }

    // Clearing first leaves the output empty on failure and when there are no modes.
    output.clear();
    const ZarunCache& cache = getCache();
    if (modes.empty()) return RESULT_OK;
    if (!cache.m_physicalRoiHandler || !cache.m_remappedFrameBuffer || cache.m_remappedFrameBuffer->buffer.empty()) {
        ZARUN_REPORT_ERROR("No rectified frame to project the 3-D modes into");
        return RESULT_FAILURE;
    }
    const PhysicalROIHandler& handler = *cache.m_physicalRoiHandler;
    const data_abstraction::ZarunFrame& frame = cache.m_remappedFrameBuffer->buffer[0];
    const auto rows = static_cast<float>(frame.rows);
    const auto cols = static_cast<float>(frame.cols);
    for (Candidate3D& c : modes) {
        if (handler.isRegionState()) {
            handler.project3Dto2DInROI(c);
        } else {
            handler.project3Dto2D(c);
        }
        // Bounds are inclusive, with v tested against rows and u against cols, so a mode at v =
        // rows is kept.
        if (c.v >= 0.0f && c.v <= rows && c.u >= 0.0f && c.u <= cols) output.add(c);
    }
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
