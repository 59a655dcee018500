#pragma once
// What the tests of the multi-track prioritiser and its steps share: a
// descriptor builder whose optical flow answers a chosen position and error
// (and whose TBRIEF descriptors are merely stored), and the keys of the
// confidence members.

#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "data_abstraction/Descriptors.h"
#include "tests/zarun/stereo/sparse_stereo/SparseStereoTestSupport.h"
#include "zarun/shared_modules/DescriptorBuilder.h"

namespace halvern_sdk::test {

// The score and distance of a pair that is not admissible.
inline constexpr float kNotAdmissible = 2147483648.0f;

struct FlowAnswer {
    cv::Point2f position{0.0f, 0.0f};
    float error = 0.0f;
    int flows = 0;
    int briefs = 0;
};

class FixedDescriptorBuilder : public zarun::appearance_descriptor::ConcreteDescriptorBuilder {
public:
    FixedDescriptorBuilder(int type, std::shared_ptr<FlowAnswer> answer) : m_type(type), m_answer(std::move(answer))
    {
    }
    int getType() const override { return m_type; }
    RESULT init(const data_abstraction::ParameterSet&, const data_abstraction::PhysicalROI&) override
    {
        return RESULT_OK;
    }
    RESULT process(const zarun::FrameCache&, const data_abstraction::ZarunFrame&,
                   const data_abstraction::VC_CAMERA) override
    {
        return RESULT_OK;
    }
    RESULT computeDescriptor(const zarun::FrameCache&, data_abstraction::Candidate3D& candidate,
                             const data_abstraction::VC_CAMERA camera) override
    {
        if (m_type == data_abstraction::DESCRIPTOR_TBRIEF) {
            ++m_answer->briefs;
            return candidate.descriptors[camera].set(data_abstraction::TBriefDescriptor());
        }
        ++m_answer->flows;
        data_abstraction::OpticalFlowDescriptor flow;
        flow.flow = {m_answer->position.x, m_answer->position.y};
        flow.error = m_answer->error;
        return candidate.descriptors[camera].set(flow);
    }
    RESULT computeDescriptor(const zarun::FrameCache&, data_abstraction::Candidate2D&,
                             const data_abstraction::VC_CAMERA) override
    {
        return RESULT_NOT_IMPLEMENTED;
    }

private:
    int m_type;
    std::shared_ptr<FlowAnswer> m_answer;
};

inline std::shared_ptr<zarun::DescriptorBuilder> fixedDescriptors(std::shared_ptr<FlowAnswer> answer)
{
    return std::make_shared<zarun::DescriptorBuilder>(
        [answer](int type) -> zarun::ConcreteDescriptorBuilderPtr {
            return std::make_shared<FixedDescriptorBuilder>(type, answer);
        });
}

// The geometric member's keys: speeds in units of 1 per second, a threshold
// of 3 and a falling row-rank parabola (0.9, 0.6, 0.5).
inline std::vector<KeyValue> geometricKeys()
{
    return {
        keyValue("priorFingertipProb", 0.5f),
        keyValue("beta", 1.0f),
        keyValue("theta", 0.9f),
        keyValue("row_rank_parabola_values_at_0_05_1", std::vector<float>{0.9f, 0.6f, 0.5f}),
        keyValue("sigma_XYZ_mm_s", std::vector<float>{1.0f, 1.0f, 1.0f}),
        keyValue("sigma_angle_deg_s", 100.0f),
        keyValue("sigma_scale_s", 1.0f),
        keyValue("threshold_at_sigma", 3.0f),
    };
}

// Plus the patch member's (metric 1, no search).
inline std::vector<KeyValue> patchKeys()
{
    std::vector<KeyValue> keys = geometricKeys();
    for (KeyValue k : {keyValue("num_frames_to_die", 2u), keyValue("metric", 1), keyValue("gradient_image_contribute", 0.5f),
                       keyValue("max_col_localization_error", 0), keyValue("max_row_localization_error", 0),
                       keyValue("brief_descriptors_max_hamming_distance", 0.25f),
                       keyValue("sigma_appearance", 0.5f)}) {
        keys.push_back(k);
    }
    return keys;
}

// Plus the optical-flow member's.
inline std::vector<KeyValue> flowKeys()
{
    std::vector<KeyValue> keys = patchKeys();
    for (KeyValue k : {keyValue("of_sigma_distance_from_winner", 10.0), keyValue("of_distance_from_winner_th", 2.0f),
                       keyValue("of_error_th", 5.0f)}) {
        keys.push_back(k);
    }
    return keys;
}

inline data_abstraction::ParameterSet withChanges(std::vector<KeyValue> keys, const std::vector<KeyValue>& changes)
{
    keys.insert(keys.end(), changes.begin(), changes.end());
    return toParameterSet(keys);
}

} // namespace halvern_sdk::test
