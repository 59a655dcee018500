#pragma once
// The mover that keeps the interaction zone on the tracked finger. The
// finger may move freely inside an internal area around a smoothed centre;
// when it leaves that area on an axis the zone is re-centred there (unless
// the new internal area would reach into the no-moving band of the fields of
// view exactly where the finger left), smoothed, shifted into the
// admissible space and handed to the cache. Each frame it also warns the
// host (FINGER_OUTSIDE_IZ) when the finger is near an edge of either field
// of view or near a limit of the supported distances.
//
// A zone that someone else set (the switch to tracking, a property) is
// adopted on the next call and becomes the hysteresis centre, so a new track
// never starts from where the previous one ended; the mover's own moves are
// adopted one frame later without touching the centre.
//
// Threads: as the family (the flow-control pipeline's frame thread; no
// lock). Each warning is raised on a detached thread that owns copies of the
// callback and the 8-byte payload.

#include <array>
#include <cstddef>
#include <cstdint>

#include <opencv2/core.hpp>

#include "data_abstraction/Candidates.h"
#include "zarun/moving/RoiMover.h"

namespace halvern_sdk::zarun {

// The sides of FINGER_OUTSIDE_IZ.
enum FOV_SIDE : int32_t {
    FOV_SIDE_COLUMN_END = 0,   // right-hand image edges
    FOV_SIDE_COLUMN_START = 1, // left-hand image edges
    FOV_SIDE_ROW_START = 2,    // top
    FOV_SIDE_ROW_END = 3,      // bottom, less the bottom increment
    FOV_SIDE_TOO_CLOSE = 4,
    FOV_SIDE_TOO_FAR = 5,
};

// The payload of FINGER_OUTSIDE_IZ: how far (percent of the warning band)
// the finger has entered the band of a side.
struct FovWarning {
    int32_t side = 0;
    float magnitude = 0.0f;
};
static_assert(sizeof(FovWarning) == 8, "FINGER_OUTSIDE_IZ carries 8 bytes");
static_assert(offsetof(FovWarning, magnitude) == 4, "the magnitude follows the side");

class HysteresisRoiMover : public virtual RoiMover {
public:
    HysteresisRoiMover(PIPELINE_STATE state, const ZarunCache& cache);
    ~HysteresisRoiMover() override;

    // "roi_size_internal_area" (3 FLOAT), "min_supported_distance" (INT),
    // "max_supported_distance" (INT), "margin_fov_warning" (3 FLOAT: columns
    // and rows in pixels, depth in mm), "smoothed_update_alpha" (FLOAT),
    // "margin_fov_warning_bottom_increment" (FLOAT),
    // "downward_shift" (FLOAT), "pixel_margin_fov_no_moving" (2 INT), and
    // the zone size "roi_width_tracking_xyz", else "roi_width_xyz" (3
    // FLOAT). -2 with a report on a missing key or a wrong count; the state
    // starts anew.
    RESULT init(data_abstraction::ParameterSet& params) override;
    // Nothing: the centre, the last finger and the adopted zone carry over.
    RESULT resetImpl(const data_abstraction::PhysicalROI& roi) override;
    // Adopts an outside zone, moves the zone with the first candidate and
    // raises the warnings. `frame` and `intermediateResults` are not read.
    RESULT process(const data_abstraction::ZarunFrame& frame,
                   const data_abstraction::ITrackerCandidates& candidates,
                   data_abstraction::ParameterSet* intermediateResults) override;

    // Raises the warnings for the last examined finger; 0.
    RESULT checkFoV();
    // Raises one FINGER_OUTSIDE_IZ (nothing without a callback); 0.
    RESULT throwFovEvent(const FovWarning& warning);

    const cv::Vec3f& smoothedCentre() const { return m_smoothedCentre; }
    const data_abstraction::TrackerCandidate& lastTracked() const { return m_lastTracked; }
    const data_abstraction::PhysicalROI& lastAdoptedRoi() const { return m_lastAdopted; }
    const cv::Vec3f& roiSize() const { return m_roiSize; }
    const cv::Vec3f& internalAreaSize() const { return m_internalSize; }

private:
    // The verdicts of the internal area's corners around `centre` against
    // the no-moving band and the distance limits, per axis.
    cv::Vec3i admissibilityVerdicts(const cv::Vec3f& centre) const;
    // `heightFromTip`: the finger left the internal area in height, so the
    // centre's y is the tip's and is lowered by the downward shift.
    RESULT moveTo(cv::Vec3f centre, bool heightFromTip);

    cv::Vec3f m_roiSize{0.0f, 0.0f, 0.0f};
    cv::Vec3f m_internalSize{0.0f, 0.0f, 0.0f};
    int32_t m_minDistance = 0;
    int32_t m_maxDistance = 0;
    cv::Vec3f m_warningMargins{0.0f, 0.0f, 0.0f};
    float m_bottomIncrement = 0.0f;
    std::array<int32_t, 2> m_noMovingMargins{0, 0};
    float m_alpha = 1.0f;
    float m_downwardShift = 0.0f;
    data_abstraction::TrackerCandidate m_lastTracked;
    // z below 0: not set.
    cv::Vec3f m_smoothedCentre{0.0f, 0.0f, 0.0f};
    data_abstraction::PhysicalROI m_lastAdopted;
    // The handler's zone right after the mover's own last move: told apart
    // from a zone that someone else set.
    data_abstraction::PhysicalROI m_ownRoi;
};

} // namespace halvern_sdk::zarun
