#pragma once
// The 2-D outlier-remover director: runs several removers of the family
// (its members, "additional_module_1", "_2", ...) on one camera's list.
// Members whose type is not listed in "force_sequential" run side by side,
// each on a worker thread of the director's own, on the same input; the
// director keeps the candidates that every one of them kept (same truncated
// pixel, same template entry), in the order of the smallest result. Then
// the listed members run one after another, each on the previous result.
//
// Ownership: the director owns its members; each member owns the list it
// hands out (OutlierRemover2D.h), so every list has one owner and goes with
// its member.
// Threads: one worker per parallel member, started by init() and joined by
// the next init() or the destructor; between two process() calls the
// workers wait. process() copies the caller's intermediate results for each
// worker before any starts, so no two threads touch one ParameterSet; what a
// parallel member writes there is not passed on. Sequential members run on
// the caller's thread with the caller's intermediate results. A worker
// catches whatever its member throws and gives -1.

#include <memory>
#include <string>
#include <vector>

#include "zarun/object_detection/OutlierRemover2D.h"

namespace halvern_sdk::zarun {

class OrDirector : public OutlierRemover2D {
public:
    OrDirector(PIPELINE_STATE state, data_abstraction::VC_CAMERA camera, const ZarunCache& cache);
    // Stops and joins the workers, then releases the members.
    ~OrDirector() override;

    // "force_sequential" (STRING or a list of them, optional) and the
    // members "additional_module_" 1, 2, ... up to the first gap, each with
    // the director's keys it lacks (but the director's own member entries).
    // -2: "No module found!" without members, or a member of unknown type or
    // whose init fails (members built before stay until the next init or the
    // destructor). A second init first joins the workers of the first.
    RESULT init(data_abstraction::ParameterSet& params) override;
    // Resets the parallel members, then the sequential ones; the first
    // failure is reported and returned.
    RESULT resetImpl(const data_abstraction::PhysicalROI& roi) override;
    // The first failing parallel member's result (after all have run; no
    // sequential member runs then), or the first failing sequential one's.
    RESULT process(const data_abstraction::ZarunFrame& frame, const data_abstraction::ICandidates2D& input,
                   data_abstraction::ICandidates2D** output, data_abstraction::ParameterSet* intermediates) override;
    // Every member's view; always 0.
    RESULT visualize(const data_abstraction::ZarunFrame& frame,
                     data_abstraction::ParameterSet& intermediateResults) override;
    // The director's list under "OR2_M"/"OR2_S", then each member's under
    // that tag + "_SUB_" + the member's type string (stopping at the first
    // member without a list). A failing write is reported; the last write's
    // result is returned.
    RESULT exportIntermediateResults(data_abstraction::InterRltWriter& writer) const override;
    // Each member's list under `tag` + "_SUB_" + its type; -1 before the
    // first process().
    RESULT exportTaggedResults(data_abstraction::InterRltWriter& writer, const std::string& tag) const override;

    // Reduces the output list (holding the input) to what every parallel
    // member kept. -1 without an output list.
    RESULT intersectParallelResults();

    size_t parallelCount() const { return m_parallel.size(); }
    size_t sequentialCount() const { return m_sequential.size(); }
    // Worker threads running now.
    size_t runningWorkers() const;

private:
    struct Member {
        std::string type;
        std::unique_ptr<OutlierRemover2D> remover;
        data_abstraction::ICandidates2D* slot = nullptr; // the member's list (the member owns it)
    };
    class Worker;

    void stopWorkers();
    // Every member's list in storage order (parallel, then sequential), with
    // its type; stops at the first member without a list.
    template <class Visit>
    RESULT forEachMemberList(Visit&& visit) const;

    std::vector<std::string> m_sequentialTypes;
    std::vector<std::unique_ptr<Worker>> m_parallel;
    std::vector<Member> m_sequential;
};

} // namespace halvern_sdk::zarun
