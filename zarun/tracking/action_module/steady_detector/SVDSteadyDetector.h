#pragma once
// A hold judged by the shape of the fingertip's recent path: a window of the
// first candidate's positions, each weighted by how slowly the finger moved
// into it (a still sample weighs "max_position_weight", a sample that moved
// "min_velocity_th" or more weighs 1), whose weighted, centred x-y scatter is
// small in both directions and not stretched along one, with small per-frame
// displacements and little change in depth. Runs on its owner's thread.

#include <array>
#include <cstdint>
#include <vector>

#include <boost/circular_buffer.hpp>
#include <opencv2/core.hpp>

#include "zarun/tracking/action_module/steady_detector/SteadyDetector.h"

namespace halvern_sdk::zarun {

class SVDSteadyDetector final : public SteadyDetector {
public:
    SVDSteadyDetector(PIPELINE_STATE state, const ZarunCache& cache);
    ~SVDSteadyDetector() override;

    RESULT initImpl(data_abstraction::ParameterSet& params) override;
    RESULT processImpl(const data_abstraction::ZarunFrame& frame,
                       const data_abstraction::ITrackerCandidates& candidates,
                       data_abstraction::ParameterSet* intermediateResults) override;
    RESULT resetImpl(const data_abstraction::PhysicalROI& roi) override;

    // The window's (x, y) rows, oldest sample first, each sample repeated
    // weight times. A view into the detector's buffer: valid until the next
    // processImpl, reset or initImpl.
    cv::Mat dataMatrix() const;
    // The same rows built afresh from the window's positions and weights.
    cv::Mat rebuiltDataMatrix() const;
    // The window's weights, oldest sample first.
    std::vector<int> weights() const;
    int totalWeight() const { return m_totalWeight; }
    // The singular values the decision uses: those of the data matrix, from
    // the window's positions and weights.
    std::array<double, 2> windowSingularValues() const;

    // Singular values (descending) of `rows` (N x 2, float) after subtracting
    // each column's mean, from the closed form of its 2 x 2 scatter.
    static std::array<double, 2> centredSingularValues(const cv::Mat& rows);

private:
    // The displacements' means and deviations and the singular values of the
    // window, in one place for the decision and the accessor.
    struct WindowStatistics {
        double meanX = 0.0, meanY = 0.0, sdX = 0.0, sdY = 0.0;
        std::array<double, 2> singularValues{0.0, 0.0};
    };
    WindowStatistics windowStatistics() const;
    // The first candidate's x, y, z; false without a candidate.
    static bool firstPosition(const data_abstraction::ITrackerCandidates& candidates, cv::Point3f& out);
    RESULT updateHistory(uint64_t time, const cv::Point3f& position);
    RESULT updateDataMatrix();
    RESULT applyPositionVelocityChecks(uint64_t time);
    RESULT clearHistory();
    // Appends `count` rows of (x, y), compacting or growing the buffer when
    // its end is reached.
    void appendRows(int count, float x, float y);

    int m_maxTimeHistory = 0;
    int m_maxPositionWeight = 0;
    float m_minVelocity = 0.0f;
    std::vector<float> m_svdBounds;
    float m_svdRatioBound = 0.0f;
    float m_zDistanceBound = 0.0f;
    std::vector<double> m_meanVelocityBounds;
    std::vector<double> m_stdDevVelocityBounds;
    int m_toggleTimeout = 0;

    // One sample of the window: a frame's position, its displacement from the
    // previous sample ((0, 0, 0) for a window's first), its weight and time.
    struct Sample {
        uint64_t time = 0;
        cv::Point3f position;
        cv::Point3f displacement;
        int weight = 0;
        // The same in double (exact), x beside y, as every frame's
        // statistics read them.
        std::array<double, 2> xy{0.0, 0.0};
        std::array<double, 2> dxy{0.0, 0.0};
        double w = 0.0;
    };
    // The window, oldest first. A ring that grows when full: a frame adds
    // and expires samples without allocating, which a list of nodes did on
    // every frame.
    boost::circular_buffer<Sample> m_samples{32};
    int m_totalWeight = 0;
    // The data matrix is rows [m_firstRow, m_firstRow + m_dataRows) of
    // m_rowBuffer: expired rows fall off the top by moving the first row, new
    // rows are written after the last, so a frame costs its own rows only.
    cv::Mat m_rowBuffer;
    int m_firstRow = 0;
    int m_dataRows = 0;
    uint64_t m_windowStart = 0;
};

} // namespace halvern_sdk::zarun
