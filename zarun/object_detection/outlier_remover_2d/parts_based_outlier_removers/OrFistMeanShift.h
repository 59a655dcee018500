#pragma once
// The fist 2-D outlier remover: per camera, finds a fist among the finger
// and inverted-finger candidates and removes the finger candidates on it.
// Today a hand's curled fingers score as high as the pointing finger; they
// sit close together at one pose, so their fist clusters are wide, and the
// largest blob of the wide clusters' template boxes is the fist. A tracker
// can follow the fist from frame to frame. Two guards keep the true finger:
// smart OR, which decides from the fist and the finger selected in the
// previous frame whether the veto applies at all, and, without smart OR,
// the feedback shield, which brings back the vetoed fingers inside a zone
// around the previous frame's selected finger. The output holds the
// surviving finger candidates only.
//
// The camera's template matcher is fetched from the frame's intermediate
// results ("<camera>_template_matcher") and kept until the zone changes.
// Output lists follow the family's rule (OutlierRemover2D.h).
// Threads: one thread at a time (a pipeline worker or a director's thread).

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "zarun/object_detection/OutlierRemover2D.h"
#include "zarun/object_detection/outlier_remover_2d/mean_shift/MeanShiftMatcher.h"
#include "zarun/object_detection/candidate_detector/template_matching/Template.h"
#include "zarun/object_detection/outlier_remover_2d/mean_shift/FistMeanShift.h"
#include "zarun/object_detection/outlier_remover_2d/parts_based_outlier_removers/fist_tracker/FistTracker.h"

namespace halvern_sdk::zarun {

namespace linemod {
class TemplateMatcher;
}

// The integer square root of the cluster width test: three Newton steps
// from (u / 63 + 63) / 2, exact for the widths of a fist (tens to a few
// hundred pixels), coarse below them.
uint32_t clusterWidthRoot(uint32_t u);

class OrFistMeanShift : public OutlierRemover2D {
public:
    // A fist circle: centre column and row, radius.
    struct Circle {
        double x, y, r;
    };

    OrFistMeanShift(PIPELINE_STATE state, data_abstraction::VC_CAMERA camera, const ZarunCache& cache);
    ~OrFistMeanShift() override;

    // Keys "dist_x_bandwidth", "dist_y_bandwidth", "apply_on_slave",
    // "fist_tracker_implementation", "min_cluster_width_factor",
    // "feedback_safety_zone_width_factor", "feedback_safety_zone_height_factor",
    // the toggles "toggle_fist_tracker", "toggle_smartOR",
    // "toggle_cluster_clamping", "toggle_mask_erosion",
    // "toggle_feedback_shield", then "factor_clamp", "constant_clamp"; with
    // smart OR also "expansion_radius"; and the fist mean shift's keys
    // (FistMeanShift.h). -2 with a report at the first missing or mistyped
    // one, when the fist mean shift refuses its keys, or when the tracker is
    // on and its type is unknown or it refuses its keys; the remover is then
    // left as it was.
    RESULT init(data_abstraction::ParameterSet& params) override;
    RESULT resetImpl(const data_abstraction::PhysicalROI& roi) override;
    // 0; -1 when the template matcher is not held and the frame's
    // intermediate results lack it (the output list then left as it was).
    RESULT process(const data_abstraction::ZarunFrame& frame, const data_abstraction::ICandidates2D& input,
                   data_abstraction::ICandidates2D** output, data_abstraction::ParameterSet* intermediates) override;
    // Shows the fist, the safety zones and the surviving fingers in
    // "<camera>: Fist Mean Shift". 0 at once before the matcher is fetched.
    RESULT visualize(const data_abstraction::ZarunFrame& frame,
                     data_abstraction::ParameterSet& intermediateResults) override;

    // This frame's findings.
    const std::vector<FistCluster>& clusters() const { return m_clusters; }
    const std::vector<Circle>& fists() const { return m_fists; }
    cv::Point fistCentre() const { return m_fistCentre; }
    float fistRadius() const { return m_fistRadius; }
    bool fistVeto() const { return m_fistVeto; }
    bool shieldOff() const { return m_shieldOff; }
    const std::string& smartOrStatus() const { return m_status; }
    const std::vector<data_abstraction::Candidate2D>& rejected() const { return m_rejected; }

    // The fist circles of an 8-bit mask: per outer blob, the centre of its
    // contour's area (the mean of its points when the area is 0) and the
    // median distance from it to the contour's points. `offset`: where the
    // mask's top-left pixel lies in the image.
    static void extractFists(const cv::Mat& mask, std::vector<Circle>& fists, const cv::Point& offset = {});

private:
    RESULT fetchTemplateMatcher(data_abstraction::ParameterSet* intermediates);
    bool checkClusterWidth(size_t k);
    // Fills the boxes of the kept clusters' members; their bounds.
    cv::Rect drawClusterMask(cv::Mat& mask) const;
    void gatherFeedback();
    void smartOR();
    void applyFistVeto();
    void applyFeedbackShield();
    // A candidate's template box placed on the candidate; false when its
    // reference names no template.
    static bool placedBox(const data_abstraction::Candidate2D& c, linemod::RotatedBox& box);

    bool m_applyOnSlave = true;
    MeanShiftMatcher m_matcher;
    std::vector<FistCluster> m_clusters;
    data_abstraction::ListCandidates2D m_fingers;
    data_abstraction::ListCandidates2D m_all; // the fist mean shift's input
    std::vector<data_abstraction::Candidate2D> m_allItems; // m_all, indexed as the clusters' members
    std::vector<data_abstraction::Candidate2D> m_feedback, m_rejected;
    // Per candidate of m_all: its template box on it and the box's edge
    // midpoints (integer halves).
    struct Placed {
        bool posed = false;
        linemod::RotatedBox box;
        std::array<cv::Point, 4> midpoints{};
    };
    std::vector<Placed> m_placed;
    std::vector<Circle> m_fists;
    bool m_toggleFistTracker = false;
    bool m_toggleSmartOR = false;
    bool m_toggleClusterClamping = false;
    bool m_toggleMaskErosion = false;
    bool m_toggleFeedbackShield = false;
    float m_distXBandwidth = 0.0f;
    float m_distYBandwidth = 0.0f;
    float m_minClusterWidthFactor = 0.0f;
    float m_zoneWidthFactor = 0.0f;
    float m_zoneHeightFactor = 0.0f;
    bool m_fistVeto = true;
    bool m_shieldOff = false;
    bool m_shieldDefaultOff = false;
    std::string m_status = "NOT_SET";
    float m_expansionRadius = 0.0f;
    float m_factorClamp = 0.0f;
    float m_constantClamp = 0.0f;
    FistMeanShift m_meanShift;
    std::unique_ptr<FistTracker> m_tracker;
    float m_fistRadius = -1.0f;
    float m_rawFistRadius = -1.0f;
    cv::Point m_fistCentre{-1, -1};
    cv::Point m_rawFistCentre{-1, -1};
    int32_t m_inputFingers = 0;
    int32_t m_outputFingers = 0;
    uint64_t m_clusterCount = 0;
    cv::Mat m_mask;
};

} // namespace halvern_sdk::zarun
