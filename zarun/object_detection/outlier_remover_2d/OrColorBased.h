#pragma once
// The skin-colour 2-D outlier removers. Each frame a skin-response map of
// the camera image is built inside the template matcher's search region
// from the pipeline's shared colour model, or taken whole from the skin
// image the segmentation published ("<camera>_skinClassifier"), and spread
// by a square dilation; candidates whose template's skin-colour features do
// not fall on full-response pixels often enough are dropped. On request the
// shared model first learns, online, the previous frame's colours at the
// inner features of the finger tracked then.
//
// OrColorBased judges every template class by its whole skin-colour list;
// OrFingerColorBased (same name, "OrColorBased") judges a finger by the
// better of two overlapping parts of its list (the ball of the finger may
// be lit apart from its sides) against "fingerball_match_threshold", and
// the other classes as OrColorBased does.
//
// Output lists follow the family's rule (OutlierRemover2D.h).
// Threads: one thread at a time; the shared colour model serialises its own
// calls (both cameras' removers use it at once). FeedbackCand is only read.

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "zarun/object_detection/OutlierRemover2D.h"

namespace halvern_sdk::zarun {

namespace linemod {
class TemplateMatcher;
}

class OrColorBased : public OutlierRemover2D {
public:
    OrColorBased(PIPELINE_STATE state, data_abstraction::VC_CAMERA camera, const ZarunCache& cache);
    ~OrColorBased() override;

    // Keys "dilation_kernel_size" (UINT, 0 = none), "match_threshold"
    // (FLOAT, percent), "color_model_type" and "color_model_filename"
    // (STRING, kept only), "apply_on_slave" and "color_model_online_update"
    // (BOOL), all required: -2 with a report at the first missing one.
    // "pipeline_mode" 0 (offline) makes black pixels count as skin.
    RESULT init(data_abstraction::ParameterSet& params) override;
    RESULT resetImpl(const data_abstraction::PhysicalROI& roi) override;
    // 0; -1 while the matcher ("<camera>_linemode_detector") is unknown or
    // lacks "SkinColor", when the search region ("<camera>_template_matcher_roi")
    // is missing without a published skin image, or for an empty image; the
    // colour model's failures are reported and returned. On any failure the
    // output is the unfiltered input.
    RESULT process(const data_abstraction::ZarunFrame& frame, const data_abstraction::ICandidates2D& input,
                   data_abstraction::ICandidates2D** output, data_abstraction::ParameterSet* intermediates) override;
    // The output's templates over the camera image with the counts before
    // and after, in "<camera>: : color OR", then the colour model's view.
    RESULT visualize(const data_abstraction::ZarunFrame& frame,
                     data_abstraction::ParameterSet& intermediateResults) override;

    // Fills the response map for the image (see above).
    RESULT precomputeResponseMaps(const cv::Mat& image, data_abstraction::ParameterSet& intermediates);
    // The image points of the skin-colour, internal-texture and stereo-internal
    // features of last frame's selected, not missed candidates.
    RESULT getInternalFeaturesCoordinates(std::vector<cv::Point>& points) const;
    virtual RESULT filterCandidates();

    const cv::Mat& responseMap() const { return m_responseMap; }

protected:
    // The feature lists at the kinds the filters read.
    static const std::vector<linemod::Feature>* skinFeatures(const data_abstraction::Candidate2D& candidate,
                                                               cv::Point& anchor);

    float m_matchThreshold = -1.0f;
    cv::Mat m_responseMap;
    bool m_responseIsPublished = false; // m_responseMap is the segmentation's skin image

private:
    void makeWorkImages(int rows, int cols);

    const linemod::TemplateMatcher* m_templateMatcher = nullptr;
    cv::Mat m_display;
    const cv::Rect* m_matcherRegion = nullptr; // the detector's, valid for the frame it was read in
    bool m_applyOnSlave = true;
    bool m_blackIsSkin = false;
    cv::Mat m_dilationBuffer;
    std::vector<cv::Mat> m_displayChannels;
    uint32_t m_dilationKernelSize = 4294967295u;
    std::string m_colorModelFileName;
    std::string m_colorModelType;
    cv::Mat m_previousImage;
    bool m_onlineUpdate = false;
};

class OrFingerColorBased : public OrColorBased {
public:
    OrFingerColorBased(PIPELINE_STATE state, data_abstraction::VC_CAMERA camera, const ZarunCache& cache);
    ~OrFingerColorBased() override;

    // OrColorBased's keys and "fingerball_match_threshold" (FLOAT).
    RESULT init(data_abstraction::ParameterSet& params) override;
    RESULT filterCandidates() override;

private:
    float m_fingerBallThreshold = -1.0f;
};

} // namespace halvern_sdk::zarun
