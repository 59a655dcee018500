#pragma once
// The one container of named settings: every value is read back only as
// exactly the type it was stored with.

#include <boost/any.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "data_abstraction/ErrorReport.h"

namespace halvern_sdk::data_abstraction {

// One value of any copyable type, never changed once stored: copies share
// it, so a reader's copy stays intact while another thread replaces the
// set's entry. Pointer values are kept as pointers: the Parameter never owns
// what they point to.
class Parameter {
public:
    Parameter() = default;

    template <typename T>
    explicit Parameter(const T& value) : m_value(std::make_shared<const boost::any>(value))
    {
    }

    // Copies the held value into `out` when its type is exactly T. On any
    // other type (or no value) the mismatch is reported at level 2 and `out`
    // keeps its content.
    template <typename T>
    void operator>>(T& out) const
    {
        try {
            out = boost::any_cast<const T&>(value());
        } catch (const boost::bad_any_cast&) {
            ZARUN_REPORT_ERROR("couldn't read parameter, check types!");
        }
    }

    // True when the held value's type is exactly T (no report).
    template <typename T>
    bool holds() const
    {
        return m_value && !m_value->empty() && m_value->type() == typeid(T);
    }

    // Valid as long as this Parameter or any copy of it lives.
    const boost::any& value() const;

private:
    std::shared_ptr<const boost::any> m_value;
};

// Any number of threads may read, store and merge at once (the per-camera
// workers of a pipeline publish into one set of intermediate results while
// they read it). Nothing hands out a reference into the set: reads return
// copies, which share the stored value.
class ParameterSet {
public:
    using Entries = std::map<std::string, Parameter>;

    ParameterSet() = default;
    ~ParameterSet() = default;
    // Copies take the entries, never the mutex: each set has its own.
    ParameterSet(const ParameterSet& other) : m_entries(other.entries()) {}
    ParameterSet& operator=(const ParameterSet& other);
    ParameterSet(ParameterSet&& other) noexcept : m_entries(other.takeEntries()) {}
    ParameterSet& operator=(ParameterSet&& other) noexcept;

    // Stores a copy of `value` under `key`, replacing a value of any type.
    template <typename T>
    RESULT set(std::string key, const T& value)
    {
        Parameter parameter(value);
        std::unique_lock lock(m_mutex);
        m_entries.insert_or_assign(std::move(key), std::move(parameter));
        return RESULT_OK;
    }

    // A text literal is kept as a std::string: a stored character pointer
    // would dangle and would not read back as text.
    RESULT set(std::string key, const char* value)
    {
        return set(std::move(key), std::string(value ? value : ""));
    }

    bool isDefined(const std::string& key) const
    {
        std::shared_lock lock(m_mutex);
        return m_entries.count(key) != 0;
    }

    // The value under `key`. An absent key goes to the process-wide sink at
    // level 2 (context "ParameterSet::operator[]") and then throws
    // std::out_of_range. Never inserts.
    Parameter operator[](const std::string& key) const;

    // Adds a copy of every entry of `other` whose key this set lacks; keys
    // already present keep their values. Always 0.
    RESULT merge(const ParameterSet& other);

    // A snapshot of the entries, safe to walk while others store.
    Entries entries() const
    {
        std::shared_lock lock(m_mutex);
        return m_entries;
    }
    bool empty() const
    {
        std::shared_lock lock(m_mutex);
        return m_entries.empty();
    }
    size_t size() const
    {
        std::shared_lock lock(m_mutex);
        return m_entries.size();
    }

private:
    Entries takeEntries();

    Entries m_entries;
    mutable std::shared_mutex m_mutex;
};

} // namespace halvern_sdk::data_abstraction
