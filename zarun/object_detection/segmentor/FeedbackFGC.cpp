/*
 * Two mask elements driven by the previous frame's tracker candidates. PrevCandsMaskFGC draws each
 * allowed candidate's template outline into a zeroed mask and ORs it into the running mask.
 * ValidRegionMask fills the first candidate's uncertainty ellipse, or the whole image when there
 * is none, and ANDs it in. Both move a candidate onto the slave image by subtracting its disparity
 * d from its column u.
 */
#include "zarun/object_detection/segmentor/FeedbackFGC.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "data_abstraction/ParameterReader.h"
#include "zarun/object_detection/candidate_detector/template_matching/Template.h"
#include "zarun/object_detection/outlier_remover_2d/mean_shift/MeanShift.h"

namespace halvern_sdk::zarun {

namespace feedback_fgc {

// Nearest integer, halves to the even one.
int roundEven(float value)
{
    // std::nearbyint follows the current floating-point rounding mode, which by default rounds to
    // nearest with ties to even: 10.5 gives 10 and 11.5 gives 12.
    return static_cast<int>(std::nearbyint(value));
}

} // namespace feedback_fgc

RESULT PrevCandsMaskFGC::initImpl(data_abstraction::ParameterSet& params)
{
    int thickness = 0, maxNum = 0;
    std::string type;
    data_abstraction::ParameterReader read(params);
    read("prev_cand_mask_contour_thickness", thickness)("feedback_type", type)("max_feedback_num", maxNum);
    // Members are assigned only after every read succeeded, so a failing parameter set leaves the
    // previous settings in place.
    if (!read.ok()) return read.result();
    m_contourThickness = thickness;
    m_feedbackType = type;
    m_maxFeedbackNum = maxNum;
    return RESULT_OK;
}

RESULT PrevCandsMaskFGC::process(const data_abstraction::ZarunFrame& frame, std::vector<cv::Mat>&,
                                 cv::Mat& runningMask, data_abstraction::ListTrackerCandidates& feedback,
                                 data_abstraction::ParameterSet&)
{
    if (!hasBothImages(frame)) return RESULT_FAILURE;
    cv::Mat image;
    frame.getImage(image, m_camera);
    cv::Mat drawn(image.size(), CV_8UC1, cv::Scalar(0));
    const int camera = m_camera == data_abstraction::VC_SLAVE ? 1 : 0;
    // A limit of zero or less draws nothing, so the OR leaves the running mask unchanged.
    const int64_t n = std::min<int64_t>(static_cast<int64_t>(feedback.size()), m_maxFeedbackNum);
    for (int64_t i = 0; i < n; ++i) {
        const data_abstraction::TrackerCandidate& c = feedback[static_cast<uint64_t>(i)];
        // With a limit of 1 or less, at most the first candidate is looked at, and only if it is
        // selected.
        if (m_maxFeedbackNum <= 1 && !c.selected) continue;
        // A candidate without a template (the invalid reference) has no
        // outline to draw.
        const linemod::Template* outline = referencedTemplate(c.templateRef[camera]);
        const linemod::Template* anchorOf = referencedTemplate(c.templateRef[0]);
        if (outline == nullptr || anchorOf == nullptr) continue;
        // The offset uses the master template's anchor for either camera, and on the slave the
        // rounded disparity shifts it left. Example: u = 120.7, anchor x = 20 and d = 10.5 give dx
        // = 120 - 20 - 10 = 90.
        int dx = static_cast<int>(std::trunc(c.u)) - anchorOf->anchor.x;
        const int dy = static_cast<int>(std::trunc(c.v)) - anchorOf->anchor.y;
        if (camera == 1) dx -= feedback_fgc::roundEven(c.d);
        // The type is checked only once a candidate with both templates is reached, so a list
        // without such a candidate returns OK for any type.
        if (m_feedbackType != "CONTOUR") {
            ZARUN_REPORT_ERROR("Unsupported fgc_feedback_type");
            return RESULT_FAILURE;
        }
        const std::vector<linemod::Feature>& features = outline->features[0];
        for (size_t k = 0; k + 1 < features.size(); ++k) {
            const cv::Point p1(features[k].x + dx, features[k].y + dy);
            const cv::Point p2(features[k + 1].x + dx, features[k + 1].y + dy);
            // A segment is skipped only when its first end lies outside the image; a second end
            // outside is left to cv::line's clipping.
            if (p1.x < 0 || p1.y < 0 || p1.x >= drawn.cols || p1.y >= drawn.rows) continue;
            cv::line(drawn, p1, p2, cv::Scalar(255), m_contourThickness, cv::LINE_8);
        }
    }
    m_mask = drawn;
    orIntoRunningMask(runningMask);
    return RESULT_OK;
}

RESULT ValidRegionMask::initImpl(data_abstraction::ParameterSet& params)
{
    int thickness = 0;
    data_abstraction::ParameterReader read(params);
    read("mask_thickness", thickness);
    if (!read.ok()) return read.result();
    m_maskThickness = thickness;
    return RESULT_OK;
}

RESULT ValidRegionMask::process(const data_abstraction::ZarunFrame& frame, std::vector<cv::Mat>&,
                                cv::Mat& runningMask, data_abstraction::ListTrackerCandidates& feedback,
                                data_abstraction::ParameterSet&)
{
    if (!hasBothImages(frame)) return RESULT_FAILURE;
    cv::Mat image;
    frame.getImage(image, m_camera);
    if (image.empty()) return RESULT_FAILURE;
    m_mask = cv::Mat(image.size(), CV_8UC1, cv::Scalar(0));
    bool restricted = false;
    if (feedback.size() > 0 && feedback[0].selected) {
        const data_abstraction::TrackerCandidate& c = feedback[0];
        const float column = m_camera == data_abstraction::VC_SLAVE ? c.u - c.d : c.u;
        const cv::Point centre(feedback_fgc::roundEven(column), feedback_fgc::roundEven(c.v));
        const float a1 = static_cast<float>(m_maskThickness) + c.uncertainty.ellipseWidth;
        const float a2 = static_cast<float>(m_maskThickness) + c.uncertainty.ellipseHeight;
        // The semi-axes are the ellipse's half-sizes grown by mask_thickness, so 5 + 12.5 = 17.5
        // rounds to 18. A negative axis leaves the mask all 255, and the AND then changes nothing.
        if (a1 >= 0.0f && a2 >= 0.0f) {
            cv::ellipse(m_mask, centre, cv::Size(feedback_fgc::roundEven(a1), feedback_fgc::roundEven(a2)),
                        c.uncertainty.ellipseAngle, 0.0, 360.0, cv::Scalar(255), cv::FILLED, cv::LINE_8);
            restricted = true;
        }
    }
    if (!restricted) m_mask.setTo(255);
    andIntoRunningMask(runningMask);
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
