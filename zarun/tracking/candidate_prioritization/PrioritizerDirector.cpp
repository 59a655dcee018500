/*
 * Runs a chain of prioritizer members on each frame and exposes the last member's output. init
 * counts the numbered entries, then creates and initialises one member per entry, keeping its
 * parameters, the member and the list it writes into. process gives the first member the frame's
 * candidates and each later member the previous member's list turned back into 3-D candidates. It
 * then copies the final list into the caller's list. reset and visualize are forwarded to the
 * members in chain order.
 */
#include "zarun/tracking/candidate_prioritization/PrioritizerDirector.h"

#include <string>

#include "data_abstraction/ParameterReader.h"
#include "zarun/scales/utils/Environment.h"

namespace halvern_sdk::zarun {

using data_abstraction::ITrackerCandidates;
using data_abstraction::ListCandidates3D;
using data_abstraction::ListTrackerCandidates;
using data_abstraction::PIPELINE_MODULE_PARAMS;

namespace {
// Entries are numbered from 1, so the first key looked up is "additional_module_1".
std::string entryKey(int number) { return "additional_module_" + std::to_string(number); }
} // namespace

PrioritizerDirector::PrioritizerDirector(PIPELINE_STATE state, const ZarunCache& cache)
    : CandidatePrioritization("MULTIPLE_PRIORITIZER", state, cache)
{
}

PrioritizerDirector::~PrioritizerDirector() { release(); }

void PrioritizerDirector::release()
{
    // The members' lists go first: a member keeps a reference to its list.
    m_outputs.clear();
    m_modules.clear();
    m_entries.clear();
    m_numModules = 0;
}

RESULT PrioritizerDirector::init(data_abstraction::ParameterSet& params)
{
    ZARUN_CHECK(CandidatePrioritization::init(params));
    // A second init drops the members and lists of the first one before building new ones.
    release();

    // Counting stops at the first missing number or at 999, so with entries 1, 2 and 4 only two
    // members are built.
    int count = 0;
    while (count < 999 && params.isDefined(entryKey(count + 1))) ++count;
    if (count == 0) {
        ZARUN_REPORT_ERROR("No module found!");
        return RESULT_BAD_PARAMETER;
    }

    m_entries.resize(count);
    m_modules.resize(count);
    m_outputs.resize(count);
    const data_abstraction::ParameterSet inherited = utils::inheritedKeys(params);
    for (int i = 0; i < count; ++i) {
        data_abstraction::ParameterReader read(params);
        read(entryKey(i + 1), m_entries[i]);
        if (!read.ok()) return RESULT_BAD_PARAMETER;
        m_entries[i].params.merge(inherited);
        m_modules[i] = CandidatePrioritization::create(m_entries[i].type, getState(), getCache());
        if (!m_modules[i]) {
            ZARUN_REPORT_ERROR("Failed to create module!");
            return RESULT_BAD_PARAMETER;
        }
        if (m_modules[i]->init(m_entries[i].params) != RESULT_OK) return RESULT_BAD_PARAMETER;
        // This count advances only after a member initialises. After a failure at entry 3, process
        // still runs the two members before it.
        m_numModules = i + 1;
    }
    return RESULT_OK;
}

RESULT PrioritizerDirector::process(const data_abstraction::ZarunFrame& frame,
                                    const data_abstraction::ICandidates3D& candidates, ITrackerCandidates** output,
                                    data_abstraction::ParameterSet* intermediates)
{
    ZARUN_CHECK(CandidatePrioritization::process(frame, candidates, output, intermediates));
    if (m_numModules == 0) {
        ZARUN_REPORT_ERROR("No module found!");
        return RESULT_FAILURE;
    }

    // A member fills the list of its own slot every frame; made through the
    // null slot on its first frame, it is the director's to free.
    auto run = [&](int k, const data_abstraction::ICandidates3D& input) {
        ITrackerCandidates* slot = m_outputs[k].get();
        const RESULT result = m_modules[k]->process(frame, input, &slot, intermediates);
        // A member that allocated a new list through the null slot passes it back here, and reset
        // takes ownership. A member that filled the existing list leaves the pointer unchanged.
        if (slot != m_outputs[k].get()) m_outputs[k].reset(slot);
        return result;
    };
    ZARUN_CHECK(run(0, candidates));
    for (int k = 1; k < m_numModules; ++k) {
        ListCandidates3D previous;
        // Each later member reads a fresh conversion of the previous member's list. A failing
        // conversion or member ends the frame with that result.
        ZARUN_CHECK(m_outputs[k - 1]->toCandidates3D(previous));
        ZARUN_CHECK(run(k, previous));
    }
    **output = *m_outputs[m_numModules - 1];
    return RESULT_OK;
}

RESULT PrioritizerDirector::resetImpl(const data_abstraction::PhysicalROI& roi)
{
    // Members are reset in chain order.
    for (int k = 0; k < m_numModules; ++k) ZARUN_CHECK(m_modules[k]->reset(roi));
    return RESULT_OK;
}

RESULT PrioritizerDirector::visualize(const data_abstraction::ZarunFrame& frame,
                                      data_abstraction::ParameterSet& params)
{
    for (int k = 0; k < m_numModules; ++k) m_modules[k]->visualize(frame, params);
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
