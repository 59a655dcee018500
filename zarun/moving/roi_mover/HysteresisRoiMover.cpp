#include "zarun/moving/roi_mover/HysteresisRoiMover.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "data_abstraction/CandidateContainers.h"
#include "data_abstraction/ParameterReader.h"
#include "zarun/shared_modules/PhysicalROIUtils.h"
#include "zarun/shared_modules/ZarunCache.h"

namespace halvern_sdk::zarun {

using data_abstraction::Candidate3D;
using data_abstraction::ICandidatesIterator;
using data_abstraction::PhysicalROI;
using data_abstraction::TrackerCandidate;

namespace {

// Nothing may leave the event thread, not even from the report itself.
void reportFromEventThread(const std::string& message) noexcept
{
    try {
        ZARUN_REPORT_ERROR(message);
    } catch (...) {
    }
}

// The admissible shift moves a zone in steps of 1 mm: boxes whose bounds
// all lie closer than that sit at the same place.
bool withinOneShiftStep(const BoundingBox3D& a, const BoundingBox3D& b)
{
    constexpr float kShiftStep = 1.0f;
    const auto near = [](const std::pair<float, float>& p, const std::pair<float, float>& q) {
        return std::fabs(p.first - q.first) < kShiftStep && std::fabs(p.second - q.second) < kShiftStep;
    };
    return near(a.xRange, b.xRange) && near(a.yRange, b.yRange) && near(a.zRange, b.zRange);
}

// A field-of-view bound moved inward by a margin, in the unsigned pixel
// arithmetic the bounds are kept in, then compared as a float.
float bound(int32_t edge, int32_t margin, bool inward)
{
    const uint32_t e = static_cast<uint32_t>(edge);
    const uint32_t m = static_cast<uint32_t>(margin);
    return static_cast<float>(inward ? e + m : e - m);
}

// How far a value has entered a warning band, in percent of the band. A band
// of no width (a zero margin) has no inside: a finger on or beyond its line
// is at the edge, 100, never an infinite or undefined figure.
float bandPercent(float entered, float width)
{
    const float percent = entered / width * 100.0f;
    return width != 0.0f && std::isfinite(percent) ? percent : 100.0f;
}

cv::Vec3f middleOf(const BoundingBox3D& box)
{
    return {(box.xRange.first + box.xRange.second) / 2.0f, (box.yRange.first + box.yRange.second) / 2.0f,
            (box.zRange.first + box.zRange.second) / 2.0f};
}

} // namespace

HysteresisRoiMover::HysteresisRoiMover(PIPELINE_STATE /*state*/, const ZarunCache& cache)
    : RoiMover("HysteresisRoiMover", cache)
{
}

HysteresisRoiMover::~HysteresisRoiMover() = default;

RESULT HysteresisRoiMover::init(data_abstraction::ParameterSet& params)
{
    std::vector<float> internal;
    std::vector<float> margins;
    std::vector<int> noMoving;
    std::vector<float> size;
    data_abstraction::ParameterReader read(params);
    read("roi_size_internal_area", internal);
    read("min_supported_distance", m_minDistance)("max_supported_distance", m_maxDistance);
    read("margin_fov_warning", margins);
    read("smoothed_update_alpha", m_alpha)("margin_fov_warning_bottom_increment", m_bottomIncrement);
    read("downward_shift", m_downwardShift);
    read("pixel_margin_fov_no_moving", noMoving);
    if (params.isDefined("roi_width_tracking_xyz")) {
        read("roi_width_tracking_xyz", size);
    } else {
        read("roi_width_xyz", size);
    }
    if (!read.ok()) return read.result();

    if (size.size() != 3 || internal.size() != 3) {
        ZARUN_REPORT_ERROR("roi_size_internal_area, roi_size and interaction_bb_size should contain 3 elements");
        return RESULT_BAD_PARAMETER;
    }
    for (int a = 0; a < 3; ++a) {
        if (internal[static_cast<size_t>(a)] > size[static_cast<size_t>(a)]) {
            ZARUN_REPORT_ERROR("roi_size_internal_area elements should be < roi_size elements");
            return RESULT_BAD_PARAMETER;
        }
    }
    if (margins.size() != 3) {
        ZARUN_REPORT_ERROR("margin_fov_warning should contain 3 elements");
        return RESULT_BAD_PARAMETER;
    }
    if (noMoving.size() != 2) {
        ZARUN_REPORT_ERROR("pixel_margin_fov_no_moving should contain 2 elements");
        return RESULT_BAD_PARAMETER;
    }
    m_roiSize = cv::Vec3f(size[0], size[1], size[2]);
    m_internalSize = cv::Vec3f(internal[0], internal[1], internal[2]);
    m_warningMargins = cv::Vec3f(margins[0], margins[1], margins[2]);
    m_noMovingMargins = {noMoving[0], noMoving[1]};
    m_lastTracked = TrackerCandidate();
    m_smoothedCentre = cv::Vec3f(0.0f, 0.0f, -1.0f);
    m_lastAdopted = PhysicalROI();
    m_ownRoi = PhysicalROI();
    return RESULT_OK;
}

RESULT HysteresisRoiMover::resetImpl(const PhysicalROI& /*roi*/) { return RESULT_OK; }

RESULT HysteresisRoiMover::process(const data_abstraction::ZarunFrame& /*frame*/,
                                   const data_abstraction::ITrackerCandidates& candidates,
                                   data_abstraction::ParameterSet* /*intermediateResults*/)
{
    const std::shared_ptr<PhysicalROIHandler>& handler = getCache().m_physicalRoiHandler;
    if (!handler) {
        ZARUN_REPORT_ERROR("No interaction-zone handler in the pipeline cache");
        return RESULT_FAILURE;
    }

    // A zone set since the last call is taken over in the tracking state.
    const PhysicalROI current = handler->getRoi();
    if (!(current == m_lastAdopted)) {
        const bool ownMove = current == m_ownRoi;
        m_lastAdopted = current;
        ZARUN_CHECK(handler->update(current, ROI_HANDLER_WINDOW));
        // Someone else's zone (a new wake-up) is where the finger is now: the
        // hysteresis starts there, not where the previous track ended.
        if (!ownMove) m_smoothedCentre = middleOf(current.box3D);
    }

    std::unique_ptr<ICandidatesIterator<TrackerCandidate>> it(candidates.createIterator());
    const TrackerCandidate* first = it ? it->first() : nullptr;
    if (first == nullptr || it->isDone()) return RESULT_OK;
    if (m_lastAdopted == PhysicalROI()) return RESULT_OK;

    if (m_smoothedCentre[2] < 0.0f) {
        m_smoothedCentre = cv::Vec3f(m_lastTracked.x, m_lastTracked.y, m_lastTracked.z);
    }
    m_lastTracked.assignShared(*first);

    // Hysteresis: an axis on which the finger left the internal area is
    // re-centred on it. The height is compared a little lower than the tip,
    // where the hand is.
    m_roiMoved = false;
    const cv::Vec3f s = m_smoothedCentre;
    const cv::Vec3f t(m_lastTracked.x, m_lastTracked.y, m_lastTracked.z);
    cv::Vec3f r = s;
    cv::Vec3i exits(0, 0, 0);
    for (int a = 0; a < 3; ++a) {
        const float h = m_internalSize[a] / 2.0f;
        const float compared = a == 1 ? t[a] - m_downwardShift : t[a];
        if (compared < s[a] - h) {
            exits[a] = 1;
        } else if (compared > s[a] + h) {
            exits[a] = -1;
        }
        if (exits[a] != 0) {
            m_roiMoved = true;
            r[a] = t[a];
        }
    }

    ZARUN_CHECK(handler->getCalibData().checkCalibrationData());

    // The finger left towards exactly the edges that the re-centred area
    // would reach: a move would not help, so the zone stays.
    if (admissibilityVerdicts(r) == exits) m_roiMoved = false;

    if (m_roiMoved) ZARUN_CHECK(moveTo(r, exits[1] != 0));

    ZARUN_CHECK(checkFoV());
    return RESULT_OK;
}

cv::Vec3i HysteresisRoiMover::admissibilityVerdicts(const cv::Vec3f& centre) const
{
    const PhysicalROIHandler& handler = *getCache().m_physicalRoiHandler;
    const auto& box = handler.getCalibData().ValidBox;
    using namespace data_abstraction;
    const int32_t mu = m_noMovingMargins[0];
    const int32_t mv = m_noMovingMargins[1];
    const float masterColStart = bound(box[VALID_BOX_MASTER_COL_START], mu, true);
    const float masterColEnd = bound(box[VALID_BOX_MASTER_COL_END], mu, false);
    const float slaveColStart = bound(box[VALID_BOX_SLAVE_COL_START], mu, true);
    const float slaveColEnd = bound(box[VALID_BOX_SLAVE_COL_END], mu, false);
    const float masterRowStart = bound(box[VALID_BOX_MASTER_ROW_START], mv, true);
    const float masterRowEnd = bound(box[VALID_BOX_MASTER_ROW_END], mv, false);
    const cv::Vec3f h = m_internalSize / 2.0f;

    cv::Vec3i verdicts(0, 0, 0);
    for (float sx : {-1.0f, 1.0f}) {
        for (float sy : {-1.0f, 1.0f}) {
            for (float sz : {-1.0f, 1.0f}) {
                Candidate3D corner;
                corner.x = centre[0] + sx * h[0];
                corner.y = centre[1] + sy * h[1];
                corner.z = centre[2] + sz * h[2];
                handler.project3Dto2D(corner);
                const float slave = corner.u - corner.d;
                if (corner.u < masterColStart || slave < slaveColStart) {
                    verdicts[0] = -1;
                } else if (corner.u >= masterColEnd || slave >= slaveColEnd) {
                    verdicts[0] = 1;
                }
                if (corner.v < masterRowStart) {
                    verdicts[1] = -1;
                } else if (corner.v >= masterRowEnd) {
                    verdicts[1] = 1;
                }
                if (corner.z < static_cast<float>(m_minDistance)) {
                    verdicts[2] = -1;
                } else if (corner.z >= static_cast<float>(m_maxDistance)) {
                    verdicts[2] = 1;
                }
            }
        }
    }
    return verdicts;
}

RESULT HysteresisRoiMover::moveTo(cv::Vec3f r, bool heightFromTip)
{
    const PhysicalROIHandler& handler = *getCache().m_physicalRoiHandler;
    // Smoothing pulls the new centre towards the old one; the smoothed
    // height is that of the hand, below the tip. Only a height taken from
    // the tip is lowered: the old centre's height is the hand's already, and
    // lowering it again would walk the zone down on every sideways or depth
    // move until it lost the finger.
    const cv::Vec3f s = m_smoothedCentre;
    if (s[2] > 0.0f) {
        const cv::Vec3f lowered(r[0], heightFromTip ? r[1] - m_downwardShift : r[1], r[2]);
        r = (1.0f - m_alpha) * s + m_alpha * lowered;
    }

    PhysicalROI zone;
    zone.centre.x = r[0];
    zone.centre.y = r[1];
    zone.centre.z = r[2];
    const cv::Vec3f half = m_roiSize / 2.0f;
    zone.box3D.xRange = {r[0] - half[0], r[0] + half[0]};
    zone.box3D.yRange = {r[1] - half[1], r[1] + half[1]};
    zone.box3D.zRange = {r[2] - half[2], r[2] + half[2]};
    int side = 0;
    ZARUN_CHECK(utils::shiftPhysicalROIToAdmissible(
        handler, zone, side, {static_cast<float>(m_minDistance), static_cast<float>(m_maxDistance)}, false,
        {BoundingBox2D(), BoundingBox2D()}));

    // A finger beyond where a whole zone fits is brought back to the edge
    // it already sits on, within one step of the shift: no move, so a finger
    // resting there neither re-rectifies nor disturbs the tracking.
    if (withinOneShiftStep(zone.box3D, handler.getRoi().box3D)) {
        m_roiMoved = false;
        return RESULT_OK;
    }

    m_smoothedCentre = middleOf(zone.box3D);
    ZARUN_CHECK(getCache().update(zone));
    m_ownRoi = handler.getRoi();
    return RESULT_OK;
}

RESULT HysteresisRoiMover::checkFoV()
{
    const PhysicalROIHandler& handler = *getCache().m_physicalRoiHandler;
    Candidate3D p = m_lastTracked;
    handler.project3Dto2D(p);

    using namespace data_abstraction;
    const auto& box = handler.getCalibData().ValidBox;
    const float wx = m_warningMargins[0];
    const float wy = m_warningMargins[1];
    const float wz = m_warningMargins[2];

    // The band lines of both cameras at the finger's disparity, in the
    // master image's columns, re-projected to the finger's depth.
    const auto at = [&](float u, float v) {
        Candidate3D c = p;
        c.u = u;
        c.v = v;
        handler.reproject2Dto3D(c);
        return cv::Point2f(c.x, c.y);
    };
    cv::Point2f minA(0, 0), minB(0, 0), maxC(0, 0), maxD(0, 0);
    for (int k = 0; k < 2; ++k) {
        const int o = 4 * k;
        const float shift = k == 0 ? 0.0f : p.d;
        const float left = static_cast<float>(static_cast<uint32_t>(box[o + VALID_BOX_MASTER_COL_START])) + shift;
        const float right = static_cast<float>(static_cast<uint32_t>(box[o + VALID_BOX_MASTER_COL_END])) + shift;
        const float top = static_cast<float>(static_cast<uint32_t>(box[o + VALID_BOX_MASTER_ROW_START]));
        const float bottom =
            static_cast<float>(static_cast<uint32_t>(box[o + VALID_BOX_MASTER_ROW_END])) - m_bottomIncrement;
        const cv::Point2f a = at(left, top);
        const cv::Point2f b = at(left + wx, top + wy);
        const cv::Point2f c = at(right, bottom);
        const cv::Point2f d = at(right - wx, bottom - wy);
        if (k == 0) {
            minA = a;
            minB = b;
            maxC = c;
            maxD = d;
        } else {
            minA = cv::Point2f(std::min(minA.x, a.x), std::min(minA.y, a.y));
            minB = cv::Point2f(std::min(minB.x, b.x), std::min(minB.y, b.y));
            maxC = cv::Point2f(std::max(maxC.x, c.x), std::max(maxC.y, c.y));
            maxD = cv::Point2f(std::max(maxD.x, d.x), std::max(maxD.y, d.y));
        }
    }

    // x falls as the column grows and y as the row grows: the end edges
    // bound x and y from below.
    const float x = p.x;
    const float y = p.y;
    const float z = p.z;
    if (x <= maxD.x) {
        throwFovEvent({FOV_SIDE_COLUMN_END, bandPercent(std::fabs(x - maxD.x), std::fabs(maxD.x - maxC.x))});
    } else if (x >= minB.x) {
        throwFovEvent({FOV_SIDE_COLUMN_START, bandPercent(std::fabs(x - minB.x), std::fabs(minA.x - minB.x))});
    }
    if (y <= maxD.y) {
        throwFovEvent(
            {FOV_SIDE_ROW_END, std::min(bandPercent(std::fabs(y - maxD.y), std::fabs(maxD.y - maxC.y)), 100.0f)});
    } else if (y >= minB.y) {
        throwFovEvent(
            {FOV_SIDE_ROW_START, std::min(bandPercent(std::fabs(y - minB.y), std::fabs(minA.y - minB.y)), 100.0f)});
    }
    const float nearest = static_cast<float>(m_minDistance);
    const float farthest = static_cast<float>(m_maxDistance);
    if (z < nearest + wz) {
        throwFovEvent({FOV_SIDE_TOO_CLOSE, std::min(bandPercent(nearest + wz - z, wz), 100.0f)});
    } else if (z >= farthest - wz) {
        throwFovEvent({FOV_SIDE_TOO_FAR, std::min(bandPercent(z - (farthest - wz), wz), 100.0f)});
    }
    return RESULT_OK;
}

RESULT HysteresisRoiMover::throwFovEvent(const FovWarning& warning)
{
    EventCallback callback = m_eventCallback;
    if (!callback) return RESULT_OK;
    try {
        std::thread([callback = std::move(callback), warning]() mutable {
            FovWarning payload = warning;
            try {
                // Nobody waits for the result: the warning is fire and forget.
                (void)callback(FINGER_OUTSIDE_IZ, &payload, sizeof(payload));
            } catch (const std::exception& e) {
                reportFromEventThread(std::string("Finger outside event failed: ") + e.what());
            } catch (...) {
                reportFromEventThread("Finger outside event failed");
            }
            // The callable goes here, on this thread, before the thread ends.
            callback = nullptr;
        }).detach();
    } catch (const std::system_error& e) {
        ZARUN_REPORT_ERROR(std::string("Cannot raise FINGER_OUTSIDE_IZ: ") + e.what());
    }
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
