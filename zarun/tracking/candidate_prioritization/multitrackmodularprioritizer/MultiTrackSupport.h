#pragma once
// Small helpers the multi-track prioritiser and its steps share.

#include <vector>

#include "data_abstraction/CandidateContainers.h"
#include "zarun/shared_modules/PhysicalROIHandler.h"
#include "zarun/shared_modules/ZarunCache.h"

namespace halvern_sdk::zarun::multitrack {

// The "not admissible" distance and score.
inline constexpr float kInadmissible = 2147483648.0f;

// The list's candidates in order; the pointers stay valid while the list is
// neither added to nor removed from.
inline std::vector<data_abstraction::Candidate3D*> candidatesOf(const data_abstraction::ICandidates3D& list)
{
    std::vector<data_abstraction::Candidate3D*> out;
    out.reserve(list.size());
    if (auto* it = list.createIterator()) {
        for (data_abstraction::Candidate3D* c = it->first(); !it->isDone(); c = it->next()) out.push_back(c);
        delete it;
    }
    return out;
}

// The candidate's position in space from its (u, v, d), in the window's
// coordinates when the interaction-zone handler works in window mode.
inline void reproject(const ZarunCache& cache, data_abstraction::Candidate3D& candidate)
{
    const auto& handler = cache.m_physicalRoiHandler;
    if (!handler) return;
    if (handler->getState() == ROI_HANDLER_WINDOW) {
        handler->reproject2DInROIto3D(candidate);
    } else {
        handler->reproject2Dto3D(candidate);
    }
}

} // namespace halvern_sdk::zarun::multitrack
