#include "zarun/pipeline/PipelineFactory.h"

#include "zarun/pipeline/DetectionPipeline.h"

namespace halvern_sdk::zarun {

int pipelineModeIndex(const std::string& mode)
{
    for (size_t i = 0; i < PIPELINE_MODE_STRINGS.size(); ++i) {
        if (mode == PIPELINE_MODE_STRINGS[i]) return static_cast<int>(i);
    }
    return -1;
}

DetectionPipeline* CreatePipelineByMode(std::string mode, const PIPELINE_MODE& /*pipelineMode*/,
                                        const data_abstraction::PIPELINE_PARAMS& /*params*/,
                                        PIPELINE_STATE /*state*/)
{
    // Each pipeline class joins the build with its own issue; until then its
    // mode string is known but builds nothing:
    //   0 StandardDetectionPipeline(mode, params, state)
    //   1 MultiplePipeline(mode, params)
    //   2 PrefetcherExecuterPipeline(mode, params, state)
    //   3 FlowControlPipeline(mode, params)
    //   4 ListeningCoarsePipeline(mode, params)
    //   5 CalibrationPipeline(mode, params)
    switch (pipelineModeIndex(mode)) {
    default:
        return nullptr;
    }
}

} // namespace halvern_sdk::zarun
