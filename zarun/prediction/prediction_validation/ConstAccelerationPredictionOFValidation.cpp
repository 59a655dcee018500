/*
 * Predicts the selected finger's image position with a constant-acceleration model over a short
 * history. The prediction is accepted only when optical flow measured in both cameras agrees with
 * it within per-axis limits. process builds on the base step, keeps the last
 * "history_length_for_velocity_prediction" selected candidates and, when they agree, adds one
 * predicted candidate to the shared output list with valid set. visualize shows what process left
 * behind over the master image, with the share of recent frames that had a prediction.
 */
#include "zarun/prediction/prediction_validation/ConstAccelerationPredictionOFValidation.h"

#include <cmath>
#include <cstdio>
#include <memory>

#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>

#include "data_abstraction/Descriptors.h"
#include "data_abstraction/ParameterReader.h"
#include "zarun/shared_modules/ZarunCache.h"

namespace halvern_sdk::zarun {

using data_abstraction::Candidate3D;
using data_abstraction::TrackerCandidate;

namespace {

// How many frames the view's prediction share covers.
constexpr size_t RECORD_FRAMES = 29;

} // namespace

ConstAccelerationPredictionOFValidation::ConstAccelerationPredictionOFValidation(PIPELINE_STATE state,
                                                                                 const ZarunCache& cache)
    : PredictionValidation("ConstAccelerationPredictionOFValidation", state, cache)
{
}

ConstAccelerationPredictionOFValidation::~ConstAccelerationPredictionOFValidation() = default;

RESULT ConstAccelerationPredictionOFValidation::init(data_abstraction::ParameterSet& params)
{
    // The base part runs first, so frequency and counter are set even if a later key fails.
    ZARUN_CHECK(PredictionValidation::init(params));
    float maxU = 0.0f;
    float maxV = 0.0f;
    int32_t length = 0;
    data_abstraction::ParameterReader read(params);
    read("max_u_predictionError", maxU)("max_v_predictionError", maxV)("history_length_for_velocity_prediction",
                                                                       length);
    if (!read.ok()) return read.result();
    // With fewer than three entries, predict has no full term to average.
    if (length < 3) {
        ZARUN_REPORT_WARNING("history_length_for_velocity_prediction has to be >= 3");
        return RESULT_BAD_PARAMETER;
    }
    m_maxUError = maxU;
    m_maxVError = maxV;
    m_historyLength = length;
    // The pipeline still holds the list it was handed: it stays, emptied.
    if (m_output) m_output->clear();
    m_history.clear();
    m_predictionRecord.clear();
    return RESULT_OK;
}

RESULT ConstAccelerationPredictionOFValidation::resetImpl(const data_abstraction::PhysicalROI& /*roi*/)
{
    m_history.clear();
    m_predictionRecord.clear();
    return RESULT_OK;
}

template <typename Value>
float ConstAccelerationPredictionOFValidation::predict(Value value) const
{
    const size_t n = m_history.size();
    float sum = 0.0f;
    // Each term is the constant-acceleration step 3·a − 3·b + c over three consecutive entries,
    // averaged over all n−2 windows. For example, u values of 10, 12 and 16 give 48 − 36 + 10 =
    // 22, which continues the steps of 2 and 4 with a step of 6.
    for (size_t k = 0; k + 2 < n; ++k) {
        sum += 3.0f * value(m_history[n - 1 - k]) - 3.0f * value(m_history[n - 2 - k]) + value(m_history[n - 3 - k]);
    }
    return sum / static_cast<float>(n - 2);
}

RESULT ConstAccelerationPredictionOFValidation::process(const data_abstraction::ZarunFrame& frame, bool& valid,
                                                        data_abstraction::ICandidates3D** output,
                                                        data_abstraction::ParameterSet* intermediates)
{
    // Zeroed first, so visualize sees zeros in any frame that ends early.
    m_predicted.fill(0.0f);
    m_measured.fill(0.0f);
    ZARUN_CHECK(PredictionValidation::process(frame, valid, output, intermediates));
    // Frames at counter 0 are left to detection and add nothing to the history.
    if (m_frameCounter == 0) return RESULT_OK;

    const ZarunCache& cache = getCache();
    if (!cache.m_feedbackCand || !cache.m_descriptorBuilder || !cache.m_frameCache) {
        ZARUN_REPORT_ERROR("The cache lacks a shared module");
        return RESULT_FAILURE;
    }
    const data_abstraction::ListTrackerCandidates& previous = cache.m_feedbackCand->getCandidates();
    const TrackerCandidate* selected = nullptr;
    // The first candidate flagged as selected is taken.
    for (size_t i = 0; i < previous.size(); ++i) {
        if (previous[i].selected) {
            selected = &previous[i];
            break;
        }
    }
    if (selected == nullptr) {
        // Losing the selection empties the history, so prediction waits for a fresh full run of
        // tracked frames.
        m_history.clear();
        return RESULT_OK;
    }
    m_history.push_back(*selected);
    // The oldest entry is dropped, which keeps the history at exactly the configured length.
    if (m_history.size() > static_cast<size_t>(m_historyLength)) m_history.erase(m_history.begin());
    if (m_history.size() < static_cast<size_t>(m_historyLength)) return RESULT_OK;

    const float u = predict([](const TrackerCandidate& c) { return c.u; });
    const float v = predict([](const TrackerCandidate& c) { return c.v; });
    // The slave column is the master column minus the disparity; both views share v.
    const float slaveU = predict([](const TrackerCandidate& c) { return c.u - c.d; });
    m_predicted = {u, v, slaveU, v};

    // Where the newest position went in this frame, by optical flow.
    for (int camera = 0; camera < 2; ++camera) {
        // A fresh copy of the newest entry is made per camera, and the descriptor is read back
        // from that copy.
        Candidate3D newest = m_history.back();
        const RESULT computed = cache.m_descriptorBuilder->computeDescriptor3D(
            *cache.m_frameCache, frame, data_abstraction::DESCRIPTOR_OPTICAL_FLOW, newest,
            static_cast<data_abstraction::VC_CAMERA>(camera), true);
        if (computed != RESULT_OK) {
            // Without a measurement the frame is detected as usual.
            ZARUN_REPORT_ERROR(data_abstraction::failedCalleeMessage(computed, __FILE__, __LINE__));
            return RESULT_OK;
        }
        const auto flow =
            std::dynamic_pointer_cast<data_abstraction::OpticalFlowDescriptor>(newest.descriptors[camera].get(
                data_abstraction::DESCRIPTOR_OPTICAL_FLOW));
        // Without a descriptor, that camera's measurement stays 0.
        if (flow) {
            m_measured[2 * camera] = flow->flow[0];
            m_measured[2 * camera + 1] = flow->flow[1];
        }
    }

    const float cols = static_cast<float>(frame.cols);
    const float rows = static_cast<float>(frame.rows);
    const auto inside = [](float value, float limit) { return value >= 0.0f && value < limit; };
    // For each camera, both measured values must lie within the inclusive limits around its
    // predicted column and row.
    const bool agrees = std::fabs(m_measured[0] - m_predicted[0]) <= m_maxUError &&
                        std::fabs(m_measured[1] - m_predicted[1]) <= m_maxVError &&
                        std::fabs(m_measured[2] - m_predicted[2]) <= m_maxUError &&
                        std::fabs(m_measured[3] - m_predicted[3]) <= m_maxVError;
    // A prediction outside the image counts as not validated, so the frame is detected as usual.
    if (!agrees || !inside(u, cols) || !inside(v, rows) || !inside(slaveU, cols) || !inside(v, rows)) {
        return RESULT_OK;
    }

    Candidate3D predicted = m_history.back();
    predicted.u = u;
    predicted.v = v;
    // The disparity is rebuilt from the two predicted columns, and x, y and z are extrapolated the
    // same way. All other fields keep the newest entry's values.
    predicted.d = u - slaveU;
    predicted.x = predict([](const TrackerCandidate& c) { return c.x; });
    predicted.y = predict([](const TrackerCandidate& c) { return c.y; });
    predicted.z = predict([](const TrackerCandidate& c) { return c.z; });
    m_output->add(predicted);
    valid = true;
    return RESULT_OK;
}

RESULT ConstAccelerationPredictionOFValidation::visualize(const data_abstraction::ZarunFrame& /*frame*/,
                                                          data_abstraction::ParameterSet& /*intermediateResults*/)
{
    // A frame counts as predicted when process left a non-zero master prediction or measurement.
    const bool predictedNow =
        m_predicted[0] != 0.0f || m_predicted[1] != 0.0f || m_measured[0] != 0.0f || m_measured[1] != 0.0f;
    m_predictionRecord.push_back(predictedNow);
    // Only the last RECORD_FRAMES calls count toward the percentage; the record grows even in
    // calls that draw nothing.
    if (m_predictionRecord.size() > RECORD_FRAMES) m_predictionRecord.erase(m_predictionRecord.begin());
    size_t made = 0;
    for (bool b : m_predictionRecord) made += b ? 1 : 0;
    const double percentage = 100.0 * static_cast<double>(made) / static_cast<double>(m_predictionRecord.size());
    if (!predictedNow || m_images[0].empty()) return RESULT_OK;

    // The drawing goes on a copy, so the kept image stays unmarked.
    cv::Mat view = m_images[0].clone();
    const cv::Point predicted(static_cast<int>(std::lround(m_predicted[0])),
                              static_cast<int>(std::lround(m_predicted[1])));
    const cv::Point measured(static_cast<int>(std::lround(m_measured[0])), static_cast<int>(std::lround(m_measured[1])));
    // Green marks the prediction and red the measurement; the colours are in OpenCV's BGR order.
    cv::circle(view, predicted, 2, cv::Scalar(0, 255, 0), cv::FILLED);
    cv::circle(view, measured, 2, cv::Scalar(0, 0, 255), cv::FILLED);
    // The box shows the acceptance limits around the master prediction.
    cv::rectangle(view,
                  cv::Point(static_cast<int>(std::lround(m_predicted[0] - m_maxUError)),
                            static_cast<int>(std::lround(m_predicted[1] - m_maxVError))),
                  cv::Point(static_cast<int>(std::lround(m_predicted[0] + m_maxUError)),
                            static_cast<int>(std::lround(m_predicted[1] + m_maxVError))),
                  cv::Scalar(0, 255, 0), 1);
    char text[255];
    cv::putText(view, "Red: measured", cv::Point(10, 25), cv::FONT_HERSHEY_PLAIN, 1.0, cv::Scalar(255, 0, 0), 1);
    cv::putText(view, "Green: predicted", cv::Point(10, 50), cv::FONT_HERSHEY_PLAIN, 1.0, cv::Scalar(255, 0, 0), 1);
    std::snprintf(text, sizeof(text), "Percentage: %2.2f", percentage);
    cv::putText(view, text, cv::Point(10, 75), cv::FONT_HERSHEY_PLAIN, 1.0, cv::Scalar(255, 0, 0), 1);
    cv::imshow("Prediction-Validation", view);
    // Lets the window handle its events so the image appears.
    cv::waitKey(1);
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
