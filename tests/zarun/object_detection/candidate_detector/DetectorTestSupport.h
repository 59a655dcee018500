#pragma once
// The data folders of a detector test process (read once per process by the
// engine), template databases from the generator, and frames with a finger.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <opencv2/imgproc.hpp>

#include "tests/support/ProcessDataFolders.h"
#include "tests/zarun/object_detection/segmentor/SegmentorTestSupport.h"
#include "tools/fixtures/zarun/TemplateDatabaseFixture.h"

namespace halvern_sdk::test {

// A small generated database in ZARUN_DATA/<folder>/fingers.yml (made once).
inline std::string smallDatabase(const std::string& folder = "small")
{
    const std::filesystem::path file = zarunDataRoot() / folder / "fingers.yml";
    if (!std::filesystem::exists(file)) {
        fixtures::FingerTemplateOptions options;
        options.rotations = {-30, 0, 30};
        options.scales = {100};
        EXPECT_EQ(fixtures::writeFingerTemplates(file, options), RESULT_OK);
    }
    return folder;
}

inline data_abstraction::ParameterSet detectorParams(const std::string& folder, int blockSize = 4,
                                                     std::vector<std::string> modalities = {"SilhouetteGradient"},
                                                     int maxMatches = -1)
{
    data_abstraction::ParameterSet p;
    p.set("block_size", blockSize);
    p.set("template_folder_path", folder);
    p.set("template_modalities", modalities);
    p.set("match_thresh_names", std::vector<std::string>{"finger"});
    p.set("match_thresh_values", std::vector<float>{80.0f});
    p.set("calibration_data", 0);
    p.set("min_finger_width", 5);
    p.set("max_finger_width", 40);
    p.set("max_num_matches", maxMatches);
    p.set("tm_crop_margin", 4);
    p.set("tm_feedback_max_scale_delta", 0.3f);
    p.set("tm_feedback_max_rot_delta", 30);
    p.set("tm_feedback_max_num_candidates", 1);
    p.set("crop_image_based_on_prediction", false);
    p.set("sort_using_tip_proximity", false);
    return p;
}

// Clutter-free background with the generator's finger, anchor at `tip`.
inline void drawFingerInto(cv::Mat image, const cv::Point2f& tip, float rotation = 0.0f, float scale = 100.0f)
{
    const fixtures::FingerTemplateOptions options;
    fixtures::drawFinger(image, tip, rotation, scale, options.finger, 400.0f, options.fingerColour);
}

} // namespace halvern_sdk::test
