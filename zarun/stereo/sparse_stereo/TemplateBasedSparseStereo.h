#pragma once
// The sparse-stereo kind "TEMPLATE_BASED_SPARSE_STEREO": pairs master and
// slave finger candidates row by row using what each camera's template
// matcher found. A pair is scored only when both similarities are high
// enough, the templates agree in scale and rotation and the disparity is one
// at which a finger of the template's width can lie; the patch comparer then
// scores it at the templates' stereo features and, searching around the
// slave tip, gives the slave column that sets the pair's disparity (the
// matchers' tips lie on their block grid). Each master candidate keeps
// its cheapest slave when the choice is mutual, cheap enough and inside the
// depth band; the kept pairs are smoothed over their neighbours and
// re-projected through the interaction-zone handler.
//
// Intermediate results read: "master_template_matcher" (const
// linemod::TemplateMatcher*, required while the module holds no matcher),
// "master_template_matcher_roi" and "slave_template_matcher_roi" (const
// cv::Rect*, used when both are present). Written:
// "master_gradient_magnitude_image" and "slave_gradient_magnitude_image"
// (std::shared_ptr<cv::Mat> sharing the module's gradient images) for the
// metrics that use gradients.
//
// Threads: the pipeline's detection thread calls it. Inside processImpl the
// two gradient images, their two Scharr derivatives and the two descriptor
// passes each run as fork-join tasks that finish before the step ends; the
// descriptor builder locks itself and the intermediate results take their
// own mutex.

#include <array>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "zarun/stereo/SparseStereo.h"

namespace halvern_sdk::zarun {

namespace linemod {
class TemplateMatcher;
}

class TemplateBasedSparseStereo : public virtual SparseStereo {
public:
    // The outcome of the last tested pair.
    enum Verdict : int {
        TOO_LOW_CONFIDENCE = 0,
        DISPARITY_OUTSIDE_ACTIVE_AREA = 1,
        DISPARITY_NOT_SHAPE_COMPATIBLE = 2,
        SIMILARITY_BELOW_THRESHOLD = 3,
        SCALE_ANGLE_INCOMPATIBLE = 4,
        LEFT_RIGHT_REJECTION = 5,
        TBRIEF_REJECTION = 6,
        VALID_MATCH = 7,
    };

    TemplateBasedSparseStereo(PIPELINE_STATE state, const ZarunCache& cache);
    ~TemplateBasedSparseStereo() override;

    // The zone is refreshed at the start of every frame instead.
    RESULT resetImpl(const data_abstraction::PhysicalROI&) override { return RESULT_OK; }
    RESULT visualize(const data_abstraction::ZarunFrame& frame,
                     data_abstraction::ParameterSet& intermediateResults) override;

    // Steps of processImpl, public for their tests.
    RESULT computeGradientImage(const cv::Mat& image, cv::Mat& gradientImage, data_abstraction::VC_CAMERA camera);
    RESULT computeAdmissibilityMat();
    RESULT computeMatchCostsAtRowStripe(int row);

    const cv::Mat& getAdmissibilityMat() const { return m_angleScaleAdmissibilityMat; }
    const std::vector<int>& getMinDisp() const { return m_minDisp; }
    const std::vector<int>& getMaxDisp() const { return m_maxDisp; }
    const cv::Mat& getGradientImage(data_abstraction::VC_CAMERA camera) const { return m_gradient[camera]; }
    // Every pair tested in the last frame with its verdict (master index,
    // slave index within the row, verdict), for a step-by-step display.
    struct TestedPair {
        int row;
        int master;
        int slave;
        int verdict;
    };
    const std::vector<TestedPair>& getTestedPairs() const { return m_testedPairs; }

protected:
    RESULT initImpl(data_abstraction::ParameterSet& params) override;
    RESULT processImpl(const data_abstraction::ZarunFrame& frame, data_abstraction::ICandidates2D& master,
                       data_abstraction::ICandidates2D& slave, data_abstraction::ICandidates3D** output,
                       data_abstraction::ParameterSet* intermediateResults) override;

private:
    void refreshZone();
    RESULT computeDisparityRanges();
    void selectMatchesAtRow(int row);
    RESULT buildOutput(data_abstraction::ICandidates3D& output);
    // The image row of a position, or -1 outside the master image.
    int rowOf(float y) const;

    float m_templateMatchingContribute = 0.0f;
    int m_lrTolerance = 0;
    std::string m_templatesToUse;
    float m_angleSlack = 0.0f;
    float m_scaleSlack = 0.0f;
    int m_maxAngleDiffFromProjection = 0;
    const linemod::TemplateMatcher* m_matcher = nullptr; // not owned
    int m_stepByStep = 0;
    std::array<cv::Rect, 2> m_matcherZones{};
    std::vector<data_abstraction::Candidate2D> m_masterCandidates;
    std::vector<data_abstraction::Candidate2D> m_slaveCandidates;
    std::vector<std::vector<int>> m_rowMaster;
    std::vector<std::vector<int>> m_rowSlave;
    int m_disparitySlack = 0;
    cv::Mat m_angleScaleAdmissibilityMat;
    int m_smoothHalfWidth = 0;
    int m_smoothHalfHeight = 0;
    bool m_smoothToTopRow = false;
    int m_matchThreshIncrease = 0;
    std::vector<std::vector<data_abstraction::Candidate3D>> m_rowStore;
    // The slave column the comparer settled on for each pair of the row's
    // cost matrix (the candidate's own column when it was not compared).
    cv::Mat m_rowSlaveColumns;
    // The slave column that the master template's shape finds around the
    // slave candidate (the candidate's own column when it cannot be
    // compared).
    float slaveColumnOfMasterShape(const data_abstraction::Candidate2D& master,
                                   const data_abstraction::Candidate2D& slave, const cv::Point& margin);
    std::array<cv::Mat, 2> m_gradient;
    bool m_zCheck = true;
    int m_weakZCheckSlack = 0;
    std::vector<TestedPair> m_testedPairs;
};

} // namespace halvern_sdk::zarun
