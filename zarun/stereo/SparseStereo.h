#pragma once
// The sparse-stereo family: the stage that pairs the master camera's 2-D
// finger candidates with the slave camera's and gives each kept pair a
// position (u, v, d) and a 3-D point (x, y, z). The base holds what both
// kinds share (keys, depth band, patch comparer, export and "Stereo" view)
// and the process wrapper that hands the kinds only class-0 ("finger")
// candidates. Members are built by type string through create().
//
// Output slot. process() takes the address of the caller's slot. A null slot
// is given a list made once by the module and reused by later null slots; the
// module owns that list (it lives until the module is destroyed) and a list
// the caller put into the slot stays the caller's. Either way the list is
// emptied first and becomes the last output, which the export and the view
// show (after init(), an empty list of the module's own).
//
// Threads: runs on the pipeline's detection thread; nothing is locked here.
// The kinds may run fork-join work inside processImpl.

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "data_abstraction/CandidateContainers.h"
#include "data_abstraction/FrameRecords.h"
#include "data_abstraction/ParameterSet.h"
#include "zarun/pipeline/BaseModule.h"
#include "zarun/pipeline/TypeFactory.h"
#include "zarun/stereo/sparse_stereo/PatchComparer.h"

namespace halvern_sdk::zarun {

class SparseStereo : public BaseModule {
public:
    using Factory = TypeFactory<SparseStereo, PIPELINE_STATE, const ZarunCache&>;

    // A new, not yet initialised member for an exact type string, or null
    // (without a report).
    static std::unique_ptr<SparseStereo> create(const std::string& type, PIPELINE_STATE state,
                                                const ZarunCache& cache);
    static const Factory& factory();

    SparseStereo(std::string name, PIPELINE_STATE state, const ZarunCache& cache);
    ~SparseStereo() override;

    // Reads the shared keys, builds the comparer, derives the disparity
    // bounds and returns the kind's initImpl. Missing key: -2; a metric
    // outside 0..5 or a calibration without P_master: -1 without a report; a
    // gradient contribution outside [0, 1]: -1 with a report.
    RESULT init(data_abstraction::ParameterSet& params) override;
    // "Stereo": both debug images side by side with the matches, the count,
    // the nearest and the top-most candidate. Nothing is shown while the
    // debug images are empty.
    RESULT visualize(const data_abstraction::ZarunFrame& frame,
                     data_abstraction::ParameterSet& intermediateResults) override;
    // Writes the last output under "SST"; a writer failure is reported and
    // returned.
    RESULT exportIntermediateResults(data_abstraction::InterRltWriter& writer) const override;
    // Refreshes the depth band from a usable zone z range and gives the
    // comparer the working size; the comparer forgets its matcher.
    RESULT resetImpl(const data_abstraction::PhysicalROI& roi) override;

    // Filters both lists to class-0 candidates and calls processImpl.
    virtual RESULT process(const data_abstraction::ZarunFrame& frame, const data_abstraction::ICandidates2D& master,
                           const data_abstraction::ICandidates2D& slave, data_abstraction::ICandidates3D** output,
                           data_abstraction::ParameterSet* intermediateResults);

    const data_abstraction::ICandidates3D* getLastOutput() const { return m_lastOutput; }
    const PatchComparer& getComparer() const { return m_comparer; }
    float getDispLow() const { return m_dispLow; }
    float getDispHigh() const { return m_dispHigh; }
    float getMinBlobDistance() const { return m_minBlobDistance; }
    float getMaxBlobDistance() const { return m_maxBlobDistance; }
    int getLastVerdict() const { return m_lastVerdict; }
    const cv::Mat& getRowCosts() const { return m_rowCosts; }

protected:
    virtual RESULT processImpl(const data_abstraction::ZarunFrame& frame, data_abstraction::ICandidates2D& master,
                               data_abstraction::ICandidates2D& slave, data_abstraction::ICandidates3D** output,
                               data_abstraction::ParameterSet* intermediateResults) = 0;
    virtual RESULT initImpl(data_abstraction::ParameterSet& params) = 0;

    data_abstraction::ICandidates3D* m_lastOutput = nullptr; // not owned
    PatchComparer m_comparer;
    int m_medianKernelSize = 3;
    std::array<cv::Mat, 2> m_debugImages;
    float m_dispLow = -1.0f;
    float m_dispHigh = -1.0f;
    float m_minBlobDistance = -1.0f;
    float m_maxBlobDistance = -1.0f;
    float m_stereoConfidenceTh = -1.0f;
    int m_rowTolerance = -1;
    std::vector<int> m_minDisp;
    std::vector<int> m_maxDisp;
    cv::Size m_localizationError{-1, -1}; // columns, rows
    int m_minFingerWidth = -1;
    int m_maxFingerWidth = -1;
    float m_disparityResolution = 0.0f;
    cv::Mat m_reprojection;
    cv::Mat m_rowCosts;
    int m_lastVerdict = 7;
    data_abstraction::PhysicalROI m_zone;

private:
    std::unique_ptr<data_abstraction::ListCandidates3D> m_initOutput;
    std::unique_ptr<data_abstraction::ListCandidates3D> m_madeOutput;
};

} // namespace halvern_sdk::zarun
