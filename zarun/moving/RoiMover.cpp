#include "zarun/moving/RoiMover.h"

#include <utility>

#include "zarun/moving/roi_mover/EmptyRoiMover.h"

namespace halvern_sdk::zarun {

const RoiMover::Factory& RoiMover::factory()
{
    // The hysteresis mover is not part of this build and gives null.
    static const Factory table({
        {"HYSTERESIS_ROI_MOVER", nullptr},
        {"EMPTY_ROI_MOVER", Factory::make<EmptyRoiMover>},
    });
    return table;
}

std::unique_ptr<RoiMover> RoiMover::create(const std::string& type, PIPELINE_STATE state, const ZarunCache& cache)
{
    return factory().create(type, state, cache);
}

// Movers only ever work while the engine tracks.
RoiMover::RoiMover(std::string name, const ZarunCache& cache) : BaseModule(std::move(name), TRACKING, cache) {}

RoiMover::~RoiMover() = default;

RESULT RoiMover::exportIntermediateResults(data_abstraction::InterRltWriter& /*writer*/) const { return RESULT_OK; }

RESULT RoiMover::process(const data_abstraction::ZarunFrame& /*frame*/,
                         const data_abstraction::ITrackerCandidates& /*candidates*/,
                         data_abstraction::ParameterSet* /*intermediateResults*/)
{
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
