#pragma once
// The motion member of the wake-up gesture detectors ("OF_WAKEUP_DETECTOR"):
// follows points on a hypothesis's hand blob with the shared optical flow,
// turns their image motion into 3-D displacements at the blob's disparity
// and sums the displacement lengths into four direction bins over the
// hypothesis's recent history. A history with strong motion to both sides,
// little vertical motion and a hypothesis alive long enough scores 1.0. A
// mean flow towards negative y held long enough, then turning horizontal,
// restarts the history once, so only the motion after it counts.
//
// Threads: runs on the coarse listening pipeline's thread and takes no lock
// of its own; the appearance-descriptor module locks its builder while it
// computes. The per-hypothesis state lives in the hypothesis's optical-flow
// slot.

#include <cstdint>
#include <vector>

#include <opencv2/features2d.hpp>

#include "data_abstraction/Candidates.h"
#include "zarun/scales/algos/GestureDetector.h"

namespace halvern_sdk::algos {

// The state a hypothesis carries for this detector.
struct OFTrajectoryCWDData {
    static constexpr float kNoRatio = 2147483648.0f;

    float confidence = 0.0f;
    float meanOrientation = kNoRatio;
    float meanMagnitude = 0.0f;
    float meanError = 0.0f;
    data_abstraction::Candidate3D centroid;
    int centroidSamples = 0;
    float histNegX = 0.0f;
    float histNegY = 0.0f;
    float histPosY = 0.0f;
    float histPosX = 0.0f;
    float metric = 0.0f;
    float leftRightRatio = 0.0f;
    float otherRatio = 0.0f;
    bool resetDone = false;
    int upTime = 0;
    int frames = 0;
    uint64_t lastUpTime = 0;
    uint64_t lastTime = 0;
    int aliveTime = 0;
};

class OFTrajectoryCWD : public GestureDetector {
public:
    // The cache is the pipeline's; it outlives the detector.
    explicit OFTrajectoryCWD(const zarun::ZarunCache& cache);
    ~OFTrajectoryCWD() override;

    // All fifteen keys are required (-2 with the parameter set's report for a
    // missing one). -1 with "ERROR: NULL Pointer\n" when no interest-point
    // detector has the configured name; -2 with "max_centroid_distance must
    // contain 3 values" for another length.
    RESULT init(data_abstraction::ParameterSet& params) override;
    RESULT prepare(const data_abstraction::ZarunFrame& frame, const cv::Mat& mask) override;
    // Always 0 once initialised. A blob without outline leaves `confidence`
    // as the caller set it.
    RESULT computeDescriptorAndConfidence(const data_abstraction::ZarunFrame& frame,
                                          zarun::WakeupHypothesis& hypothesis, const cv::Mat& mask,
                                          float& confidence) override;

    // The detector's state in a hypothesis (null when it has none yet).
    static OFTrajectoryCWDData* stateOf(const zarun::WakeupHypothesis& hypothesis);
    // The interest-point detector for a name of the classic detector
    // factory; empty for a name this OpenCV does not have.
    static cv::Ptr<cv::FeatureDetector> createFeatureDetector(const std::string& name);

    float horizontalLimit() const { return m_horizontalLimit; }
    float orientationTh() const { return m_orientationTh; }

private:
    const zarun::ZarunCache& m_cache;
    int m_maxSwipeDuration = 0;
    float m_horizontalLimit = 0.0f;
    float m_orientationTh = 0.0f;
    float m_maxError = 0.0f;
    float m_maxMagnitude = 0.0f;
    int m_numInterestPoints = 0;
    std::vector<float> m_maxCentroidDistance;
    float m_histogramMetricThresh = 0.0f;
    float m_leftRightRatioMax = 0.0f;
    float m_otherOrientationRatioMin = 0.0f;
    cv::Ptr<cv::FeatureDetector> m_interestPointDetector;
    int m_resetTimeAfterUpward = 0;
    int m_resetMinContinuousUpTime = 0;
    float m_resetMagnitude = 0.0f;
    int m_minTimeInCoarse = 0;
    bool m_detectInterestPoints = false;
};

} // namespace halvern_sdk::algos
