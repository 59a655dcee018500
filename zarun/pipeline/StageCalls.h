#pragma once
// Stage calls where nothing may escape: pipeline workers, tasks and event
// threads run them, and an exception or a throwing log sink there would end
// the thread and with it the process.
#include <exception>
#include <memory>
#include <string>

#include "data_abstraction/ErrorReport.h"

namespace halvern_sdk::zarun::stage_calls {

// A report that must not end the thread making it: a sink that throws is
// swallowed, the failure is still returned by the caller.
inline void reportQuietly(const std::string& message)
{
    try {
        ZARUN_REPORT_ERROR(message);
    } catch (...) {
    }
}

// One stage call: an exception becomes -1 with a report naming `what`.
template <typename Call>
RESULT guarded(const char* what, Call&& call)
{
    try {
        return call();
    } catch (const std::exception& e) {
        reportQuietly(std::string(what) + " failed: " + e.what());
    } catch (...) {
        reportQuietly(std::string(what) + " failed");
    }
    return RESULT_FAILURE;
}

// Families that hand a list made for a null slot to the caller: the caller
// takes it into its owning handle once.
template <typename List>
void adopt(List* before, List* after, std::unique_ptr<List>& owned)
{
    if (before == nullptr && after != nullptr && after != owned.get()) owned.reset(after);
}

} // namespace halvern_sdk::zarun::stage_calls
