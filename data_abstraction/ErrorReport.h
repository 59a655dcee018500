#pragma once
// Result codes and the one form of error report used by every source file.

#include <cstdint>
#include <functional>
#include <iostream>
#include <string>

// The engine-wide result of nearly every operation. Positive values are
// non-error outcomes; a caller that checks a callee with ZARUN_CHECK still
// treats them as failures and passes them on.
enum RESULT : int32_t {
    RESULT_OK = 0,
    RESULT_NOTHING_ASSOCIATED = 1,
    RESULT_FRAME_SKIPPED = 3,
    RESULT_FAILURE = -1,
    RESULT_BAD_PARAMETER = -2,
    RESULT_CONFIG_NOT_LOADABLE = -3,
    RESULT_NOT_IMPLEMENTED = -4,
    RESULT_ZARUN_DATA_NOT_SET = -5,
    RESULT_CALIB_DATA_NOT_SET = -6,
    RESULT_ZARUN_DATA_NOT_FOLDER = -7,
    RESULT_CALIB_DATA_NOT_FOLDER = -8,
    RESULT_DATA_FILE_MISSING = -9,
    RESULT_NO_IMAGE = -10,
    RESULT_CAMERA_FAILURE = -11,
};

namespace halvern_sdk::data_abstraction {

// (context, message, level): level 0 information, 1 warning, 2 error.
// Both texts live only until the sink returns.
using LogSink = std::function<void(const char* context, const char* message, int level)>;

// Installs a copy of `sink` as the process-wide sink; an empty sink uninstalls.
// Any thread may swap or read the sink while others report: a report holds
// the sink it found until the sink returns, so a swap never frees the sink
// under a running report (a report that began before the swap may still
// reach the previous sink). The slot is locked only to take or replace it,
// never while a sink runs, so a sink may itself report or swap the sink.
void setLogSink(LogSink sink);
LogSink getLogSink();

// With a sink installed, hands the report to it and nothing else happens.
// Without one: level 0 prints the message alone, level 1 a warning line, any
// other level an error line followed by reading one character from standard
// input (end of input returns at once).
void reportMessage(const char* context, const char* message, int level, std::ostream& out);

inline void reportError(const char* context, const char* message, std::ostream& out)
{
    reportMessage(context, message, 2, out);
}

// "%s\n@%s:%d": the failing function's full signature, the source file, the line.
std::string makeLocation(const char* signature, const char* file, int line);

// "ERROR:\nRESULT: %d\n%s\nline\n%d\n" for a callee that did not return 0.
std::string failedCalleeMessage(int result, const char* file, int line);

} // namespace halvern_sdk::data_abstraction

#define ZARUN_LOCATION() \
    ::halvern_sdk::data_abstraction::makeLocation(__PRETTY_FUNCTION__, __FILE__, __LINE__)

// Reports `msg` (anything convertible to std::string) at `level` from here.
#define ZARUN_REPORT(msg, level)                                                       \
    ::halvern_sdk::data_abstraction::reportMessage(ZARUN_LOCATION().c_str(),           \
                                                   std::string(msg).c_str(), (level), \
                                                   std::cerr)

#define ZARUN_REPORT_ERROR(msg) ZARUN_REPORT(msg, 2)
#define ZARUN_REPORT_WARNING(msg) ZARUN_REPORT(msg, 1)
#define ZARUN_REPORT_INFO(msg) ZARUN_REPORT(msg, 0)

// Runs `expr` (a RESULT); any value other than 0 is reported as a failed
// callee and returned unchanged from the enclosing function.
#define ZARUN_CHECK(expr)                                                                  \
    do {                                                                                   \
        const RESULT zarun_check_result_ = static_cast<RESULT>(expr);                      \
        if (zarun_check_result_ != RESULT_OK) {                                            \
            ZARUN_REPORT_ERROR(::halvern_sdk::data_abstraction::failedCalleeMessage(       \
                zarun_check_result_, __FILE__, __LINE__));                                 \
            return zarun_check_result_;                                                    \
        }                                                                                  \
    } while (0)

