#pragma once
// A chain of prioritizers on one frame: the first scores the frame's 3-D
// candidates, each later one receives the previous one's tracker candidates
// as plain 3-D candidates, and the last one's candidates are handed out.
// Members are built by CandidatePrioritization::create from the entries
// "additional_module_1", "additional_module_2", ... (numbering without gaps);
// the director's own keys fill in what an entry lacks.
//
// Ownership: the director owns its members and the list each member fills
// (made by the member through a null slot, freed here); the caller's output
// list follows the family's rule (CandidatePrioritization.h).
//
// Threads: the pipeline's thread; no lock.

#include <memory>
#include <vector>

#include "data_abstraction/PipelineParams.h"
#include "zarun/tracking/CandidatePrioritization.h"

namespace halvern_sdk::zarun {

class PrioritizerDirector : public CandidatePrioritization {
public:
    PrioritizerDirector(PIPELINE_STATE state, const ZarunCache& cache);
    ~PrioritizerDirector() override;

    // -2 without an "additional_module_1", for a type the family lacks, or
    // when a member's init fails (the member reports that itself).
    RESULT init(data_abstraction::ParameterSet& params) override;
    RESULT resetImpl(const data_abstraction::PhysicalROI& roi) override;
    // Forwards to every member; their results are ignored.
    RESULT visualize(const data_abstraction::ZarunFrame& frame, data_abstraction::ParameterSet& params) override;
    RESULT process(const data_abstraction::ZarunFrame& frame, const data_abstraction::ICandidates3D& candidates,
                   data_abstraction::ITrackerCandidates** output, data_abstraction::ParameterSet* intermediates) override;

    int moduleCount() const { return m_numModules; }
    CandidatePrioritization* module(int index) const { return m_modules.at(index).get(); }

private:
    void release();

    int m_numModules = 0;
    std::vector<data_abstraction::PIPELINE_MODULE_PARAMS> m_entries;
    std::vector<std::unique_ptr<CandidatePrioritization>> m_modules;
    std::vector<std::unique_ptr<data_abstraction::ITrackerCandidates>> m_outputs;
};

} // namespace halvern_sdk::zarun
