#pragma once
// The one container of named settings: every value is read back only as
// exactly the type it was stored with.

#include <boost/any.hpp>

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "data_abstraction/ErrorReport.h"

namespace halvern_sdk::data_abstraction {

// One value of any copyable type. Pointer values are kept as pointers: the
// Parameter never owns what they point to.
class Parameter {
public:
    Parameter() = default;

    template <typename T>
    explicit Parameter(const T& value) : m_value(value)
    {
    }

    // Copies the held value into `out` when its type is exactly T. On any
    // other type (or no value) the mismatch is reported at level 2 and `out`
    // keeps its content.
    template <typename T>
    void operator>>(T& out) const
    {
        try {
            out = boost::any_cast<const T&>(m_value);
        } catch (const boost::bad_any_cast&) {
            ZARUN_REPORT_ERROR("couldn't read parameter, check types!");
        }
    }

    // True when the held value's type is exactly T (no report).
    template <typename T>
    bool holds() const
    {
        return !m_value.empty() && m_value.type() == typeid(T);
    }

    const boost::any& value() const { return m_value; }

private:
    boost::any m_value;
};

class ParameterSet {
public:
    using Entries = std::map<std::string, Parameter>;

    ParameterSet() = default;
    ~ParameterSet() = default;
    // Copies take the entries, never the mutex: each set has its own.
    ParameterSet(const ParameterSet& other) : m_entries(other.m_entries) {}
    ParameterSet& operator=(const ParameterSet& other)
    {
        if (this != &other) m_entries = other.m_entries;
        return *this;
    }
    ParameterSet(ParameterSet&& other) noexcept : m_entries(std::move(other.m_entries)) {}
    ParameterSet& operator=(ParameterSet&& other) noexcept
    {
        if (this != &other) m_entries = std::move(other.m_entries);
        return *this;
    }

    // Stores a copy of `value` under `key`, replacing a value of any type.
    // The only locked operation: several threads may store at once.
    template <typename T>
    RESULT set(std::string key, const T& value)
    {
        Parameter parameter(value);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_entries.insert_or_assign(std::move(key), std::move(parameter));
        return RESULT_OK;
    }

    // A text literal is kept as a std::string: a stored character pointer
    // would dangle and would not read back as text.
    RESULT set(std::string key, const char* value)
    {
        return set(std::move(key), std::string(value ? value : ""));
    }

    bool isDefined(const std::string& key) const { return m_entries.count(key) != 0; }

    // An absent key goes to the process-wide sink at level 2 (context
    // "ParameterSet::operator[]") and then throws std::out_of_range. Never
    // inserts.
    const Parameter& operator[](const std::string& key) const;

    // Adds a copy of every entry of `other` whose key this set lacks; keys
    // already present keep their values. Always 0.
    RESULT merge(const ParameterSet& other);

    const Entries& entries() const { return m_entries; }
    bool empty() const { return m_entries.empty(); }
    size_t size() const { return m_entries.size(); }

private:
    Entries m_entries;
    std::mutex m_mutex;
};

} // namespace halvern_sdk::data_abstraction
