#pragma once
// Free functions that build a complete interaction zone (3-D box, centre and
// one image box per camera) with a handler's active calibration, and move a
// zone into the admissible space. None of them changes the handler.

#include <array>
#include <utility>

#include "data_abstraction/Candidates.h"
#include "data_abstraction/ErrorReport.h"
#include "zarun/shared_modules/PhysicalROIHandler.h"

namespace halvern_sdk::zarun {

// The whole-frame zone of the listening state: the frustum of a `width` x
// `height` working frame between the two distances (mm). -1 (no report) when
// the active master camera matrix or slave projection is empty.
RESULT blobDistances2PhysicalROI(const PhysicalROIHandler& handler, unsigned width, unsigned height,
                                 const std::pair<int, int>& distances,
                                 data_abstraction::PhysicalROI& roi);

// A zone from an image-space box given by column, row and disparity ranges
// (window coordinates while the handler is in its window state). Always 0.
RESULT xyzRanges2PhysicalROI(const PhysicalROIHandler& handler, const std::pair<float, float>& colRange,
                             const std::pair<float, float>& rowRange,
                             const std::pair<float, float>& disparityRange,
                             data_abstraction::PhysicalROI& roi);

} // namespace halvern_sdk::zarun

namespace halvern_sdk::utils {

// Fills the zone's 3-D box from `box`, its image boxes from the projections of
// the eight corners (kept inside each camera's valid area) and its centre.
// 0, or the calibration check's result (reported).
RESULT boundingBox3D2PhysicalROI(const zarun::PhysicalROIHandler& handler, const BoundingBox3D& box,
                                 data_abstraction::PhysicalROI& roi);

// Moves `roi` along z into `depthRange` (nearest, farthest mm), then sideways
// in 1 mm steps until both projections lie inside `admissible` (master,
// slave; a box with any -1 means that camera's valid area). 0 when the zone
// fits, else -1 (`side`: 2 still too far, 1 still too near, else 0) or the
// calibration check's result. The moves made so far stay in `roi`.
RESULT shiftPhysicalROIToAdmissible(const zarun::PhysicalROIHandler& handler,
                                    data_abstraction::PhysicalROI& roi, int& side,
                                    const std::pair<float, float>& depthRange, bool unused,
                                    std::array<BoundingBox2D, 2> admissible);

} // namespace halvern_sdk::utils
