/*
 * Implements the chained tracker. init counts the numbered entries, builds each sub-tracker by
 * type through Tracker::create with the director's m_state and cache, merges the inherited keys
 * into its entry and initialises it. process feeds the candidates through the sub-trackers in
 * order, each writing into its own slot of m_lists, and copies the last list into the director's
 * output. m_trackers, m_lists and m_moduleParams are sized together and share indices.
 */
#include "zarun/tracking/tracker/TrackerDirector.h"

#include <utility>

#include "data_abstraction/ParameterReader.h"
#include "zarun/scales/utils/Environment.h"

namespace halvern_sdk::zarun {

using data_abstraction::ITrackerCandidates;
using data_abstraction::ParameterSet;
using data_abstraction::PIPELINE_MODULE_PARAMS;

TrackerDirector::TrackerDirector(PIPELINE_STATE state, const ZarunCache& cache)
    : Tracker("MULTIPLE_TRACKER", state, cache)
{
}

// Sub-trackers go before the lists they may still refer to as their output.
TrackerDirector::~TrackerDirector()
{
    m_trackers.clear();
    m_lists.clear();
}

Tracker* TrackerDirector::subTracker(int index) const
{
    // Null for an index out of range, and for a slot left empty because init stopped before
    // reaching it.
    if (index < 0 || static_cast<size_t>(index) >= m_trackers.size()) return nullptr;
    return m_trackers[static_cast<size_t>(index)].get();
}

RESULT TrackerDirector::init(ParameterSet& params)
{
    (void)Tracker::init(params); // a director without calibration still chains its trackers

    int count = 0;
    const RESULT counted = utils::countSubmodules(params, count);
    if (counted != RESULT_OK) return counted; // reported ("No module found!")

    // A repeated init drops the previous sub-trackers and their lists.
    m_trackers.clear();
    m_lists.clear();
    m_moduleParams.assign(static_cast<size_t>(count), PIPELINE_MODULE_PARAMS{});
    m_trackers.resize(static_cast<size_t>(count));
    m_lists.resize(static_cast<size_t>(count));
    m_moduleCount = count;

    // Computed once and merged into every entry.
    const ParameterSet inherited = utils::inheritedKeys(params);
    for (int i = 0; i < count; ++i) {
        PIPELINE_MODULE_PARAMS& entry = m_moduleParams[static_cast<size_t>(i)];
        data_abstraction::ParameterReader read(params);
        // Entries are numbered from 1, so slot i reads entry i + 1.
        if (!read(utils::submoduleKey(i + 1), entry).ok()) return read.result();
        entry.params.merge(inherited);
        std::unique_ptr<Tracker> tracker = Tracker::create(entry.type, m_state, getCache());
        if (!tracker) {
            ZARUN_REPORT_ERROR("Failed to create module!");
            return RESULT_BAD_PARAMETER;
        }
        Tracker& created = *tracker;
        // Stored before init runs, so a sub-tracker whose init fails is still owned and reachable
        // through subTracker, reset and visualize.
        m_trackers[static_cast<size_t>(i)] = std::move(tracker);
        // The sub-tracker's own result is replaced by -2, and later entries stay unbuilt.
        if (created.init(entry.params) != RESULT_OK) return RESULT_BAD_PARAMETER;
    }
    return RESULT_OK;
}

RESULT TrackerDirector::process(const data_abstraction::ZarunFrame& frame,
                                const data_abstraction::ITrackerCandidates& candidates, ITrackerCandidates** output,
                                data_abstraction::ParameterSet* intermediates)
{
    // The base call runs first, so the director's output is ready before any sub-tracker runs.
    ZARUN_CHECK(Tracker::process(frame, candidates, output, intermediates));
    if (m_trackers.empty()) {
        ZARUN_REPORT_ERROR("Tracker director used without sub-trackers");
        return RESULT_FAILURE;
    }
    const ITrackerCandidates* input = &candidates;
    for (size_t i = 0; i < m_trackers.size(); ++i) {
        if (!m_trackers[i]) {
            ZARUN_REPORT_ERROR("Tracker director used without sub-trackers");
            return RESULT_FAILURE;
        }
        // Null on the first frame; the sub-tracker may hand back a new list through this pointer.
        ITrackerCandidates* list = m_lists[i].get();
        const RESULT result = m_trackers[i]->process(frame, *input, &list, intermediates);
        // A list the sub-tracker made is ours, whatever it returned.
        if (list != m_lists[i].get()) m_lists[i].reset(list);
        // Checked only after ownership is taken, so a list made by a failing call is still kept.
        if (result != RESULT_OK) return result;
        // The next sub-tracker reads what this one wrote.
        input = m_lists[i].get();
    }
    // A copy; with no last list the output stays as the base call left it.
    if (m_lists.back()) *m_output = *m_lists.back();
    return RESULT_OK;
}

RESULT TrackerDirector::resetImpl(const data_abstraction::PhysicalROI& roi)
{
    for (auto& tracker : m_trackers) {
        // Results are ignored, so one failing sub-tracker does not keep the rest from resetting.
        if (tracker) (void)tracker->reset(roi);
    }
    return RESULT_OK;
}

RESULT TrackerDirector::visualize(const data_abstraction::ZarunFrame& frame, ParameterSet& intermediateResults)
{
    for (auto& tracker : m_trackers) {
        if (tracker) (void)tracker->visualize(frame, intermediateResults);
    }
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
