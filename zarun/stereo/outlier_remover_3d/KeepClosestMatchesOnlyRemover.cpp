/*
 * Keeps only the 3-D candidates whose depth lies within a set distance of the nearest one. init
 * reads that distance. process copies the input, runs the common step on the output slot, then
 * fills its own reused list and hands it out.
 */
#include "zarun/stereo/outlier_remover_3d/KeepClosestMatchesOnlyRemover.h"

#include <algorithm>
#include <cfloat>
#include <vector>

#include "data_abstraction/ParameterReader.h"

namespace halvern_sdk::zarun {

using data_abstraction::Candidate3D;
using data_abstraction::ICandidates3D;
using data_abstraction::ListCandidates3D;

KeepClosestMatchesOnlyRemover::KeepClosestMatchesOnlyRemover(PIPELINE_STATE state, const ZarunCache& cache)
    : OutlierRemover3D("KeepClosestMatchesOnlyRemover", state, cache)
{
}

KeepClosestMatchesOnlyRemover::~KeepClosestMatchesOnlyRemover() = default;

RESULT KeepClosestMatchesOnlyRemover::init(data_abstraction::ParameterSet& params)
{
    int32_t maxDistance = 0;
    data_abstraction::ParameterReader read(params);
    // The distance is read as a whole number; a failed read returns the reader's result before the
    // base class is initialised.
    read("max_z_dist_to_closest_cand", maxDistance);
    if (!read.ok()) return read.result();
    m_maxZDistToClosestCand = maxDistance;
    return OutlierRemover3D::init(params);
}

RESULT KeepClosestMatchesOnlyRemover::resetImpl(const data_abstraction::PhysicalROI& /*roi*/) { return RESULT_OK; }

RESULT KeepClosestMatchesOnlyRemover::process(const data_abstraction::ZarunFrame& frame, const ICandidates3D& input,
                                              ICandidates3D** output, data_abstraction::ParameterSet* /*intermediates*/)
{
    std::vector<Candidate3D> candidates;
    candidates.reserve(input.size());
    if (auto* it = input.createIterator()) {
        for (Candidate3D* c = it->first(); !it->isDone(); c = it->next()) candidates.push_back(*c);
        delete it;
    }
    commonStep(frame, output, false);

    float zmin = FLT_MAX;
    for (const Candidate3D& c : candidates) zmin = std::min(zmin, c.z);
    // With zmin 2.0 and a distance of 1 the limit is 3.0; an empty input leaves zmin at FLT_MAX
    // and the list empty.
    const float limit = static_cast<float>(m_maxZDistToClosestCand) + zmin;

    if (!m_ownList) m_ownList = std::make_unique<ListCandidates3D>();
    m_ownList->clear();
    for (const Candidate3D& c : candidates) {
        // Written as not-greater, so candidates exactly at the limit stay, and so does a NaN
        // depth.
        if (!(c.z > limit)) m_ownList->add(c);
    }
    handOut(*m_ownList, output);
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
