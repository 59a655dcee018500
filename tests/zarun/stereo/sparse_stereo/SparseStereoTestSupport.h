#pragma once
// A rectified cache in the whole-frame state, the generator's template
// database behind a matcher (as the detectors publish it), the sparse-stereo
// keys, and frames with the generator's finger drawn at a disparity.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "data_abstraction/CandidateContainers.h"
#include "tests/support/TempDir.h"
#include "tests/zarun/shared_modules/CacheTestSupport.h"
#include "tools/fixtures/zarun/TemplateDatabaseFixture.h"
#include "zarun/object_detection/candidate_detector/template_matching/TemplateMatcher.h"

namespace halvern_sdk::test {

// The generator's small database (rotations -30, 0, 30 at scale 100) loaded
// into a matcher with the finger threshold 80.
struct MatcherFixture {
    TempDir dir;
    std::unique_ptr<zarun::linemod::TemplateMatcher> matcher;

    MatcherFixture()
    {
        fixtures::FingerTemplateOptions options;
        options.rotations = {-30, 0, 30};
        options.scales = {100};
        const auto file = dir.path() / "fingers.yml";
        EXPECT_EQ(fixtures::writeFingerTemplates(file, options), RESULT_OK);
        matcher = std::make_unique<zarun::linemod::TemplateMatcher>(
            data_abstraction::VC_MASTER, std::vector<std::string>{file.string()}, 4,
            std::vector<std::pair<std::string, float>>{{"finger", 80.0f}},
            static_cast<const zarun::ZarunCache*>(nullptr));
        EXPECT_TRUE(matcher->isValid());
    }
    const zarun::linemod::TemplateDatabase& database() const { return matcher->getLineMod()->getDatabase(0); }
    // The index of the template of a rotation (scale 100).
    uint64_t indexOf(int rotation) const
    {
        for (uint64_t i = 0; i < database().size(); ++i) {
            if (database().getTemplate(i).getRotation() == rotation) return i;
        }
        ADD_FAILURE() << "no template of rotation " << rotation;
        return 0;
    }
    data_abstraction::Candidate2D candidate(float x, float y, int rotation = 0, float score = 90.0f) const
    {
        data_abstraction::Candidate2D c;
        c.x = x;
        c.y = y;
        c.templateRef = data_abstraction::DatabaseEntryReference(indexOf(rotation), &database());
        c.templateClass = data_abstraction::TEMPLATE_CLASS_FINGER;
        c.score = score;
        return c;
    }
    // The intermediate results that the two template-matching detectors
    // publish, without zones.
    data_abstraction::ParameterSet published() const
    {
        data_abstraction::ParameterSet p;
        p.set("master_template_matcher", static_cast<const zarun::linemod::TemplateMatcher*>(matcher.get()));
        return p;
    }
};

// Every key of the family and of the template-based kind, in their order;
// each entry stores its value into a set.
struct KeyValue {
    std::string key;
    std::function<void(data_abstraction::ParameterSet&)> store;
};

template <typename T>
KeyValue keyValue(const std::string& key, T value)
{
    return {key, [key, value](data_abstraction::ParameterSet& p) { p.set(key, value); }};
}

inline std::vector<KeyValue> sparseStereoKeys(const data_abstraction::GEOMETRICAL_CALIB_DATA& calib, int metric = 3)
{
    return {
        keyValue("metric", metric),
        keyValue("patch_width", 9),
        keyValue("patch_height", 9),
        keyValue("gradient_image_contribute", 0.5f),
        keyValue("median_kernel_size", 3),
        keyValue("slave_refinement_only", true),
        keyValue("stereo_confidence_th", 0.5f),
        keyValue("stereo_n_rows_tolerance", 1),
        keyValue("min_finger_width", 10),
        keyValue("max_finger_width", 40),
        keyValue("disparity_resolution", 1.0f),
        keyValue("calibration_data", calib),
        keyValue("max_row_localization_error", 0),
        keyValue("max_col_localization_error", 1),
        keyValue("min_blob_distance", 250),
        keyValue("max_blob_distance", 700),
        keyValue("brief_descriptors_max_hamming_distance", 0.25f),
        keyValue("templates_to_use", std::string("admissible")),
        keyValue("refine_disparity", true),
        keyValue("max_angle_diff_from_projection", 0),
        keyValue("admissibility_scale_slack", 0.1f),
        keyValue("admissibility_angle_slack", 5.0f),
        keyValue("template_matching_contribute", 0.5f),
        keyValue("stereo_LR_delta", 2),
        keyValue("disparity_slack", 2),
        keyValue("stereo_smoothing_window_half_width", 3),
        keyValue("stereo_smoothing_window_half_height", 3),
        keyValue("match_thresh_increase", 0),
        keyValue("smooth_to_top_row", false),
        keyValue("perform_z_check", true),
        keyValue("weak_z_check_slack", 0),
    };
}

// The set of `keys` (later entries of the same key replace earlier ones).
inline data_abstraction::ParameterSet toParameterSet(const std::vector<KeyValue>& keys)
{
    data_abstraction::ParameterSet p;
    for (const KeyValue& k : keys) k.store(p);
    return p;
}

// A frame pair of the working size with a grey, lightly textured background
// (its own buffers: the owner calls release()).
inline data_abstraction::ZarunFrame texturedFrame(int rows, int cols)
{
    data_abstraction::ZarunFrame frame;
    frame.allocate(rows, cols, static_cast<size_t>(rows) * cols * 3);
    for (int camera = 0; camera < 2; ++camera) {
        cv::Mat image;
        frame.getImage(image, camera);
        cv::RNG rng(77); // the same background in both views
        rng.fill(image, cv::RNG::UNIFORM, 30, 60);
    }
    return frame;
}

// Draws the generator's finger with its tip at (x, y) in the master and at
// (x - d, y + slaveRowShift) in the slave view.
inline void drawFingerPair(data_abstraction::ZarunFrame& frame, float x, float y, float d, float rotation = 0.0f,
                           float slaveRowShift = 0.0f)
{
    const fixtures::FingerTemplateOptions options;
    cv::Mat master, slave;
    frame.getImage(master, 0);
    frame.getImage(slave, 1);
    fixtures::drawFinger(master, {x, y}, rotation, 100.0f, options.finger, 400.0f, options.fingerColour);
    fixtures::drawFinger(slave, {x - d, y + slaveRowShift}, rotation, 100.0f, options.finger, 400.0f,
                         options.fingerColour);
}

} // namespace halvern_sdk::test
