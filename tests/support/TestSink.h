#pragma once
// Captures reports for the duration of a test and restores the sink before.

#include <mutex>
#include <string>
#include <vector>

#include "data_abstraction/ErrorReport.h"

namespace halvern_sdk::test {

struct Report {
    std::string context;
    std::string message;
    int level;
};

class CapturingSink {
public:
    CapturingSink();
    ~CapturingSink();
    CapturingSink(const CapturingSink&) = delete;
    CapturingSink& operator=(const CapturingSink&) = delete;

    std::vector<Report> reports() const;
    // True when some report's message equals `message` (and `level`, when given).
    bool has(const std::string& message, int level = -1) const;
    // True when some report's message contains `fragment`.
    bool contains(const std::string& fragment) const;
    size_t count() const;
    void clear();

private:
    mutable std::mutex m_mutex;
    std::vector<Report> m_reports;
    data_abstraction::LogSink m_previous;
};

} // namespace halvern_sdk::test
