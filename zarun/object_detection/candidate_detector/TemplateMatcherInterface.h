#pragma once
// The template-matching candidate detector ("TEMPLATE_MATCHER"): loads the
// LINE-MOD template databases of its camera, keeps the enabled templates in
// step with the interaction zone and the previous frame's finger, optionally
// restricts the search to a window around the predicted finger, matches the
// blurred camera image inside the foreground mask and outputs one candidate
// per accepted match. It publishes its matcher, its LINE-MOD object and its
// region rectangle in the frame's intermediate results.
//
// Threads: the master and the slave detector run at once on two worker
// threads. Each owns its matcher, LINE-MOD object, mask and match vectors;
// they share the cache's handler, feedback and frame cache (read; the frame
// cache locks itself), the intermediate results (locked by the set), the
// LINE-MOD thread pool; each LINE-MOD object keeps its own largest template
// size.

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "data_abstraction/MaskCandidates2D.h"
#include "zarun/object_detection/CandidateDetector.h"
#include "zarun/object_detection/candidate_detector/template_matching/LineMod.h"
#include "zarun/object_detection/candidate_detector/template_matching/TemplateMatcher.h"

namespace halvern_sdk::zarun {

class TemplateMatcherInterface : public CandidateDetector {
public:
    TemplateMatcherInterface(PIPELINE_STATE state, data_abstraction::VC_CAMERA camera, const ZarunCache& cache);
    ~TemplateMatcherInterface() override;

    // Reads its keys, loads the databases of ZARUN_DATA + "template_folder_path"
    // and arms the template masks. -2 for a missing key or a block size below
    // 1; -1 for an unusable configuration or matcher, or configured
    // modalities that are not the loaded ones or a prefix of them.
    RESULT init(data_abstraction::ParameterSet& params) override;
    RESULT resetImpl(const data_abstraction::PhysicalROI&) override { return RESULT_OK; }
    // A frame whose zone was refused (frame size not a multiple of 16 and of
    // the block size) fails with -1 without matching until the zone changes.
    RESULT process(const data_abstraction::ZarunFrame& frame, const data_abstraction::ICandidates2D& in,
                   data_abstraction::ICandidates2D** out,
                   data_abstraction::ParameterSet* intermediateResults) override;
    RESULT visualize(const data_abstraction::ZarunFrame& frame,
                     data_abstraction::ParameterSet& intermediateResults) override;

    // Replaces the image by a continuous copy of its crop-rectangle part (a
    // continuous image cropped to the whole of itself stays as it is).
    RESULT crop(cv::Mat& image) const;
    // Narrows the crop rectangle to the window around the feedback
    // candidates' predicted positions.
    void cropToPrediction(const data_abstraction::ZarunFrame& frame);

    const linemod::TemplateMatcher* getMatcher() const { return m_matcher.get(); }
    const cv::Rect& getCropRect() const { return m_cropRect; }
    void setCropRect(const cv::Rect& rect) { m_cropRect = rect; }
    const cv::Rect& getRegionRect() const { return m_regionRect; }
    int getModalityIndex() const { return m_modalityIndex; }
    int getAlignedBlock() const { return m_alignedBlock; }
    std::pair<float, float> getScaleRange() const { return {m_minScale, m_maxScale}; }

private:
    RESULT onZoneChange(const data_abstraction::PhysicalROI& zone, const data_abstraction::ZarunFrame& frame);
    RESULT checkModalities();
    void publish(data_abstraction::ParameterSet& intermediateResults) const;

    std::unique_ptr<linemod::TemplateMatcher> m_matcher;
    std::vector<std::shared_ptr<linemod::Modality>> m_modalities;
    int m_modalityIndex = -1;
    std::vector<std::string> m_configuredModalities;
    std::unique_ptr<data_abstraction::MaskCandidates2D> m_ownMask;
    std::vector<std::vector<linemod::Match>> m_matches{2};
    int m_blockSize = 0;
    int m_alignedBlock = 0;
    int m_cropMargin = 0;
    int m_maxNumMatches = 2147483647;
    bool m_cropOnPrediction = false;
    bool m_sortByTipProximity = false;
    int m_minFingerWidth = 0;
    int m_maxFingerWidth = 0;
    int64_t m_feedbackCount = 0;
    float m_minScale = 0.0f;
    float m_maxScale = 3.4028235e38f;
    cv::Rect m_cropRect;
    cv::Rect m_regionRect;
    BoundingBox2D m_zoneBox;
    // The last zone change refused the frame size: no frame is matched until
    // the zone changes again.
    bool m_zoneRefused = false;
};

} // namespace halvern_sdk::zarun
