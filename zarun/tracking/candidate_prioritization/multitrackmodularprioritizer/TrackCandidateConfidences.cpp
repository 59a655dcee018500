/*
 * Fills the confidence step's two track-by-candidate matrices: a posterior that a candidate
 * continues a track, and a score of 100 times a normalised distance, which the minimum-distance
 * association reads. The base member sorts the tracks in place and sets every candidate's own
 * confidence from its row rank. It then computes, for each pair, a gated distance from speeds and
 * pose change and turns it into a posterior through odds. The patch-comparer member keeps a ring
 * of blurred images and gradients over num_frames_to_die + 1 frames and adds an appearance term
 * comparing a track's last frame with the current one. The optical-flow member further adds the
 * distance from the selected track's flowed position.
 */
#include "zarun/tracking/candidate_prioritization/multitrackmodularprioritizer/TrackCandidateConfidences.h"

#include <algorithm>
#include <cmath>
#include <string>

#include <opencv2/imgproc.hpp>

#include "data_abstraction/CandidateOrders.h"
#include "data_abstraction/Descriptors.h"
#include "data_abstraction/ParameterReader.h"
#include "zarun/object_detection/candidate_detector/template_matching/TemplateMatcher.h"
#include "zarun/object_detection/candidate_detector/template_matching/TemplatePoseDifference.h"
#include "zarun/scales/utils/ImageOperations.h"
#include "zarun/shared_modules/DescriptorBuilder.h"
#include "zarun/shared_modules/FrameCache.h"
#include "zarun/tracking/candidate_prioritization/RowRank.h"
#include "zarun/tracking/candidate_prioritization/multitrackmodularprioritizer/MultiTrackSupport.h"

namespace halvern_sdk::zarun {

using data_abstraction::Candidate2D;
using data_abstraction::Candidate3D;
using data_abstraction::CommonData;
using data_abstraction::ListCandidates3D;
using data_abstraction::ListTrackerCandidates;
using data_abstraction::ParameterSet;
using data_abstraction::TrackerCandidate;
using data_abstraction::ZarunFrame;
using multitrack::kInadmissible;

namespace {

// Index 0 is the master camera and 1 the slave; the words form the intermediate-result keys read
// below.
const char* const kCameraWords[2] = {"master", "slave"};

// A frame record over two 8-bit images of one size (no copies).
ZarunFrame wrap(const cv::Mat& first, const cv::Mat& second)
{
    // The record only points at the two matrices' pixel data, so both must outlive it; rows and
    // cols come from the second image.
    ZarunFrame f;
    f.rows = second.rows;
    f.cols = second.cols;
    f.scale = 1.0f;
    f.timeStamp = {0, 0};
    f.image = {first.data, second.data};
    f.size = {first.total() * first.elemSize(), second.total() * second.elemSize()};
    f.rect = {cv::Rect(0, 0, first.cols, first.rows), cv::Rect(0, 0, second.cols, second.rows)};
    return f;
}

} // namespace

// ---------------------------------------------------------------------------

std::shared_ptr<TrackCandidateConfidences> TrackCandidateConfidences::create(std::string type, PIPELINE_STATE state,
                                                                             const ZarunCache* cache)
{
    // A null cache or an unknown type gives an empty pointer, which the caller must check.
    if (cache == nullptr) return {};
    if (type == "OSTREL_BAYESIAN_POSTERIOR") return std::make_shared<OstrelBayesianPosterior>(state, *cache);
    if (type == "OSTREL_BAYESIAN_POSTERIOR_PATCH_COMPARER") {
        return std::make_shared<OstrelBayesianPosteriorPatchComparer>(state, *cache);
    }
    if (type == "OSTREL_BAYESIAN_POSTERIOR_PATCH_COMPARER_OF") {
        return std::make_shared<OstrelBayesianPosteriorPatchComparerOF>(state, *cache);
    }
    return {};
}

TrackCandidateConfidences::TrackCandidateConfidences(std::string name, PIPELINE_STATE state, const ZarunCache& cache)
    : BaseModule(std::move(name), state, cache)
{
}

TrackCandidateConfidences::~TrackCandidateConfidences() = default;

RESULT TrackCandidateConfidences::exportIntermediateResults(data_abstraction::InterRltWriter& /*writer*/) const
{
    return RESULT_NOT_IMPLEMENTED;
}

RESULT TrackCandidateConfidences::visualize(cv::Mat& /*image*/, CommonData& /*common*/) { return RESULT_OK; }

// ---------------------------------------------------------------------------

OstrelBayesianPosterior::OstrelBayesianPosterior(PIPELINE_STATE state, const ZarunCache& cache)
    : TrackCandidateConfidences("OSTREL_BAYESIAN_POSTERIOR", state, cache)
{
}

OstrelBayesianPosterior::~OstrelBayesianPosterior() = default;

RESULT OstrelBayesianPosterior::init(ParameterSet& params)
{
    // Every listed key must exist; only "print_debug_output" is optional.
    const RESULT present = data_abstraction::ParameterReader::requirePresent(
        params, {"priorFingertipProb", "beta", "theta", "row_rank_parabola_values_at_0_05_1", "sigma_XYZ_mm_s",
                 "sigma_angle_deg_s", "sigma_scale_s", "threshold_at_sigma"});
    if (present != RESULT_OK) return present;
    float prior = 0, beta = 0, theta = 0, sigmaAngle = 0, sigmaScale = 0, threshold = 0;
    std::vector<float> sigmaXYZ, parabola;
    data_abstraction::ParameterReader read(params);
    read("priorFingertipProb", prior)("beta", beta)("theta", theta)("sigma_angle_deg_s", sigmaAngle);
    read("sigma_scale_s", sigmaScale)("threshold_at_sigma", threshold)("sigma_XYZ_mm_s", sigmaXYZ);
    if (!read.ok()) return read.result();
    if (sigmaXYZ.size() != 3) {
        ZARUN_REPORT_ERROR("sigma_XYZ_m_s must be a vector<float> of size 3");
        return RESULT_BAD_PARAMETER;
    }
    read("row_rank_parabola_values_at_0_05_1", parabola);
    if (!read.ok()) return read.result();
    if (parabola.size() != 3) {
        ZARUN_REPORT_ERROR("row_rank_parabola_params must be a vector<float> of size 3");
        return RESULT_BAD_PARAMETER;
    }
    bool debug = false;
    read.optional("print_debug_output", debug);
    if (!read.ok()) return read.result();

    // Fits q(x) = q2·x² + q1·x + q0 through (0, y0), (0.5, y05) and (1, y1). Example: 0.8, 0.6 and
    // 0.5 give q2 = 0.2, q1 = -0.5 and q0 = 0.8, and q(0.5) = 0.05 - 0.25 + 0.8 = 0.6.
    const float y0 = parabola[0], y05 = parabola[1], y1 = parabola[2];
    const float q2 = 2.0f * y0 - 4.0f * y05 + 2.0f * y1;
    const float q1 = 4.0f * y05 - 3.0f * y0 - y1;
    // The vertex lies at -q1 / (2·q2); in the example it is 1.25, past rank 1, so there is no
    // warning. A parabola that does warn is still kept.
    if (1.0f > -0.5f * q1 / q2) {
        // The vertex lies below rank 1: the confidence does not fall (or
        // rise) steadily from the top row to the bottom one.
        ZARUN_REPORT_WARNING("Not admissible values for row_rank_parabola_values_at_0_05_1, please specify some "
                             "different ones");
    }
    // Members change only after every read and size check has passed.
    m_priorFingertipProb = prior;
    m_beta = beta;
    m_theta = theta;
    m_sigmaXYZ = {sigmaXYZ[0], sigmaXYZ[1], sigmaXYZ[2]};
    m_sigmaAngle = sigmaAngle;
    m_sigmaScale = sigmaScale;
    m_thresholdAtSigma = threshold;
    m_rowRankParabola = {q2, q1, y0};
    m_printDebugOutput = debug;
    return RESULT_OK;
}

RESULT OstrelBayesianPosterior::resetImpl(const data_abstraction::PhysicalROI& /*roi*/)
{
    // Only the copy kept for drawing is forgotten; the tracks belong to the caller.
    m_tracks.clear();
    return RESULT_OK;
}

RESULT OstrelBayesianPosterior::computeRowRankConfidence(ListCandidates3D& candidates)
{
    const std::vector<Candidate3D*> list = multitrack::candidatesOf(candidates);
    // No candidates means nothing to set; a lone candidate gets the prior because there is no
    // other row to rank it against.
    if (list.empty()) return RESULT_OK;
    if (list.size() == 1) {
        list.front()->confidence = m_priorFingertipProb;
        return RESULT_OK;
    }
    std::vector<float> rows;
    rows.reserve(list.size());
    for (const Candidate3D* c : list) rows.push_back(c->v);
    // Rows outside the banded frame count as its edge rows.
    const int height = bandedFrameRows(getCache(), m_frameRows);
    const RowRanks ranks = rankRows(rows, height);
    // Ranks are divided by the number rankRows marked, at least 1. Example: rank 2 with 4 marked
    // gives x = 0.5 and, with the parabola above, a confidence of 0.6.
    const float total = static_cast<float>(std::max(ranks.marked, 1));
    const auto& [q2, q1, q0] = m_rowRankParabola;
    for (size_t i = 0; i < list.size(); ++i) {
        const float x = static_cast<float>(ranks.rank[i]) / total;
        // The candidate's own confidence is overwritten here; posteriorAt reads it as the
        // candidate's evidence.
        list[i]->confidence = (q2 * x) * x + q1 * x + q0;
    }
    return RESULT_OK;
}

float OstrelBayesianPosterior::computeNormalizedDistance(const TrackerCandidate& track, const Candidate3D& candidate)
{
    // Without common data the time step is 1, so the differences act as speeds per unit step.
    const float dt = m_common != nullptr ? m_common->dt : 1.0f;
    const float vx = (track.x - candidate.x) / dt;
    const float vy = (track.y - candidate.y) / dt;
    const float vz = (track.z - candidate.z) / dt;
    float angle = 0.0f, scale = 0.0f;
    // The pose terms stay 0 unless both of the track's template classes are set.
    if (track.templateClass[0] != data_abstraction::TEMPLATE_CLASS_NOT_SET &&
        track.templateClass[1] != data_abstraction::TEMPLATE_CLASS_NOT_SET) {
        // A pose that cannot be compared (reported) adds no pose term.
        utils::computeAngleScaleDiff(track, candidate, m_common != nullptr ? m_common->lineMod : nullptr, angle,
                                     scale);
    }
    const float nx = vx / m_sigmaXYZ[0], ny = vy / m_sigmaXYZ[1], nz = vz / m_sigmaXYZ[2];
    const float na = (angle / dt) / m_sigmaAngle, ns = (scale / dt) / m_sigmaScale;
    const float t = m_thresholdAtSigma;
    // Each term is gated on its own before they are combined, so a pair fails when any one term
    // passes the threshold, even if the sum would be small. Example: sigmas of 100, dt 1 and
    // threshold 3: a step of 150 in x gives 1.5 and distance 1.5, while a step of 400 gives 4 and
    // is inadmissible.
    if (std::fabs(nx) > t || std::fabs(ny) > t || std::fabs(nz) > t || std::fabs(na) > t || std::fabs(ns) > t) {
        return kInadmissible;
    }
    return std::sqrt(ny * ny + nx * nx + nz * nz + na * na + ns * ns);
}

float OstrelBayesianPosterior::posteriorAt(float distance, const TrackerCandidate& track,
                                           const Candidate3D& candidate) const
{
    // An inadmissible or not-a-number distance gives posterior 0, which the sorted association
    // never pairs.
    if (!(distance < kInadmissible)) return 0.0f;
    // L runs from theta at distance 0 toward 0 for large distances, and weighs how far the track's
    // confidence replaces the prior in P.
    const float L = std::exp(-(distance * m_beta)) * m_theta;
    const float p0 = m_priorFingertipProb;
    const float P = (1.0f - L) * p0 + L * track.confidence;
    // The posterior odds are P's odds times the candidate's odds over the prior's odds. Example:
    // prior 0.5, theta 1, distance 0 and track confidence 0.8 give P = 0.8; a candidate at 0.8
    // then gives 1 / (0.25·0.25 + 1) ≈ 0.94, and one at the prior 0.5 leaves 0.8.
    return 1.0f / ((1.0f / P - 1.0f) * ((1.0f / candidate.confidence - 1.0f) / (1.0f / p0 - 1.0f)) + 1.0f);
}

float OstrelBayesianPosterior::computePosterior(const TrackerCandidate& track, const Candidate3D& candidate)
{
    return posteriorAt(computeNormalizedDistance(track, candidate), track, candidate);
}

RESULT OstrelBayesianPosterior::process(const ZarunFrame& frame, ListTrackerCandidates& tracks,
                                        ListCandidates3D& candidates, cv::Mat& posterior, cv::Mat& score,
                                        CommonData& common)
{
    // The row count is kept for the row-rank step.
    m_frameRows = frame.rows;
    const int nT = static_cast<int>(tracks.size());
    const int nC = static_cast<int>(candidates.size());
    // Both matrices are made afresh each frame, one row per track and one column per candidate;
    // empty lists give empty matrices.
    posterior = cv::Mat::zeros(nT, nC, CV_32F);
    score = cv::Mat::zeros(nT, nC, CV_32F);
    m_common = &common;

    // Stable: tracks that compare equal keep their order, however many.
    std::vector<TrackerCandidate> sorted;
    sorted.reserve(static_cast<size_t>(nT));
    for (int i = 0; i < nT; ++i) sorted.push_back(tracks[static_cast<uint64_t>(i)]);
    const utils::CompareTrackerCandidateByConfidence before;
    // The list is rebuilt only when out of order; either way the caller's list ends in the
    // comparator's order, and the matrices' rows follow that order, which the association relies
    // on.
    if (!std::is_sorted(sorted.begin(), sorted.end(), std::cref(before))) {
        std::stable_sort(sorted.begin(), sorted.end(), std::cref(before));
        tracks.clear();
        for (const TrackerCandidate& t : sorted) tracks.add(t);
    }

    // This must run before the loop, because posteriorAt reads the candidate confidences it sets.
    ZARUN_CHECK(computeRowRankConfidence(candidates));

    const std::vector<Candidate3D*> list = multitrack::candidatesOf(candidates);
    for (int i = 0; i < nT; ++i) {
        const TrackerCandidate& t = tracks[static_cast<uint64_t>(i)];
        float* p = posterior.ptr<float>(i);
        float* s = score.ptr<float>(i);
        for (int j = 0; j < nC; ++j) {
            // One distance serves both matrices.
            const float d = computeNormalizedDistance(t, *list[static_cast<size_t>(j)]);
            p[j] = posteriorAt(d, t, *list[static_cast<size_t>(j)]);
            // The score is 100 times the distance, with the inadmissible value kept as it is so
            // that the minimum-distance association still rejects it; a distance of 1.5 scores
            // 150.
            s[j] = d == kInadmissible ? kInadmissible : 100.0f * d;
        }
    }
    // A copy for drawing the gates in the next visualize.
    m_tracks = tracks;
    return RESULT_OK;
}

RESULT OstrelBayesianPosterior::visualize(cv::Mat& image, CommonData& common)
{
    const auto& handler = getCache().m_physicalRoiHandler;
    if (image.empty() || !handler) return RESULT_OK;
    const bool window = handler->getState() == ROI_HANDLER_WINDOW;
    for (uint32_t i = 0; i < m_tracks.size(); ++i) {
        const TrackerCandidate& t = m_tracks[i];
        // Only the selected track and those with a non-zero win count are drawn, in BGR green when
        // selected and orange otherwise.
        if (!t.selected && t.winFrames == 0) continue;
        const cv::Scalar colour = t.selected ? cv::Scalar(0, 255, 0) : cv::Scalar(0, 200, 255);
        std::array<float, 3> extent{};
        // Per axis, the largest step that still passes the gate on its own is threshold × sigma ×
        // dt, e.g. 3 × 100 × 1 = 300.
        for (int k = 0; k < 3; ++k) extent[static_cast<size_t>(k)] = m_thresholdAtSigma * m_sigmaXYZ[k] * common.dt;
        // The gate's corners in the image, through the camera.
        auto project = [&](float dx, float dy, float dz) {
            Candidate3D p = t;
            p.x += dx;
            p.y += dy;
            p.z += dz;
            if (window) {
                handler->project3Dto2DInROI(p);
            } else {
                handler->project3Dto2D(p);
            }
            return cv::Point2f(p.u, p.v);
        };
        const cv::Point2f centre(t.u, t.v);
        const cv::Point2f ex = project(extent[0], 0.0f, 0.0f), ey = project(0.0f, extent[1], 0.0f);
        // The ellipse's half-axes are the pixel offsets of the projected x and y gate ends; the z
        // gate is drawn as a line, and the label is the track's index in the last sorted list.
        const cv::Size axes(cvRound(std::fabs(ex.x - centre.x)), cvRound(std::fabs(ey.y - centre.y)));
        cv::ellipse(image, centre, axes, 0.0, 0.0, 360.0, colour);
        cv::line(image, project(0.0f, 0.0f, -extent[2]), project(0.0f, 0.0f, extent[2]), colour);
        cv::putText(image, std::to_string(i), centre, cv::FONT_HERSHEY_PLAIN, 0.8, colour);
    }
    return RESULT_OK;
}

// ---------------------------------------------------------------------------

OstrelBayesianPosteriorPatchComparer::OstrelBayesianPosteriorPatchComparer(PIPELINE_STATE state,
                                                                           const ZarunCache& cache)
    : OstrelBayesianPosterior(state, cache), m_comparers{PatchComparer(&cache), PatchComparer(&cache)}
{
    // The name is replaced after the parent's constructor has set its own.
    m_name = "OSTREL_BAYESIAN_POSTERIOR_PATCH_COMPARER";
}

OstrelBayesianPosteriorPatchComparer::~OstrelBayesianPosteriorPatchComparer() = default;

RESULT OstrelBayesianPosteriorPatchComparer::init(ParameterSet& params)
{
    // The parent's keys come first; a failure there stops before these are read.
    ZARUN_CHECK(OstrelBayesianPosterior::init(params));
    const RESULT present = data_abstraction::ParameterReader::requirePresent(
        params, {"num_frames_to_die", "metric", "gradient_image_contribute", "max_col_localization_error",
                 "max_row_localization_error", "brief_descriptors_max_hamming_distance", "sigma_appearance"});
    if (present != RESULT_OK) return present;
    uint32_t die = 0;
    int metric = 0, maxCol = 0, maxRow = 0;
    float contribute = 0, hamming = 0, sigmaAppearance = 0;
    data_abstraction::ParameterReader read(params);
    read("num_frames_to_die", die)("metric", metric)("gradient_image_contribute", contribute);
    read("max_col_localization_error", maxCol)("max_row_localization_error", maxRow);
    read("brief_descriptors_max_hamming_distance", hamming)("sigma_appearance", sigmaAppearance);
    if (!read.ok()) return read.result();
    // The unsigned cast also rejects negative values, leaving metrics 0 to 5.
    if (static_cast<unsigned>(metric) > 5u) {
        ZARUN_REPORT_ERROR("Invalid patchcomparer");
        return RESULT_FAILURE;
    }
    if (contribute < 0.0f || contribute > 1.0f) {
        ZARUN_REPORT_ERROR("Invalid gradient contribute");
        return RESULT_FAILURE;
    }
    // Written as a negation so that a not-a-number sigma fails too; it must be above 0 because the
    // appearance cost is divided by it.
    if (!(sigmaAppearance > 0.0f)) {
        ZARUN_REPORT_ERROR("The value of m_appearanceContribute has to be in [0, 1]");
        return RESULT_FAILURE;
    }
    if (const std::string problem = PatchComparer::localizationErrorProblem(cv::Size(maxCol, maxRow));
        !problem.empty()) {
        ZARUN_REPORT_ERROR(problem);
        return RESULT_FAILURE;
    }
    m_sigmaAppearance = sigmaAppearance;
    for (PatchComparer& comparer : m_comparers) {
        comparer = PatchComparer(&getCache(), metric, cv::Size(0, 0), cv::Size(maxCol, maxRow), false, contribute,
                                 hamming);
    }
    m_slot = 0;
    // A ring of num_frames_to_die + 1 slots lets a track with fewer than num_frames_to_die missed
    // frames still find its last frame beside the current one; for example, 3 gives four slots.
    const size_t ring = static_cast<size_t>(die) + 1;
    m_blurred.assign(ring, {});
    m_gradients.assign(ring, {});
    m_filled.assign(ring, false);
    return RESULT_OK;
}

RESULT OstrelBayesianPosteriorPatchComparer::resetImpl(const data_abstraction::PhysicalROI& roi)
{
    ZARUN_CHECK(OstrelBayesianPosterior::resetImpl(roi));
    // The slot returns to 0 and the comparers' matchers are reset; each comparer then takes the
    // handler's working size.
    m_slot = 0;
    const auto& handler = getCache().m_physicalRoiHandler;
    for (PatchComparer& comparer : m_comparers) {
        comparer.resetTemplateMatcher();
        if (handler) {
            comparer.setWorkingImageSize(static_cast<int>(handler->getWorkingCols()),
                                         static_cast<int>(handler->getWorkingRows()));
        }
    }
    // The buffers stay for the next frames; only their frames are gone.
    std::fill(m_filled.begin(), m_filled.end(), false);
    return RESULT_OK;
}

RESULT OstrelBayesianPosteriorPatchComparer::fetchTemplateMatchers()
{
    // Both keys of both cameras are checked before any comparer changes, so a missing one leaves
    // the comparers as they were.
    ParameterSet* published = m_common != nullptr ? m_common->intermediateResults : nullptr;
    std::array<const linemod::TemplateMatcher*, 2> matchers{nullptr, nullptr};
    for (int k = 0; k < 2; ++k) {
        const std::string matcherKey = std::string(kCameraWords[k]) + "_template_matcher";
        const std::string roiKey = matcherKey + "_roi";
        for (const std::string& key : {matcherKey, roiKey}) {
            if (published == nullptr || !published->isDefined(key)) {
                ZARUN_REPORT_ERROR("Parameter " + key + " not found!");
                return RESULT_BAD_PARAMETER;
            }
        }
        const cv::Rect* roi = nullptr;
        (*published)[roiKey] >> roi;
        (*published)[matcherKey] >> matchers[static_cast<size_t>(k)];
    }
    // A matcher without the stereo modalities has been reported; its
    // comparisons then count as the most different.
    for (size_t k = 0; k < 2; ++k) m_comparers[k].setTemplateMatcher(matchers[k]);
    return RESULT_OK;
}

RESULT OstrelBayesianPosteriorPatchComparer::storeFrame(const ZarunFrame& frame)
{
    const auto& frameCache = getCache().m_frameCache;
    if (!frameCache) {
        ZARUN_REPORT_ERROR("No frame cache in the pipeline cache");
        return RESULT_FAILURE;
    }
    auto& blurred = m_blurred[m_slot];
    auto& gradients = m_gradients[m_slot];
    // Marked empty first: if a read below fails, the slot does not count as a stored frame.
    m_filled[m_slot] = false;
    ParameterSet* published = m_common != nullptr ? m_common->intermediateResults : nullptr;
    for (int k = 0; k < 2; ++k) {
        // Into the slot's own buffers: no new allocation per frame.
        FrameDescriptor image;
        image.image = blurred[static_cast<size_t>(k)];
        ZARUN_CHECK(frameCache->getImage(k, 0, FrameCache::KIND_BLURRED, image));
        blurred[static_cast<size_t>(k)] = image.image;

        cv::Mat& gradient = gradients[static_cast<size_t>(k)];
        const std::string key = std::string(kCameraWords[k]) + "_gradient_magnitude_image";
        std::shared_ptr<cv::Mat> shared;
        if (published != nullptr && published->isDefined(key)) (*published)[key] >> shared;
        cv::Mat own;
        frame.getImage(own, k);
        if (shared && !shared->empty() && shared->type() == CV_8UC1 && shared->size() == own.size()) {
            // A copy: the publisher refills its one matrix every frame, and
            // each slot must keep the gradients of its own frame.
            shared->copyTo(gradient);
        } else if (!own.empty()) {
            // Otherwise the gradients come from the frame's own image of that camera; with no
            // image the slot keeps none, and later comparisons run without gradients.
            ZARUN_CHECK(utils::computeScharrGradients(own, gradient));
        } else {
            gradient.release();
        }
    }
    m_filled[m_slot] = true;
    return RESULT_OK;
}

RESULT OstrelBayesianPosteriorPatchComparer::computeDescriptors(const ZarunFrame& /*frame*/,
                                                                ListCandidates3D& candidates)
{
    // Only the TBRIEF metrics read the descriptors.
    const int metric = m_comparers[0].getMetric();
    // The descriptors are computed against the current slot's blurred images, which storeFrame has
    // just filled.
    if (metric != 4 && metric != 5) return RESULT_OK;
    const auto& cache = getCache();
    if (!cache.m_descriptorBuilder || !cache.m_frameCache) {
        ZARUN_REPORT_ERROR("No descriptor builder or frame cache in the pipeline cache");
        return RESULT_FAILURE;
    }
    const auto& blurred = m_blurred[m_slot];
    const ZarunFrame images = wrap(blurred[0], blurred[1]);
    for (const auto camera : {data_abstraction::VC_MASTER, data_abstraction::VC_SLAVE}) {
        for (Candidate3D* c : multitrack::candidatesOf(candidates)) {
            ZARUN_CHECK(cache.m_descriptorBuilder->computeDescriptor3D(
                *cache.m_frameCache, images, data_abstraction::DESCRIPTOR_TBRIEF, *c, camera, false));
        }
    }
    return RESULT_OK;
}

RESULT OstrelBayesianPosteriorPatchComparer::process(const ZarunFrame& frame, ListTrackerCandidates& tracks,
                                                     ListCandidates3D& candidates, cv::Mat& posterior,
                                                     cv::Mat& score, CommonData& common)
{
    m_common = &common;
    // An empty ring means init has not succeeded.
    if (m_blurred.empty()) {
        ZARUN_REPORT_ERROR("OSTREL_BAYESIAN_POSTERIOR_PATCH_COMPARER is not initialized");
        return RESULT_FAILURE;
    }
    // The matchers are fetched whenever the master comparer has none.
    if (m_comparers[0].getTemplateMatcher() == nullptr) {
        const RESULT fetched = fetchTemplateMatchers();
        if (fetched != RESULT_OK) return fetched;
    }
    ZARUN_CHECK(storeFrame(frame));
    ZARUN_CHECK(computeDescriptors(frame, candidates));
    // The frame is stored and described in the current slot before the advance, so during the
    // posterior pass it sits at m_slot - 1, where computeNormalizedDistance looks for it. A
    // failure above returns before the advance, and the next frame reuses the slot.
    m_slot = (m_slot + 1) % m_blurred.size();
    ZARUN_CHECK(OstrelBayesianPosterior::process(frame, tracks, candidates, posterior, score, common));
    return RESULT_OK;
}

float OstrelBayesianPosteriorPatchComparer::computeNormalizedDistance(const TrackerCandidate& track,
                                                                      const Candidate3D& candidate)
{
    const float d = OstrelBayesianPosterior::computeNormalizedDistance(track, candidate);
    if (d == kInadmissible) return d;
    const size_t n = m_blurred.size();
    // A track missed more often than the ring holds frames would meet a
    // later frame in its slot: the speeds alone then.
    if (n == 0 || static_cast<size_t>(track.missedFrames) + 1 >= n) return d;
    // Example with a ring of 4 and m_slot 2 after the advance: cur = 1; a track with 0 missed
    // frames compares with slot 0, one with 2 missed with slot 2, three frames back, and one with
    // 3 missed has taken the return above.
    const size_t cur = (m_slot + n - 1) % n;
    const size_t j = (cur + n - (static_cast<size_t>(track.missedFrames) + 1) % n) % n;
    // The track's last frame is not in the ring (the first frames after a
    // reset): nothing to compare, and no perfect match either.
    if (!m_filled[j] || !m_filled[cur]) return d;
    float x = d * d;
    for (int k = 0; k < 2; ++k) {
        const cv::Mat& then = m_blurred[j][static_cast<size_t>(k)];
        const cv::Mat& now = m_blurred[cur][static_cast<size_t>(k)];
        const cv::Mat& gThen = m_gradients[j][static_cast<size_t>(k)];
        const cv::Mat& gNow = m_gradients[cur][static_cast<size_t>(k)];
        // Both blurred images must be 8-bit three-channel and of one size; otherwise the pair
        // falls back to the kinematic distance alone.
        if (then.empty() || now.empty() || then.size() != now.size() || then.type() != CV_8UC3 ||
            now.type() != CV_8UC3) {
            return d;
        }
        // Gradients are used only when both exist and match the image size.
        const bool gradients = !gThen.empty() && gThen.size() == now.size() && gNow.size() == now.size();
        PatchComparer& comparer = m_comparers[static_cast<size_t>(k)];
        // The old image goes first and the current one second in both wrapped frames; the track is
        // cut out at its stored position, the candidate at its new one.
        comparer.setImages(wrap(then, now), gradients ? wrap(gThen, gNow) : ZarunFrame());
        Candidate2D a, b;
        track.to2Dcandidate(a, static_cast<data_abstraction::VC_CAMERA>(k));
        candidate.to2Dcandidate(b, static_cast<data_abstraction::VC_CAMERA>(k));
        // A failed comparison counts as cost 1.
        float cost = 1.0f;
        if (comparer.processWarpedGADTAD(a, b, data_abstraction::VC_MASTER, data_abstraction::VC_SLAVE,
                                         cv::Point(0, 0), cost) != RESULT_OK) {
            cost = 1.0f;
        }
        // Each camera adds (cost / (√2·σ))² to the squared distance. Example: σ 0.5, cost 0.2 on
        // both cameras and d = 1 give √(1 + 2·0.08) ≈ 1.08.
        const float r = cost / (std::sqrt(2.0f) * m_sigmaAppearance);
        x += r * r;
    }
    return std::sqrt(x);
}

// ---------------------------------------------------------------------------

OstrelBayesianPosteriorPatchComparerOF::OstrelBayesianPosteriorPatchComparerOF(PIPELINE_STATE state,
                                                                               const ZarunCache& cache)
    : OstrelBayesianPosteriorPatchComparer(state, cache)
{
    // The name is replaced after the parent's constructor has set its own.
    m_name = "OSTREL_BAYESIAN_POSTERIOR_PATCH_COMPARER_OF";
}

OstrelBayesianPosteriorPatchComparerOF::~OstrelBayesianPosteriorPatchComparerOF() = default;

RESULT OstrelBayesianPosteriorPatchComparerOF::init(ParameterSet& params)
{
    ZARUN_CHECK(OstrelBayesianPosteriorPatchComparer::init(params));
    double sigma = 0.0;
    float threshold = 0.0f, errorTh = 0.0f;
    data_abstraction::ParameterReader read(params);
    // These three keys have no presence test; a failed read returns the reader's own result.
    read("of_sigma_distance_from_winner", sigma)("of_distance_from_winner_th", threshold)("of_error_th", errorTh);
    if (!read.ok()) return read.result();
    m_sigmaDistanceFromWinner = sigma;
    m_distanceFromWinnerTh = threshold;
    m_errorTh = errorTh;
    return RESULT_OK;
}

RESULT OstrelBayesianPosteriorPatchComparerOF::resetImpl(const data_abstraction::PhysicalROI& roi)
{
    // After a reset, the first selected track leaves the winner position as it was, and later ones
    // move it.
    m_skipWinnerUpdate = true;
    return OstrelBayesianPosteriorPatchComparer::resetImpl(roi);
}

RESULT OstrelBayesianPosteriorPatchComparerOF::process(const ZarunFrame& frame, ListTrackerCandidates& tracks,
                                                       ListCandidates3D& candidates, cv::Mat& posterior,
                                                       cv::Mat& score, CommonData& common)
{
    const auto& cache = getCache();
    // Every selected track is flowed; with several selected, the last in list order sets the
    // position. The cache is checked only when some track is selected.
    for (uint32_t i = 0; i < tracks.size(); ++i) {
        if (!tracks[i].selected) continue;
        if (!cache.m_descriptorBuilder || !cache.m_frameCache) {
            ZARUN_REPORT_ERROR("No descriptor builder or frame cache in the pipeline cache");
            return RESULT_FAILURE;
        }
        // On a copy: this step changes no track.
        TrackerCandidate t = tracks[i];
        ZARUN_CHECK(cache.m_descriptorBuilder->computeDescriptor3D(
            *cache.m_frameCache, frame, data_abstraction::DESCRIPTOR_OPTICAL_FLOW, t, data_abstraction::VC_MASTER,
            true));
        cv::Point2f position(t.u, t.v);
        const auto flow = std::dynamic_pointer_cast<data_abstraction::OpticalFlowDescriptor>(
            t.descriptors[0].get(data_abstraction::DESCRIPTOR_OPTICAL_FLOW));
        // The flow is used only when its error is below the threshold and it is not (0, 0);
        // otherwise the track's own position stands.
        if (flow && flow->error < m_errorTh && !(flow->flow[0] == 0.0f && flow->flow[1] == 0.0f)) {
            position = cv::Point2f(flow->flow[0], flow->flow[1]);
        }
        if (m_skipWinnerUpdate) {
            m_skipWinnerUpdate = false;
        } else {
            m_winnerPosition = position;
        }
    }
    // The winner position is settled before the posterior pass, whose distances read it.
    ZARUN_CHECK(OstrelBayesianPosteriorPatchComparer::process(frame, tracks, candidates, posterior, score, common));
    return RESULT_OK;
}

float OstrelBayesianPosteriorPatchComparerOF::computeNormalizedDistance(const TrackerCandidate& track,
                                                                        const Candidate3D& candidate)
{
    const float d = OstrelBayesianPosteriorPatchComparer::computeNormalizedDistance(track, candidate);
    if (d == kInadmissible) return d;
    // This term applies to every pair, not only the selected track's: candidates far in pixels
    // from the winner's position grow in distance.
    const float du = m_winnerPosition.x - candidate.u, dv = m_winnerPosition.y - candidate.v;
    const float w = static_cast<float>(std::sqrt(static_cast<double>(du * du + dv * dv)) / m_sigmaDistanceFromWinner);
    // Example with sigma 10, threshold 3 and d = 1: a candidate 20 pixels away gives w = 2 and √5
    // ≈ 2.24; one 50 pixels away gives w = 5, past the threshold, and 3 + 1 = 4.
    if (w > m_distanceFromWinnerTh) return m_distanceFromWinnerTh + d * d;
    return std::sqrt(w * w + d * d);
}

} // namespace halvern_sdk::zarun
