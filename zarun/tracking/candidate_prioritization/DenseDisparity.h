#pragma once
// The depth correction the prioritisers share: the mean dense disparity
// under a candidate's matched template, from the range-limited disparity
// image that dense stereo publishes in the frame cache (master camera,
// kind 1: 16-bit, sixteenths of a pixel, -1000 where invalid).

#include "zarun/shared_modules/ZarunCache.h"

namespace halvern_sdk::zarun {

namespace linemod {
class Template;
}

// The mean valid disparity (pixels) under the template's box placed with
// its anchor at (u, v) and scaled by `shrink`. False, with `disparity`
// unchanged, when there is no disparity image this frame (dense stereo not
// run, or of another type) or no valid pixel under the box.
bool meanDenseDisparity(const ZarunCache& cache, const linemod::Template& templ, float u, float v, float shrink,
                        float& disparity);

} // namespace halvern_sdk::zarun
