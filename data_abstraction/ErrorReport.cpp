#include "data_abstraction/ErrorReport.h"

#include <cstdio>
#include <ostream>

namespace halvern_sdk::data_abstraction {

namespace {
LogSink& installedSink()
{
    static LogSink sink;
    return sink;
}
} // namespace

void setLogSink(LogSink sink) { installedSink() = std::move(sink); }

LogSink getLogSink() { return installedSink(); }

void reportMessage(const char* context, const char* message, int level, std::ostream& out)
{
    const char* ctx = context ? context : "";
    const char* msg = message ? message : "";
    // Call a copy: a sink may install another sink while it handles the report.
    // (Replacing the sink while other threads report is not safe either way;
    // the engine only does it before its threads start and after they end.)
    const LogSink sink = installedSink();
    if (sink) {
        sink(ctx, msg, level);
        return;
    }
    if (level == 0) {
        out << msg << '\n';
    } else if (level == 1) {
        out << "WARNING (" << ctx << "): " << msg << '\n';
    } else {
        out << "ERROR (" << ctx << "): " << msg << '\n';
        out.flush();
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
