#pragma once
// The depth gate among the 3-D outlier removers: keeps, in input order, the
// candidates no farther in z than "max_z_dist_to_closest_cand" behind the
// closest one, in a list of its own (put into the caller's slot; the slot
// borrows it). Threads: the pipeline's detection thread; no lock.

#include <memory>

#include "zarun/stereo/OutlierRemover3D.h"

namespace halvern_sdk::zarun {

class KeepClosestMatchesOnlyRemover : public OutlierRemover3D {
public:
    KeepClosestMatchesOnlyRemover(PIPELINE_STATE state, const ZarunCache& cache);
    ~KeepClosestMatchesOnlyRemover() override;

    // Key "max_z_dist_to_closest_cand" (INT): 0, or -2 with a report.
    RESULT init(data_abstraction::ParameterSet& params) override;
    RESULT resetImpl(const data_abstraction::PhysicalROI& roi) override;
    RESULT process(const data_abstraction::ZarunFrame& frame, const data_abstraction::ICandidates3D& input,
                   data_abstraction::ICandidates3D** output, data_abstraction::ParameterSet* intermediates) override;

    int32_t getMaxZDistToClosestCand() const { return m_maxZDistToClosestCand; }

private:
    std::unique_ptr<data_abstraction::ListCandidates3D> m_ownList;
    int32_t m_maxZDistToClosestCand = 2147483647;
};

} // namespace halvern_sdk::zarun
