/*
 * Implements the fixed-lag image-space smoother, with the state in m_state indexed by Value.
 * process first keeps the state in the current zone's image frame, then copies the first input
 * candidate before the base call prepares the output, and fetches the template matcher from the
 * intermediates once. It then blends seven values: u, v, d and each camera's template scale and
 * angle. The blended u, v, d go back to x, y, z through the cache's zone handler, and the blended
 * poses pick template references. m_lastOutput and m_lastRoi carry the zone re-seed across frames;
 * m_lastMeasurement is read only by visualize.
 */
#include "zarun/tracking/tracker/ExponentialSmootherFixedLag2d.h"

#include <cmath>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <opencv2/highgui.hpp>

#include "data_abstraction/ParameterReader.h"
#include "zarun/object_detection/candidate_detector/template_matching/Template.h"
#include "zarun/object_detection/candidate_detector/template_matching/TemplateMatcher.h"
#include "zarun/shared_modules/ZarunCache.h"

namespace halvern_sdk::zarun {

using data_abstraction::Candidate3D;
using data_abstraction::DatabaseEntry;
using data_abstraction::DatabaseEntryReference;
using data_abstraction::ICandidatesIterator;
using data_abstraction::TrackerCandidate;
using data_abstraction::UNSET_COORDINATE;

namespace {

// Key under which process looks for the matcher pointer in the intermediate results.
const char* const TEMPLATE_MATCHER_KEY = "master_template_matcher";

// The scale and angle of the template a reference names; the invalid
// entry's values when the reference names none.
const DatabaseEntry& entryOf(const DatabaseEntryReference& ref)
{
    static const DatabaseEntry invalid;
    // A null database or an index at or past its size falls back, so callers can read any
    // reference without checking it first.
    if (ref.getDatabase() == nullptr || ref.getIndex() >= ref.getDatabase()->size()) return invalid;
    return ref.getDatabase()->getEntry(ref.getIndex());
}

// The reference of the template of a pose in the database `ref` belongs
// to; `ref` itself when the database has no template for it.
DatabaseEntryReference poseReference(const DatabaseEntryReference& ref, float angle, float scale)
{
    const data_abstraction::Database* database = ref.getDatabase();
    // A non-finite angle or scale, such as an unset state value, keeps the reference, since
    // std::lround has no defined result for them.
    if (database == nullptr || !std::isfinite(angle) || !std::isfinite(scale)) return ref;
    try {
        // The angle is rounded to the nearest integer, halves away from zero (12.5 gives 13). Any
        // std::exception from the lookup keeps the measured reference.
        return database->getReference(static_cast<int32_t>(std::lround(angle)), scale);
    } catch (const std::exception&) {
        return ref;
    }
}

bool isSet(const TrackerCandidate& c)
{
    // Set means some position field or templateClass differs from a default candidate.
    // m_lastOutput is reset to the default, so this tells whether an output was made since then.
    const TrackerCandidate unset;
    return c.x != unset.x || c.y != unset.y || c.z != unset.z || c.u != unset.u || c.v != unset.v ||
           c.d != unset.d || c.templateClass != unset.templateClass;
}

void project(const PhysicalROIHandler& handler, Candidate3D& c)
{
    // project and reproject make the same choice, so u, v, d round-trip in the same image frame.
    if (handler.isRegionState()) {
        handler.project3Dto2DInROI(c);
    } else {
        handler.project3Dto2D(c);
    }
}

void reproject(const PhysicalROIHandler& handler, Candidate3D& c)
{
    if (handler.isRegionState()) {
        handler.reproject2DInROIto3D(c);
    } else {
        handler.reproject2Dto3D(c);
    }
}

} // namespace

ExponentialSmootherFixedLag2d::ExponentialSmootherFixedLag2d(PIPELINE_STATE state, const ZarunCache& cache)
    : Tracker("SmootherFixedLag2d", state, cache)
{
    m_state.fill(UNSET_COORDINATE);
}

ExponentialSmootherFixedLag2d::~ExponentialSmootherFixedLag2d() = default;

RESULT ExponentialSmootherFixedLag2d::init(data_abstraction::ParameterSet& params)
{
    (void)Tracker::init(params); // the handler's calibration is the one used
    float pos = 0.0f, angle = 0.0f, scale = 0.0f, disparity = 0.0f, normalization = 0.0f;
    data_abstraction::ParameterReader read(params);
    read("max_lag_pos", pos)("max_lag_angle", angle)("max_lag_scale", scale)("max_lag_disparity", disparity)(
        "normalization_distance", normalization);
    if (!read.ok()) return read.result();
    m_maxLagPos = pos;
    m_maxLagAngle = angle;
    m_maxLagScale = scale;
    m_maxLagDisparity = disparity;
    m_normalizationDistance = normalization;
    m_state.fill(UNSET_COORDINATE);
    m_lastOutput = TrackerCandidate();
    return RESULT_OK;
}

RESULT ExponentialSmootherFixedLag2d::resetImpl(const data_abstraction::PhysicalROI& /*roi*/)
{
    m_state.fill(UNSET_COORDINATE);
    m_lastOutput = TrackerCandidate();
    return RESULT_OK;
}

RESULT ExponentialSmootherFixedLag2d::process(const data_abstraction::ZarunFrame& frame,
                                              const data_abstraction::ITrackerCandidates& candidates,
                                              data_abstraction::ITrackerCandidates** output,
                                              data_abstraction::ParameterSet* intermediates)
{
    const std::shared_ptr<PhysicalROIHandler>& handler = getCache().m_physicalRoiHandler;
    if (!handler) {
        ZARUN_REPORT_ERROR("No interaction-zone handler in the pipeline cache");
        return RESULT_FAILURE;
    }
    // A new zone changes the image frame u, v, d live in: the state follows
    // the last output's position into it.
    if (!(handler->getRoi() == m_lastRoi)) {
        m_lastRoi = handler->getRoi();
        // Updating m_lastRoi first makes the re-seed run once per zone change. With no output
        // since init or reset, the state is left as it is.
        if (isSet(m_lastOutput)) {
            Candidate3D moved = m_lastOutput;
            project(*handler, moved);
            // Only u, v, d move; the scales and angles do not depend on the zone.
            m_state[U] = moved.u;
            m_state[V] = moved.v;
            m_state[D] = moved.d;
        }
    }

    std::optional<TrackerCandidate> taken;
    {
        std::unique_ptr<ICandidatesIterator<TrackerCandidate>> it(candidates.createIterator());
        const TrackerCandidate* c = it ? it->first() : nullptr;
        if (c != nullptr && !it->isDone()) taken.emplace(*c);
    }
    ZARUN_CHECK(Tracker::process(frame, candidates, output, intermediates));

    // After the first success the pointer is cached. In the code here it is only tested for null,
    // in visualize.
    if (m_templateMatcher == nullptr) {
        // This runs after the base call, so a frame that fails here leaves the prepared output
        // without a candidate and m_state untouched.
        if (intermediates == nullptr || !intermediates->isDefined(TEMPLATE_MATCHER_KEY)) {
            ZARUN_REPORT_ERROR("No template matcher pointer found!");
            return RESULT_FAILURE;
        }
        (*intermediates)[TEMPLATE_MATCHER_KEY] >> m_templateMatcher;
    }

    // Unsetting u alone marks the whole state as absent; the next accepted candidate is taken as
    // measured.
    if (!taken || !taken->selected || !(taken->z > 0.0f)) {
        m_state[U] = UNSET_COORDINATE;
        return RESULT_OK;
    }
    TrackerCandidate& cand = *taken;
    m_lastMeasurement = cand;
    // Reference 0 feeds the MASTER values and reference 1 the SLAVE ones; visualize draws them at
    // u and at u − d.
    const DatabaseEntry& master = entryOf(cand.templateRef[0]);
    const DatabaseEntry& slave = entryOf(cand.templateRef[1]);
    const std::array<float, VALUES> measured{cand.u,
                                             cand.v,
                                             cand.d,
                                             master.getScale(),
                                             static_cast<float>(master.getRotation()),
                                             slave.getScale(),
                                             static_cast<float>(slave.getRotation())};

    // No state: the measurement is the new state and the output equals it.
    if (m_state[U] == UNSET_COORDINATE) {
        m_state = measured;
    } else {
        // Ordered like Value: two position lags, then disparity, scale, angle, scale, angle.
        const float lags[VALUES] = {m_maxLagPos,   m_maxLagPos,   m_maxLagDisparity, m_maxLagScale,
                                    m_maxLagAngle, m_maxLagScale, m_maxLagAngle};
        // Nearer fingers cross more pixels for the same motion.
        const float normalization = m_normalizationDistance > 0.0f && cand.z != 0.0f
                                        ? m_normalizationDistance / cand.z
                                        : 1.0f;
        for (int i = 0; i < VALUES; ++i) {
            // Lag 10 and a gap of 30 give 1 / (10/30 + 1) = 0.75, so 7.5 of the gap remains. A
            // zero gap makes the ratio infinite and the gain 0. A lag not above 0 jumps straight
            // to the measurement.
            float gain = lags[i] > 0.0f ? 1.0f / (lags[i] / std::fabs(measured[i] - m_state[i]) + 1.0f) : 1.0f;
            // Only u, v, d are scaled: n = 400 and z = 800 halve their gain, so 0.75 becomes
            // 0.375.
            if (i <= D) gain *= normalization;
            m_state[i] = (1.0f - gain) * m_state[i] + gain * measured[i];
        }
    }

    cand.u = m_state[U];
    cand.v = m_state[V];
    cand.d = m_state[D];
    // Recomputes x, y, z from the smoothed pixel values.
    reproject(*handler, cand);
    // Picks the template matching the smoothed angle and scale from the measured reference's
    // database, falling back to the measured reference.
    cand.templateRef[0] = poseReference(cand.templateRef[0], m_state[MASTER_ANGLE], m_state[MASTER_SCALE]);
    cand.templateRef[1] = poseReference(cand.templateRef[1], m_state[SLAVE_ANGLE], m_state[SLAVE_SCALE]);
    // Read at the top of the next process call to re-seed u, v, d after a zone change.
    m_lastOutput.assignShared(cand);
    m_output->add(cand);
    return RESULT_OK;
}

RESULT ExponentialSmootherFixedLag2d::visualize(const data_abstraction::ZarunFrame& frame,
                                                data_abstraction::ParameterSet& /*intermediateResults*/)
{
    if (m_output == nullptr) return RESULT_OK;
    cv::Mat master;
    frame.getImage(master, data_abstraction::VC_MASTER);
    if (master.empty()) return RESULT_OK;
    const auto draw = [&master](const Candidate3D& c, int shift) {
        if (!std::isfinite(c.u) || !std::isfinite(c.v) || !std::isfinite(c.d)) return;
        // Camera 0 is drawn at (u, v) and camera 1 at the column u − d, rounded, on the same row.
        const cv::Point at[2] = {cv::Point(static_cast<int>(c.u), static_cast<int>(c.v)),
                                 cv::Point(static_cast<int>(std::lround(c.u - c.d)), static_cast<int>(c.v))};
        for (int camera = 0; camera < 2; ++camera) {
            // Only entries that are linemod templates are drawn, placed so their anchor lands on
            // the point.
            const auto* t = dynamic_cast<const linemod::Template*>(&entryOf(c.templateRef[camera]));
            if (t == nullptr) continue;
            linemod::TemplateMatcher::drawTemplateFeatures(*t, master, at[camera] - t->anchor, 0, false, false,
                                                           shift);
        }
    };
    // Nothing is drawn until process has fetched the matcher, but the window is still shown.
    if (m_templateMatcher != nullptr) {
        std::unique_ptr<ICandidatesIterator<TrackerCandidate>> it(m_output->createIterator());
        const TrackerCandidate* first = it ? it->first() : nullptr;
        if (first != nullptr && !it->isDone()) {
            draw(*first, 0);
            // The same templates are drawn for the raw measurement, with shift 1 instead of 0.
            draw(m_lastMeasurement, 1);
        }
    }
    cv::imshow("ExponentialSmootherFixedLag2d", master);
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
