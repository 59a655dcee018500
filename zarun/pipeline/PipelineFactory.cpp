/*
 * Maps mode strings to pipeline makers in a static table built on first use.
 * `CreatePipelineByMode` tries an installed override first and falls back to the table when the
 * override is empty or makes nothing. `pipelineModeIndex` gives a mode string's position in that
 * table.
 */
#include "zarun/pipeline/PipelineFactory.h"

#include <memory>
#include <utility>

#include "zarun/pipeline/DetectionPipeline.h"
#include "zarun/pipeline/FlowControlPipeline.h"
#include "zarun/pipeline/MultiplePipeline.h"
#include "zarun/pipeline/PrefetcherExecuterPipeline.h"
#include "zarun/pipeline/StandardDetectionPipeline.h"
#include "zarun/pipeline/TypeFactory.h"
#include "zarun/pipeline/wakeuppipeline/CalibrationPipeline.h"
#include "zarun/pipeline/wakeuppipeline/ListeningCoarsePipeline.h"

namespace halvern_sdk::zarun {

namespace {

using Factory = TypeFactory<DetectionPipeline, const std::string&, const PIPELINE_MODE&,
                            const data_abstraction::PIPELINE_PARAMS&, PIPELINE_STATE>;

// In the order of PIPELINE_MODE_STRINGS. Each pipeline class joins the build
// with its own maker; until then its mode string is known but builds nothing.
const Factory& factory()
{
    // A function-local static, so the table is built once, on the first call. None of the makers
    // use the name argument, and the multiple, flow-control, listening-coarse and calibration
    // makers also ignore the state.
    static const Factory table({
        {PIPELINE_MODE_STRINGS[0],
         [](const std::string&, const PIPELINE_MODE& m, const data_abstraction::PIPELINE_PARAMS& p,
            PIPELINE_STATE s) -> std::unique_ptr<DetectionPipeline> {
             return std::make_unique<StandardDetectionPipeline>(m, p, s);
         }},
        {PIPELINE_MODE_STRINGS[1],
         [](const std::string&, const PIPELINE_MODE& m, const data_abstraction::PIPELINE_PARAMS& p,
            PIPELINE_STATE) -> std::unique_ptr<DetectionPipeline> {
             return std::make_unique<MultiplePipeline>(m, p);
         }},
        {PIPELINE_MODE_STRINGS[2],
         [](const std::string&, const PIPELINE_MODE& m, const data_abstraction::PIPELINE_PARAMS& p,
            PIPELINE_STATE s) -> std::unique_ptr<DetectionPipeline> {
             return std::make_unique<PrefetcherExecuterPipeline>(m, p, s);
         }},
        {PIPELINE_MODE_STRINGS[3],
         [](const std::string&, const PIPELINE_MODE& m, const data_abstraction::PIPELINE_PARAMS& p,
            PIPELINE_STATE) -> std::unique_ptr<DetectionPipeline> {
             return std::make_unique<FlowControlPipeline>(m, p);
         }},
        {PIPELINE_MODE_STRINGS[4],
         [](const std::string&, const PIPELINE_MODE& m, const data_abstraction::PIPELINE_PARAMS& p,
            PIPELINE_STATE) -> std::unique_ptr<DetectionPipeline> {
             return std::make_unique<ListeningCoarsePipeline>(m, p);
         }},
        {PIPELINE_MODE_STRINGS[5],
         [](const std::string&, const PIPELINE_MODE& m, const data_abstraction::PIPELINE_PARAMS& p,
            PIPELINE_STATE) -> std::unique_ptr<DetectionPipeline> {
             return std::make_unique<CalibrationPipeline>(m, p);
         }},
    });
    return table;
}

} // namespace

int pipelineModeIndex(const std::string& mode)
{
    return factory().indexOf(mode);
}

static PipelineMaker& pipelineFactoryOverride()
{
    // Empty until `setPipelineFactoryOverride` installs a maker, so by default every request goes
    // straight to the table.
    static PipelineMaker maker;
    return maker;
}

// No lock guards the override; passing an empty maker brings back the table alone.
void setPipelineFactoryOverride(PipelineMaker maker) { pipelineFactoryOverride() = std::move(maker); }

DetectionPipeline* CreatePipelineByMode(std::string mode, const PIPELINE_MODE& pipelineMode,
                                        const data_abstraction::PIPELINE_PARAMS& params, PIPELINE_STATE state)
{
    // An override that returns null for a mode leaves that mode to the built-in table.
    if (const PipelineMaker& maker = pipelineFactoryOverride()) {
        if (std::unique_ptr<DetectionPipeline> made = maker(mode, pipelineMode, params, state)) return made.release();
    }
    // The published signature hands out a raw pointer; the caller wraps it.
    return factory().create(mode, mode, pipelineMode, params, state).release();
}

} // namespace halvern_sdk::zarun
