/*
 * Runs a track prioritiser built from three sub-steps in a fixed order: candidate confidences,
 * track association and track selection, each made from an "additional_module_N" entry. init
 * merges the prioritiser's own keys into each step's parameters and stores the steps only after
 * all of them are created and initialised. Each frame, process sets the shared time step, the
 * template detector and the intermediate results, then runs the steps on the shared tracks,
 * candidates, posterior and score. The output is the selected track, optionally corrected to
 * dense-stereo disparity, followed by some of the other tracks.
 */
#include "zarun/tracking/candidate_prioritization/multitrackmodularprioritizer/MultiTrackModularPrioritizer.h"

#include <algorithm>
#include <string>

#include "data_abstraction/ParameterReader.h"
#include "data_abstraction/PipelineParams.h"
#include "zarun/object_detection/candidate_detector/template_matching/Template.h"
#include "zarun/object_detection/candidate_detector/template_matching/TemplateMatcher.h"
#include "zarun/scales/utils/Environment.h"
#include "zarun/shared_modules/FeedbackCand.h"
#include "zarun/shared_modules/ZarunCache.h"
#include "zarun/tracking/candidate_prioritization/DenseDisparity.h"
#include "zarun/tracking/candidate_prioritization/multitrackmodularprioritizer/MultiTrackSupport.h"

namespace halvern_sdk::zarun {

using data_abstraction::ITrackerCandidates;
using data_abstraction::ParameterSet;
using data_abstraction::PIPELINE_MODULE_PARAMS;
using data_abstraction::TrackerCandidate;

MultiTrackModularPrioritizer::MultiTrackModularPrioritizer(PIPELINE_STATE state, const ZarunCache& cache)
    : CandidatePrioritization("MULTI_TRACK_MODULAR_PRIORITIZER", state, cache)
{
}

MultiTrackModularPrioritizer::~MultiTrackModularPrioritizer() = default;

RESULT MultiTrackModularPrioritizer::init(ParameterSet& params)
{
    ZARUN_CHECK(CandidatePrioritization::init(params));

    // Slot 0, 1 and 2 hold entries 1, 2 and 3, which are the confidences, association and
    // selection steps. If any entry is missing, init returns RESULT_BAD_PARAMETER.
    std::array<PIPELINE_MODULE_PARAMS, 3> modules;
    for (int n = 1; n <= 3; ++n) {
        const std::string key = "additional_module_" + std::to_string(n);
        if (!params.isDefined(key)) {
            ZARUN_REPORT_ERROR("MultiTrackModularPrioritizer needs the following submodules: "
                               "TrackCandidateConfidences, TrackAssociation, TrackSelection");
            return RESULT_BAD_PARAMETER;
        }
        data_abstraction::ParameterReader read(params);
        read(key, modules[static_cast<size_t>(n - 1)]);
        if (!read.ok()) return read.result();
    }

    // Each step is made from its entry's type, and a null result stops init with
    // RESULT_BAD_PARAMETER.
    auto confidences = TrackCandidateConfidences::create(modules[0].type, getState(), &getCache());
    if (!confidences) {
        ZARUN_REPORT_ERROR("ERROR: NULL Pointer\n");
        return RESULT_BAD_PARAMETER;
    }
    auto association = TrackAssociation::create(modules[1].type, getState(), &getCache());
    if (!association) {
        ZARUN_REPORT_ERROR("ERROR: NULL Pointer\n");
        return RESULT_BAD_PARAMETER;
    }
    auto selection = TrackSelection::create(modules[2].type, getState(), &getCache());
    if (!selection) {
        ZARUN_REPORT_ERROR("ERROR: NULL Pointer\n");
        return RESULT_BAD_PARAMETER;
    }

    data_abstraction::GEOMETRICAL_CALIB_DATA calibration;
    {
        data_abstraction::ParameterReader read(params);
        read("calibration_data", calibration);
        if (!read.ok()) return read.result();
    }

    // The prioritiser's own keys without its sub-module entries.
    const ParameterSet inherited = utils::inheritedKeys(params);
    ParameterSet& first = modules[0].params;
    ParameterSet& second = modules[1].params;
    ParameterSet& third = modules[2].params;
    // The confidences step gets the association entry's keys as well as the inherited ones, so the
    // dense-stereo keys checked below can come from either entry or from the prioritiser's own
    // keys.
    first.merge(second);
    first.merge(inherited);
    second.merge(inherited);
    third.merge(inherited);

    // The count is read from the selection step's merged set, so it may come from the selection
    // entry or from the inherited keys.
    uint32_t maxAdditional = 0;
    {
        data_abstraction::ParameterReader read(third);
        read("max_additional_output_tracks", maxAdditional);
        if (!read.ok()) return read.result();
    }

    ZARUN_CHECK(confidences->init(first));
    ZARUN_CHECK(association->init(second));
    ZARUN_CHECK(selection->init(third));

    const RESULT present = data_abstraction::ParameterReader::requirePresent(
        first, {"correct_using_dense_stereo", "bbox_shrink_ratio", "min_blob_distance", "max_blob_distance"});
    if (present != RESULT_OK) return present;
    bool correct = false;
    float shrink = 1.0f;
    int minBlob = 0, maxBlob = 0;
    data_abstraction::ParameterReader read(first);
    read("correct_using_dense_stereo", correct)("bbox_shrink_ratio", shrink);
    read("min_blob_distance", minBlob)("max_blob_distance", maxBlob);
    if (!read.ok()) return read.result();

    // Every early return above happens before these assignments, so a failed init leaves the
    // previous steps and settings in place.
    m_confidences = std::move(confidences);
    m_association = std::move(association);
    m_selection = std::move(selection);
    m_common.calibration = calibration;
    m_maxAdditionalOutputTracks = maxAdditional;
    m_correctUsingDenseStereo = correct;
    m_bboxShrinkRatio = shrink;
    m_blobDistanceRange = {static_cast<float>(minBlob), static_cast<float>(maxBlob)};
    return RESULT_OK;
}

RESULT MultiTrackModularPrioritizer::resetImpl(const data_abstraction::PhysicalROI& roi)
{
    // Clearing lineMod makes the next process fetch the template matcher again. lastTimestamp is
    // kept, so the first time step after a reset is measured from the last frame seen before it.
    m_tracks.clear();
    m_candidates.clear();
    m_common.lineMod = nullptr;
    m_common.dt = data_abstraction::UNSET_COORDINATE;
    m_selected = TrackerCandidate();
    m_posterior.release();
    m_score.release();
    m_lastDisparity = data_abstraction::UNSET_COORDINATE;
    // Without a physical ROI handler, the disparity range keeps its earlier values.
    if (const auto& handler = getCache().m_physicalRoiHandler) {
        // The far limit gives the smaller disparity.
        m_minDisparity = handler->depth2Disparity(m_blobDistanceRange[1]);
        m_maxDisparity = handler->depth2Disparity(m_blobDistanceRange[0]);
    }
    // The state above is cleared even when the steps are missing, but the reset then reports
    // RESULT_FAILURE.
    if (!m_confidences || !m_association || !m_selection) {
        ZARUN_REPORT_ERROR("MultiTrackModularPrioritizer is not initialized");
        return RESULT_FAILURE;
    }
    ZARUN_CHECK(m_confidences->reset(roi));
    ZARUN_CHECK(m_association->reset(roi));
    ZARUN_CHECK(m_selection->reset(roi));
    return RESULT_OK;
}

void MultiTrackModularPrioritizer::correctDepth(TrackerCandidate& candidate)
{
    const auto* database = candidate.templateRef[0].getDatabase();
    const linemod::Template* templ = nullptr;
    // The index is checked against the database size before the lookup. An entry that is not a
    // linemod Template gives a null pointer, so no dense measure is taken.
    if (database != nullptr && candidate.templateRef[0].getIndex() < database->size()) {
        templ = dynamic_cast<const linemod::Template*>(&database->getEntry(candidate.templateRef[0].getIndex()));
    }
    float mean = 0.0f;
    const bool measured = templ != nullptr &&
                          meanDenseDisparity(getCache(), *templ, candidate.u, candidate.v, m_bboxShrinkRatio, mean);
    bool changed = false;
    // The dense mean is used if it lies in [min, max]. Otherwise the previous output disparity is
    // used if it lies in that range. Otherwise d stays as detected.
    if (measured && m_minDisparity <= mean && mean <= m_maxDisparity) {
        candidate.d = mean;
        changed = true;
    } else if (m_minDisparity <= m_lastDisparity && m_lastDisparity <= m_maxDisparity) {
        candidate.d = m_lastDisparity;
        changed = true;
    }
    if (changed) multitrack::reproject(getCache(), candidate);
    // The last disparity is updated even when d was not replaced, so an out-of-range detection
    // becomes the next fallback value.
    m_lastDisparity = candidate.d;
}

RESULT MultiTrackModularPrioritizer::process(const data_abstraction::ZarunFrame& frame,
                                             const data_abstraction::ICandidates3D& candidates,
                                             ITrackerCandidates** output, ParameterSet* intermediates)
{
    ZARUN_CHECK(CandidatePrioritization::process(frame, candidates, output, intermediates));
    if (!m_confidences || !m_association || !m_selection) {
        ZARUN_REPORT_ERROR("MultiTrackModularPrioritizer is not initialized");
        return RESULT_FAILURE;
    }
    // The base class's process has already made sure *output holds a list to fill.
    ITrackerCandidates& out = **output;
    m_candidates = candidates;

    // The first frame after a reset must carry "master_template_matcher" in the intermediates, or
    // process fails.
    if (m_common.lineMod == nullptr) {
        const std::string key = "master_template_matcher";
        if (intermediates == nullptr || !intermediates->isDefined(key)) {
            ZARUN_REPORT_ERROR("Parameter template_matcher_pointer not found!");
            return RESULT_FAILURE;
        }
        const linemod::TemplateMatcher* matcher = nullptr;
        (*intermediates)[key] >> matcher;
        if (matcher == nullptr) {
            ZARUN_REPORT_ERROR("ERROR: NULL Pointer\n");
            return RESULT_FAILURE;
        }
        m_common.lineMod = matcher->getLineMod();
    }
    m_common.intermediateResults = intermediates;

    // Stamps are in milliseconds. For example, 1033 after 1000 gives dt = 0.033 s. A stamp not
    // later than the last one uses the feedback frame period, or 1/30 s when that period is zero
    // or there is no feedback module.
    const uint64_t now = frame.timeStamp[0];
    if (now > m_common.lastTimestamp) {
        m_common.dt = static_cast<float>(now - m_common.lastTimestamp) / 1000.0f;
    } else {
        // A repeated or restarted stamp: dt 0 would make no pair admissible
        // and a wrapped difference every pair. One frame period instead.
        const auto& feedback = getCache().m_feedbackCand;
        const float period = feedback ? feedback->getFramePeriod() : 0.0f;
        m_common.dt = period > 0.0f ? period / 1000.0f : 1.0f / 30.0f;
    }
    m_common.lastTimestamp = now;

    // The steps share m_tracks, m_candidates, m_posterior, m_score and m_common, so each one sees
    // what the steps before it wrote. The order matters.
    ZARUN_CHECK(m_confidences->process(frame, m_tracks, m_candidates, m_posterior, m_score, m_common));
    ZARUN_CHECK(m_association->process(m_tracks, m_candidates, m_posterior, m_score, m_common, frame));
    ZARUN_CHECK(m_selection->process(m_tracks, m_selected, m_common));

    // If selection left x unset, the output stays empty and no additional tracks are emitted.
    if (m_selected.x != data_abstraction::UNSET_COORDINATE) {
        TrackerCandidate first = m_selected;
        // Only the copy that is output gets the depth correction. m_selected and the additional
        // tracks keep their stored disparity.
        if (m_correctUsingDenseStereo) correctDepth(first);
        out.add(first);
        // Only the first `more` tracks are scanned and the selected one is skipped. For example,
        // with max 2 and track 0 selected, only track 1 is added, so there can be fewer extras
        // than the maximum.
        const uint64_t more = std::min<uint64_t>(m_maxAdditionalOutputTracks, m_tracks.size());
        for (uint64_t i = 0; i < more; ++i) {
            if (!m_tracks[i].selected) out.add(m_tracks[i]);
        }
    }
    return RESULT_OK;
}

// Draws nothing and always succeeds.
RESULT MultiTrackModularPrioritizer::visualize(const data_abstraction::ZarunFrame& /*frame*/,
                                               ParameterSet& /*params*/)
{
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
