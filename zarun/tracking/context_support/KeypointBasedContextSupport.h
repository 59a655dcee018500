#pragma once
// The context support that follows keypoints around the tracked finger: Star
// keypoints with FREAK descriptors in both working images, followed from
// frame to frame by descriptor matching and placed in depth by matching them
// in the slave image. Points whose depth and recent motion agree with the
// finger's are its supporters; their weighted mean motion, added to the
// finger's last image position, is published every frame as the feedback
// module's context candidate, which the data association folds into its
// prediction.
//
// Threads: as the family. process runs its two cameras' detection and
// description as parallel tasks, each touching only its own camera's
// detector, extractor, mask, image and keypoint list. It reads the
// interaction-zone handler and the feedback module without locks (no update
// runs while a frame's stages do).

#include <array>
#include <cstddef>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

#include "data_abstraction/Candidates.h"
#include "zarun/tracking/ContextSupport.h"
#include "zarun/tracking/context_support/FREAK.h"
#include "zarun/tracking/context_support/StarDetector.h"

namespace halvern_sdk::zarun {

class KeypointBasedContextSupport : public ContextSupport {
public:
    // Records kept per point and for the finger.
    static constexpr size_t kHistoryLength = 11;
    // A point with more unobserved records than this is dropped.
    static constexpr int kMaxUnobserved = 3;
    // Leading points that make the context candidate.
    static constexpr size_t kLeadingPoints = 15;
    // Master keypoints wanted per frame; lists are cut to 1.5 times this.
    static constexpr int kWantedKeypoints = 75;
    static constexpr size_t kKeptKeypoints = 112;
    // Zero rows below each grey image, so that descriptors fit near the
    // bottom border of a window.
    static constexpr int kPaddingRows = 30;
    // Row tolerance of a stereo match, pixels.
    static constexpr float kStereoRowTolerance = 4.0f;

    KeypointBasedContextSupport(PIPELINE_STATE state, const ZarunCache& cache);
    ~KeypointBasedContextSupport() override;

    // Reads the eleven keys; each missing one gives "Parameter <key> not
    // found!" and -2.
    RESULT init(data_abstraction::ParameterSet& params) override;
    // No view: 0 and nothing drawn.
    RESULT visualize(const data_abstraction::ZarunFrame& frame,
                     data_abstraction::ParameterSet& intermediateResults) override;
    // Forgets every point and the finger's motion, publishes an unset
    // context candidate; the zone is not used.
    RESULT resetImpl(const data_abstraction::PhysicalROI& roi) override;
    // One frame: 0, or the result of the first failed step (reported).
    RESULT process(const data_abstraction::ZarunFrame& frame) override;

    // Cuts a keypoint list to `keep` entries, removing evenly spread ones and
    // filling their places at the front from the back. Lists no longer than
    // `keep` are left as they are.
    static void thinKeypoints(std::vector<cv::KeyPoint>& keypoints, size_t keep);

    // Read access for views and checks.
    const std::vector<data_abstraction::ContextCandidate>& contextPoints() const { return m_points; }
    const data_abstraction::ContextCandidate& target() const { return m_target; }
    const data_abstraction::Candidate3D& contextCandidate() const { return m_contextCandidate; }
    int responseThreshold() const { return m_responseThreshold; }
    std::pair<float, float> disparityBand() const { return m_disparityBand; }
    bool maskEnabled() const { return m_maskEnabled; }
    bool zoneChanged() const { return m_zoneChanged; }
    const std::vector<cv::KeyPoint>& keypoints(int camera) const { return m_keypoints[static_cast<size_t>(camera)]; }

private:
    struct Parameters {
        int detectorResponseThMin = 0;
        float descriptorAssociationDistanceTh = 0.0f;
        float motionHistoryDistMultiplier = 0.0f;
        float depthDistMultiplier = 0.0f;
        float rejectAssignmentThSquared = 0.0f;
        float maskConfidenceTh = 0.0f;
        int numSupportersInOutlierRejector = 0;
        float confidenceThInOutlierRejector = 0.0f;
        float outlierRejectionRatio = 0.0f;
        float minThToBecomeAnOutlier = 0.0f; // already times (N - 1)
        float disparityResolution = 0.0f;
    };

    RESULT zeroPadBelow(const data_abstraction::ZarunFrame& frame);
    void updateTargetMotion();
    void propagateUnobservedPoints();
    RESULT detectKeypoints();
    void adaptDetectorThreshold();
    RESULT extractFeatures();
    void associateKeypoints(cv::Mat& assignment) const;
    void updateContextPoints(const cv::Mat& assignment, std::vector<bool>& received);
    void addNewContextPoints(const std::vector<bool>& received);
    void updateDisparityRange();
    void performStereoAssociation(cv::Mat& assignment);
    void applyStereoAssociation(const cv::Mat& assignment);
    // False when there is no output candidate to rate the points against.
    bool computeSupporterConfidences();
    void rejectOutlierSupporter();
    cv::Point2f estimateContextCandidate();
    void updateSearchMask(const cv::Point2f& meanPosition);

    void buildDetectors();
    // K of z = -K / d: the active calibration's focal length times baseline.
    float focalBaseline() const;
    float hamming(const cv::Mat& a, const cv::Mat& b) const;
    void publishUnset();

    std::array<cv::Ptr<StarDetector>, 2> m_detectors;
    std::array<cv::Ptr<FREAK>, 2> m_extractors;
    std::array<cv::Mat, 2> m_masks;
    std::array<cv::Mat, 2> m_padded;
    std::array<std::vector<cv::KeyPoint>, 2> m_keypoints;
    std::array<cv::Mat, 2> m_descriptors;
    std::vector<data_abstraction::ContextCandidate> m_points;
    data_abstraction::ContextCandidate m_target;
    int m_responseThreshold = 0;
    cv::Point2f m_maskOffset{0.0f, 0.0f};
    bool m_maskEnabled = false;
    bool m_zoneChanged = false;
    // The zone of the previous frame, for the zone-changed test.
    data_abstraction::PhysicalROI m_lastZone;
    data_abstraction::Candidate3D m_contextCandidate;
    std::pair<float, float> m_disparityBand;
    int m_descriptorSize = 0;
    Parameters m_params;
    bool m_initialised = false;
};

} // namespace halvern_sdk::zarun
