/*
 * Holds what every fine wave detector shares: the frame interval from master time stamps, the
 * preparation of the output slot, the check on the wake-up position and the type-string factory.
 * Members call updateFrameInterval and prepareOutput at the start of their own process.
 * getRoiCenter reads m_roiCenter, which only members set.
 */
#include "zarun/pipeline/wakeuppipeline/wavedetector/FineWaveDetector.h"

#include <utility>

#include "zarun/pipeline/wakeuppipeline/wavedetector/EmptyWaveDector.h"
#include "zarun/pipeline/wakeuppipeline/wavedetector/SteadyWaveDetecor.h"

namespace halvern_sdk::zarun {

using data_abstraction::Candidate3D;
using data_abstraction::ICandidates3D;
using data_abstraction::UNSET_COORDINATE;

FineWaveDetector::FineWaveDetector(std::string name, PIPELINE_STATE state, const ZarunCache& cache)
    : BaseModule(std::move(name), state, cache)
{
}

FineWaveDetector::~FineWaveDetector() = default;

RESULT FineWaveDetector::exportIntermediateResults(data_abstraction::InterRltWriter& /*writer*/) const
{
    return RESULT_OK;
}

RESULT FineWaveDetector::resetImpl(const data_abstraction::PhysicalROI& /*roi*/) { return RESULT_OK; }

void FineWaveDetector::updateFrameInterval(const data_abstraction::ZarunFrame& frame)
{
    // Only the master camera's stamp counts.
    const uint64_t now = frame.timeStamp[data_abstraction::VC_MASTER];
    // A last stamp of 0 means no frame has been seen yet, so the first frame gives 0. The low 32
    // bits are subtracted as unsigned, which survives their wrap: low bits of 4294967290 and then
    // 4 give 4 − 4294967290, which wraps to 10.
    m_frameInterval = m_lastTimeStamp == 0
                          ? 0
                          : static_cast<int32_t>(static_cast<uint32_t>(now) - static_cast<uint32_t>(m_lastTimeStamp));
    m_lastTimeStamp = now;
}

bool FineWaveDetector::prepareOutput(ICandidates3D** out)
{
    if (out == nullptr) {
        ZARUN_REPORT_ERROR("No output slot given");
        return false;
    }
    // An existing list is handed back as it is, not cleared; members clear it themselves if they
    // need to.
    if (*out == nullptr) *out = new data_abstraction::ListCandidates3D();
    return true;
}

RESULT FineWaveDetector::process(const data_abstraction::ZarunFrame& frame, const ICandidates3D& /*in*/,
                                 ICandidates3D** /*out*/, data_abstraction::ParameterSet* /*interRlt*/)
{
    updateFrameInterval(frame);
    return RESULT_OK;
}

RESULT FineWaveDetector::refine(const data_abstraction::ZarunFrame& /*frame*/) { return RESULT_NOT_IMPLEMENTED; }

RESULT FineWaveDetector::getRoiCenter(Candidate3D& out) const
{
    // Any single unset coordinate means not estimated.
    if (m_roiCenter.x == UNSET_COORDINATE || m_roiCenter.y == UNSET_COORDINATE || m_roiCenter.z == UNSET_COORDINATE) {
        ZARUN_REPORT_ERROR("Roi Center not yet estimated!");
        return RESULT_FAILURE;
    }
    out = m_roiCenter;
    return RESULT_OK;
}

const FineWaveDetector::Factory& FineWaveDetector::factory()
{
    // Built once on the first call and shared afterwards. Its keys are the exact strings create()
    // accepts.
    static const Factory table({
        {"STEADY", Factory::make<SteadyWaveDetecor>},
        {"EMPTY", Factory::make<EmptyWaveDector>},
    });
    return table;
}

std::unique_ptr<FineWaveDetector> FineWaveDetector::create(const std::string& type, PIPELINE_STATE state,
                                                           const ZarunCache& cache)
{
    return factory().create(type, state, cache);
}

} // namespace halvern_sdk::zarun
