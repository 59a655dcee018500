#include "data_abstraction/ParameterSet.h"

#include <stdexcept>
#include <utility>

namespace halvern_sdk::data_abstraction {

const boost::any& Parameter::value() const
{
    static const boost::any none;
    return m_value ? *m_value : none;
}

ParameterSet& ParameterSet::operator=(const ParameterSet& other)
{
    if (this == &other) return *this;
    // Never two sets' locks at once: two threads assigning two sets to each
    // other could not deadlock. The old entries go after the lock is freed.
    Entries entries = other.entries();
    std::unique_lock lock(m_mutex);
    m_entries.swap(entries);
    return *this;
}

ParameterSet& ParameterSet::operator=(ParameterSet&& other) noexcept
{
    if (this == &other) return *this;
    Entries entries = other.takeEntries();
    std::unique_lock lock(m_mutex);
    m_entries.swap(entries);
    return *this;
}

ParameterSet::Entries ParameterSet::takeEntries()
{
    std::unique_lock lock(m_mutex);
    return std::exchange(m_entries, Entries{});
}

Parameter ParameterSet::operator[](const std::string& key) const
{
    {
        std::shared_lock lock(m_mutex);
        const auto it = m_entries.find(key);
        if (it != m_entries.end()) return it->second;
    }

    // Straight to the sink, not through reportError: without a sink nothing is
    // printed and nobody waits for a key; the exception below is the failure.
    const std::string message = "The parameter " + key + " is not defined.";
    if (LogSink sink = getLogSink()) sink("ParameterSet::operator[]", message.c_str(), 2);
    throw std::out_of_range("The parameter " + key + " is not defined.");
}

RESULT ParameterSet::merge(const ParameterSet& other)
{
    if (&other == this) return RESULT_OK;
    const Entries theirs = other.entries();
    std::unique_lock lock(m_mutex);
    for (const auto& [key, parameter] : theirs) m_entries.try_emplace(key, parameter);
    return RESULT_OK;
}

} // namespace halvern_sdk::data_abstraction
