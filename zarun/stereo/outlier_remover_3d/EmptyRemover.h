#pragma once
// The pass-through 3-D outlier remover: hands out a copy of the input, in
// input order, in a list of its own (put into the caller's slot; the slot
// borrows it). Threads: the pipeline's detection thread; no lock.

#include <memory>

#include "zarun/stereo/OutlierRemover3D.h"

namespace halvern_sdk::zarun {

class EmptyRemover : public OutlierRemover3D {
public:
    EmptyRemover(PIPELINE_STATE state, const ZarunCache& cache);
    ~EmptyRemover() override;

    RESULT resetImpl(const data_abstraction::PhysicalROI& roi) override;
    RESULT process(const data_abstraction::ZarunFrame& frame, const data_abstraction::ICandidates3D& input,
                   data_abstraction::ICandidates3D** output, data_abstraction::ParameterSet* intermediates) override;

private:
    std::unique_ptr<data_abstraction::ListCandidates3D> m_ownList;
};

} // namespace halvern_sdk::zarun
