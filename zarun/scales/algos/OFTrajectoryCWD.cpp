/*
 * Scores a wake-up hypothesis by how its hand blob moves sideways across frames. `init` reads the
 * thresholds and builds the interest-point detector; it must succeed before
 * `computeDescriptorAndConfidence`, which checks this through the length of
 * `m_maxCentroidDistance`. Each call picks points on the blob: detected keypoints inside the
 * filled outline, topped up with outline points pulled towards the blob centre. It reads each
 * point's optical flow and turns the accepted motions into 3-D displacements. Their lengths are
 * binned by direction and added to histograms kept in the hypothesis's optical-flow slot, and the
 * confidence is set to 1 or 0 from those histograms. `prepare` does nothing.
 */
#include "zarun/scales/algos/OFTrajectoryCWD.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include <opencv2/imgproc.hpp>

#include "data_abstraction/Descriptors.h"
#include "data_abstraction/ParameterReader.h"
#include "zarun/shared_modules/ZarunCache.h"

namespace halvern_sdk::algos {

using data_abstraction::Candidate2D;
using data_abstraction::Candidate3D;
using data_abstraction::HandBlobCandidate;
using data_abstraction::ParameterReader;
using data_abstraction::ParameterSet;
using data_abstraction::UNSET_COORDINATE;
using zarun::WakeupHypothesis;

namespace {

// Used only to turn the radians of `std::atan2` into degrees.
constexpr float kPi = 3.1415927f;

// Any one coordinate at `UNSET_COORDINATE` makes the whole candidate count as unset; applied both
// to the blob centre and to the stored centroid.
bool isUnset(const Candidate3D& c)
{
    return c.x == UNSET_COORDINATE || c.y == UNSET_COORDINATE || c.z == UNSET_COORDINATE;
}

// Message handed to the parameter reader, which reports it when `key` is absent.
std::string missing(const std::string& key) { return "The parameter " + key + " is not defined."; }

} // namespace

// Only a reference is kept; the ROI handler, descriptor builder and frame cache behind it are
// looked up on every frame.
OFTrajectoryCWD::OFTrajectoryCWD(const zarun::ZarunCache& cache) : m_cache(cache) {}

OFTrajectoryCWD::~OFTrajectoryCWD() = default;

// An unknown name returns an empty pointer, which `init` turns into `RESULT_FAILURE`.
cv::Ptr<cv::FeatureDetector> OFTrajectoryCWD::createFeatureDetector(const std::string& name)
{
    // The names the classic detector factory knew, on today's detectors.
    if (name == "FAST") return cv::FastFeatureDetector::create();
    if (name == "ORB") return cv::ORB::create();
    if (name == "BRISK") return cv::BRISK::create();
    if (name == "MSER") return cv::MSER::create();
    if (name == "GFTT") return cv::GFTTDetector::create();
    // The last argument switches GFTT to the Harris corner measure.
    if (name == "HARRIS") return cv::GFTTDetector::create(1000, 0.01, 1, 3, true);
    if (name == "SimpleBlob") return cv::SimpleBlobDetector::create();
    if (name == "SIFT") return cv::SIFT::create();
    return {};
}

RESULT OFTrajectoryCWD::init(ParameterSet& params)
{
    float orientation = 0.0f;
    std::vector<float> gate;
    std::string detectorName;
    ParameterReader read(params);
    // Every key is read through the same reader before `read.ok()` is checked, so one missing key
    // does not stop the later reads.
    const auto key = [&](const std::string& name, auto& out) { read(name, out, missing(name)); };
    key("of_orientation_th", orientation);
    key("of_max_error", m_maxError);
    key("max_centroid_distance", gate);
    key("of_max_magnitude", m_maxMagnitude);
    key("of_histogram_metric_thesh", m_histogramMetricThresh);
    key("of_left_right_ratio_max", m_leftRightRatioMax);
    key("of_other_orientation_ratio_min", m_otherOrientationRatioMin);
    key("num_interest_points", m_numInterestPoints);
    key("reset_magnitude", m_resetMagnitude);
    key("reset_min_continuos_up_time", m_resetMinContinuousUpTime);
    key("reset_time_after_upward", m_resetTimeAfterUpward);
    key("min_time_in_coarse", m_minTimeInCoarse);
    key("detect_interest_points", m_detectInterestPoints);
    key("of_max_swipe_duration", m_maxSwipeDuration);
    key("interest_point_detector", detectorName);
    // The reader's own failure result is returned, and no detector is built.
    if (!read.ok()) return read.result();
    // Both values start from the same threshold; the horizontal limit is mirrored to 180 minus the
    // threshold at the end, once everything else has passed.
    m_horizontalLimit = orientation;
    m_orientationTh = orientation;

    try {
        m_interestPointDetector = createFeatureDetector(detectorName);
    } catch (const cv::Exception& e) {
        ZARUN_REPORT_ERROR(std::string("opencv exception: ") + e.what());
        m_interestPointDetector.reset();
    }
    if (!m_interestPointDetector) {
        ZARUN_REPORT_ERROR("ERROR: NULL Pointer\n");
        return RESULT_FAILURE;
    }
    if (gate.size() != 3) {
        ZARUN_REPORT_ERROR("max_centroid_distance must contain 3 values");
        return RESULT_BAD_PARAMETER;
    }
    // Only a three-value gate is stored, and that is what later marks the detector as initialised.
    m_maxCentroidDistance = gate;
    // Example: a threshold of 30 gives a limit of 150, so angles with |θ| < 30 or |θ| > 150 count
    // as horizontal.
    m_horizontalLimit = 180.0f - m_horizontalLimit;
    return RESULT_OK;
}

RESULT OFTrajectoryCWD::prepare(const data_abstraction::ZarunFrame& /*frame*/, const cv::Mat& /*mask*/)
{
    return RESULT_OK;
}

OFTrajectoryCWDData* OFTrajectoryCWD::stateOf(const WakeupHypothesis& hypothesis)
{
    // No type check is made; in this code the slot is filled only by `fresh()` below, with this
    // type.
    return static_cast<OFTrajectoryCWDData*>(hypothesis.opticalFlowDetectorData.get());
}

RESULT OFTrajectoryCWD::computeDescriptorAndConfidence(const data_abstraction::ZarunFrame& frame,
                                                       WakeupHypothesis& hypothesis, const cv::Mat& mask,
                                                       float& confidence)
{
    if (m_maxCentroidDistance.size() != 3) {
        ZARUN_REPORT_ERROR("The optical-flow wake-up detector has not been initialised");
        return RESULT_FAILURE;
    }
    // Replaces the hypothesis's state with a default one (zero histograms, unset centroid,
    // `resetDone` false). The slot's shared pointer owns it, so a raw pointer taken before the
    // call must not be used afterwards.
    const auto fresh = [&hypothesis]() {
        auto state = std::make_shared<OFTrajectoryCWDData>();
        OFTrajectoryCWDData* raw = state.get();
        hypothesis.opticalFlowDetectorData = std::move(state);
        return raw;
    };
    OFTrajectoryCWDData* D = stateOf(hypothesis);
    if (D == nullptr) D = fresh();
    // `frames` counts calls; the call that finds it at `m_maxSwipeDuration` starts a new history.
    // With 30, calls that see 0–29 increment, and the next one drops the bins and the restart
    // flag.
    if (D->frames < m_maxSwipeDuration) {
        D->frames += 1;
    } else {
        D = fresh();
    }

    const HandBlobCandidate& B = hypothesis.blob;
    // The frame was still counted. The caller's `confidence` is left untouched; only the stored
    // one is zeroed.
    if (B.outline.empty()) {
        D->confidence = 0.0f;
        return RESULT_OK;
    }

    // Where the hand is: a jump restarts the count but keeps the bins.
    const Candidate3D& position = B.centre;
    // A jump of at least the gate on any one axis, or an unset centre, restarts the frame count
    // and takes the new position without resetting `centroidSamples`. An unset centre leaves the
    // centroid unset, so the next call restarts the averaging at one sample.
    const bool centroidSet = !isUnset(D->centroid);
    if (isUnset(position) ||
        (centroidSet && (std::fabs(position.x - D->centroid.x) >= m_maxCentroidDistance[0] ||
                         std::fabs(position.y - D->centroid.y) >= m_maxCentroidDistance[1] ||
                         std::fabs(position.z - D->centroid.z) >= m_maxCentroidDistance[2]))) {
        D->frames = 0;
        D->centroid = position;
    } else if (!centroidSet) {
        D->centroid = position;
        D->centroidSamples = 1;
    } else {
        // Running mean: with 2 samples at x = 10, a new x of 13 gives (20 + 13) / 3 = 11.
        const float n = static_cast<float>(D->centroidSamples);
        D->centroid.x = (n * D->centroid.x + position.x) / (n + 1.0f);
        D->centroid.y = (n * D->centroid.y + position.y) / (n + 1.0f);
        D->centroid.z = (n * D->centroid.z + position.z) / (n + 1.0f);
        D->centroidSamples += 1;
    }

    std::vector<cv::Point2f> points;
    // Only the mask's size is used. Keypoints are limited to the blob by drawing its outline
    // filled and detecting on the crop `R` of both image and outline mask.
    if (m_detectInterestPoints && !mask.empty()) {
        cv::Mat image;
        frame.getImage(image, data_abstraction::VC_MASTER);
        const cv::Rect R = cv::boundingRect(B.outline) & cv::Rect(0, 0, mask.cols, mask.rows) &
                           cv::Rect(0, 0, image.cols, image.rows);
        if (!R.empty()) {
            cv::Mat filled = cv::Mat::zeros(mask.size(), CV_8U);
            cv::drawContours(filled, std::vector<std::vector<cv::Point>>{B.outline}, 0, cv::Scalar(255), cv::FILLED);
            std::vector<cv::KeyPoint> keypoints;
            m_interestPointDetector->detect(image(R), keypoints, filled(R));
            // Strongest response first; the stable sort keeps the detector's order among ties
            // before trimming to the configured count (a negative count trims to none).
            std::stable_sort(keypoints.begin(), keypoints.end(),
                             [](const cv::KeyPoint& a, const cv::KeyPoint& b) { return a.response > b.response; });
            if (static_cast<int>(keypoints.size()) > m_numInterestPoints) {
                keypoints.resize(static_cast<size_t>(std::max(0, m_numInterestPoints)));
            }
            for (const cv::KeyPoint& k : keypoints) {
                // Keypoints are in crop coordinates; adding the crop origin returns them to
                // full-image coordinates.
                points.emplace_back(k.pt.x + static_cast<float>(R.x), k.pt.y + static_cast<float>(R.y));
            }
        }
    }
    const int k = static_cast<int>(points.size());
    // Top-up with m evenly spaced outline points. Example: 100 outline points and m = 8 give a
    // step of 12 and indices 0, 12, …, 84. With fewer outline points than m the step is 0 and
    // nothing is added.
    if (k < m_numInterestPoints) {
        const int m = m_numInterestPoints - k;
        const int n = static_cast<int>(B.outline.size());
        const int step = n / m;
        const float cx = B.imageCentreX, cy = B.imageCentreY;
        for (int i = 0; i < step * m; i += step) {
            const cv::Point& p = B.outline[static_cast<size_t>(i)];
            // Each outline point moves halfway towards the blob's image centre: (120, 80) with
            // centre (100, 100) becomes (110, 90).
            points.emplace_back(cx + 0.5f * (static_cast<float>(p.x) - cx), cy + 0.5f * (static_cast<float>(p.y) - cy));
        }
    }

    const zarun::PhysicalROIHandler& handler = *m_cache.m_physicalRoiHandler;
    // Both ends of each motion are reprojected at the blob's `disparityMax`, so the displacement
    // lies at one depth. ROI reprojection is used while the handler is in region state.
    const auto to3D = [&handler](float u, float v, float d) {
        Candidate3D c;
        c.u = u;
        c.v = v;
        c.d = d;
        if (handler.isRegionState()) {
            handler.reproject2DInROIto3D(c);
        } else {
            handler.reproject2Dto3D(c);
        }
        return c;
    };

    // This frame's bins: +x, -x, negative y, positive y.
    float binPosX = 0.0f, binNegX = 0.0f, binNegY = 0.0f, binPosY = 0.0f;
    cv::Point2f sum(0.0f, 0.0f);
    float errorSum = 0.0f;
    int accepted = 0;
    const float th = m_orientationTh;
    for (const cv::Point2f& p : points) {
        Candidate2D candidate;
        candidate.x = p.x;
        candidate.y = p.y;
        ZARUN_CHECK(m_cache.m_descriptorBuilder->computeDescriptor2D(*m_cache.m_frameCache, frame,
                                                                     data_abstraction::DESCRIPTOR_OPTICAL_FLOW,
                                                                     candidate, data_abstraction::VC_MASTER, true));
        const auto flow = std::dynamic_pointer_cast<data_abstraction::OpticalFlowDescriptor>(
            candidate.descriptors.get(data_abstraction::DESCRIPTOR_OPTICAL_FLOW));
        // A point with no optical-flow descriptor is skipped.
        if (!flow) continue;
        const float e = flow->error;
        // Written as a negated `<=` so that a NaN error is rejected too.
        if (!(e <= m_maxError)) continue;
        const Candidate3D P = to3D(p.x, p.y, B.disparityMax);
        // The flow's two values are reprojected as an image position, so the displacement is the
        // point's 3-D position minus that one.
        const Candidate3D Q = to3D(flow->flow[0], flow->flow[1], B.disparityMax);
        const float fx = P.x - Q.x, fy = P.y - Q.y;
        // Compared squared, so no root is needed for rejected points; the limit is in the
        // reprojected 3-D units.
        if ((Q.x - P.x) * (Q.x - P.x) + (Q.y - P.y) * (Q.y - P.y) > m_maxMagnitude * m_maxMagnitude) continue;
        ++accepted;
        sum += cv::Point2f(fx, fy);
        errorSum += e;
        // θ lies in (-180, 180]. With a threshold of 30 and a limit of 150, θ = -90 goes to
        // negative y, 170 to -x and 10 to +x, each weighted by its displacement length.
        const float theta = std::atan2(fy, fx) * 180.0f / kPi;
        const float a = std::fabs(theta);
        const float length = std::hypot(fx, fy);
        if (a < th) {
            binPosX += length;
        } else if (a > m_horizontalLimit) {
            binNegX += length;
        } else if (theta < 0.0f) {
            binNegY += length;
        } else {
            binPosY += length;
        }
    }

    // With no accepted point both means are 0 / 0: the frame is then neither
    // upward nor a restart.
    D->meanError = errorSum / static_cast<float>(accepted);
    // The mean direction comes from the summed vector, and the magnitude is that sum's length per
    // point, so opposite motions cancel. With no points `atan2(0, 0)` gives 0, which the upward
    // test excludes.
    D->meanOrientation = std::atan2(sum.y, sum.x) * 180.0f / kPi;
    D->meanMagnitude = std::hypot(sum.x, sum.y) / static_cast<float>(accepted);

    const uint64_t t = frame.timeStamp[data_abstraction::VC_MASTER];
    // The low 32 bits are subtracted and read as signed, so a wrap of the time stamp still gives a
    // small delta. The first call, with `lastTime` still 0, gives 0.
    const int delta =
        D->lastTime != 0 ? static_cast<int32_t>(static_cast<uint32_t>(t) - static_cast<uint32_t>(D->lastTime)) : 0;
    D->lastTime = t;

    // Upward means a strong mean direction in [-limit, -threshold], e.g. [-150, -30]. Upward
    // frames add their interval to `upTime`; otherwise `upTime` is cleared once more than
    // `m_resetTimeAfterUpward` has passed since the last upward frame.
    if (!D->resetDone) {
        const bool upward = D->meanMagnitude > m_resetMagnitude && D->meanOrientation >= -m_horizontalLimit &&
                            D->meanOrientation != 0.0f && D->meanOrientation <= -th;
        if (upward) {
            D->upTime += delta;
            D->lastUpTime = t;
        } else if (static_cast<int32_t>(static_cast<uint32_t>(t) - static_cast<uint32_t>(D->lastUpTime)) >
                   m_resetTimeAfterUpward) {
            D->upTime = 0;
        }
        const bool horizontal = std::fabs(D->meanOrientation) < th || std::fabs(D->meanOrientation) > m_horizontalLimit;
        // Enough upward time followed by a strong horizontal mean starts a new history once. This
        // frame's bins still go into it, and the hypothesis's alive time restarts.
        if (D->upTime >= m_resetMinContinuousUpTime && D->meanMagnitude > m_resetMagnitude && horizontal) {
            D = fresh();
            D->resetDone = true;
            hypothesis.aliveTime = 0;
        }
    }

    D->histNegX += binNegX;
    D->histNegY += binNegY;
    D->histPosY += binPosY;
    D->histPosX += binPosX;
    const float hmax = std::max(D->histNegX, D->histPosX);
    const float hmin = std::min(D->histNegX, D->histPosX);
    const float vertical = D->histNegY + D->histPosY;
    // A ratio is `kNoRatio` when its divisor is 0.
    D->leftRightRatio = hmin > 0.0f ? hmax / hmin : OFTrajectoryCWDData::kNoRatio;
    D->otherRatio = vertical > 0.0f ? hmax / vertical : OFTrajectoryCWDData::kNoRatio;
    // Example: -x 40, +x 50 and vertical 10 give a left/right ratio of 1.25 and an other ratio of
    // 5. If both pass, the metric is 90 − 10 = 80; otherwise it is 0.
    D->metric = (D->leftRightRatio < m_leftRightRatioMax && D->otherRatio > m_otherOrientationRatioMin)
                    ? D->histNegX + D->histPosX - vertical
                    : 0.0f;

    D->aliveTime = static_cast<int>(hypothesis.aliveTime);
    // Binary confidence: both the metric threshold and the minimum alive time must be exceeded or
    // met.
    D->confidence = (D->metric > m_histogramMetricThresh && D->aliveTime >= m_minTimeInCoarse) ? 1.0f : 0.0f;
    confidence = D->confidence;
    return RESULT_OK;
}

} // namespace halvern_sdk::algos
