/*
 * Default behaviour of the module contract: init accepts any parameters, reset delegates to the
 * module's resetImpl, visualize offers no view, and getModules appends only the module itself.
 */
#include "zarun/pipeline/BaseModule.h"

#include <utility>

namespace halvern_sdk::zarun {

BaseModule::BaseModule(std::string name, PIPELINE_STATE state, const ZarunCache& cache)
    : m_state(state), m_cache(&cache), m_name(std::move(name))
{
}

BaseModule::~BaseModule() = default;

RESULT BaseModule::init(data_abstraction::ParameterSet& /*params*/) { return RESULT_OK; }

RESULT BaseModule::reset(const data_abstraction::PhysicalROI& roi) { return resetImpl(roi); }

RESULT BaseModule::visualize(const data_abstraction::ZarunFrame& /*frame*/,
                             data_abstraction::ParameterSet& /*intermediateResults*/)
{
    return RESULT_NOT_IMPLEMENTED;
}

RESULT BaseModule::getModules(std::vector<BaseModule*>& modules)
{
    modules.push_back(this);
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
