#pragma once
// Fist clusters of one camera image: for every finger or inverted-finger
// candidate, the candidates whose template pose is close to its own and
// whose position lies inside an ellipse sized by its template, and their
// score-weighted centre. One pass, no iteration; one cluster per candidate,
// in candidate order, with its members' indices. The fist remover owns it,
// judges the clusters and paints their members into its fist mask.

#include <cstdint>
#include <vector>

#include "data_abstraction/CandidateContainers.h"
#include "zarun/object_detection/outlier_remover_2d/mean_shift/MeanShift.h"

namespace halvern_sdk::zarun {

// A cluster, or the sample a cluster is made from.
struct FistCluster {
    int32_t x = 0;
    int32_t y = 0;
    float scale = 0.0f;
    int32_t angle = 0;
    std::vector<int32_t> members; // indices into the mean shift's candidates
    float weight = 0.0f;          // the candidate's score for a sample; 0 for a cluster
    bool rejected = false;        // the owner's verdict
    float width = 0.0f;           // the owner's measure
};

class FistMeanShift : public MeanShift {
public:
    FistMeanShift(PIPELINE_STATE state, const ZarunCache& cache);
    ~FistMeanShift() override;

    // Keys "scale_bandwidth" (FLOAT), "angle_bandwidth" (INT, degrees),
    // "dist_x_bandwidth" and "dist_y_bandwidth" (FLOAT, multiples of the
    // template box's smaller side): 0, or -2 with a report at the first one
    // missing, the bandwidths left as they were. Forgets the matcher.
    RESULT init(data_abstraction::ParameterSet& params) override;
    // Makes the clusters of `input`; `output` is not touched. Always 0. A
    // candidate whose reference names no template has no pose: it is
    // reported and its cluster has no members (nor is it anyone's member).
    RESULT process(const data_abstraction::ICandidates2D& input, data_abstraction::ICandidates2D* output) override;

    const std::vector<FistCluster>& clusters() const { return m_clusters; }
    const data_abstraction::ListCandidates2D& candidates() const { return m_candidates; }

    // Whether sample j lies inside the ellipse with squared semi-axes a2, b2
    // around (cx, cy), turned by the sample's own template angle. The offsets
    // are taken as absolute values, so samples mirrored about the centre are
    // both inside or both outside.
    static bool isInsideRotatedEllipse(int32_t cx, int32_t cy, const FistCluster& sample, double a2, double b2);
    // The same with the turn's cosine and sine given.
    static bool isInsideTurnedEllipse(int32_t cx, int32_t cy, int32_t x, int32_t y, float cosine, float sine,
                                      double a2, double b2);

private:
    struct Sample {
        FistCluster record;
        int32_t smallerSide = 0; // of the template's box
        bool posed = false;      // the reference names a template
        float cosine = 1.0f;     // of the turn by the sample's own angle
        float sine = 0.0f;
    };

    void buildSamples();
    FistCluster computeCluster(size_t centre) const;

    data_abstraction::ListCandidates2D m_candidates;
    float m_distXBandwidth = 0.0f;
    float m_distYBandwidth = 0.0f;
    int32_t m_angleBandwidth = 0;
    float m_scaleBandwidth = 0.0f;
    std::vector<Sample> m_samples;
    std::vector<FistCluster> m_clusters;
};

} // namespace halvern_sdk::zarun
