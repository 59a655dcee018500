/*
 * Keeps one process-wide log sink in a mutex-guarded slot and routes every report either to that
 * sink or, when none is installed, to the given stream. setLogSink wraps the sink in a shared
 * pointer and swaps it under the lock. reportMessage copies that pointer before calling, so the
 * sink it found stays alive even if another is installed meanwhile. The last two functions build
 * the location and failed-callee texts that the report macros pass in.
 */
#include "data_abstraction/ErrorReport.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <ostream>
#include <utility>

namespace halvern_sdk::data_abstraction {

namespace {

struct SinkSlot {
    std::mutex mutex;
    std::shared_ptr<const LogSink> sink;
};

SinkSlot& slot()
{
    // Built on the first call, so a report made during another file's static initialisation still
    // finds a ready slot and mutex.
    static SinkSlot instance;
    return instance;
}

std::shared_ptr<const LogSink> currentSink()
{
    SinkSlot& s = slot();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.sink;
}

} // namespace

void setLogSink(LogSink sink)
{
    std::shared_ptr<const LogSink> next;
    // An empty function becomes a null pointer, which reportMessage treats as no sink installed.
    if (sink) next = std::make_shared<const LogSink>(std::move(sink));
    std::shared_ptr<const LogSink> previous;
    {
        SinkSlot& s = slot();
        std::lock_guard<std::mutex> lock(s.mutex);
        previous = std::exchange(s.sink, std::move(next));
    }
    // `previous` goes here, outside the lock: destroying a sink may report.
}

LogSink getLogSink()
{
    const std::shared_ptr<const LogSink> sink = currentSink();
    return sink ? *sink : LogSink();
}

void reportMessage(const char* context, const char* message, int level, std::ostream& out)
{
    const char* ctx = context ? context : "";
    const char* msg = message ? message : "";
    // The sink is held for the call: another thread (or the sink itself) may
    // install another one meanwhile.
    const std::shared_ptr<const LogSink> sink = currentSink();
    if (sink) {
        (*sink)(ctx, msg, level);
        return;
    }
    // Any level other than 0 and 1, negative ones included, takes the error branch.
    if (level == 0) {
        out << msg << '\n';
    } else if (level == 1) {
        out << "WARNING (" << ctx << "): " << msg << '\n';
    } else {
        out << "ERROR (" << ctx << "): " << msg << '\n';
        out.flush();
        // The error line is flushed before the wait, so it is visible while the program waits for
        // input.
        std::getchar();
    }
    out.flush();
}

std::string makeLocation(const char* signature, const char* file, int line)
{
    std::string text = signature ? signature : "";
    text += "\n@";
    text += file ? file : "";
    text += ':';
    text += std::to_string(line);
    return text;
}

std::string failedCalleeMessage(int result, const char* file, int line)
{
    return "ERROR:\nRESULT: " + std::to_string(result) + "\n" + (file ? file : "") + "\nline\n" +
           std::to_string(line) + "\n";
}

} // namespace halvern_sdk::data_abstraction
