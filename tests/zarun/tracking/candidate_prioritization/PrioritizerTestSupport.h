#pragma once
// What the tests of the scoring prioritisers share: a pipeline cache in the
// tracking state whose frame cache holds a frame of real pixels, the
// generator's template database behind a matcher as the detectors publish
// it, candidates that name its poses, and the frame order of the tracking
// pipeline (process, then the feedback update).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "data_abstraction/CandidateContainers.h"
#include "data_abstraction/Candidates.h"
#include "data_abstraction/ParameterSet.h"
#include "tests/support/TempDir.h"
#include "tests/zarun/stereo/sparse_stereo/SparseStereoTestSupport.h"
#include "tests/zarun/tracking/TailHandlerSupport.h"
#include "tools/fixtures/zarun/TemplateDatabaseFixture.h"
#include "zarun/object_detection/candidate_detector/template_matching/TemplateMatcher.h"
#include "zarun/tracking/CandidatePrioritization.h"
#include "zarun/tracking/candidate_prioritization/MultiWeightPrioritizer.h"

namespace halvern_sdk::test {

// The generator's database at the given rotations and scales (percent),
// loaded into a master matcher.
struct PoseMatcher {
    TempDir dir;
    std::unique_ptr<zarun::linemod::TemplateMatcher> matcher;

    explicit PoseMatcher(std::vector<int> rotations = {-30, 0, 30}, std::vector<int> scales = {100, 120})
    {
        fixtures::FingerTemplateOptions options;
        options.rotations = std::move(rotations);
        options.scales = std::move(scales);
        const auto file = dir.path() / "fingers.yml";
        EXPECT_EQ(fixtures::writeFingerTemplates(file, options), RESULT_OK);
        matcher = std::make_unique<zarun::linemod::TemplateMatcher>(
            data_abstraction::VC_MASTER, std::vector<std::string>{file.string()}, 4,
            std::vector<std::pair<std::string, float>>{{"finger", 80.0f}},
            static_cast<const zarun::ZarunCache*>(nullptr));
        EXPECT_TRUE(matcher->isValid());
    }

    const zarun::linemod::TemplateDatabase& database() const { return matcher->getLineMod()->getDatabase(0); }

    // The template of a rotation and scale (percent).
    uint64_t indexOf(int rotation, int scale = 100) const
    {
        for (uint64_t i = 0; i < database().size(); ++i) {
            const auto& t = database().getTemplate(i);
            if (t.getRotation() == rotation && std::abs(t.getScale() * 100.0f - static_cast<float>(scale)) < 0.5f) {
                return i;
            }
        }
        ADD_FAILURE() << "no template of rotation " << rotation << " scale " << scale;
        return 0;
    }

    // The intermediate results the template-matching detectors publish.
    data_abstraction::ParameterSet published() const
    {
        data_abstraction::ParameterSet p;
        p.set("master_template_matcher", static_cast<const zarun::linemod::TemplateMatcher*>(matcher.get()));
        return p;
    }
};

// A candidate at (u, v, d) and (x, y, z) whose templates in both cameras are
// the pose (rotation, scale) of the matcher's database.
inline data_abstraction::Candidate3D poseCandidate(const PoseMatcher& poses, float u, float v, float d, float x,
                                                   float y, float z, float confidence = 90.0f, int rotation = 0,
                                                   int scale = 100)
{
    data_abstraction::Candidate3D c(x, y, z, u, v, d, confidence, 0.0f);
    for (int k = 0; k < 2; ++k) {
        c.templateRef[k] = data_abstraction::DatabaseEntryReference(poses.indexOf(rotation, scale), &poses.database());
        c.templateClass[k] = data_abstraction::TEMPLATE_CLASS_FINGER;
    }
    return c;
}

// One prioritiser on a tracking cache whose frame cache holds a grey
// 480 x 640 frame pair, driven frame by frame at `period` ms.
struct PrioritizerRig {
    TrackingHandlerCache handlerCache;
    PoseMatcher poses;
    std::unique_ptr<zarun::CandidatePrioritization> module;
    data_abstraction::ZarunFrame pixels; // owns its buffers
    data_abstraction::ListTrackerCandidates out;
    data_abstraction::ITrackerCandidates* slot = &out;
    data_abstraction::ParameterSet published;
    uint64_t time = 1000;
    uint64_t period = 33;

    explicit PrioritizerRig(const std::string& type)
    {
        auto& cache = *handlerCache.cache;
        EXPECT_EQ(cache.m_feedbackCand->reset(*cache.m_physicalRoiHandler,
                                              const_cast<zarun::linemod::TemplateDatabase&>(poses.database()), 30),
                  RESULT_OK);
        pixels.allocate(480, 640, 480 * 640 * 3);
        for (int camera = 0; camera < 2; ++camera) {
            cv::Mat image;
            pixels.getImage(image, camera);
            image.setTo(cv::Scalar(60, 60, 60));
        }
        published = poses.published();
        module = zarun::CandidatePrioritization::create(type, zarun::TRACKING, cache);
        EXPECT_NE(module, nullptr) << type;
    }
    ~PrioritizerRig() { pixels.release(); }
    PrioritizerRig(const PrioritizerRig&) = delete;
    PrioritizerRig& operator=(const PrioritizerRig&) = delete;

    zarun::FeedbackCand& feedback() { return *handlerCache.cache->m_feedbackCand; }

    RESULT init(data_abstraction::ParameterSet params) { return module->init(params); }

    data_abstraction::ZarunFrame frame() const
    {
        data_abstraction::ZarunFrame f = pixels;
        f.timeStamp = {time, time};
        return f;
    }

    // Process and the feedback update of one frame at the current time,
    // then the clock moves on by a period.
    RESULT step(const std::vector<data_abstraction::Candidate3D>& candidates)
    {
        data_abstraction::ListCandidates3D input;
        for (const auto& c : candidates) input.add(c);
        const data_abstraction::ZarunFrame f = frame();
        handlerCache.cache->m_frameCache->setFrame(f);
        const RESULT result = module->process(f, input, &slot, &published);
        feedback().update(out, time);
        time += period;
        return result;
    }
};

// Every key in the order init tests them; weights 0 (every confidence 1),
// the row rank counted once, the detection not at all.
inline std::vector<KeyValue> multiWeightKeys()
{
    return {
        keyValue("posterior_calc_method", std::string("last")),
        keyValue("use_tracker_output", false),
        keyValue("wl_row_rank", 1.0f),
        keyValue("wl_detection", 0.0f),
        keyValue("wp_distance_2d", 0.0f),
        keyValue("wp_distance_3d", 0.0f),
        keyValue("wp_orientation", 0.0f),
        keyValue("wp_scale", 0.0f),
        keyValue("wp_appearance", 0.0f),
        keyValue("w_likelihood", 1.0f),
        keyValue("confidence_thres", 0.5f),
        keyValue("max_dist_X_3D", 10.0f),
        keyValue("max_dist_Y_3D", 10.0f),
        keyValue("max_dist_Z_3D", 10.0f),
        keyValue("max_dist_U_2D", 4),
        keyValue("max_dist_V_2D", 4),
        keyValue("max_diff_orientation", 20),
        keyValue("max_diff_scale", 0.5f),
        keyValue("max_diff_appearance", 1.0f),
        keyValue("cons_type", std::string("NO")),
        keyValue("default_sampling_period", 33.0f),
    };
}

inline data_abstraction::ParameterSet multiWeightParams(std::vector<KeyValue> changes = {})
{
    std::vector<KeyValue> keys = multiWeightKeys();
    keys.insert(keys.end(), changes.begin(), changes.end());
    return toParameterSet(keys);
}

inline const std::vector<KeyValue>& newBayesianKeys()
{
    static const std::vector<KeyValue> keys{keyValue("priorFingertipProb", 0.5f), keyValue("beta", 1.0f),
                                            keyValue("theta", 1.0f), keyValue("p_rank_0", 0.9f),
                                            keyValue("p_rank_1", 0.1f)};
    return keys;
}

// A multi-weight (or new-Bayesian) prioritiser initialised with `params`.
struct MultiWeightRig : PrioritizerRig {
    explicit MultiWeightRig(const data_abstraction::ParameterSet& params,
                            const std::string& type = "MULTI_WEIGHT_PRIORITIZER")
        : PrioritizerRig(type)
    {
        EXPECT_EQ(init(params), RESULT_OK);
    }
    zarun::MultiWeightPrioritizer& mw() { return dynamic_cast<zarun::MultiWeightPrioritizer&>(*module); }
    const zarun::MultiWeightPrioritizer::WeightedCandidate& best() { return mw().currentCandidates().at(0); }
    data_abstraction::Candidate3D at(float u, float v, float d = 20.0f, float x = 0.0f, float y = 0.0f,
                                     float z = 400.0f, int rotation = 0, int scale = 100)
    {
        return poseCandidate(poses, u, v, d, x, y, z, 90.0f, rotation, scale);
    }
};

} // namespace halvern_sdk::test
