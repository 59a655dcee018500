#pragma once
// A pipeline that owns its own bundle of shared modules (the ZarunCache) and
// initialises it itself when it runs as a sub-pipeline. Every stage of the
// pipeline is created with a reference to this cache.
//
// Threads: init and reset run on the containing pipeline's thread, never
// while the pipeline's own workers process a frame. The cache takes no lock;
// the frame cache and the interaction-zone handler lock themselves.

#include <string>

#include "data_abstraction/Candidates.h"
#include "data_abstraction/PipelineParams.h"
#include "zarun/pipeline/DetectionPipeline.h"
#include "zarun/shared_modules/ZarunCache.h"

namespace halvern_sdk::data_abstraction {
class Database;
}

namespace halvern_sdk::zarun {

class CandidateDetector;
class CandidatePrioritization;
class TemplateMatcherInterface;

class ManagedPipeline : public DetectionPipeline {
public:
    // Creates the cache's members unconfigured: handler, feedback
    // candidates, frame cache, an "UNDEFINED" colour model, descriptor
    // builder and three empty rings. The rectification comes with init.
    ManagedPipeline(std::string name, const PIPELINE_MODE& mode, const data_abstraction::PIPELINE_PARAMS& params,
                    PIPELINE_STATE state);
    ~ManagedPipeline() override;

    // The full initialisation of a sub-pipeline: rectification for the
    // camera's frame size, calibration from CALIB_DATA, the shared modules'
    // parameters (the pipeline's "parameters" fill their gaps,
    // "calibration_data" is always the pipeline's), the cache, then initImpl.
    RESULT init();
    // Moves the pipeline to a new interaction volume (window state when all
    // six 3-D bounds are set), then resetImpl.
    RESULT reset(const data_abstraction::PhysicalROI& roi);
    ZarunCache& getCache() { return m_cache; }

    PIPELINE_STATE getState() override { return m_state; }
    // Every bound unset.
    virtual data_abstraction::PhysicalROI getDefaultRoi();
    virtual data_abstraction::PhysicalROI getCurrentRoi();

protected:
    // The steps every tracking pipeline takes with a new frame pair before
    // its stages run, shared so that each pipeline's stages find the same
    // cache: rectifies `frame` into the cache's rings (a failure is
    // reported, -1), makes the current and the banded frame views of the
    // newest rectified pair, and hands it to the frame cache.
    RESULT prepareFrame(data_abstraction::ZarunFrame& frame);
    // The probabilistic associator predicts the track's state for the frame;
    // other prioritisation modules predict nothing.
    static void predictTrackState(CandidatePrioritization* prioritization, data_abstraction::ZarunFrame& frame);
    // The feedback candidates start over with the master detector's
    // templates, or the invalid database when it holds none.
    RESULT resetFeedbackCandidates(const CandidateDetector* masterDetector, int32_t frameRate);
    // The detector's template matcher when it holds valid template data.
    static const TemplateMatcherInterface* templateMatcherOf(const CandidateDetector* detector);
    // The detector's template database (finger class), or null.
    static const data_abstraction::Database* templateDatabaseOf(const CandidateDetector* detector);

    PIPELINE_STATE m_state;
    ZarunCache m_cache;
};

} // namespace halvern_sdk::zarun
