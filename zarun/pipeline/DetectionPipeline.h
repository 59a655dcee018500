#pragma once
// The abstract root of every pipeline: turns one frame pair into 3-D finger
// candidates by running stage modules, raises events through a callback and
// answers the engine context's queries. `create` builds the engine's top
// pipeline from the parameter file.

#include <cstddef>
#include <functional>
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
#include "data_abstraction/PipelineParams.h"
#include "zarun/api/ZarunTypes.h"
#include "zarun/pipeline/BaseModule.h"

namespace halvern_sdk::zarun {

class HalvRectification;

class DetectionPipeline {
public:
    DetectionPipeline(std::string name, const PIPELINE_MODE& mode,
                      const data_abstraction::PIPELINE_PARAMS& params,
                      std::string intermediateResultsFolder);
    virtual ~DetectionPipeline();

    DetectionPipeline(const DetectionPipeline&) = delete;
    DetectionPipeline& operator=(const DetectionPipeline&) = delete;

    // The top pipeline configured by ZARUN_DATA's "ParametersFile.xml" and
    // CALIB_DATA's "vusk001.xml", always online; null (after a report) when
    // either file is unusable or the mode string names no pipeline. The
    // caller (the engine context) owns the pipeline and frees it; it wraps
    // the pointer in a std::unique_ptr at once.
    static DetectionPipeline* create();

    // Rectification for the configured frame size, then initImpl and
    // resetImpl. Called once on the top pipeline after create.
    RESULT init();

    virtual RESULT registerCallback(EventCallback callback);
    virtual RESULT getModules(std::vector<BaseModule*>& modules) = 0;
    virtual RESULT initIntermediateResults(const std::string& folder);
    virtual RESULT getInfo(PIPELINE_INFO& info);
    virtual RESULT getTrackedRoi(data_abstraction::PhysicalROI& roi);
    virtual RESULT switchToTracking(data_abstraction::Candidate3D& candidate);
    virtual RESULT getRoiSize(uint32_t* width, uint32_t* height, uint32_t* depth);
    virtual RESULT getSecondaryRoi(data_abstraction::PhysicalROI& roi);
    virtual RESULT seedTracking(data_abstraction::ZarunFrame& frame, cv::Point masterPoint,
                                cv::Point slavePoint, float masterWidth, float slaveWidth,
                                float masterAngle, float slaveAngle);
    virtual PIPELINE_STATE getState();
    virtual RESULT setState(PIPELINE_STATE state);
    virtual RESULT initImpl() = 0;
    virtual RESULT resetImpl() = 0;
    // The entry of managed pipelines and sub-pipelines. A pipeline that
    // finds `*output` null creates the list there; the caller then owns it
    // and frees it (it wraps the pointer in a std::unique_ptr or keeps it
    // until the pipeline that holds it goes).
    virtual RESULT processImpl(data_abstraction::ZarunFrame& frame,
                               data_abstraction::ICandidates3D** output,
                               data_abstraction::ParameterSet* intermediateResults);
    // The entry of the top pipeline: an encoded camera pair.
    virtual RESULT processImpl(const video_capture::CameraFrame& cameraFrame,
                               data_abstraction::ZarunFrame& frame,
                               data_abstraction::ICandidates3D** output,
                               data_abstraction::ParameterSet* intermediateResults);

    const std::string& getName() const { return m_name; }
    PIPELINE_MODE getMode() const { return m_mode; }
    const data_abstraction::PIPELINE_PARAMS& getParams() const { return m_params; }
    const std::string& getIntermediateResultsFolder() const { return m_intermediateResultsFolder; }

protected:
    std::shared_ptr<HalvRectification> m_rectification;
    std::vector<std::pair<std::string, double>> m_stageTimes;
    data_abstraction::PhysicalROI m_currentRoi;
    std::string m_name;
    PIPELINE_MODE m_mode;
    data_abstraction::PIPELINE_PARAMS m_params;
    data_abstraction::ZarunFrame m_currentFrame;
    EventCallback m_eventCallback;
    std::string m_intermediateResultsFolder;
    data_abstraction::ZarunFrame m_bandedFrame;
};

} // namespace halvern_sdk::zarun
