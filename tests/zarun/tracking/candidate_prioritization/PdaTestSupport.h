#pragma once
// What the data-association tests share: a small template database with
// boxes around the fingertip, candidates that name its poses, the
// associator's keys, and a rig that drives the frame order of the tracking
// pipeline (predict, process, feedback update) on a handler in the window
// state.

#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "data_abstraction/CandidateContainers.h"
#include "data_abstraction/Candidates.h"
#include "data_abstraction/ParameterSet.h"
#include "tests/zarun/tracking/TailHandlerSupport.h"
#include "zarun/object_detection/candidate_detector/template_matching/Template.h"
#include "zarun/tracking/candidate_prioritization/ProbabilisticDataAssociator.h"

namespace halvern_sdk::test {

// Templates of one pose each: a box `width` x `height` whose top middle is
// the fingertip (the anchor).
class PoseDatabase : public data_abstraction::Database {
public:
    struct Pose {
        int rotation;
        float scale;
    };
    explicit PoseDatabase(std::vector<Pose> poses, int width = 20, int height = 40)
    {
        for (size_t i = 0; i < poses.size(); ++i) {
            zarun::linemod::Template t;
            t.rotation = poses[i].rotation;
            t.scale = poses[i].scale;
            t.width = width;
            t.height = height;
            t.anchor = cv::Point(width / 2, 0);
            t.box.width = width;
            t.box.height = height;
            t.box.angle = 0.0f;
            t.box.centre = cv::Point(width / 2, height / 2);
            t.box.corners = {cv::Point(0, height), cv::Point(0, 0), cv::Point(width, 0), cv::Point(width, height)};
            m_templates.push_back(t);
        }
        for (size_t i = 0; i < m_templates.size(); ++i) m_references.emplace_back(i, this);
    }

    const data_abstraction::DatabaseEntry& getEntry(int32_t key, float subKey) const override
    {
        return m_templates.at(nearest(key, subKey));
    }
    const data_abstraction::DatabaseEntry& getEntry(uint64_t index) const override { return m_templates.at(index); }
    RESULT addEntry(const cv::FileNode&) override { return RESULT_NOT_IMPLEMENTED; }
    const data_abstraction::DatabaseEntryReference& getReference(int32_t key, float subKey) const override
    {
        return m_references.at(nearest(key, subKey));
    }
    const data_abstraction::DatabaseEntryReference& getReference(uint64_t index) const override
    {
        return m_references.at(index);
    }
    uint64_t size() const override { return m_templates.size(); }

private:
    size_t nearest(int32_t rotation, float scale) const
    {
        size_t best = 0;
        float bestCost = 1e30f;
        for (size_t i = 0; i < m_templates.size(); ++i) {
            const float cost = std::fabs(static_cast<float>(m_templates[i].rotation - rotation)) +
                               100.0f * std::fabs(m_templates[i].scale - scale);
            if (cost < bestCost) {
                bestCost = cost;
                best = i;
            }
        }
        return best;
    }

    std::vector<zarun::linemod::Template> m_templates;
    std::vector<data_abstraction::DatabaseEntryReference> m_references;
};

// All keys of the associator: a parametric filter that is nearly a Kalman
// filter (every candidate near the track carries the association).
// Builds a parameter set, leaving one key out.
struct SkippingParams {
    data_abstraction::ParameterSet params;
    std::string skip;
    template <typename T>
    void set(const std::string& key, const T& value)
    {
        if (key != skip) params.set(key, value);
    }
};

// `skip`: a key to leave out.
inline data_abstraction::ParameterSet pdaParams(const std::string& skip = {})
{
    SkippingParams p{{}, skip};
    p.set("use_parametricPDA", true);
    p.set("use_row_rank", false);
    p.set("v_bias", 0.0f);
    p.set("target_detection_probability", 1.0f);
    p.set("gate_probability", 0.9999f);
    p.set("lambda", 1e-20f);
    for (const char* k : {"x_variance", "y_variance", "z_variance", "x_variance_steady", "y_variance_steady",
                          "z_variance_steady"}) {
        p.set(k, 0.05f);
    }
    p.set("scale_variance", 0.0f);
    p.set("rotation_variance", 0.0f);
    for (const char* k : {"x_noise_variance", "y_noise_variance", "x_noise_variance_steady",
                          "y_noise_variance_steady"}) {
        p.set(k, 4.0f);
    }
    p.set("z_noise_variance", 1.0f);
    p.set("z_noise_variance_steady", 1.0f);
    p.set("scale_noise_variance", 0.01f);
    p.set("rotation_noise_variance", 1.0f);
    p.set("bbox_shrink_ratio", 0.5f);
    p.set("max_blob_distance", 800);
    p.set("min_blob_distance", 200);
    p.set("dense_stereo_disparity_correction", false);
    p.set("num_frames_to_start_track", 0);
    p.set("num_frames_to_retrieve_track", 2);
    p.set("context_min_var_c", 4.0f);
    p.set("context_min_var_r", 4.0f);
    p.set("context_min_var_disp", 1.0f);
    return p.params;
}

// Drives one associator through the frames of a tracking pipeline.
struct PdaRig {
    TrackingHandlerCache handlerCache;
    PoseDatabase database{{{0, 1.0f}, {30, 1.0f}, {0, 2.0f}, {-30, 1.0f}}};
    std::unique_ptr<zarun::ProbabilisticDataAssociator> pda;
    data_abstraction::ListTrackerCandidates out;
    data_abstraction::ITrackerCandidates* slot = &out;
    uint64_t time = 1000;
    int rows = 480;

    explicit PdaRig(const data_abstraction::ParameterSet& params = pdaParams())
    {
        auto& cache = *handlerCache.cache;
        EXPECT_EQ(feedback().reset(*cache.m_physicalRoiHandler, database, 30), RESULT_OK);
        pda = std::make_unique<zarun::ProbabilisticDataAssociator>(zarun::TRACKING, cache);
        EXPECT_EQ(pda->init(const_cast<data_abstraction::ParameterSet&>(params)), RESULT_OK);
        EXPECT_EQ(pda->reset(handler().getRoi()), RESULT_OK);
    }

    zarun::FeedbackCand& feedback() { return *handlerCache.cache->m_feedbackCand; }
    zarun::PhysicalROIHandler& handler() { return *handlerCache.cache->m_physicalRoiHandler; }
    zarun::FrameCache& frameCache() { return *handlerCache.cache->m_frameCache; }

    data_abstraction::ZarunFrame frame() const
    {
        data_abstraction::ZarunFrame f;
        f.timeStamp = {time, time};
        f.rows = rows;
        return f;
    }

    // A candidate at (u, v, d) whose two templates are pose `pose` of the
    // database (slave pose `slavePose`, the same by default).
    data_abstraction::Candidate3D candidate(float u, float v, float d, uint64_t pose = 0, int slavePose = -1) const
    {
        data_abstraction::Candidate3D c(0.0f, 0.0f, 400.0f, u, v, d, 1.0f, 0.0f);
        c.templateRef[0] = database.getReference(pose);
        c.templateRef[1] = database.getReference(slavePose < 0 ? pose : static_cast<uint64_t>(slavePose));
        return c;
    }

    // predictState, process and the feedback update of one frame.
    RESULT step(const data_abstraction::ICandidates3D& input)
    {
        const data_abstraction::ZarunFrame f = frame();
        pda->predictState(f);
        const RESULT result = pda->process(f, input, &slot, nullptr);
        feedback().update(out, time);
        time += 33;
        return result;
    }
    RESULT step(std::vector<data_abstraction::Candidate3D> candidates)
    {
        data_abstraction::ListCandidates3D input;
        for (const auto& c : candidates) input.add(c);
        return step(input);
    }
};

inline double relativeError(const cv::Mat& a, const cv::Mat& b)
{
    return cv::norm(a, b, cv::NORM_L2) / std::max(1e-30, cv::norm(b, cv::NORM_L2));
}

} // namespace halvern_sdk::test
