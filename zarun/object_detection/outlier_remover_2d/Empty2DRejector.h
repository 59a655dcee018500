#pragma once
// The pass-through 2-D outlier remover: hands out a copy of the input in a
// list of its own. That list is put into the caller's slot whatever the slot
// held (the slot borrows it; the caller's own list, if any, stays the
// caller's). The remover is not recorded as having an output, so its exports
// write nothing.
//
// Threads: as every 2-D remover, one thread at a time; no lock.

#include <memory>
#include <vector>

#include "zarun/object_detection/OutlierRemover2D.h"

namespace halvern_sdk::zarun {

class Empty2DRejector : public OutlierRemover2D {
public:
    Empty2DRejector(PIPELINE_STATE state, data_abstraction::VC_CAMERA camera, const ZarunCache& cache);
    ~Empty2DRejector() override;

    // Takes no keys. The next process() starts a new list; lists handed out
    // before stay valid (a slot may still show one) until destruction.
    RESULT init(data_abstraction::ParameterSet& params) override;
    RESULT resetImpl(const data_abstraction::PhysicalROI& roi) override;
    RESULT process(const data_abstraction::ZarunFrame& frame, const data_abstraction::ICandidates2D& input,
                   data_abstraction::ICandidates2D** output, data_abstraction::ParameterSet* intermediates) override;

private:
    data_abstraction::ListCandidates2D* m_ownList = nullptr;
    std::vector<std::unique_ptr<data_abstraction::ListCandidates2D>> m_lists; // every list made
};

} // namespace halvern_sdk::zarun
