/*
 * Gives every tracker member its creation by type string, the calibration read at init, and the
 * base per-frame step that binds the caller's output list and measures the frame interval. A
 * member runs this process() first and then fills m_output. exportIntermediateResults later writes
 * that same list, so it shows the last frame processed. Between frames the base keeps the output
 * pointer and the previous master time stamp.
 */
#include "zarun/tracking/Tracker.h"

#include <utility>

#include "data_abstraction/InterRltWriter.h"
#include "data_abstraction/ParameterReader.h"
#include "zarun/shared_modules/ZarunCache.h"
#include "zarun/tracking/tracker/EmptyTracker.h"
#include "zarun/tracking/tracker/ExponentialSmoother.h"
#include "zarun/tracking/tracker/ExponentialSmootherFixedLag2d.h"
#include "zarun/tracking/tracker/ExponentialSmootherFixedLag2dNoTemplates.h"
#include "zarun/tracking/tracker/TrackerDirector.h"
#include "zarun/tracking/tracker/TrackerLogic.h"

namespace halvern_sdk::zarun {

using data_abstraction::ITrackerCandidates;
using data_abstraction::ListTrackerCandidates;

const Tracker::Factory& Tracker::factory()
{
    // A function-local static: built once on first use and shared by every later create() call.
    static const Factory table({
        {"EXPONENTIAL_SMOOTHER", Factory::make<ExponentialSmoother>},
        {"SMOOTHER_FIXEDLAG_2D", Factory::make<ExponentialSmootherFixedLag2d>},
        {"SMOOTHER_FIXEDLAG_2D_NO_TEMPLATES", Factory::make<ExponentialSmootherFixedLag2dNoTemplates>},
        {"MULTIPLE_TRACKER", Factory::make<TrackerDirector>},
        {"TRACKER_LOGIC", Factory::make<TrackerLogic>},
        {"EMPTY_TRACKER", Factory::make<EmptyTracker>},
    });
    return table;
}

std::unique_ptr<Tracker> Tracker::create(const std::string& type, PIPELINE_STATE state, const ZarunCache& cache)
{
    return factory().create(type, state, cache);
}

Tracker::Tracker(std::string name, PIPELINE_STATE state, const ZarunCache& cache)
    : BaseModule(std::move(name), state, cache)
{
}

Tracker::~Tracker() = default;

RESULT Tracker::init(data_abstraction::ParameterSet& params)
{
    data_abstraction::ParameterReader read(params);
    read("calibration_data", m_calibration);
    // Whatever the read above reported is what init returns. Members decide for themselves whether
    // to go on.
    return read.result();
}

RESULT Tracker::process(const data_abstraction::ZarunFrame& frame,
                        const data_abstraction::ITrackerCandidates& /*candidates*/, ITrackerCandidates** output,
                        data_abstraction::ParameterSet* /*intermediates*/)
{
    // With no slot there is nowhere to put or find a list, so nothing is bound and the interval is
    // not measured.
    if (output == nullptr) {
        ZARUN_REPORT_ERROR("No output list slot given");
        return RESULT_FAILURE;
    }
    if (*output == nullptr) {
        // Handed to the caller, who frees it.
        *output = new ListTrackerCandidates();
    }
    // Bound before clearing, so a list kept from an earlier frame is emptied for this one. The
    // candidates argument is not used here; members read it themselves.
    m_output = *output;
    m_output->clear();

    // Only the master stamp is used. Example: previous 1000 and now 1033 give 33. Previous 1000
    // and now 900 give 0, and 900 becomes the new reference.
    const uint64_t now = frame.timeStamp[0];
    // A stamp below the previous one means the camera clock started again;
    // its wrapped difference would be a frame interval of weeks.
    if (m_lastTimestampMs > 0 && now >= m_lastTimestampMs) {
        m_frameIntervalMs = static_cast<uint32_t>(now - m_lastTimestampMs);
    } else {
        m_frameIntervalMs = 0;
    }
    // Set in both branches, so after a clock restart the new stamp is the reference for the next
    // frame.
    m_lastTimestampMs = now;
    return RESULT_OK;
}

RESULT Tracker::exportIntermediateResults(data_abstraction::InterRltWriter& writer) const
{
    // Before the first process() there is no list, so nothing is written.
    if (m_output == nullptr) return RESULT_OK;
    // The writer places the list with the cache's interaction-zone handler, so a pipeline without
    // one cannot export.
    const auto& handler = getCache().m_physicalRoiHandler;
    if (!handler) {
        ZARUN_REPORT_ERROR("No interaction-zone handler in the pipeline cache");
        return RESULT_FAILURE;
    }
    ZARUN_CHECK(writer.insertRlt(*handler, "TRK", *m_output));
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
