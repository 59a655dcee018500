#pragma once
// A pipeline cache with a loaded calibration for the segmentation tests, frame
// pairs of the working-frame size, and the parameter sets of a chain.

#include <memory>
#include <string>
#include <vector>

#include "data_abstraction/PipelineParams.h"
#include "tests/zarun/shared_modules/CacheTestSupport.h"

namespace halvern_sdk::test {

// The whole-frame working size of the 640 x 480 calibration.
inline constexpr int kWorkRows = 240;
inline constexpr int kWorkCols = 320;

inline data_abstraction::ParameterSet emptyElement(bool writeMask = false)
{
    data_abstraction::ParameterSet p;
    p.set("write_mask_result", writeMask);
    return p;
}

inline data_abstraction::ParameterSet depthElement(int resetFrames = 3, float alpha = 0.5f,
                                                  const std::string& omit = "")
{
    data_abstraction::ParameterSet p;
    const auto put = [&](const std::string& key, const auto& value) {
        if (key != omit) p.set(key, value);
    };
    put("write_mask_result", false);
    put("dilation_size_short", 3);
    put("dilation_vert_increment_short", 0);
    put("dilation_size_long", 5);
    put("dilation_vert_increment_long", 2);
    put("alpha_z", alpha);
    put("use_predicted_disparity_noise", false);
    put("zfocus_depth_slack", 0);
    put("zfocus_width_slack", 30);
    put("zfocus_height_slack", 30);
    put("zfocus_reset_frames", resetFrames);
    put("use_localisation_mask", false);
    put("localize_fgc_mask", false);
    put("disparity_resolution", 1.0f);
    put("max_speckle_size", 0);
    return p;
}

// The builder's keys with one element entry per (type, parameters).
inline data_abstraction::ParameterSet chainParams(
    const std::vector<std::pair<std::string, data_abstraction::ParameterSet>>& elements, bool useFlow = false,
    float threshold = 0.0f, const std::string& colorSpace = "111")
{
    data_abstraction::ParameterSet p;
    p.set("use_optical_flow_extrapolation", useFlow);
    p.set("fb_extrapolation_error_thresh", threshold);
    p.set("color_space", colorSpace);
    for (size_t i = 0; i < elements.size(); ++i) {
        p.set("additional_module_" + std::to_string(i + 1),
              moduleEntry("element", elements[i].first, elements[i].second));
    }
    return p;
}

inline data_abstraction::TrackerCandidate trackerAt(float u, float v, float d, bool selected = true)
{
    data_abstraction::TrackerCandidate c;
    c.u = u;
    c.v = v;
    c.d = d;
    c.selected = selected;
    return c;
}

// Puts `candidates` into the cache's feedback module as the prioritised
// candidates of time `stamp`, at `frameRate` frames per second.
inline void setFeedback(zarun::ZarunCache& cache, const std::vector<data_abstraction::TrackerCandidate>& candidates,
                        uint64_t stamp, int frameRate = 25)
{
    data_abstraction::ListTrackerCandidates list;
    for (const auto& c : candidates) list.add(c);
    cache.m_feedbackCand->update(list, stamp);
    EXPECT_EQ(cache.m_feedbackCand->reset(*cache.m_physicalRoiHandler,
                                          data_abstraction::INVALID_DB_ENTRY_REF::InvalidDatabase::instance(),
                                          frameRate),
              RESULT_OK);
    // reset projects the kept candidates: put the image positions back.
    cache.m_feedbackCand->update(list, stamp);
}

} // namespace halvern_sdk::test
