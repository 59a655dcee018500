#include "data_abstraction/ParameterSet.h"

#include <stdexcept>

namespace halvern_sdk::data_abstraction {

const Parameter& ParameterSet::operator[](const std::string& key) const
{
    const auto it = m_entries.find(key);
    if (it != m_entries.end()) return it->second;

    // Straight to the sink, not through reportError: without a sink nothing is
    // printed and nobody waits for a key; the exception below is the failure.
    const std::string message = "The parameter " + key + " is not defined.";
    if (LogSink sink = getLogSink()) sink("ParameterSet::operator[]", message.c_str(), 2);
    return m_entries.at(key);
}

RESULT ParameterSet::merge(const ParameterSet& other)
{
    if (&other == this) return RESULT_OK;
    for (const auto& [key, parameter] : other.m_entries) m_entries.try_emplace(key, parameter);
    return RESULT_OK;
}

} // namespace halvern_sdk::data_abstraction
