#pragma once
// Mean shift of 2-D finger candidates, per template class: each candidate
// climbs to the mode of a score-weighted density over image position and
// template pose (angle, scale); the mode takes the template nearest to its
// pose, and candidates of one class whose modes lie within the termination
// distance T of each other merge into the one that sorts first. Candidates of
// no class (2) are dropped. Used by OrMeanShift.

#include <vector>

#include "zarun/object_detection/outlier_remover_2d/mean_shift/MeanShift.h"

namespace halvern_sdk::zarun {

class GenericMeanShift : public virtual MeanShift {
public:
    enum SORTING_CRITERION : int32_t { SORT_BY_SCALE = 0, SORT_BY_CONFIDENCE = 1 };

    GenericMeanShift(PIPELINE_STATE state, const ZarunCache& cache);
    ~GenericMeanShift() override;

    // Keys "dist_bandwidth", "scale_bandwidth", "angle_bandwidth",
    // "max_iterations", "termination_difference" and "sorting_criteria"
    // ("scale" or "confidence"): 0, or -2 with a report.
    RESULT init(data_abstraction::ParameterSet& params) override;
    // Replaces the output's candidates with the merged modes, ordered by the
    // sorting criterion. -1 with a report when the owner has not handed over
    // the template databases.
    RESULT process(const data_abstraction::ICandidates2D& input, data_abstraction::ICandidates2D* output) override;
    // The mean-shift pass over one class's candidates, in place. Candidates
    // whose reference names no template of a database have no pose: they are
    // reported and left out.
    RESULT shiftModes(std::vector<data_abstraction::Candidate2D>& group) const;

    float getDistBandwidth() const { return m_distBandwidth; }
    int32_t getSortingCriterion() const { return m_sortingCriterion; }

private:
    float m_distBandwidth = 0.0f;
    int32_t m_angleBandwidth = 0;
    float m_scaleBandwidth = 0.0f;
    int32_t m_maxIterations = 0;
    int32_t m_terminationDifference = 0;
    int32_t m_sortingCriterion = SORT_BY_SCALE;
};

} // namespace halvern_sdk::zarun
