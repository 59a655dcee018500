/*
 * Follows a set of keypoints around the tracked finger in both stereo images and turns those
 * moving with it into a context candidate for the feedback module. Each process call greys and
 * pads the images, advances the finger's motion history, detects Star keypoints and FREAK
 * descriptors per camera in parallel, matches master keypoints to existing points, and ages, drops
 * or adds points. Same-row slave matches give disparity and depth; points are rated by how their
 * depth and motion follow the finger, one outlier may be dropped, and the leading points' weighted
 * mean step moves the finger position into the candidate. init must precede process.
 */
#include "zarun/tracking/context_support/KeypointBasedContextSupport.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <string>

#include <opencv2/imgproc.hpp>

#include "data_abstraction/ParameterReader.h"
#include "platform/threading/ParallelInvoke.h"
#include "zarun/scales/utils/ImageOperations.h"
#include "zarun/shared_modules/ZarunCache.h"

namespace halvern_sdk::zarun {

using data_abstraction::Candidate3D;
using data_abstraction::ContextCandidate;
using data_abstraction::MotionRecord;
using data_abstraction::UNSET_COORDINATE;
using data_abstraction::VC_MASTER;
using data_abstraction::VC_SLAVE;

namespace {

// Marks m_target.u while no finger position has been seen; the first position is then stored
// without a motion record.
constexpr float kNoPosition = -FLT_MAX;
// The band starts inverted, (FLT_MAX, -FLT_MAX), so no disparity lies inside it and the first call
// of updateDisparityRange always computes it.
constexpr float kBandNotComputed = FLT_MAX;
// Cost far above any Hamming distance of these descriptors (at most 512 bits), written for pairs
// that must not be matched.
constexpr float kNoMatch = 1e10f;

// Star: largest size, line thresholds, non-maximum window.
constexpr int kStarMaxSize = 17;
constexpr int kStarLineThresholdProjected = 12;
constexpr int kStarLineThresholdBinarized = 10;
constexpr int kStarSuppressNonmaxSize = 2;
// FREAK: octaves and pattern scale.
constexpr int kFreakOctaves = 1;
constexpr float kFreakPatternScale = 12.0f;
// Detection ellipse: share of the measured offset from the finger to the
// points' centre, and half-axes along and across it.
constexpr float kMaskOffsetShare = 0.9f;
constexpr int kMaskAlong = 70;
constexpr int kMaskAcross = 40;

// The newest record goes to the front and the oldest are dropped beyond kHistoryLength, so index 0
// always holds the latest step.
void pushRecord(std::deque<MotionRecord>& history, const MotionRecord& record)
{
    history.push_front(record);
    while (history.size() > KeypointBasedContextSupport::kHistoryLength) history.pop_back();
}

// Turns an OpenCV exception thrown by the job into a reported RESULT_FAILURE, so it does not
// escape the parallel call; other exception types pass through.
RESULT guarded(const std::function<void()>& job)
{
    try {
        job();
    } catch (const cv::Exception& e) {
        ZARUN_REPORT_ERROR(std::string("opencv exception: ") + e.what());
        return RESULT_FAILURE;
    }
    return RESULT_OK;
}

} // namespace

KeypointBasedContextSupport::KeypointBasedContextSupport(PIPELINE_STATE state, const ZarunCache& cache)
    : ContextSupport("KeypointBasedContextSupport", state, cache),
      m_disparityBand(kBandNotComputed, -kBandNotComputed)
{
    m_target.u = kNoPosition;
}

KeypointBasedContextSupport::~KeypointBasedContextSupport() = default;

RESULT KeypointBasedContextSupport::init(data_abstraction::ParameterSet& params)
{
    Parameters p;
    data_abstraction::ParameterReader read(params);
    read("detector_response_th_min", p.detectorResponseThMin)
        ("descriptor_association_distance_th", p.descriptorAssociationDistanceTh)
        ("motion_history_dist_multiplier", p.motionHistoryDistMultiplier)
        ("depth_dist_multiplier", p.depthDistMultiplier)
        ("reject_assignment_th", p.rejectAssignmentThSquared)
        ("mask_confidence_th", p.maskConfidenceTh)
        ("num_supporters_in_outlier_rejector", p.numSupportersInOutlierRejector)
        ("confidence_th_in_outlier_rejector", p.confidenceThInOutlierRejector)
        ("outlier_rejection_ratio", p.outlierRejectionRatio)
        ("min_th_to_become_an_outlier", p.minThToBecomeAnOutlier)
        ("disparity_resolution", p.disparityResolution);
    if (!read.ok()) return read.result();
    // The configured radius is squared once here, so association compares squared distances: a
    // radius of 30 becomes 900.
    p.rejectAssignmentThSquared *= p.rejectAssignmentThSquared;
    // The threshold is configured per supporter and scaled by n - 1, the number of non-zero terms
    // in each outlier score: with 5 supporters and 2.0 a score must exceed 8.0.
    p.minThToBecomeAnOutlier *= static_cast<float>(p.numSupportersInOutlierRejector - 1);
    m_params = p;

    // Detection starts at 1.5 times the minimum response; adaptDetectorThreshold then moves it by
    // one per frame.
    m_responseThreshold = static_cast<int>(static_cast<float>(m_params.detectorResponseThMin) * 1.5f);
    buildDetectors();
    for (auto& extractor : m_extractors)
        extractor = FREAK::create(false, false, kFreakPatternScale, kFreakOctaves, {});
    m_descriptorSize = m_extractors[0]->descriptorSize();
    m_target.u = kNoPosition;
    publishUnset();
    m_maskEnabled = false;
    for (auto& mask : m_masks) mask.release();
    for (auto& image : m_padded) image.release();
    m_disparityBand = {kBandNotComputed, -kBandNotComputed};
    // Gates process and the threshold update in resetImpl, because the detectors and extractors
    // exist only after init.
    m_initialised = true;
    return RESULT_OK;
}

RESULT KeypointBasedContextSupport::visualize(const data_abstraction::ZarunFrame& /*frame*/,
                                              data_abstraction::ParameterSet& /*intermediateResults*/)
{
    return RESULT_OK;
}

RESULT KeypointBasedContextSupport::resetImpl(const data_abstraction::PhysicalROI& /*roi*/)
{
    publishUnset();
    m_target.descriptor.release();
    m_target.motionHistory.clear();
    m_points.clear();
    m_maskEnabled = false;
    for (auto& image : m_padded) image.release();
    m_responseThreshold = static_cast<int>(static_cast<float>(m_params.detectorResponseThMin) * 1.5f);
    // Before init the detectors are null, so only the stored threshold is reset; init applies it
    // when building them.
    if (m_initialised)
        for (auto& detector : m_detectors) detector->setResponseThreshold(m_responseThreshold);
    m_target.u = kNoPosition;
    m_disparityBand = {kBandNotComputed, -kBandNotComputed};
    return RESULT_OK;
}

void KeypointBasedContextSupport::buildDetectors()
{
    for (auto& detector : m_detectors)
        detector = StarDetector::create(kStarMaxSize, m_responseThreshold, kStarLineThresholdProjected,
                                        kStarLineThresholdBinarized, kStarSuppressNonmaxSize);
}

void KeypointBasedContextSupport::publishUnset()
{
    m_contextCandidate = Candidate3D();
    if (m_cache->m_feedbackCand) m_cache->m_feedbackCand->setContextCandidate(m_contextCandidate);
}

float KeypointBasedContextSupport::focalBaseline() const
{
    // Entry (0, 3) of the slave projection matrix is used as k in z = -k / d; 0 is returned when
    // the matrix is too small, and callers treat 0 as unavailable.
    const cv::Mat& p = m_cache->m_physicalRoiHandler->getCalibData().P_slave;
    if (p.rows < 1 || p.cols < 4) return 0.0f;
    return p.depth() == CV_64F ? static_cast<float>(p.at<double>(0, 3)) : p.at<float>(0, 3);
}

float KeypointBasedContextSupport::hamming(const cv::Mat& a, const cv::Mat& b) const
{
    const int bytes = std::min(a.cols, b.cols);
    const uint8_t* pa = a.ptr<uint8_t>(0);
    const uint8_t* pb = b.ptr<uint8_t>(0);
    int distance = 0;
    int i = 0;
    // Eight bytes at a time through memcpy, so no alignment is needed, then any remaining bytes
    // singly; only the narrower descriptor's bytes are compared.
    for (; i + 8 <= bytes; i += 8) {
        uint64_t wa, wb;
        std::memcpy(&wa, pa + i, 8);
        std::memcpy(&wb, pb + i, 8);
        distance += std::popcount(wa ^ wb);
    }
    for (; i < bytes; ++i) distance += std::popcount(static_cast<unsigned>(pa[i] ^ pb[i]));
    return static_cast<float>(distance);
}

RESULT KeypointBasedContextSupport::process(const data_abstraction::ZarunFrame& frame)
{
    if (!m_initialised || !m_cache->m_feedbackCand || !m_cache->m_physicalRoiHandler) {
        ZARUN_REPORT_ERROR("The context support is not initialised");
        return RESULT_FAILURE;
    }
    ZARUN_CHECK(zeroPadBelow(frame));
    // The finger's step must be pushed first: propagateUnobservedPoints reads it as the front of
    // the finger's history.
    updateTargetMotion();
    propagateUnobservedPoints();
    ZARUN_CHECK(detectKeypoints());
    // The threshold is adapted on the unthinned count, and thinning runs before extraction so
    // descriptors are computed only for kept keypoints.
    adaptDetectorThreshold();
    ZARUN_CHECK(extractFeatures());

    cv::Mat assignment;
    associateKeypoints(assignment);
    // Marks the master keypoints taken by existing points; the rest become new points.
    std::vector<bool> received(m_keypoints[VC_MASTER].size(), false);
    updateContextPoints(assignment, received);
    addNewContextPoints(received);

    cv::Mat stereo;
    performStereoAssociation(stereo);
    applyStereoAssociation(stereo);

    // Without an output candidate (first tracking frame, a lost track) there
    // is no finger to rate the points against: the context says nothing on
    // this frame but keeps following its points.
    if (computeSupporterConfidences()) rejectOutlierSupporter();
    const cv::Point2f mean = estimateContextCandidate();
    updateSearchMask(mean);
    return RESULT_OK;
}

RESULT KeypointBasedContextSupport::zeroPadBelow(const data_abstraction::ZarunFrame& frame)
{
    if (frame.image[VC_MASTER] == nullptr) {
        ZARUN_REPORT_ERROR("No master image in the frame");
        return RESULT_NO_IMAGE;
    }
    cv::Mat images[2];
    const RESULT read = utils::getFrameImages(frame, images[VC_MASTER], images[VC_SLAVE], false);
    if (read != RESULT_OK) {
        ZARUN_REPORT_ERROR("The frame's images cannot be read");
        return read;
    }
    // Compared with the zone of the previous frame rather than the handler's
    // previous zone, which stays different from the current one until the
    // next move and would keep the gate open for the whole track.
    const data_abstraction::PhysicalROI& zone = m_cache->m_physicalRoiHandler->getRoi();
    // The comparison with m_lastZone makes m_zoneChanged true for exactly one frame per zone
    // change.
    m_zoneChanged = !(zone == m_lastZone);
    m_lastZone = zone;

    // kPaddingRows zero rows are kept below the image; both buffers take the master image's size.
    const int rows = images[VC_MASTER].rows + kPaddingRows;
    const int cols = images[VC_MASTER].cols;
    if (m_zoneChanged || m_padded[VC_MASTER].rows == 0 || m_padded[VC_MASTER].cols != cols ||
        m_padded[VC_MASTER].rows != rows) {
        // The buffers are zero-filled anew only on a zone change or size change; otherwise just
        // the top rows are overwritten each frame, so the padding rows stay zero.
        for (auto& padded : m_padded) padded = cv::Mat::zeros(rows, cols, CV_8UC1);
    }
    for (int camera = 0; camera < 2; ++camera) {
        cv::Mat top = m_padded[camera].rowRange(0, images[camera].rows);
        // The destination is a view of the padded buffer with matching size and type, so cvtColor
        // writes the grey image straight into its top rows; the frame images are expected in BGR.
        cv::cvtColor(images[camera], top, cv::COLOR_BGR2GRAY);
    }
    return RESULT_OK;
}

void KeypointBasedContextSupport::updateTargetMotion()
{
    data_abstraction::TrackerCandidate output;
    m_cache->m_feedbackCand->getTrackedCandidate(output);
    // An unset output leaves position and history unchanged, so the next set position yields one
    // record spanning the whole gap.
    if (output.u == UNSET_COORDINATE) return;
    if (m_target.u != kNoPosition) pushRecord(m_target.motionHistory, {output.u - m_target.u, output.v - m_target.v, true, 0.0f});
    m_target.u = output.u;
    m_target.v = output.v;
}

void KeypointBasedContextSupport::propagateUnobservedPoints()
{
    if (m_target.motionHistory.empty()) return;
    const MotionRecord& finger = m_target.motionHistory.front();
    for (ContextCandidate& point : m_points) {
        // Only points whose newest record is unobserved, pushed when they found no match, are
        // moved: that record takes the finger's latest step and the point shifts by it, so lost
        // points keep following the finger.
        if (point.motionHistory.empty() || point.motionHistory.front().observed) continue;
        point.motionHistory.front().dx = finger.dx;
        point.motionHistory.front().dy = finger.dy;
        point.u += finger.dx;
        point.v += finger.dy;
    }
}

RESULT KeypointBasedContextSupport::detectKeypoints()
{
    const data_abstraction::ListTrackerCandidates& kept = m_cache->m_feedbackCand->getCandidates();
    // The ellipse is drawn only if updateSearchMask enabled it on the previous frame and the first
    // kept candidate has a position.
    const bool useMask = m_maskEnabled && kept.size() > 0 && kept[0].u != UNSET_COORDINATE;
    RESULT results[2] = {RESULT_OK, RESULT_OK};
    auto detect = [&](int camera) {
        results[camera] = guarded([&] {
            m_masks[camera].release();
            if (useMask) {
                const data_abstraction::TrackerCandidate& finger = kept[0];
                // In the slave image the finger sits at u - d.
                const float u = camera == VC_MASTER ? finger.u : finger.u - finger.d;
                const cv::Point centre(static_cast<int>(std::lround(u + kMaskOffsetShare * m_maskOffset.x)),
                                       static_cast<int>(std::lround(finger.v + kMaskOffsetShare * m_maskOffset.y)));
                // The ellipse's long axis lies along the stored offset; negating both components
                // only turns the angle by 180 degrees, giving the same axis.
                const double angle = std::atan2(-m_maskOffset.y, -m_maskOffset.x) * 180.0 / CV_PI;
                m_masks[camera] = cv::Mat::zeros(m_padded[camera].size(), CV_8UC1);
                cv::ellipse(m_masks[camera], centre, cv::Size(kMaskAlong, kMaskAcross), angle, 0.0, 360.0,
                            cv::Scalar(255), cv::FILLED, cv::LINE_4);
            }
            m_keypoints[camera].clear();
            // A released mask is empty, and the detector then searches the whole padded image.
            m_detectors[camera]->detect(m_padded[camera], m_keypoints[camera], m_masks[camera]);
        });
    };
    // Each task writes only its own camera's entries, so no locking is needed; a master failure is
    // returned ahead of a slave failure.
    platform::parallelInvoke([&] { detect(VC_MASTER); }, [&] { detect(VC_SLAVE); });
    return results[0] != RESULT_OK ? results[0] : results[1];
}

void KeypointBasedContextSupport::thinKeypoints(std::vector<cv::KeyPoint>& keypoints, size_t keep)
{
    const size_t count = keypoints.size();
    if (count <= keep) return;
    const size_t remove = count - keep;
    // The removed entries are spread over the whole list at a fractional
    // stride: with a whole-number stride every list of more than twice the
    // kept count would lose one block at its front, and the detector lists
    // run in row order, so the top of the image would go.
    std::vector<bool> removed(count, false);
    // Spreads the removals at stride count/remove, at least 1, so the indices are distinct: count
    // 10, keep 4 marks 0, 1, 3, 5, 6 and 8.
    for (size_t k = 0; k < remove; ++k) removed[k * count / remove] = true;
    size_t back = count - 1;
    // Holes in the first keep slots are filled from the back with unmarked entries; in the example
    // the list becomes 9, 7, 2, 4, exactly the unmarked entries with their order not kept.
    for (size_t i = 0; i < keep; ++i) {
        if (!removed[i]) continue;
        while (removed[back]) --back;
        keypoints[i] = keypoints[back];
        removed[back] = true;
    }
    keypoints.resize(keep);
}

void KeypointBasedContextSupport::adaptDetectorThreshold()
{
    const int found = static_cast<int>(m_keypoints[VC_MASTER].size());
    // The threshold rises by one when too many keypoints were found or it is below the minimum,
    // and falls by one only when too few were found and it is above the minimum.
    if (found > kWantedKeypoints || m_responseThreshold < m_params.detectorResponseThMin)
        ++m_responseThreshold;
    else if (found < kWantedKeypoints && m_responseThreshold > m_params.detectorResponseThMin)
        --m_responseThreshold;
    for (auto& list : m_keypoints) thinKeypoints(list, kKeptKeypoints);
    // Applies from the next frame; the detectors keep their work images.
    for (auto& detector : m_detectors) detector->setResponseThreshold(m_responseThreshold);
}

RESULT KeypointBasedContextSupport::extractFeatures()
{
    RESULT results[2] = {RESULT_OK, RESULT_OK};
    auto extract = [&](int camera) {
        results[camera] = guarded([&] {
            // compute removes keypoints too close to the border, so the list and the descriptor
            // rows stay aligned one to one.
            m_extractors[camera]->compute(m_padded[camera], m_keypoints[camera], m_descriptors[camera]);
        });
    };
    platform::parallelInvoke([&] { extract(VC_MASTER); }, [&] { extract(VC_SLAVE); });
    return results[0] != RESULT_OK ? results[0] : results[1];
}

void KeypointBasedContextSupport::associateKeypoints(cv::Mat& assignment) const
{
    const std::vector<cv::KeyPoint>& keypoints = m_keypoints[VC_MASTER];
    cv::Mat cost(static_cast<int>(m_points.size()), static_cast<int>(keypoints.size()), CV_32F);
    for (int r = 0; r < cost.rows; ++r) {
        const ContextCandidate& point = m_points[static_cast<size_t>(r)];
        float* row = cost.ptr<float>(r);
        for (int c = 0; c < cost.cols; ++c) {
            const cv::Point2f& at = keypoints[static_cast<size_t>(c)].pt;
            const float du = at.x - point.u, dv = at.y - point.v;
            // On the frame the zone changes the distance gate is skipped, and only the descriptor
            // distance decides.
            if (!m_zoneChanged && du * du + dv * dv > m_params.rejectAssignmentThSquared) {
                row[c] = kNoMatch;
                continue;
            }
            const float distance = hamming(point.descriptor, m_descriptors[VC_MASTER].row(c));
            row[c] = distance < m_params.descriptorAssociationDistanceTh ? distance : kNoMatch;
        }
    }
    // Gives each point (row) a keypoint index, or a negative value when it stays unmatched.
    utils::greedyAssignment(cost, assignment);
}

void KeypointBasedContextSupport::updateContextPoints(const cv::Mat& assignment, std::vector<bool>& received)
{
    const std::vector<cv::KeyPoint>& keypoints = m_keypoints[VC_MASTER];
    std::vector<ContextCandidate> kept;
    kept.reserve(m_points.size());
    for (size_t i = 0; i < m_points.size(); ++i) {
        ContextCandidate& point = m_points[i];
        const int j = static_cast<int>(assignment.at<float>(static_cast<int>(i)));
        if (j < 0) {
            pushRecord(point.motionHistory, {0.0f, 0.0f, false, 0.0f});
            const auto unobserved = std::count_if(point.motionHistory.begin(), point.motionHistory.end(),
                                                  [](const MotionRecord& r) { return !r.observed; });
            // A point unobserved more than kMaxUnobserved times within its kept history is
            // dropped; otherwise it stays with a zero, unobserved record.
            if (unobserved > kMaxUnobserved) continue;
        } else {
            const cv::Point2f& at = keypoints[static_cast<size_t>(j)].pt;
            // The descriptor is replaced by the newest match, so appearance drift is followed
            // frame by frame.
            point.descriptor = m_descriptors[VC_MASTER].row(j).clone();
            pushRecord(point.motionHistory, {at.x - point.u, at.y - point.v, true, 0.0f});
            point.u = at.x;
            point.v = at.y;
            received[static_cast<size_t>(j)] = true;
        }
        kept.push_back(std::move(point));
    }
    m_points = std::move(kept);
}

void KeypointBasedContextSupport::addNewContextPoints(const std::vector<bool>& received)
{
    const std::vector<cv::KeyPoint>& keypoints = m_keypoints[VC_MASTER];
    for (size_t j = 0; j < keypoints.size(); ++j) {
        if (received[j]) continue;
        // New points start with an empty history, so they receive no disparity and no confidence
        // until they are matched on a later frame.
        ContextCandidate point;
        point.u = keypoints[j].pt.x;
        point.v = keypoints[j].pt.y;
        point.descriptor = m_descriptors[VC_MASTER].row(static_cast<int>(j)).clone();
        m_points.push_back(std::move(point));
    }
}

void KeypointBasedContextSupport::updateDisparityRange()
{
    const PhysicalROIHandler& handler = *m_cache->m_physicalRoiHandler;
    const data_abstraction::PhysicalROI& zone = handler.getRoi();
    const bool zoneUnset = zone.centre.x == UNSET_COORDINATE || !zone.isValid();
    // The band is recomputed only when the zone is unset or invalid, has just changed, or has
    // never been computed.
    if (!(zoneUnset || m_zoneChanged || m_disparityBand.first == kBandNotComputed)) return;
    const float zLow = zone.box3D.zRange.first;
    const float zHigh = zone.box3D.zRange.second;
    // A non-finite, non-positive or unbounded depth range leaves the previous band in place.
    if (!(std::isfinite(zLow) && std::isfinite(zHigh) && zLow > FLT_MIN && zHigh < FLT_MAX)) return;
    const float k = focalBaseline();
    if (k == 0.0f) return;
    const float s = m_params.disparityResolution;
    // low comes from the far limit zHigh and high from the near limit zLow, each through d = -k /
    // z with an added term in z squared times disparity_resolution.
    float low = -k / (zHigh + zHigh * zHigh / (-k) * s);
    float high = -k / (zLow - zLow * zLow / (-k) * s);
    if (handler.isRegionState()) {
        // In region state the band is moved into region coordinates, (d - shift) * scale, the
        // inverse of the conversion applied in applyStereoAssociation.
        const float shift = static_cast<float>(handler.regionRect(VC_MASTER).x - handler.regionRect(VC_SLAVE).x);
        low = (low - shift) * handler.regionScale();
        high = (high - shift) * handler.regionScale();
    }
    m_disparityBand = {low, high};
}

void KeypointBasedContextSupport::performStereoAssociation(cv::Mat& assignment)
{
    updateDisparityRange();
    const std::vector<cv::KeyPoint>& keypoints = m_keypoints[VC_SLAVE];
    cv::Mat cost(static_cast<int>(m_points.size()), static_cast<int>(keypoints.size()), CV_32F);
    for (int r = 0; r < cost.rows; ++r) {
        const ContextCandidate& point = m_points[static_cast<size_t>(r)];
        float* row = cost.ptr<float>(r);
        const bool lost = !point.motionHistory.empty() && !point.motionHistory.front().observed;
        for (int c = 0; c < cost.cols; ++c) {
            // A stereo match must lie within kStereoRowTolerance rows of the point; points
            // unmatched this frame get no match at all.
            if (lost || std::abs(keypoints[static_cast<size_t>(c)].pt.y - point.v) > kStereoRowTolerance) {
                row[c] = kNoMatch;
                continue;
            }
            const float distance = hamming(point.descriptor, m_descriptors[VC_SLAVE].row(c));
            row[c] = distance < m_params.descriptorAssociationDistanceTh ? distance : kNoMatch;
        }
    }
    utils::greedyAssignment(cost, assignment);
}

void KeypointBasedContextSupport::applyStereoAssociation(const cv::Mat& assignment)
{
    const PhysicalROIHandler& handler = *m_cache->m_physicalRoiHandler;
    const float k = focalBaseline();
    const bool region = handler.isRegionState();
    const float shift =
        region ? static_cast<float>(handler.regionRect(VC_MASTER).x - handler.regionRect(VC_SLAVE).x) : 0.0f;
    const float scale = region ? handler.regionScale() : 1.0f;
    for (size_t i = 0; i < m_points.size(); ++i) {
        ContextCandidate& point = m_points[i];
        // auxValue 1 marks the points given a disparity on this frame, and only they are rated in
        // computeSupporterConfidences.
        point.auxValue = 0.0f;
        const int j = static_cast<int>(assignment.at<float>(static_cast<int>(i)));
        if (point.motionHistory.empty() || !point.motionHistory.front().observed || j < 0) continue;
        point.d = point.u - m_keypoints[VC_SLAVE][static_cast<size_t>(j)].pt.x;
        point.auxValue = 1.0f;
        // Depth is computed from the full-image disparity, so a region disparity is converted back
        // first.
        const float full = region ? point.d / scale + shift : point.d;
        point.z = -k / full;
    }
}

bool KeypointBasedContextSupport::computeSupporterConfidences()
{
    for (ContextCandidate& point : m_points) point.confidence = 0.0f;
    data_abstraction::TrackerCandidate output;
    m_cache->m_feedbackCand->getTrackedCandidate(output);
    // Without an output position every confidence stays 0, and estimateContextCandidate then uses
    // no supporter.
    if (output.x == UNSET_COORDINATE) return false;

    const std::deque<MotionRecord>& finger = m_target.motionHistory;
    for (ContextCandidate& point : m_points) {
        std::deque<MotionRecord>& history = point.motionHistory;
        if (history.empty() || !history.front().observed || point.auxValue != 1.0f) continue;
        if (point.d < m_disparityBand.first || point.d > m_disparityBand.second) continue;
        float squared = 0.0f;
        // Pairs the point's record k + 1 with the finger's record k, summing squared step
        // differences over the overlap of both histories.
        for (size_t k = 0; k + 1 < history.size() && k < finger.size(); ++k) {
            const float dx = history[k + 1].dx - finger[k].dx;
            const float dy = history[k + 1].dy - finger[k].dy;
            squared += dx * dx + dy * dy;
        }
        const float motion = std::sqrt(squared);
        // The weight is 1 when depth and motion both agree with the finger and falls towards 0 as
        // either differs; it is stored in the newest record.
        history.front().weight = std::exp(-0.5f * (std::abs(point.z - output.z) * m_params.depthDistMultiplier +
                                                   motion * m_params.motionHistoryDistMultiplier));
        float sum = 0.0f;
        // The just-set front weight is left out until the next frame; dividing by kHistoryLength
        // rather than the count keeps young points low, so three earlier weights of 0.8 give 2.4 /
        // kHistoryLength.
        for (size_t r = 1; r < history.size() && r - 1 < finger.size(); ++r) sum += history[r].weight;
        point.confidence = sum / static_cast<float>(kHistoryLength);
    }
    // Descending confidence puts the strongest supporters first, which rejectOutlierSupporter and
    // estimateContextCandidate rely on.
    std::stable_sort(m_points.begin(), m_points.end(),
                     [](const ContextCandidate& a, const ContextCandidate& b) { return a.confidence > b.confidence; });
    return true;
}

void KeypointBasedContextSupport::rejectOutlierSupporter()
{
    const int n = m_params.numSupportersInOutlierRejector;
    if (n < 2 || m_points.size() < static_cast<size_t>(n)) return;
    std::vector<float> motion(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        const ContextCandidate& point = m_points[static_cast<size_t>(i)];
        // Every one of the top n must reach the confidence threshold, otherwise no point is
        // removed.
        if (point.confidence < m_params.confidenceThInOutlierRejector) return;
        const MotionRecord& newest = point.motionHistory.front();
        motion[static_cast<size_t>(i)] = std::sqrt(newest.dx * newest.dx + newest.dy * newest.dy);
    }
    std::vector<std::pair<float, int>> scores;
    for (int i = 0; i < n; ++i) {
        float score = 0.0f;
        // A point's score sums how far its newest step length lies from each other supporter's.
        for (int j = 0; j < n; ++j) score += std::abs(motion[static_cast<size_t>(i)] - motion[static_cast<size_t>(j)]);
        scores.emplace_back(score, i);
    }
    std::stable_sort(scores.begin(), scores.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    const float first = scores[0].first, second = scores[1].first;
    // Removes only the top scorer, when it passes the threshold and exceeds the runner-up by the
    // ratio: step lengths 1, 1, 1, 5 score 4, 4, 4, 12, a ratio of 3.
    if (second > FLT_EPSILON && first > m_params.minThToBecomeAnOutlier &&
        first / second > m_params.outlierRejectionRatio)
        m_points.erase(m_points.begin() + scores[0].second);
}

cv::Point2f KeypointBasedContextSupport::estimateContextCandidate()
{
    float w = 0.0f, dx = 0.0f, dy = 0.0f, u = 0.0f, v = 0.0f, d = 0.0f;
    const size_t leading = std::min(kLeadingPoints, m_points.size());
    for (size_t i = 0; i < leading; ++i) {
        const ContextCandidate& point = m_points[i];
        if (point.motionHistory.empty() || !point.motionHistory.front().observed) continue;
        const float c = point.confidence;
        // Points with zero confidence add nothing to the mean and do not count.
        if (c == 0.0f) continue;
        w += c;
        dx += c * point.motionHistory.front().dx;
        dy += c * point.motionHistory.front().dy;
        u += c * point.u;
        v += c * point.v;
        d += c * point.d;
    }
    if (w > 0.0f) {
        dx /= w;
        dy /= w;
        u /= w;
        v /= w;
        d /= w;
    }
    Candidate3D candidate;
    // The candidate is the finger position moved by the supporters' weighted mean step; with no
    // supporters the step is 0 and the confidence 0.
    candidate.u = m_target.u + dx;
    candidate.v = m_target.v + dy;
    candidate.d = d;
    // Dividing by kLeadingPoints rather than the number used lowers the confidence when fewer
    // points support the finger.
    candidate.confidence = w / static_cast<float>(kLeadingPoints);
    // Without supporters the disparity is 0 and has no place in 3-D.
    if (w > 0.0f && m_target.u != kNoPosition) {
        const PhysicalROIHandler& handler = *m_cache->m_physicalRoiHandler;
        if (handler.isRegionState())
            handler.reproject2DInROIto3D(candidate);
        else
            handler.reproject2Dto3D(candidate);
    }
    m_contextCandidate = candidate;
    m_cache->m_feedbackCand->setContextCandidate(candidate);
    // The supporters' weighted mean position is returned for the search mask; it is (0, 0) when
    // none contributed.
    return {u, v};
}

void KeypointBasedContextSupport::updateSearchMask(const cv::Point2f& meanPosition)
{
    // The mask decided here is used by detectKeypoints on the next frame.
    m_maskEnabled = false;
    const data_abstraction::ListTrackerCandidates& kept = m_cache->m_feedbackCand->getCandidates();
    if (m_contextCandidate.confidence > m_params.maskConfidenceTh && kept.size() > 0 &&
        kept[0].u != UNSET_COORDINATE) {
        // Stores the offset from the first kept candidate to the supporters' mean; the next
        // frame's ellipse is centred at 90 percent of it.
        m_maskOffset = {meanPosition.x - kept[0].u, meanPosition.y - kept[0].v};
        m_maskEnabled = true;
    }
}

} // namespace halvern_sdk::zarun
