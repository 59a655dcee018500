#include "data_abstraction/PipelineParams.h"

#include <type_traits>

namespace halvern_sdk::data_abstraction {

// Both records travel by value through ParameterSet, which needs them copyable.
static_assert(std::is_copy_constructible_v<PIPELINE_MODULE_PARAMS>);
static_assert(std::is_copy_assignable_v<PIPELINE_MODULE_PARAMS>);
static_assert(std::is_copy_constructible_v<PIPELINE_PARAMS>);
static_assert(std::is_copy_assignable_v<PIPELINE_PARAMS>);

} // namespace halvern_sdk::data_abstraction
