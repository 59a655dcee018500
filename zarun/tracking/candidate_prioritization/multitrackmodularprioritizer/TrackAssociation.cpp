/*
 * Gives each candidate to at most one track, ages the tracks left without one, drops the dead ones
 * and starts tracks from the leftover candidates, all in place on the caller's track list. Both
 * members copy the candidates and snapshot the tracks first, then pick pairs from the confidence
 * step's matrices: greedily by posterior, or by a least-cost assignment over the score. They then
 * hand their flags to the shared finish, which also records the (before, after) pairs that
 * visualize draws. The matrices' rows must follow the track list's order at the call, and the
 * pairs last until the next process or reset.
 */
#include "zarun/tracking/candidate_prioritization/multitrackmodularprioritizer/TrackAssociation.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <dlib/matrix.h>
#include <dlib/optimization/max_cost_assignment.h>
#include <opencv2/imgproc.hpp>

#include "data_abstraction/Descriptors.h"
#include "data_abstraction/ParameterReader.h"
#include "zarun/shared_modules/DescriptorBuilder.h"
#include "zarun/tracking/candidate_prioritization/multitrackmodularprioritizer/MultiTrackSupport.h"

namespace halvern_sdk::zarun {

using data_abstraction::Candidate3D;
using data_abstraction::ListCandidates3D;
using data_abstraction::ListTrackerCandidates;
using data_abstraction::TrackerCandidate;
using multitrack::kInadmissible;

namespace {

// Copies every track as it stands before the frame's changes, so the pairs can still show the old
// state after the list has been edited and shortened in place.
std::vector<TrackerCandidate> snapshot(const ListTrackerCandidates& tracks)
{
    std::vector<TrackerCandidate> out;
    out.reserve(tracks.size());
    for (uint32_t i = 0; i < tracks.size(); ++i) out.push_back(tracks[i]);
    return out;
}

} // namespace

std::shared_ptr<TrackAssociation> TrackAssociation::create(std::string type, PIPELINE_STATE state,
                                                           const ZarunCache* cache)
{
    // A null cache or an unknown type gives an empty pointer, which the caller must check.
    if (cache == nullptr) return {};
    if (type == "SORTED_TRACK_POSTERIOR") return std::make_shared<SortedTrackPosterior>(state, *cache);
    if (type == "MIN_DISTANCE_TRACK_POSTERIOR") return std::make_shared<MinDistanceTrackPosterior>(state, *cache);
    return {};
}

TrackAssociation::TrackAssociation(std::string name, PIPELINE_STATE state, const ZarunCache& cache)
    : BaseModule(std::move(name), state, cache)
{
}

TrackAssociation::~TrackAssociation() = default;

RESULT TrackAssociation::exportIntermediateResults(data_abstraction::InterRltWriter& /*writer*/) const
{
    return RESULT_NOT_IMPLEMENTED;
}

RESULT TrackAssociation::resetImpl(const data_abstraction::PhysicalROI& /*roi*/)
{
    // The pairs are the only per-frame state kept here; the tracks themselves belong to the
    // caller.
    m_pairs.clear();
    return RESULT_OK;
}

void TrackAssociation::assign(TrackerCandidate& track, const Candidate3D& candidate, float confidence)
{
    // Overwrites only the Candidate3D part of the track; the TrackerCandidate's own fields keep
    // their values, apart from the confidence and missed count set below.
    static_cast<Candidate3D&>(track) = candidate;
    track.confidence = confidence;
    track.missedFrames = 0;
}

void TrackAssociation::finish(ListTrackerCandidates& tracks, const std::vector<Candidate3D>& list,
                              const std::vector<bool>& trackAssigned, const std::vector<bool>& candidateAssigned,
                              std::vector<TrackerCandidate> before, bool decayed)
{
    m_pairs.clear();
    const uint32_t nT = tracks.size();
    // Unassigned tracks age here unless the caller has already aged them, as the sorted member
    // does before extrapolating.
    if (!decayed) {
        for (uint32_t i = 0; i < nT; ++i) {
            if (trackAssigned[i]) continue;
            tracks[i].missedFrames += 1;
            tracks[i].confidence *= m_decayRate;
        }
    }
    // Pairs are recorded before any removal, while before[i] and tracks[i] still name the same
    // track; every track without a candidate this frame gets an empty after, even if it survives.
    for (uint32_t i = 0; i < nT; ++i) {
        if (trackAssigned[i]) m_pairs.emplace_back(before[i], tracks[i]);
        else m_pairs.emplace_back(before[i], TrackerCandidate());
    }
    // Runs backwards so that removing index i leaves the lower indices, still to be checked, where
    // they were. Example: with num_frames_to_die 3, a track reaching its third missed frame is
    // dropped in this frame.
    for (uint32_t i = nT; i-- > 0;) {
        if (tracks[i].missedFrames >= m_numFramesToDie) tracks.removeAt(i);
    }
    // New tracks are appended after the removals, so they are never aged or dropped in the frame
    // they appear, and they carry whatever missed count the TrackerCandidate constructor from a
    // Candidate3D gives.
    for (size_t j = 0; j < list.size(); ++j) {
        if (candidateAssigned[j]) continue;
        const TrackerCandidate fresh(list[j]);
        tracks.add(fresh);
        m_pairs.emplace_back(TrackerCandidate(), fresh);
    }
}

RESULT TrackAssociation::visualize(cv::Mat& image, data_abstraction::CommonData& /*common*/)
{
    if (image.empty()) return RESULT_OK;
    // A side counts as present only when its row v differs from UNSET_COORDINATE; finish leaves a
    // missing side default-constructed.
    const auto set = [](const TrackerCandidate& t) { return t.v != data_abstraction::UNSET_COORDINATE; };
    int associations = 0, fresh = 0, zombies = 0;
    for (const auto& [before, after] : m_pairs) {
        if (set(before)) {
            // In OpenCV's BGR order: the old position is a filled green dot when it had a
            // candidate the frame before (missed count 0) and a red one otherwise; the new
            // position is a blue ring, and a cyan line joins the two.
            const cv::Scalar colour = before.missedFrames == 0 ? cv::Scalar(0, 255, 0) : cv::Scalar(0, 0, 255);
            cv::circle(image, cv::Point(cvRound(before.u), cvRound(before.v)), 1, colour, cv::FILLED);
        }
        if (set(after)) cv::circle(image, cv::Point(cvRound(after.u), cvRound(after.v)), 2, cv::Scalar(255, 0, 0));
        if (set(before) && set(after)) {
            cv::line(image, cv::Point(cvRound(before.u), cvRound(before.v)),
                     cv::Point(cvRound(after.u), cvRound(after.v)), cv::Scalar(255, 255, 0));
        }
        associations += set(before) && set(after);
        fresh += !set(before) && set(after);
        zombies += set(before) && !set(after);
    }
    // Grows the image by 70 black rows at the bottom; the three counts sit 20, 40 and 60 rows into
    // that band.
    cv::copyMakeBorder(image, image, 0, 70, 0, 0, cv::BORDER_CONSTANT, cv::Scalar::all(0));
    char text[64];
    const std::pair<const char*, int> lines[] = {
        {"# associations : %6d", associations}, {"# new tracks   : %6d", fresh}, {"# zombies      : %6d", zombies}};
    int y = image.rows - 70 + 20;
    for (const auto& [format, value] : lines) {
        std::snprintf(text, sizeof(text), format, value);
        cv::putText(image, text, cv::Point(10, y), cv::FONT_HERSHEY_PLAIN, 1.0, cv::Scalar::all(255), 1, cv::LINE_AA);
        y += 20;
    }
    return RESULT_OK;
}

SortedTrackPosterior::SortedTrackPosterior(PIPELINE_STATE state, const ZarunCache& cache)
    : TrackAssociation("SORTED_TRACK_POSTERIOR", state, cache)
{
}

SortedTrackPosterior::~SortedTrackPosterior() = default;

RESULT SortedTrackPosterior::init(data_abstraction::ParameterSet& params)
{
    // Every key must be present before any is read, so a missing one fails with no member changed.
    const RESULT present = data_abstraction::ParameterReader::requirePresent(
        params, {"decay_rate", "num_frames_to_die", "tracks_association_type", "calibration_data", "of_error_th",
                 "of_extrapolation", "of_max_num_cands_extrap"});
    if (present != RESULT_OK) return present;
    float decay = 0.0f, errorTh = 0.0f;
    uint32_t die = 0;
    std::string type;
    data_abstraction::GEOMETRICAL_CALIB_DATA calibration;
    bool extrapolation = false;
    int maxExtrapolations = 0;
    data_abstraction::ParameterReader read(params);
    read("decay_rate", decay)("num_frames_to_die", die)("tracks_association_type", type);
    read("calibration_data", calibration)("of_error_th", errorTh)("of_extrapolation", extrapolation);
    read("of_max_num_cands_extrap", maxExtrapolations);
    if (!read.ok()) return read.result();
    int associationType = 0;
    // An unknown association type fails with RESULT_BAD_PARAMETER and leaves every member as it
    // was, like the other failures here; members are set only once every check has passed.
    if (type == "MAX_POSTERIOR_AFTER_ASSOCIATION") {
        associationType = 0;
    } else if (type == "MAX_POSTERIOR_BEFORE_ASSOCIATION") {
        associationType = 1;
    } else {
        ZARUN_REPORT_ERROR("tracks_association_type must be one of MAX_POSTERIOR_AFTER_ASSOCIATION || "
                           "MAX_POSTERIOR_BEFORE_ASSOCIATION");
        return RESULT_BAD_PARAMETER;
    }
    if (calibration.Reprojection.empty()) return RESULT_FAILURE;
    m_decayRate = decay;
    m_numFramesToDie = die;
    m_associationType = associationType;
    m_calibrationMatrix = calibration.Reprojection.clone();
    m_ofErrorTh = errorTh;
    m_ofExtrapolation = extrapolation;
    m_ofMaxNumCandsExtrap = maxExtrapolations;
    return RESULT_OK;
}

RESULT SortedTrackPosterior::extrapolate(TrackerCandidate& track, const data_abstraction::ZarunFrame& frame,
                                         int& extrapolations) const
{
    const auto& cache = getCache();
    if (!cache.m_descriptorBuilder || !cache.m_frameCache) {
        ZARUN_REPORT_ERROR("No descriptor builder or frame cache in the pipeline cache");
        return RESULT_FAILURE;
    }
    auto& builder = *cache.m_descriptorBuilder;
    // Both cameras' TBRIEF descriptors are refreshed for every aged track, even past the per-frame
    // cap checked next.
    for (const auto camera : {data_abstraction::VC_MASTER, data_abstraction::VC_SLAVE}) {
        ZARUN_CHECK(builder.computeDescriptor3D(*cache.m_frameCache, frame, data_abstraction::DESCRIPTOR_TBRIEF,
                                                track, camera, true));
    }
    // At most m_ofMaxNumCandsExtrap tracks per frame get optical flow, and the counter also counts
    // tracks whose flow turns out missing or zero. Example: with a cap of 2 and five aged tracks,
    // only the first two in list order are flowed.
    if (extrapolations >= m_ofMaxNumCandsExtrap) return RESULT_OK;
    ZARUN_CHECK(builder.computeDescriptor3D(*cache.m_frameCache, frame, data_abstraction::DESCRIPTOR_OPTICAL_FLOW,
                                            track, data_abstraction::VC_MASTER, true));
    const auto flow = std::dynamic_pointer_cast<data_abstraction::OpticalFlowDescriptor>(
        track.descriptors[0].get(data_abstraction::DESCRIPTOR_OPTICAL_FLOW));
    ++extrapolations;
    if (!flow) return RESULT_OK;
    // The flow descriptor carries the new image position itself, not a displacement, and (0, 0)
    // stands for no result.
    const float pu = flow->flow[0], pv = flow->flow[1];
    const bool moved = !(pu == 0.0f && pv == 0.0f);
    if (!moved) return RESULT_OK;
    // A flow whose error is above the threshold leaves u and v as they were, yet the position in
    // space is still recomputed from them below.
    if (flow->error <= m_ofErrorTh) {
        track.u = pu;
        track.v = pv;
    }
    multitrack::reproject(cache, track);
    return RESULT_OK;
}

RESULT SortedTrackPosterior::process(ListTrackerCandidates& tracks, ListCandidates3D& candidates, cv::Mat& posterior,
                                     cv::Mat& /*score*/, data_abstraction::CommonData& /*common*/,
                                     const data_abstraction::ZarunFrame& frame)
{
    const uint32_t nT = tracks.size();
    std::vector<Candidate3D> list;
    for (const Candidate3D* c : multitrack::candidatesOf(candidates)) list.push_back(*c);
    const uint32_t nC = static_cast<uint32_t>(list.size());
    std::vector<TrackerCandidate> before = snapshot(tracks);
    std::vector<bool> trackAssigned(nT, false), candidateAssigned(nC, false);

    // With no tracks or no candidates nothing is paired: every track ages and every candidate
    // starts a track.
    if (nT > 0 && nC > 0) {
        if (posterior.rows != static_cast<int>(nT) || posterior.cols != static_cast<int>(nC) ||
            posterior.type() != CV_32F) {
            ZARUN_REPORT_ERROR("The posterior matrix does not match the tracks and candidates");
            return RESULT_FAILURE;
        }
        // Mask entries of 1 mark pairs still open; each round closes the chosen track's row and
        // the chosen candidate's column, so no track or candidate is used twice.
        cv::Mat mask(static_cast<int>(nT), static_cast<int>(nC), CV_8U, cv::Scalar(1));
        for (uint32_t k = 0; k < std::min(nT, nC); ++k) {
            double largest = 0.0;
            cv::Point at(-1, -1);
            // Type 0 takes the largest open posterior anywhere, type 1 the largest in row k.
            // Example with posterior [[0.5, 0.4], [0.9, 0.1]]: type 0 pairs track 1 with candidate
            // 0 (0.9), then track 0 with candidate 1 (0.4); type 1 pairs track 0 with candidate 0
            // (0.5), then track 1 with candidate 1 (0.1).
            if (m_associationType == 0) {
                cv::minMaxLoc(posterior, nullptr, &largest, nullptr, &at, mask);
            } else {
                cv::minMaxLoc(posterior.row(static_cast<int>(k)), nullptr, &largest, nullptr, &at,
                              mask.row(static_cast<int>(k)));
                // minMaxLoc on a single row reports row 0, so the row is set back to k.
                if (at.x >= 0) at.y = static_cast<int>(k);
            }
            if (at.x < 0 || at.y < 0) break;
            // A best posterior of 0 still closes its row and column without pairing them, so that
            // track ages and that candidate starts a track.
            if (largest > 0.0) {
                assign(tracks[static_cast<uint32_t>(at.y)], list[static_cast<size_t>(at.x)],
                       static_cast<float>(largest));
                trackAssigned[static_cast<size_t>(at.y)] = true;
                candidateAssigned[static_cast<size_t>(at.x)] = true;
            }
            mask.row(at.y).setTo(0);
            mask.col(at.x).setTo(0);
        }
    }

    // The count is shared by all the frame's tracks, so the cap applies per frame.
    int extrapolations = 0;
    for (uint32_t i = 0; i < nT; ++i) {
        if (trackAssigned[i]) continue;
        TrackerCandidate& t = tracks[i];
        t.missedFrames += 1;
        t.confidence *= m_decayRate;
        if (m_ofExtrapolation) {
            const RESULT r = extrapolate(t, frame, extrapolations);
            if (r != RESULT_OK) {
                ZARUN_REPORT_ERROR(data_abstraction::failedCalleeMessage(r, __FILE__, __LINE__));
                return r;
            }
        }
    }
    // true: the loop above has already aged these tracks, so finish must not decay them a second
    // time.
    finish(tracks, list, trackAssigned, candidateAssigned, std::move(before), true);
    return RESULT_OK;
}

MinDistanceTrackPosterior::MinDistanceTrackPosterior(PIPELINE_STATE state, const ZarunCache& cache)
    : TrackAssociation("MIN_DISTANCE_TRACK_POSTERIOR", state, cache)
{
}

MinDistanceTrackPosterior::~MinDistanceTrackPosterior() = default;

RESULT MinDistanceTrackPosterior::init(data_abstraction::ParameterSet& params)
{
    float decay = 0.0f;
    uint32_t die = 0;
    data_abstraction::ParameterReader read(params);
    // No presence test comes first here; a failed read returns the reader's own result.
    read("decay_rate", decay)("num_frames_to_die", die);
    if (!read.ok()) return read.result();
    m_decayRate = decay;
    m_numFramesToDie = die;
    return RESULT_OK;
}

std::vector<long> MinDistanceTrackPosterior::solve(const cv::Mat& score)
{
    if (score.empty() || score.type() != CV_32F) return {};
    // 64-bit costs filled directly: a float of 2^31 (or not a number)
    // converted to int wraps to the most negative value rather than
    // saturating, and sums of int costs near 2^31 overflow in the solver.
    constexpr int64_t kPadding = 2147483647;
    // The matrix is squared with padding rows or columns, since the solver takes only square
    // matrices.
    const long n = std::max(score.rows, score.cols);
    dlib::matrix<int64_t> cost(n, n);
    for (long r = 0; r < n; ++r) {
        for (long c = 0; c < n; ++c) {
            int64_t q = kPadding;
            if (r < score.rows && c < score.cols) {
                const float s = score.at<float>(static_cast<int>(r), static_cast<int>(c));
                // Scores are rounded to whole numbers; with the confidence step's score of 100
                // times the distance, distances are compared to two decimals.
                if (s < kInadmissible) q = static_cast<int64_t>(std::nearbyint(static_cast<double>(s)));
            }
            // Costs are negated because the solver maximises, so the largest negated sum is the
            // least summed score. Example: score [[150, 2147483648]] gives [[-150, -P], [-P, -P]]
            // with P = 2147483647, so row 0 takes column 0 and the padding row takes column 1.
            cost(r, c) = -q;
        }
    }
    return dlib::max_cost_assignment(cost);
}

RESULT MinDistanceTrackPosterior::process(ListTrackerCandidates& tracks, ListCandidates3D& candidates,
                                          cv::Mat& posterior, cv::Mat& score, data_abstraction::CommonData& /*common*/,
                                          const data_abstraction::ZarunFrame& /*frame*/)
{
    const uint32_t nT = tracks.size();
    std::vector<Candidate3D> list;
    for (const Candidate3D* c : multitrack::candidatesOf(candidates)) list.push_back(*c);
    const uint32_t nC = static_cast<uint32_t>(list.size());
    std::vector<TrackerCandidate> before = snapshot(tracks);
    std::vector<bool> trackAssigned(nT, false), candidateAssigned(nC, false);

    if (nT > 0 && nC > 0) {
        // cv::Size is (columns, rows): both matrices must have nT rows and nC columns.
        const cv::Size expected(static_cast<int>(nC), static_cast<int>(nT));
        if (score.size() != expected || score.type() != CV_32F || posterior.size() != expected ||
            posterior.type() != CV_32F) {
            ZARUN_REPORT_ERROR("The score matrices do not match the tracks and candidates");
            return RESULT_FAILURE;
        }
        const std::vector<long> a = solve(score);
        // Rows past nT are padding; a column at or past nC is a padding column, meaning this track
        // gets no candidate.
        for (uint32_t r = 0; r < std::min<size_t>(a.size(), nT); ++r) {
            const long col = a[r];
            if (col < 0 || col >= static_cast<long>(nC)) continue;
            const float s = score.at<float>(static_cast<int>(r), static_cast<int>(col));
            // The solver can still give a track an inadmissible column when nothing better is
            // open; such a pair is skipped, so the track ages and the candidate starts a track.
            if (!(s < kInadmissible)) continue;
            // The track's confidence becomes the pair's posterior, not its score.
            assign(tracks[r], list[static_cast<size_t>(col)],
                   posterior.at<float>(static_cast<int>(r), static_cast<int>(col)));
            trackAssigned[r] = true;
            candidateAssigned[static_cast<size_t>(col)] = true;
        }
    }
    // false: nothing here has aged the unassigned tracks, so finish decays them.
    finish(tracks, list, trackAssigned, candidateAssigned, std::move(before), false);
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
