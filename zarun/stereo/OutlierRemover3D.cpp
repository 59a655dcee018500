/*
 * Builds the 3-D outlier removers by type string and gives them a shared output step. commonStep
 * fills or reuses the caller's slot, empties the list there and records it as the last output;
 * handOut puts a list the member owns into the slot instead. The base process() runs only that
 * step, so a plain remover hands out an empty list, and exportIntermediateResults writes whichever
 * list was recorded last.
 */
#include "zarun/stereo/OutlierRemover3D.h"

#include <utility>

#include "data_abstraction/InterRltWriter.h"
#include "zarun/shared_modules/ZarunCache.h"
#include "zarun/stereo/outlier_remover_3d/EmptyRemover.h"
#include "zarun/stereo/outlier_remover_3d/KeepClosestMatchesOnlyRemover.h"
#include "zarun/stereo/outlier_remover_3d/MeanShift3D.h"

namespace halvern_sdk::zarun {

using data_abstraction::ICandidates3D;
using data_abstraction::ListCandidates3D;

const OutlierRemover3D::Factory& OutlierRemover3D::factory()
{
    // A function-local static, built once on first use; the language makes that first construction
    // thread-safe.
    static const Factory table({
        {"EMPTY_3D_REMOVER", Factory::make<EmptyRemover>},
        {"MEAN_SHIFT_3D", Factory::make<MeanShift3D>},
        {"KEEP_CLOSEST", Factory::make<KeepClosestMatchesOnlyRemover>},
    });
    return table;
}

std::unique_ptr<OutlierRemover3D> OutlierRemover3D::create(const std::string& type, PIPELINE_STATE state,
                                                           const ZarunCache& cache)
{
    return factory().create(type, state, cache);
}

OutlierRemover3D::OutlierRemover3D(std::string name, PIPELINE_STATE state, const ZarunCache& cache)
    : BaseModule(std::move(name), state, cache)
{
}

OutlierRemover3D::~OutlierRemover3D() = default;

RESULT OutlierRemover3D::init(data_abstraction::ParameterSet& /*params*/)
{
    m_initOutput = std::make_unique<ListCandidates3D>();
    m_lastOutput = m_initOutput.get();
    return RESULT_OK;
}

void OutlierRemover3D::commonStep(const data_abstraction::ZarunFrame& frame, ICandidates3D** output, bool makeList)
{
    m_frame = frame;
    // With makeList false a null slot stays null and the last output is left as it was, so a
    // member then calls handOut.
    if (*output == nullptr && makeList) {
        // The made list is created only on the first null slot; later null slots get the same
        // object, so its contents are replaced on every call.
        if (!m_madeOutput) m_madeOutput = std::make_unique<ListCandidates3D>();
        *output = m_madeOutput.get();
    }
    if (*output != nullptr) {
        (*output)->clear();
        m_lastOutput = *output;
    }
}

void OutlierRemover3D::handOut(ListCandidates3D& own, ICandidates3D** output)
{
    *output = &own;
    m_lastOutput = &own;
}

RESULT OutlierRemover3D::process(const data_abstraction::ZarunFrame& frame, const ICandidates3D& /*input*/,
                                 ICandidates3D** output, data_abstraction::ParameterSet* /*intermediates*/)
{
    commonStep(frame, output, true);
    return RESULT_OK;
}

RESULT OutlierRemover3D::exportIntermediateResults(data_abstraction::InterRltWriter& writer) const
{
    // Null only before init(); then there is nothing to write and no error.
    if (m_lastOutput == nullptr) return RESULT_OK;
    const auto& handler = getCache().m_physicalRoiHandler;
    if (!handler) {
        ZARUN_REPORT_ERROR("No interaction-zone handler in the pipeline cache");
        return RESULT_FAILURE;
    }
    ZARUN_CHECK(writer.insertRlt(*handler, "OR3", *m_lastOutput));
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
