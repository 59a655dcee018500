/*
 * Scores each frame's 3-D candidates by how well they continue the previous frame and hands on the
 * best one. process moves the last frame's scored list into m_previous, copies the input into
 * m_current, fetches the template matcher once, derives a time factor from the stamps, gives the
 * comparers the blurred images and calls runPosteriorsComputation. That step sets row-rank and
 * detection terms, then scores with the row rank alone when there is no previous track, or with
 * computeConfidences against the previous candidates or the feedback's first one. It then sorts
 * and adds the front candidate above the threshold to the caller's list. gate shapes every
 * normalised difference by "cons_type" before it enters an exponential, and visualize only reads
 * what the last process left.
 */
#include "zarun/tracking/candidate_prioritization/MultiWeightPrioritizer.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <utility>

#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>

#include "data_abstraction/ParameterReader.h"
#include "zarun/object_detection/candidate_detector/template_matching/Template.h"
#include "zarun/object_detection/candidate_detector/template_matching/TemplateMatcher.h"
#include "zarun/shared_modules/ZarunCache.h"
#include "zarun/tracking/candidate_prioritization/RowRank.h"

namespace halvern_sdk::zarun {

using data_abstraction::Candidate2D;
using data_abstraction::Candidate3D;
using data_abstraction::ICandidates3D;
using data_abstraction::ITrackerCandidates;
using data_abstraction::ListTrackerCandidates;
using data_abstraction::ParameterSet;
using data_abstraction::TrackerCandidate;
using data_abstraction::VC_CAMERA;
using data_abstraction::ZarunFrame;

namespace {

// The hard gate's value for a difference past its threshold; with a positive weight the
// exponential of minus it is 0, so such a candidate's confidence vanishes.
constexpr float kInadmissible = 2147483648.0f;

// Pixel coordinates truncated (or rounded) to integers; a value outside
// int's range (or not a number) is held at a far but safe one.
int64_t truncated(float value)
{
    const float t = std::trunc(value);
    // NaN fails this comparison too and lands at the low bound; values above 1e12 are held at
    // 1e12, so the cast stays in range. Example: 3.7 gives 3, -3.7 gives -3.
    if (!(t >= -1.0e12f)) return -1000000000000LL;
    return static_cast<int64_t>(std::min(t, 1.0e12f));
}

int64_t rounded(float value)
{
    // std::nearbyint rounds in the current rounding mode, which by default sends halves to even:
    // 2.5 gives 2 and 3.5 gives 4. The bounds work as in truncated.
    const float r = std::nearbyint(value);
    if (!(r >= -1.0e12f)) return -1000000000000LL;
    return static_cast<int64_t>(std::min(r, 1.0e12f));
}

// The entry a candidate's reference names; the invalid entry for a
// reference without a database or past its end.
const data_abstraction::DatabaseEntry& entryOf(const data_abstraction::DatabaseEntryReference& ref)
{
    // One entry is shared by every caller, so a missing template still yields a reference whose
    // scale and rotation can be read.
    static const data_abstraction::DatabaseEntry invalid;
    const auto* database = ref.getDatabase();
    if (database == nullptr || ref.getIndex() >= database->size()) return invalid;
    return database->getEntry(ref.getIndex());
}

const char* statusName(data_abstraction::TRACK_STATUS status)
{
    switch (status) {
    case data_abstraction::TRACK_INITIATED:
        return "TRACK_INITIATED";
    case data_abstraction::ON_TRACKING:
        return "ON_TRACKING";
    case data_abstraction::EXTRAPOLATING:
        return "EXTRAPOLATING";
    // Covers NOT_TRACKING and any value not listed above.
    default:
        return "NOT_TRACKING";
    }
}

} // namespace

MultiWeightPrioritizer::WeightedCandidate::WeightedCandidate(const Candidate3D& candidate) : Candidate3D(candidate) {}

MultiWeightPrioritizer::WeightedCandidate::~WeightedCandidate() = default;

// The comparers built here are replaced in init by makeComparer's.
MultiWeightPrioritizer::MultiWeightPrioritizer(PIPELINE_STATE state, const ZarunCache& cache)
    : CandidatePrioritization("MULTI_WEIGHT_PRIORITIZER", state, cache),
      m_comparers{PatchComparer(&cache), PatchComparer(&cache)}
{
}

MultiWeightPrioritizer::~MultiWeightPrioritizer() = default;

PatchComparer MultiWeightPrioritizer::makeComparer() const
{
    return PatchComparer(&getCache(), 1, cv::Size(0, 0), cv::Size(0, 0), false, 0.0f, 1.0f);
}

RESULT MultiWeightPrioritizer::init(ParameterSet& params)
{
    CandidatePrioritization::init(params);
    // All keys are tested before any is read, so a missing key leaves the settings of an earlier
    // init unchanged.
    const RESULT present = data_abstraction::ParameterReader::requirePresent(
        params, {"posterior_calc_method", "use_tracker_output", "wl_row_rank", "wl_detection", "wp_distance_2d",
                 "wp_distance_3d", "wp_orientation", "wp_scale", "wp_appearance", "w_likelihood", "confidence_thres",
                 "max_dist_X_3D", "max_dist_Y_3D", "max_dist_Z_3D", "max_dist_U_2D", "max_dist_V_2D",
                 "max_diff_orientation", "max_diff_scale", "max_diff_appearance", "cons_type",
                 "default_sampling_period"});
    if (present != RESULT_OK) return present;

    std::string method, cons;
    bool useTracker = false;
    float wlRowRank = 0, wlDetection = 0, wp2D = 0, wp3D = 0, wpOrientation = 0, wpScale = 0, wpAppearance = 0;
    float threshold = 0, wLikelihood = 0, maxX = 0, maxY = 0, maxZ = 0, maxScale = 0, maxAppearance = 0, period = 0;
    int maxU = 0, maxV = 0, maxOrientation = 0;
    data_abstraction::ParameterReader read(params);
    read("posterior_calc_method", method)("use_tracker_output", useTracker)("cons_type", cons);
    read("wl_row_rank", wlRowRank)("wl_detection", wlDetection)("wp_distance_2d", wp2D)("wp_distance_3d", wp3D);
    read("wp_orientation", wpOrientation)("wp_scale", wpScale)("wp_appearance", wpAppearance);
    read("confidence_thres", threshold)("w_likelihood", wLikelihood);
    read("max_dist_X_3D", maxX)("max_dist_Y_3D", maxY)("max_dist_Z_3D", maxZ);
    read("max_dist_U_2D", maxU)("max_dist_V_2D", maxV)("max_diff_orientation", maxOrientation);
    read("max_diff_scale", maxScale)("max_diff_appearance", maxAppearance)("default_sampling_period", period);
    // Nothing is stored unless every read succeeded, so a mistyped value also keeps the old
    // settings.
    if (!read.ok()) return read.result();

    m_posteriorCalcMethod = method;
    m_useTrackerOutput = useTracker;
    m_consType = cons;
    // Any "cons_type" other than NO, SOFT or HARD maps to Other, which zeroes differences within
    // the threshold and passes larger ones unchanged.
    m_gate = cons == "NO" ? Gate::No : cons == "SOFT" ? Gate::Soft : cons == "HARD" ? Gate::Hard : Gate::Other;
    m_wlRowRank = wlRowRank;
    m_wlDetection = wlDetection;
    m_wpDistance2D = wp2D;
    m_wpDistance3D = wp3D;
    m_wpOrientation = wpOrientation;
    m_wpScale = wpScale;
    m_wpAppearance = wpAppearance;
    m_confidenceThres = threshold;
    m_wLikelihood = wLikelihood;
    m_maxDistX3D = maxX;
    m_maxDistY3D = maxY;
    m_maxDistZ3D = maxZ;
    m_maxDistU2D = maxU;
    m_maxDistV2D = maxV;
    m_maxDiffOrientation = maxOrientation;
    m_maxDiffScale = maxScale;
    m_maxDiffAppearance = maxAppearance;
    m_defaultSamplingPeriod = period;
    // The new comparers start with no template matcher and no images from before init.
    m_comparers = {makeComparer(), makeComparer()};
    return RESULT_OK;
}

RESULT MultiWeightPrioritizer::resetImpl(const data_abstraction::PhysicalROI& /*roi*/)
{
    // Clearing m_matcher makes the next process fetch the matcher again. Clearing m_previous
    // leaves the next frame without previous candidates, so a track then comes only from feedback
    // when "use_tracker_output" is set.
    m_current.clear();
    m_previous.clear();
    m_matcher = nullptr;
    const auto& handler = getCache().m_physicalRoiHandler;
    for (PatchComparer& comparer : m_comparers) {
        comparer.resetTemplateMatcher();
        // Without an ROI handler the comparers keep their working size.
        if (handler) {
            comparer.setWorkingImageSize(static_cast<int>(handler->getWorkingCols()),
                                         static_cast<int>(handler->getWorkingRows()));
        }
    }
    return RESULT_OK;
}

float MultiWeightPrioritizer::gate(float difference, float threshold) const
{
    // Worked with threshold 1.0 and difference 1.5: No gives 1.5, Soft 0.5, Hard kInadmissible and
    // Other 1.5. A difference of 0.8 gives 0 under every gate except No, which returns 0.8.
    if (difference <= threshold && m_gate != Gate::No) return 0.0f;
    if (m_gate == Gate::Soft) return difference - threshold;
    if (m_gate == Gate::Hard) return kInadmissible;
    return difference;
}

RESULT MultiWeightPrioritizer::computeCondidenceAppearance(WeightedCandidate& candidate, WeightedCandidate& reference)
{
    return appearance(candidate, reference);
}

RESULT MultiWeightPrioritizer::appearance(WeightedCandidate& candidate, const Candidate3D& reference)
{
    // With no appearance weight the term is a neutral factor 1 and no patch is compared, which
    // matches process skipping the images.
    if (m_wpAppearance <= 0.0f) {
        candidate.appearanceConfidence = 1.0f;
        return RESULT_OK;
    }
    RESULT result = RESULT_OK;
    float gated = 0.0f;
    for (const VC_CAMERA camera : {data_abstraction::VC_MASTER, data_abstraction::VC_SLAVE}) {
        Candidate2D current, previous;
        candidate.to2Dcandidate(current, camera);
        reference.to2Dcandidate(previous, camera);
        current.score = 0.0f;
        previous.score = 0.0f;
        float cost = 1.0f;
        const RESULT r = m_comparers[static_cast<size_t>(camera)].processWarpedGADTAD(current, previous, camera,
                                                                                   camera, cv::Point(0, 0), cost);
        if (r != RESULT_OK) {
            // The scoring goes on: a patch that cannot be compared counts as
            // the most different one.
            ZARUN_REPORT_ERROR(data_abstraction::failedCalleeMessage(r, __FILE__, __LINE__));
            cost = 1.0f;
            // Only the first failing result is kept and returned.
            if (result == RESULT_OK) result = r;
        }
        // Worked: with "max_diff_appearance" 0.5, a cost of 0.2 gives 0.4, which gates to 0 unless
        // the gate is No.
        gated += gate(cost / m_maxDiffAppearance, 1.0f);
    }
    // Worked: weight 1 and a gated sum of 0.8 (gate No) give exp(-2.0), about 0.135; a sum of 0
    // gives 1.
    candidate.appearanceConfidence = std::exp(-2.5f * m_wpAppearance * gated);
    return result;
}

void MultiWeightPrioritizer::computeConfidences(WeightedCandidate& candidate, const Candidate3D& reference)
{
    // The distance gates use the time factor as their threshold: with frames twice the sampling
    // period apart, a normalised distance up to 2 passes.
    const float t = m_timeFactor;

    // In both images: the master column, the row and the slave column.
    const int64_t du = truncated(candidate.u) - truncated(reference.u);
    const int64_t dv = truncated(candidate.v) - truncated(reference.v);
    // ds is the change of u minus d, which the comment above names the slave column. Example:
    // candidate u 105.6, d 20.4 and reference u 100.2, d 18.6 give du 5 and ds 5 - 20 + 19 = 4.
    const int64_t ds = du - rounded(candidate.d) + rounded(reference.d);
    const float nu = static_cast<float>(std::llabs(du)) / static_cast<float>(m_maxDistU2D);
    const float ns = static_cast<float>(std::llabs(ds)) / static_cast<float>(m_maxDistU2D);
    const float nv = static_cast<float>(std::llabs(dv)) / static_cast<float>(m_maxDistV2D);
    // The mean of the distances in the two images: with both maxima 10 and dv 0, nu 0.5 and ns 0.4
    // give 0.45.
    candidate.distance2D = (std::sqrt(nv * nv + nu * nu) + std::sqrt(nv * nv + ns * ns)) / 2.0f;
    const float gu = gate(nu, t), gs = gate(ns, t), gv = gate(nv, t);
    candidate.distance2DConfidence =
        std::exp(-0.5f * m_wpDistance2D * (std::sqrt(gv * gv + gu * gu) + std::sqrt(gv * gv + gs * gs)));

    // In space.
    const float nx = std::fabs(candidate.x - reference.x) / m_maxDistX3D;
    const float ny = std::fabs(candidate.y - reference.y) / m_maxDistY3D;
    const float nz = std::fabs(candidate.z - reference.z) / m_maxDistZ3D;
    // Stored before gating; the confidence uses the gated components, so differences within the
    // threshold cost nothing.
    candidate.distance3D = std::sqrt(nx * nx + ny * ny + nz * nz);
    const float gx = gate(nx, t), gy = gate(ny, t), gz = gate(nz, t);
    candidate.distance3DConfidence = std::exp(-m_wpDistance3D * std::sqrt(gx * gx + gy * gy + gz * gz));

    // The matched templates' scale and angle, per camera.
    float scale[2], angle[2];
    // Each camera's change is divided by "max_diff_scale" or "max_diff_orientation" and gated
    // against 1.0 rather than the time factor.
    for (size_t c = 0; c < 2; ++c) {
        const auto& a = entryOf(candidate.templateRef[c]);
        const auto& b = entryOf(reference.templateRef[c]);
        scale[c] = std::fabs(a.getScale() - b.getScale()) / m_maxDiffScale;
        // In 64 bits: the invalid angle lies at the end of int's range.
        const int64_t turn = static_cast<int64_t>(a.getRotation()) - static_cast<int64_t>(b.getRotation());
        angle[c] = static_cast<float>(std::llabs(turn)) / static_cast<float>(m_maxDiffOrientation);
    }
    // The stored differences add both cameras: scale changes of 0.3 and 0.5 give 0.8.
    candidate.scaleDifference = scale[0] + scale[1];
    candidate.scaleConfidence = std::exp(-m_wpScale * (gate(scale[0], 1.0f) + gate(scale[1], 1.0f)));
    candidate.orientationDifference = angle[0] + angle[1];
    candidate.orientationConfidence =
        std::exp(-0.5f * m_wpOrientation * (gate(angle[0], 1.0f) + gate(angle[1], 1.0f)));

    // A failed comparison has been reported and counted; the score goes on.
    appearance(candidate, reference);

    // The posterior is a product, so any zero confidence, such as a hard-gated one, zeroes the
    // candidate.
    candidate.posterior = candidate.distance2DConfidence * candidate.distance3DConfidence *
                          candidate.orientationConfidence * candidate.scaleConfidence *
                          candidate.appearanceConfidence;
}

std::vector<int> MultiWeightPrioritizer::currentRowRanks(int& marked) const
{
    std::vector<float> rows;
    rows.reserve(m_current.size());
    // Only the candidates' rows (v) go into the ranking, together with the frame height that
    // process saved.
    for (const WeightedCandidate& c : m_current) rows.push_back(c.v);
    const RowRanks ranks = rankRows(rows, bandedFrameRows(getCache(), m_frameRows));
    marked = ranks.marked;
    return ranks.rank;
}

void MultiWeightPrioritizer::computeRowRankConfidences()
{
    int marked = 0;
    const std::vector<int> ranks = currentRowRanks(marked);
    const float n = static_cast<float>(m_current.size());
    for (size_t i = 0; i < m_current.size(); ++i) {
        // ranks is indexed per candidate. process calls this only with candidates, so n is not 0
        // there. Worked: four candidates, "wl_row_rank" 0.5 and rank 2 give 1 - 0.5 * 2 / 4 =
        // 0.75.
        m_current[i].rowRankConfidence = 1.0f - m_wlRowRank * static_cast<float>(ranks[i]) / n;
    }
}

void MultiWeightPrioritizer::computeDetectionLikelihoods()
{
    // Must run before the score is written, while confidence still holds the detector's value: 80
    // gives 0.8.
    for (WeightedCandidate& c : m_current) c.auxValue = c.confidence / 100.0f;
}

void MultiWeightPrioritizer::sortByScore()
{
    // Scores that are not numbers go last: std::sort needs an order that
    // NaN's comparisons do not give.
    std::stable_sort(m_current.begin(), m_current.end(), [](const WeightedCandidate& a, const WeightedCandidate& b) {
        // Ties keep their input order because the sort is stable.
        if (std::isnan(a.confidence)) return false;
        if (std::isnan(b.confidence)) return true;
        return a.confidence > b.confidence;
    });
}

RESULT MultiWeightPrioritizer::runPosteriorsComputation()
{
    computeRowRankConfidences();
    computeDetectionLikelihoods();

    // With "use_tracker_output" the track comes from the feedback module's first candidate and its
    // status; otherwise it comes from whether the previous frame had candidates.
    const bool previousTrack =
        m_useTrackerOutput
            ? (m_feedback != nullptr && m_feedback->size() > 0 &&
               (*m_feedback)[0].trackStatus != data_abstraction::NOT_TRACKING)
            : !m_previous.empty();

    if (!previousTrack) {
        // With no previous track the score is the row rank alone, without the detection term.
        for (WeightedCandidate& c : m_current) c.confidence = c.rowRankConfidence;
    } else {
        const bool last = m_posteriorCalcMethod == "last";
        const bool sum = m_posteriorCalcMethod == "sum";
        // The method is checked only when a previous track exists. When it fails here, nothing is
        // sorted or output.
        if (!last && !sum && m_posteriorCalcMethod != "max") {
            ZARUN_REPORT_ERROR("posterior calculation method not supported! choose sum , max or last");
            return RESULT_FAILURE;
        }
        TrackerCandidate reference;
        // "last" compares against one reference: the feedback's first candidate, or the previous
        // frame's first candidate, which is its best once that frame was sorted. previousTrack
        // ensures the chosen list is not empty.
        if (last) {
            if (m_useTrackerOutput) {
                reference.assignShared((*m_feedback)[0]);
            } else {
                reference.setCandidate(m_previous[0]);
            }
        }
        for (WeightedCandidate& c : m_current) {
            if (last) {
                computeConfidences(c, reference);
            } else {
                float combined = 0.0f;
                // Each call overwrites the candidate's confidences and differences, so afterwards
                // they describe the comparison with the last previous candidate only.
                for (const WeightedCandidate& previous : m_previous) {
                    computeConfidences(c, previous);
                    // The geometric mean of the previous score and this posterior. Previous scores
                    // 0.64 and 0.25 with posterior 1 give terms 0.8 and 0.5, so "sum" yields 0.65
                    // and "max" 0.8.
                    const float term = std::sqrt(previous.confidence * c.posterior);
                    if (sum) {
                        combined += term;
                    } else if (term > combined) {
                        combined = term;
                    }
                }
                // Without previous candidates to average over (a track known
                // only from the feedback) there is no evidence: 0, as "max"
                // gives, rather than 0 / 0.
                if (sum) combined = m_previous.empty() ? 0.0f : combined / static_cast<float>(m_previous.size());
                c.posterior = combined;
            }
            // Worked: row rank 0.75, likelihood 0.8, both exponents 1 and posterior 0.65 give
            // 0.39.
            c.confidence = std::pow(c.rowRankConfidence, m_wlRowRank) * std::pow(c.auxValue, m_wlDetection) *
                           c.posterior;
        }
    }

    sortByScore();
    // There is at most one output per frame: the front after sorting, and only when it is strictly
    // above "confidence_thres".
    if (!m_current.empty() && m_current.front().confidence > m_confidenceThres) {
        m_outputList->add(TrackerCandidate(m_current.front()));
    }
    return RESULT_OK;
}

RESULT MultiWeightPrioritizer::process(const ZarunFrame& frame, const ICandidates3D& candidates,
                                       ITrackerCandidates** output, ParameterSet* intermediates)
{
    ZARUN_CHECK(CandidatePrioritization::process(frame, candidates, output, intermediates));
    // The caller's list, which runPosteriorsComputation fills.
    m_outputList = *output;

    // The matcher is read once and kept until resetImpl clears it; without it every frame fails
    // here before any state changes.
    if (m_matcher == nullptr) {
        const std::string key = "master_template_matcher";
        const linemod::TemplateMatcher* matcher = nullptr;
        if (intermediates != nullptr && intermediates->isDefined(key) &&
            (*intermediates)[key].holds<const linemod::TemplateMatcher*>()) {
            (*intermediates)[key] >> matcher;
        }
        if (matcher == nullptr) {
            ZARUN_REPORT_ERROR("Parameter template_matcher_pointer not found!");
            return RESULT_FAILURE;
        }
        m_matcher = matcher;
        if (m_wpAppearance > 0.0f) {
            for (PatchComparer& comparer : m_comparers) comparer.setTemplateMatcher(matcher);
        }
    }

    // Saved before the input replaces m_current, so "sum" and "max" weigh by last frame's scores.
    m_previous = m_current;

    static const ListTrackerCandidates kNone;
    const auto& feedback = getCache().m_feedbackCand;
    // Without a feedback module an empty static list is used, so later reads need only check its
    // size.
    m_feedback = feedback ? &feedback->getCandidates(frame.timeStamp[0]) : &kNone;

    ++m_frameCounter;
    const uint64_t now = frame.timeStamp[0];
    // The first frame keeps the previous time factor (1.0 after construction); reset leaves the
    // stamp, so timing runs on across resets.
    if (m_previousFrameTime != 0) {
        // The stamps are subtracted as integers: after a day of streaming two
        // stamps as floats lie 8 ms apart.
        const int64_t elapsed = static_cast<int64_t>(now) - static_cast<int64_t>(m_previousFrameTime);
        // Worked: stamps 66 ms apart with a 33 ms period give 2.0.
        m_timeFactor = static_cast<float>(elapsed) / m_defaultSamplingPeriod;
    }

    m_current.clear();
    m_working = candidates;
    // The iterator is deleted here, after the copy.
    if (auto* it = m_working.createIterator()) {
        for (Candidate3D* c = it->first(); !it->isDone(); c = it->next()) m_current.emplace_back(*c);
        delete it;
    }
    m_frameRows = frame.rows;

    // Without the appearance term no patch is compared: the images are
    // neither fetched nor kept.
    if (m_wpAppearance > 0.0f) ZARUN_CHECK(setPatchImages());

    // With no candidates nothing is scored or output, and the next frame's m_previous is empty.
    if (!m_current.empty()) ZARUN_CHECK(runPosteriorsComputation());

    // Reached only when every step succeeded; after a failure, the next elapsed time counts from
    // the last successful frame.
    m_previousFrameTime = now;
    return RESULT_OK;
}

RESULT MultiWeightPrioritizer::setPatchImages()
{
    const auto& frameCache = getCache().m_frameCache;
    if (!frameCache) {
        ZARUN_REPORT_ERROR("No frame cache in the pipeline cache");
        return RESULT_FAILURE;
    }
    for (int camera = 0; camera < 2; ++camera) {
        // Copied into the buffer of the image before the previous one, which
        // nothing else holds: no new buffer (and no fresh pages) per frame.
        FrameDescriptor blurred;
        blurred.image = m_blurred[static_cast<size_t>(camera)];
        ZARUN_CHECK(frameCache->getImage(camera, 0, FrameCache::KIND_BLURRED, blurred));
        m_blurred[static_cast<size_t>(camera)] = blurred.image;
    }
    for (size_t camera = 0; camera < 2; ++camera) {
        const cv::Mat& now = m_blurred[camera];
        const cv::Mat& before = m_previousBlurred[camera];
        ZarunFrame images;
        images.rows = now.rows;
        images.cols = now.cols;
        images.scale = 1.0f;
        images.timeStamp = {0, 0};
        // Only a continuous 8-bit three-channel image is wrapped; otherwise the comparer gets no
        // image data.
        const bool usable = !now.empty() && now.type() == CV_8UC3 && now.isContinuous();
        if (usable) {
            images.image[0] = now.data;
            images.size[0] = now.total() * now.elemSize();
            // The previous image is wrapped with the current one's size:
            // one of another size (a zone of another size since) is left out,
            // and the comparisons against it count as failed.
            if (before.size() == now.size() && before.type() == now.type() && before.isContinuous()) {
                images.image[1] = before.data;
                images.size[1] = before.total() * before.elemSize();
            }
        }
        // The comparer gets raw pointers; the swap below moves only the Mat headers, so both
        // buffers stay held by the two arrays until the next frame's fetch.
        m_comparers[camera].setImages(images, ZarunFrame());
    }
    // The current images (copies of their own) are kept; the buffers of the
    // previous ones take the next frame's.
    std::swap(m_previousBlurred, m_blurred);
    return RESULT_OK;
}

RESULT MultiWeightPrioritizer::visualize(const ZarunFrame& frame, ParameterSet& /*params*/)
{
    // An empty frame size draws nothing and opens no window.
    if (frame.rows <= 0 || frame.cols <= 0) return RESULT_OK;
    cv::Mat canvas = cv::Mat::zeros(frame.rows, frame.cols, CV_8UC3);
    const bool hasFeedback = m_feedback != nullptr && m_feedback->size() > 0;
    const data_abstraction::TRACK_STATUS status =
        hasFeedback ? (*m_feedback)[0].trackStatus : data_abstraction::NOT_TRACKING;

    if (!m_current.empty()) {
        const WeightedCandidate& best = m_current.front();
        cv::Scalar colour(250, 100, 50);
        // Colours follow the feedback's status; under ON_TRACKING the text is green only when the
        // best candidate would be output.
        if (status == data_abstraction::TRACK_INITIATED) colour = cv::Scalar(100, 0, 100);
        if (status == data_abstraction::EXTRAPOLATING) colour = cv::Scalar(0, 100, 100);
        if (status == data_abstraction::ON_TRACKING) {
            colour = best.confidence > m_confidenceThres ? cv::Scalar(0, 250, 0) : cv::Scalar(250, 250, 250);
        }
        char text[128];
        const std::pair<const char*, double> lines[] = {
            {"CONFIDENCE : %f", best.confidence},
            {"Prior Confidence: %f", best.posterior},
            {"Row Rank: %f", best.rowRankConfidence},
            {"2D distance : %f", best.distance2D},
            {"3D distance : %f", best.distance3D},
            {"Diff angle: %f", best.orientationDifference},
            {"Diff scale : %f", best.scaleDifference},
            {"Conf-2D dist: %f", best.distance2DConfidence},
            {"Conf-3D dist : %f", best.distance3DConfidence},
            {"Conf-angle: %f", best.orientationConfidence},
            {"Conf-scale: %f", best.scaleConfidence},
            {"Conf-Appearance: %f", best.appearanceConfidence},
        };
        auto put = [&](const char* line, int y) {
            cv::putText(canvas, line, cv::Point(20, y), cv::FONT_HERSHEY_COMPLEX_SMALL, 0.8, colour, 1, cv::LINE_AA);
        };
        std::snprintf(text, sizeof(text), "Frame : %i", m_frameCounter);
        put(text, 15);
        int y = 30;
        for (const auto& [format, value] : lines) {
            std::snprintf(text, sizeof(text), format, value);
            put(text, y);
            y += 15;
        }
        if (hasFeedback && status != data_abstraction::NOT_TRACKING) {
            std::snprintf(text, sizeof(text), "Previous tracking Status: %s", statusName(status));
            put(text, 210);
        }
    }

    auto drawTemplate = [&](const Candidate3D& c, int colourIndex) {
        // Only a master template of the linemod type can be drawn; any other entry, including the
        // invalid one, is skipped.
        const auto* t = dynamic_cast<const linemod::Template*>(&entryOf(c.templateRef[0]));
        if (t == nullptr) return;
        const cv::Point offset(static_cast<int>(truncated(c.u)) - t->anchor.x,
                               static_cast<int>(truncated(c.v)) - t->anchor.y);
        linemod::TemplateMatcher::drawTemplateFeatures(*t, canvas, offset, colourIndex, true, false, 0);
    };
    // Drawn from last to first so the best candidate ends on top. It gets colour index 0 only when
    // it clears the threshold; the others get 4 and the reference below gets 2.
    for (size_t i = m_current.size(); i-- > 0;) {
        const bool best = i == 0 && m_current[i].confidence > m_confidenceThres;
        drawTemplate(m_current[i], best ? 0 : 4);
    }
    // The reference drawn is the one "last" compares against.
    if (m_useTrackerOutput) {
        if (hasFeedback) drawTemplate((*m_feedback)[0], 2);
    } else if (!m_previous.empty()) {
        drawTemplate(m_previous.front(), 2);
    }
    for (size_t i = m_current.size(); i-- > 0;) {
        const WeightedCandidate& c = m_current[i];
        // The confidence is clamped to [0, 1] and scaled to a grey level: 0.39 gives 99.
        const double grey = std::trunc(std::clamp(static_cast<double>(c.confidence), 0.0, 1.0) * 255.0);
        cv::circle(canvas, cv::Point(cvRound(c.u), cvRound(c.v)), 5, cv::Scalar::all(grey), cv::FILLED);
    }
    cv::imshow("CandidatePrioritizer", canvas);
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
