// The constant-acceleration validator: its prediction arithmetic and checks
// against a stand-in optical flow that answers what the test says, and the
// whole of it on real optical flow over a photograph moved by sub-pixel
// shifts.
#include "zarun/prediction/prediction_validation/ConstAccelerationPredictionOFValidation.h"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "data_abstraction/Descriptors.h"
#include "tests/support/TestSink.h"
#include "tests/zarun/shared_modules/CacheTestSupport.h"
#include "zarun/shared_modules/OpticalFlowDescriptorBuilder.h"

namespace halvern_sdk::test {
namespace {

using data_abstraction::ListTrackerCandidates;
using data_abstraction::ParameterSet;
using data_abstraction::TrackerCandidate;
using zarun::ConstAccelerationPredictionOFValidation;

ParameterSet validatorParams(int historyLength = 3, int frequency = 100, float maxError = 2.0f)
{
    ParameterSet p;
    p.set("prediction_frequency", frequency);
    p.set("max_u_predictionError", maxError);
    p.set("max_v_predictionError", maxError);
    p.set("history_length_for_velocity_prediction", historyLength);
    return p;
}

// Optical flow that tracks every point to where the test says, per camera.
struct FlowAnswer {
    std::array<cv::Point2f, 2> to{};
};

class AnsweringFlow : public zarun::appearance_descriptor::ConcreteDescriptorBuilder {
public:
    explicit AnsweringFlow(std::shared_ptr<FlowAnswer> answer) : m_answer(std::move(answer)) {}
    int getType() const override { return data_abstraction::DESCRIPTOR_OPTICAL_FLOW; }
    RESULT init(const ParameterSet&, const data_abstraction::PhysicalROI&) override { return RESULT_OK; }
    RESULT process(const zarun::FrameCache&, const data_abstraction::ZarunFrame&,
                   const data_abstraction::VC_CAMERA) override
    {
        return RESULT_OK;
    }
    RESULT computeDescriptor(const zarun::FrameCache&, data_abstraction::Candidate3D& candidate,
                             const data_abstraction::VC_CAMERA camera) override
    {
        data_abstraction::OpticalFlowDescriptor d;
        d.flow = {m_answer->to[camera].x, m_answer->to[camera].y};
        d.error = 1.0f;
        return candidate.descriptors[camera].set(d);
    }
    RESULT computeDescriptor(const zarun::FrameCache&, data_abstraction::Candidate2D&,
                             const data_abstraction::VC_CAMERA) override
    {
        return RESULT_NOT_IMPLEMENTED;
    }

private:
    std::shared_ptr<FlowAnswer> m_answer;
};

// A validator over a cache whose optical flow answers as told; each step
// puts the previous frame's candidate into the feedback module and runs one
// 640 x 480 frame.
struct Rig {
    std::shared_ptr<FlowAnswer> answer = std::make_shared<FlowAnswer>();
    std::shared_ptr<zarun::ZarunCache> cache = makeCache(std::make_shared<zarun::DescriptorBuilder>(
        [a = answer](int type) -> zarun::ConcreteDescriptorBuilderPtr {
            if (type != data_abstraction::DESCRIPTOR_OPTICAL_FLOW) return {};
            return std::make_shared<AnsweringFlow>(a);
        }));
    ConstAccelerationPredictionOFValidation validator{zarun::TRACKING, *cache};
    OwnedFrame frame{makeRawFrame(480, 640, 0)};
    data_abstraction::ICandidates3D* output = nullptr;
    uint64_t t = 0;

    explicit Rig(ParameterSet params = validatorParams())
    {
        EXPECT_EQ(validator.init(params), RESULT_OK);
        cache->m_feedbackCand->reset(*cache->m_physicalRoiHandler,
                                     data_abstraction::INVALID_DB_ENTRY_REF::InvalidDatabase::instance(), 30);
    }

    // Returns whether the frame was predicted.
    bool step(std::optional<TrackerCandidate> previous)
    {
        ListTrackerCandidates list;
        if (previous) list.add(*previous);
        cache->m_feedbackCand->update(list, t);
        t += 33;
        frame.frame.timeStamp = {t, t};
        bool valid = true;
        EXPECT_EQ(validator.process(frame.frame, valid, &output, nullptr), RESULT_OK);
        EXPECT_EQ(output, validator.getOutput());
        EXPECT_EQ(output->size(), valid ? 1u : 0u);
        return valid;
    }
};

TrackerCandidate at(float u, float v, float d = 10.0f, bool selected = true)
{
    TrackerCandidate c(u / 10.0f, v / 10.0f, 400.0f + u, u, v, d, 1.0f, 0.0f);
    c.selected = selected;
    return c;
}

TEST(ConstAccelerationPredictionOFValidation, PredictsUnderConstantAcceleration)
{
    const struct {
        const char* what;
        int n;
        std::vector<std::array<float, 2>> history; // u, v, oldest first
        std::array<float, 2> predicted;
    } cases[] = {
        {"constant speed", 3, {{10, 50}, {20, 50}, {30, 50}}, {40, 50}},
        {"a slower start", 3, {{12, 50}, {20, 50}, {30, 50}}, {42, 50}},
        // 2k^2 + 3k + 5 for k = 0, 1, 2 is 32 at k = 3.
        {"any quadratic", 3, {{5, 60}, {10, 55}, {19, 52}}, {32, 51}},
        // The mean of 3 * 40 - 3 * 30 + 20 = 50 and 3 * 30 - 3 * 20 + 10 = 40.
        {"the mean over the windows", 4, {{10, 50}, {20, 50}, {30, 50}, {40, 50}}, {45, 50}},
    };
    for (const auto& c : cases) {
        CapturingSink sink;
        Rig rig(validatorParams(c.n));
        const float p = c.predicted[0], q = c.predicted[1];
        rig.answer->to = {cv::Point2f(p, q), cv::Point2f(p - 10.0f, q)};
        for (size_t i = 0; i + 1 < c.history.size(); ++i) {
            EXPECT_FALSE(rig.step(at(c.history[i][0], c.history[i][1]))) << c.what << ": history not full";
        }
        ASSERT_TRUE(rig.step(at(c.history.back()[0], c.history.back()[1]))) << c.what;
        EXPECT_EQ(rig.validator.predicted(), (std::array<float, 4>{p, q, p - 10.0f, q})) << c.what;
        // The newest position with the predicted image position and the
        // 3-D position predicted the same way.
        std::unique_ptr<data_abstraction::ICandidatesIterator<data_abstraction::Candidate3D>> it(
            rig.output->createIterator());
        const data_abstraction::Candidate3D& out = *it->first();
        EXPECT_FLOAT_EQ(out.u, p) << c.what;
        EXPECT_FLOAT_EQ(out.v, q) << c.what;
        EXPECT_FLOAT_EQ(out.d, 10.0f) << c.what;
        EXPECT_NEAR(out.x, p / 10.0f, 1e-4) << c.what;
        EXPECT_NEAR(out.z, 400.0f + p, 1e-3) << c.what;
        EXPECT_EQ(sink.count(), 0u) << c.what;
    }
}

// History 10, 20, 30 predicts the master column 40 and the slave column
// 40 - d; the optical flow measures where the test says.
TEST(ConstAccelerationPredictionOFValidation, AcceptsOnlyAgreeingPredictionsInsideTheImages)
{
    const struct {
        const char* what;
        std::array<float, 3> us; // with v 50 and d 10 unless changed
        float v;
        float d;
        std::array<cv::Point2f, 2> measuredOffset; // from the prediction
        bool valid;
    } cases[] = {
        {"measured where predicted", {10, 20, 30}, 50, 10, {{{0, 0}, {0, 0}}}, true},
        {"exactly the largest error off", {10, 20, 30}, 50, 10, {{{2, -2}, {-2, 2}}}, true},
        {"the master column beyond it", {10, 20, 30}, 50, 10, {{{2.01f, 0}, {0, 0}}}, false},
        {"the slave row beyond it", {10, 20, 30}, 50, 10, {{{0, 0}, {0, -2.01f}}}, false},
        {"predicted on the frame's width", {580, 600, 620}, 50, 10, {{{0, 0}, {0, 0}}}, false},
        {"predicted just inside it", {579, 599, 619}, 50, 10, {{{0, 0}, {0, 0}}}, true},
        {"predicted on the frame's height", {10, 20, 30}, 480, 10, {{{0, 0}, {0, 0}}}, false},
        {"a negative master column", {40, 20, 0}, 50, 10, {{{0, 0}, {0, 0}}}, false},
        {"a negative slave column", {10, 20, 30}, 50, 45, {{{0, 0}, {0, 0}}}, false},
    };
    for (const auto& c : cases) {
        CapturingSink sink;
        Rig rig;
        const float p = 3 * c.us[2] - 3 * c.us[1] + c.us[0];
        rig.answer->to = {cv::Point2f(p, c.v) + c.measuredOffset[0], cv::Point2f(p - c.d, c.v) + c.measuredOffset[1]};
        rig.step(at(c.us[0], c.v, c.d));
        rig.step(at(c.us[1], c.v, c.d));
        EXPECT_EQ(rig.step(at(c.us[2], c.v, c.d)), c.valid) << c.what;
        EXPECT_EQ(sink.count(), 0u) << c.what;
    }
}

TEST(ConstAccelerationPredictionOFValidation, NeedsConsecutiveSelectedPositionsAndSkipsEveryFrequencyFrame)
{
    CapturingSink sink;
    {
        Rig rig;
        rig.answer->to = {cv::Point2f(60, 50), cv::Point2f(50, 50)};
        // A frame after one without a selected candidate starts the history
        // anew; so does an unselected candidate.
        EXPECT_FALSE(rig.step(at(10, 50)));
        EXPECT_FALSE(rig.step(at(20, 50)));
        EXPECT_FALSE(rig.step(std::nullopt));
        EXPECT_TRUE(rig.validator.history().empty());
        EXPECT_FALSE(rig.step(at(30, 50)));
        EXPECT_FALSE(rig.step(at(40, 50, 10, false)));
        EXPECT_FALSE(rig.step(at(30, 50)));
        EXPECT_FALSE(rig.step(at(40, 50)));
        EXPECT_TRUE(rig.step(at(50, 50)));
    }
    {
        // One frame in three is never predicted and leaves the history alone.
        Rig rig(validatorParams(3, 3));
        std::vector<int> counters;
        std::vector<std::vector<float>> histories;
        std::vector<float> predictions;
        for (int i = 0; i < 6; ++i) {
            rig.step(at(10.0f * static_cast<float>(i), 50));
            predictions.push_back(rig.validator.predicted()[0]);
            counters.push_back(rig.validator.getFrameCounter());
            histories.emplace_back();
            for (const TrackerCandidate& c : rig.validator.history()) histories.back().push_back(c.u);
        }
        EXPECT_EQ(counters, (std::vector<int>{1, 2, 0, 1, 2, 0}));
        // The position of the third frame (20) never enters the history.
        EXPECT_EQ(histories[3], (std::vector<float>{0, 10, 30}));
        EXPECT_EQ(histories[4], (std::vector<float>{10, 30, 40}));
        EXPECT_EQ(histories[5], histories[4]);
        EXPECT_EQ(predictions, (std::vector<float>{0, 0, 0, 60, 40, 0}));
    }
    EXPECT_EQ(sink.count(), 0u);
}

TEST(ConstAccelerationPredictionOFValidation, InitChecksItsKeysAndKeepsTheListItHandedOut)
{
    {
        CapturingSink sink;
        Rig rig;
        ParameterSet shortHistory = validatorParams(2);
        EXPECT_EQ(rig.validator.init(shortHistory), RESULT_BAD_PARAMETER);
        EXPECT_TRUE(sink.has("history_length_for_velocity_prediction has to be >= 3", 1));
        ParameterSet missing;
        missing.set("prediction_frequency", 3);
        missing.set("max_u_predictionError", 2.0f);
        EXPECT_EQ(rig.validator.init(missing), RESULT_BAD_PARAMETER);
        EXPECT_TRUE(sink.has("Parameter max_v_predictionError not found!", 2));
    }
    CapturingSink sink;
    Rig rig;
    rig.answer->to = {cv::Point2f(40, 50), cv::Point2f(30, 50)};
    rig.step(at(10, 50));
    rig.step(at(20, 50));
    ASSERT_TRUE(rig.step(at(30, 50)));
    data_abstraction::ICandidates3D* handedOut = rig.output;
    // The pipeline keeps the list it was given across a second init: the
    // list stays, emptied, and so does the history.
    ParameterSet again = validatorParams();
    ASSERT_EQ(rig.validator.init(again), RESULT_OK);
    EXPECT_EQ(rig.validator.getOutput(), handedOut);
    EXPECT_EQ(handedOut->size(), 0u);
    EXPECT_TRUE(rig.validator.history().empty());
    EXPECT_FALSE(rig.step(at(40, 50)));
    EXPECT_EQ(rig.output, handedOut);
    EXPECT_EQ(sink.count(), 0u);
}

// ------------------------------------------------------------ real optical flow

// The real optical flow, tracking from the previous frame into the current
// one over the whole image whatever the zone.
class WholeImageFlow : public zarun::appearance_descriptor::OpticalFlowDescriptorBuilder {
public:
    RESULT init(const ParameterSet& params, const data_abstraction::PhysicalROI&) override
    {
        data_abstraction::PhysicalROI whole;
        whole.box2D[0].rowRange = whole.box2D[1].rowRange = {0, 480};
        whole.box2D[0].colRange = whole.box2D[1].colRange = {0, 640};
        return OpticalFlowDescriptorBuilder::init(params, whole);
    }
    RESULT updateZone(const data_abstraction::PhysicalROI&) override { return RESULT_OK; }
};

// A photograph moved with constant velocity by sub-pixel shifts; the last
// frame lands `offset` away from where the motion goes. The slave view is the
// same picture 20 px to the left. Gives whether the last frame was predicted.
bool predictsAShiftedPhotograph(const cv::Mat& photo, const cv::Point2f& offset)
{
    auto cache = makeCache(std::make_shared<zarun::DescriptorBuilder>(
        [](int type) -> zarun::ConcreteDescriptorBuilderPtr {
            if (type != data_abstraction::DESCRIPTOR_OPTICAL_FLOW) return {};
            return std::make_shared<WholeImageFlow>();
        }));
    ParameterSet flow;
    flow.set("of_flow_from_previous_frame", true);
    flow.set("of_intergration_window_size", 15u);
    flow.set("of_pyramid_depth", 3u);
    cache->m_descriptorBuilder->init(flow);
    cache->m_remappedFrameBuffer->buffer.set_capacity(8);
    cache->m_feedbackCand->reset(*cache->m_physicalRoiHandler,
                                 data_abstraction::INVALID_DB_ENTRY_REF::InvalidDatabase::instance(), 30);
    ConstAccelerationPredictionOFValidation validator(zarun::TRACKING, *cache);
    ParameterSet params = validatorParams(3, 100, 2.0f);
    EXPECT_EQ(validator.init(params), RESULT_OK);

    // A strong corner of the picture near the middle of the frame.
    cv::Mat grey;
    cv::cvtColor(photo(cv::Rect(80, 80, 640, 480)), grey, cv::COLOR_BGR2GRAY);
    std::vector<cv::Point2f> corners;
    cv::goodFeaturesToTrack(grey(cv::Rect(220, 160, 200, 160)), corners, 1, 0.01, 10);
    EXPECT_EQ(corners.size(), 1u);
    const cv::Point2f feature = corners.empty() ? cv::Point2f(100, 80) : corners[0] + cv::Point2f(220, 160);

    const cv::Point2f velocity(2.3f, -1.7f);
    const float disparity = 20.0f;
    const int frames = 6;
    const auto shiftOf = [&](int k) {
        return velocity * static_cast<float>(k) + (k == frames - 1 ? offset : cv::Point2f(0, 0));
    };
    data_abstraction::ICandidates3D* output = nullptr;
    bool valid = false;
    for (int k = 0; k < frames; ++k) {
        const uint64_t t = 1000 + 33 * static_cast<uint64_t>(k);
        if (k > 0) {
            // The previous frame's candidate, where the motion put it.
            const cv::Point2f p = feature + velocity * static_cast<float>(k - 1);
            ListTrackerCandidates list;
            TrackerCandidate c(0.0f, 0.0f, 450.0f, p.x, p.y, disparity, 1.0f, 0.0f);
            c.selected = true;
            list.add(c);
            cache->m_feedbackCand->update(list, t - 33);
        }
        data_abstraction::ZarunFrame frame;
        frame.allocate(480, 640, 480 * 640 * 3);
        for (int camera = 0; camera < 2; ++camera) {
            const cv::Point2f s = shiftOf(k) - cv::Point2f(camera == 1 ? disparity : 0.0f, 0.0f);
            const cv::Mat m = (cv::Mat_<double>(2, 3) << 1, 0, s.x - 80.0, 0, 1, s.y - 80.0);
            cv::Mat image;
            frame.getImage(image, camera);
            cv::warpAffine(photo, image, m, image.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
            frame.timeStamp[camera] = t;
        }
        cache->m_remappedFrameBuffer->buffer.push_front(frame);
        if (k == 0) {
            // Made here, so that it has seen the first frame.
            data_abstraction::Candidate3D first(0.0f, 0.0f, 450.0f, feature.x, feature.y, disparity, 1.0f, 0.0f);
            EXPECT_EQ(cache->m_descriptorBuilder->computeDescriptor3D(*cache->m_frameCache, frame, 1, first,
                                                                      data_abstraction::VC_MASTER, true),
                      RESULT_OK);
            EXPECT_EQ(cache->m_descriptorBuilder->computeDescriptor3D(*cache->m_frameCache, frame, 1, first,
                                                                      data_abstraction::VC_SLAVE, true),
                      RESULT_OK);
        } else {
            EXPECT_EQ(cache->m_descriptorBuilder->process(*cache), RESULT_OK);
        }
        EXPECT_EQ(validator.process(frame, valid, &output, nullptr), RESULT_OK);
        if (k >= 3 && k < frames - 1) {
            EXPECT_TRUE(valid) << "an undisturbed frame " << k;
        }
    }
    const auto& m = validator.measured();
    const auto& p = validator.predicted();
    std::printf("offset (%.2f, %.2f): predicted (%.2f, %.2f), measured master (%.2f, %.2f) slave (%.2f, %.2f): %s\n",
                offset.x, offset.y, p[0], p[1], m[0], m[1], m[2] + disparity, m[3], valid ? "valid" : "refused");
    return valid;
}

TEST(ConstAccelerationPredictionOFValidation, AcceptsAPhotographMovedWithinTheLargestError)
{
    CapturingSink sink;
    const cv::Mat photo = cv::imread("/usr/share/doc/opencv-doc/examples/data/graf1.png", cv::IMREAD_COLOR);
    if (photo.empty()) GTEST_SKIP() << "graf1.png of opencv-doc is not installed";
    // The largest error is 2 px; the flow is good to a few tenths.
    EXPECT_TRUE(predictsAShiftedPhotograph(photo, {0.0f, 0.0f}));
    EXPECT_TRUE(predictsAShiftedPhotograph(photo, {1.5f, -1.0f}));
    EXPECT_TRUE(predictsAShiftedPhotograph(photo, {-1.2f, 1.4f}));
    EXPECT_FALSE(predictsAShiftedPhotograph(photo, {3.0f, 0.0f}));
    EXPECT_FALSE(predictsAShiftedPhotograph(photo, {0.0f, -3.0f}));
    EXPECT_EQ(sink.count(), 0u);
}

} // namespace
} // namespace halvern_sdk::test
