#pragma once
// The bundle of shared modules of one managed pipeline: every stage of the
// pipeline reaches the interaction-zone handler, the feedback candidates, the
// frame cache, the colour model, the appearance descriptors, the stereo
// rectification and the three frame rings through it. The modules are held by
// shared pointers so that pipelines can share one (the flow-control pipeline
// gives its listening pipelines the tracking pipeline's colour model and
// feedback candidates).

#include <map>
#include <memory>
#include <string>

#include "data_abstraction/Candidates.h"
#include "data_abstraction/ErrorReport.h"
#include "data_abstraction/ParameterSet.h"
#include "data_abstraction/PipelineParams.h"
#include "zarun/scales/rectification/HalvRectification.h"
#include "zarun/shared_modules/DescriptorBuilder.h"
#include "zarun/shared_modules/FeedbackCand.h"
#include "zarun/shared_modules/FrameBuffers.h"
#include "zarun/shared_modules/FrameCache.h"
#include "zarun/shared_modules/PhysicalROIHandler.h"
#include "zarun/shared_modules/color_model/ColorModel.h"

namespace halvern_sdk::zarun {

// Threads: the cache has no lock of its own. init and update run on the
// thread that runs the pipeline's frames, between frames; the module
// pointers are not replaced while a frame runs, so the per-camera workers
// read them without a lock and call the modules at once. Each module guards
// itself as its header says.
class ZarunCache {
public:
    ZarunCache(std::shared_ptr<PhysicalROIHandler> physicalRoiHandler,
               std::shared_ptr<FeedbackCand> feedbackCand, std::shared_ptr<FrameCache> frameCache,
               std::shared_ptr<IColorModel> colorModel,
               std::shared_ptr<DescriptorBuilder> descriptorBuilder,
               std::shared_ptr<RawFrameBuffer> rawFrameBuffer,
               std::shared_ptr<RemappedBandedFrameBuffer> remappedBandedFrameBuffer,
               std::shared_ptr<RemappedFrameBuffer> remappedFrameBuffer);

    // Reads the ring sizes from `params` ("remapped_frame_buffer_size",
    // "remapped_frame_buffer_history"), keeps the rectification, builds the
    // three rings full, creates the colour model that the "color_model"
    // entry names and initialises the configured shared modules in the order
    // "appearance_descriptor", "color_model", "frame_cache", "feedback_cand",
    // "interaction_zone_handler". The handler's entry first gains every key
    // of `params` it lacks. The first failure is reported and returned.
    RESULT init(const std::shared_ptr<HalvRectification> rectification,
                const data_abstraction::ParameterSet& params,
                std::map<std::string, data_abstraction::PIPELINE_MODULE_PARAMS>& sharedModules);

    // Moves the interaction zone (window state): the handler, then the
    // zone-dependent descriptor builders, then the feedback candidates. The
    // first failing step is reported and returned.
    RESULT update(const data_abstraction::PhysicalROI& roi) const;

    const std::shared_ptr<IColorModel>& getColorModel() const { return m_colorModel; }
    void setColorModel(const std::shared_ptr<IColorModel>& colorModel) { m_colorModel = colorModel; }
    const std::shared_ptr<FeedbackCand>& getFeedbackCand() const { return m_feedbackCand; }
    void setFeedbackCand(const std::shared_ptr<FeedbackCand>& feedbackCand)
    {
        m_feedbackCand = feedbackCand;
    }

    // Read directly by the stages of the pipeline.
    std::shared_ptr<PhysicalROIHandler> m_physicalRoiHandler;
    std::shared_ptr<FeedbackCand> m_feedbackCand;
    std::shared_ptr<FrameCache> m_frameCache;
    std::shared_ptr<IColorModel> m_colorModel;
    std::shared_ptr<DescriptorBuilder> m_descriptorBuilder;
    std::shared_ptr<RawFrameBuffer> m_rawFrameBuffer;
    std::shared_ptr<RemappedBandedFrameBuffer> m_remappedBandedFrameBuffer;
    std::shared_ptr<RemappedFrameBuffer> m_remappedFrameBuffer;
    std::shared_ptr<HalvRectification> m_rectification;
    int m_remappedFrameBufferSize = 0;
    int m_remappedFrameBufferHistory = 0;
};

} // namespace halvern_sdk::zarun
