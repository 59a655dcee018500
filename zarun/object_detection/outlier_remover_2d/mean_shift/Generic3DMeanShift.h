#pragma once
// Mean shift of 3-D finger candidates: each candidate climbs to the mode of a
// confidence-weighted density over its 3-D position and the poses (angle,
// scale) of its master and slave templates; candidates whose modes lie within
// the termination distance T on x, y and z merge into the one that sorts
// first, whatever their classes; the survivors are projected into the master
// image again and kept only inside it. Used by MeanShift3D.

#include <vector>

#include "zarun/object_detection/outlier_remover_2d/mean_shift/MeanShift.h"

namespace halvern_sdk::zarun {

class Generic3DMeanShift : public virtual MeanShift {
public:
    Generic3DMeanShift(PIPELINE_STATE state, const ZarunCache& cache);
    ~Generic3DMeanShift() override;

    // Keys "dist_bandwidth_xyz" (at least three values: x, y, z),
    // "scale_bandwidth", "angle_bandwidth", "max_iterations",
    // "termination_difference": 0, or -2 with a report.
    RESULT init(data_abstraction::ParameterSet& params) override;
    // Shifts `candidates` (changed in place) and replaces the output's
    // candidates with the merged modes that fall inside the master image of
    // the newest rectified frame. -1 with a report when the cache's frame
    // ring holds no frame.
    RESULT cluster(std::vector<data_abstraction::Candidate3D>& candidates, data_abstraction::ICandidates3D& output) const;
    // The mean-shift pass, in place. Candidates whose master or slave
    // reference names no template have no pose: they are reported and left
    // out.
    RESULT shiftModes(std::vector<data_abstraction::Candidate3D>& candidates) const;

private:
    std::vector<float> m_distBandwidthXYZ;
    int32_t m_angleBandwidth = 0;
    float m_scaleBandwidth = 0.0f;
    int32_t m_maxIterations = 0;
    int32_t m_terminationDifference = 0;
};

} // namespace halvern_sdk::zarun
