/*
 * Records each report sent to the SDK log sink while a CapturingSink lives: the constructor saves
 * the sink installed before and installs one that appends to a mutex-guarded list, and the
 * destructor puts the saved sink back. The queries read that list under the same mutex, so reports
 * may arrive from other threads meanwhile.
 */
#include "tests/support/TestSink.h"

namespace halvern_sdk::test {

CapturingSink::CapturingSink() : m_previous(data_abstraction::getLogSink())
{
    data_abstraction::setLogSink([this](const char* ctx, const char* msg, int level) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A null context or message is stored as an empty string.
        m_reports.push_back({ctx ? ctx : "", msg ? msg : "", level});
    });
}

CapturingSink::~CapturingSink() { data_abstraction::setLogSink(m_previous); }

std::vector<Report> CapturingSink::reports() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_reports;
}

bool CapturingSink::has(const std::string& message, int level) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& r : m_reports)
        if (r.message == message && (level < 0 || r.level == level)) return true;
    return false;
}

bool CapturingSink::contains(const std::string& fragment) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& r : m_reports)
        if (r.message.find(fragment) != std::string::npos) return true;
    return false;
}

size_t CapturingSink::count() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_reports.size();
}

void CapturingSink::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_reports.clear();
}

} // namespace halvern_sdk::test
