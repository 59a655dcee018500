#pragma once
// A mask element: one stage of the per-camera foreground mask that the FGC
// builder assembles every frame. Each element computes a mask of its own,
// keeps it as its result of the frame (shown by the debug view, dumped to its
// ".fgc" file) and leaves the combined result in the running mask.
//
// Threads: an element is used only by the builder that owns it, on that
// builder's thread. It reads the pipeline's cache, which it never owns.

#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "data_abstraction/CandidateContainers.h"
#include "data_abstraction/Candidates.h"
#include "data_abstraction/ErrorReport.h"
#include "data_abstraction/FrameRecords.h"
#include "data_abstraction/ParameterSet.h"

namespace halvern_sdk::data_abstraction {
class InterRltWriter;
}

namespace halvern_sdk::zarun {

class ZarunCache;

class ForegroundContour {
public:
    ForegroundContour(const std::string& type, data_abstraction::VC_CAMERA camera, const ZarunCache& cache);
    virtual ~ForegroundContour();
    ForegroundContour(const ForegroundContour&) = delete;
    ForegroundContour& operator=(const ForegroundContour&) = delete;

    // planes: the three colour planes of the camera image in storage order
    // (an element may replace one for the later elements); runningMask: the
    // 8-bit mask of the elements before, all 255 for the first, and on return
    // the result including this element. -1 and nothing changed when a
    // camera buffer of the frame is null.
    virtual RESULT process(const data_abstraction::ZarunFrame& frame, std::vector<cv::Mat>& planes,
                           cv::Mat& runningMask, data_abstraction::ListTrackerCandidates& feedback,
                           data_abstraction::ParameterSet& intermediateResults) = 0;
    // Debug view: the element's mask in green over a copy of the camera image,
    // in the window type + " : " + camera name.
    virtual RESULT visualize(const data_abstraction::ZarunFrame& frame);
    virtual RESULT initImpl(data_abstraction::ParameterSet& params) = 0;
    virtual RESULT resetImpl(const data_abstraction::PhysicalROI& roi) = 0;

    // Reads "color_space" and "write_mask_result", closes the dump file, then
    // runs initImpl.
    RESULT init(data_abstraction::ParameterSet& params);

    // Appends the element's mask of the frame, in working-frame coordinates,
    // to writer folder [/ subfolder] / "FGC_<index + 1>_<type>_<camera>.fgc".
    // Nothing when the dump is off or the mask is empty; a file that cannot
    // be opened is retried at the next export.
    RESULT exportIntermediateResults(data_abstraction::InterRltWriter& writer, int index, std::string subfolder);

    // (type, own mask); the mask shares its pixels.
    std::pair<std::string, cv::Mat> getNamedMask() const { return {m_type, m_mask}; }

    // What the builder's reset does to every element before its resetImpl:
    // planes emptied, work image and mask zeroed, dump file closed.
    void clearForReset();

    const std::string& getType() const { return m_type; }
    const std::string& getColorSpace() const { return m_colorSpace; }
    bool writesMaskResult() const { return m_writeMaskResult; }
    // Whether plane k takes part (character k of "color_space" is not '0').
    bool usesPlane(int k) const;

    // Any of the fourteen element types; every other string is reported
    // ("Specified FGC Element is not defined") and gives null. The caller owns the element.
    static std::unique_ptr<ForegroundContour> create(const std::string& type, data_abstraction::VC_CAMERA camera,
                                                     const ZarunCache& cache);

protected:
    // Whether both camera buffers of the frame are there.
    static bool hasBothImages(const data_abstraction::ZarunFrame& frame);
    // "master" or "slave": the word of the element's camera in the
    // intermediate results' keys.
    const std::string& cameraWord() const;
    // The two ways an element joins the chain: m_mask becomes m_mask AND
    // (or OR) the running mask, and the running mask a copy of it, so that a
    // later element never writes into this element's result of the frame.
    void andIntoRunningMask(cv::Mat& runningMask);
    void orIntoRunningMask(cv::Mat& runningMask);

    bool m_writeMaskResult = false;
    std::ofstream m_maskFile;
    data_abstraction::VC_CAMERA m_camera;
    std::string m_type;
    cv::Mat m_mask;
    cv::Mat m_workImage;
    std::string m_colorSpace;
    std::vector<cv::Mat> m_channelImages{3};
    const ZarunCache* m_context;
};

// Run lengths of an 8-bit image read in row-major order, the first run taken
// as one of the value 0 (possibly of length 0): the ".fgc" record body.
std::vector<int32_t> fgcRunLengths(const cv::Mat& image);

} // namespace halvern_sdk::zarun
