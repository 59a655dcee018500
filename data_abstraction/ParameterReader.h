#pragma once
// The one way a module reads its keys: every key must be present and of
// exactly the stored type, else the read stops with a report and
// RESULT_BAD_PARAMETER, and no member is left half-set behind a 0 result.
//
//   ParameterReader read(params);
//   read("max_iterations", m_maxIterations);
//   read("bandwidth", m_bandwidth);
//   if (!read.ok()) return read.result();
//
// After the first failure later reads do nothing, so the report names the
// first missing key only, as the engine's modules always have. Targets are
// written only when the value reads back; a caller that needs all-or-nothing
// reads into locals first.

#include <initializer_list>
#include <string>
#include <typeinfo>

#include "data_abstraction/ErrorReport.h"
#include "data_abstraction/ParameterSet.h"

namespace halvern_sdk::data_abstraction {

// The longest side, in pixels, of any camera image the engine is set up for,
// with room to spare (the cameras' largest mode is 1280 x 800). A size read
// from a file that is measured in pixels of an image (a frame side, a kernel
// side, a search radius) beyond it is damage rather than a setting: the
// tables, kernels and rings made from it would ask for gigabytes, or for work
// no frame interval holds.
inline constexpr int LARGEST_IMAGE_SIDE = 4096;

// The longest history, in frames, a setting may ask to keep: ten minutes at
// the cameras' fastest 60 frames a second. Histories are kept in rings made
// at their full length (or growing to it), so a longer one read from a file
// would ask for memory no session uses.
inline constexpr int LONGEST_FRAME_HISTORY = 36000;

class ParameterReader {
public:
    explicit ParameterReader(const ParameterSet& params) : m_params(params) {}

    // Reads `key` into `out`. A missing key is reported as
    // "Parameter <key> not found!" (or `missingText` when given); a value of
    // another type as "Parameter <key> has the wrong type!".
    template <typename T>
    ParameterReader& operator()(const std::string& key, T& out, const std::string& missingText = {})
    {
        if (m_result != RESULT_OK) return *this;
        if (!m_params.isDefined(key)) {
            fail(missingText.empty() ? "Parameter " + key + " not found!" : missingText);
            return *this;
        }
        const Parameter& parameter = m_params[key];
        if (!parameter.holds<T>()) {
            fail("Parameter " + key + " has the wrong type!");
            return *this;
        }
        parameter >> out;
        return *this;
    }

    // Reads `key` stored as either of the types `Held...` (settings that files
    // write one way or the other, such as a frame size as UINT or INT) and
    // converts it to `out`'s type. Another type fails with `wrongTypeText`
    // (default "Parameter <key> has the wrong type!").
    template <typename... Held, typename T>
    ParameterReader& either(const std::string& key, T& out, const std::string& wrongTypeText = {})
    {
        static_assert(sizeof...(Held) > 0, "name the stored types");
        if (m_result != RESULT_OK) return *this;
        if (!m_params.isDefined(key)) {
            fail("Parameter " + key + " not found!");
            return *this;
        }
        const Parameter& parameter = m_params[key];
        const bool read = (readAs<Held>(parameter, out) || ...);
        if (!read) fail(wrongTypeText.empty() ? "Parameter " + key + " has the wrong type!" : wrongTypeText);
        return *this;
    }

    // Reads `key` when present; absent keys leave `out` as it is and are no
    // failure. A present key of the wrong type still fails.
    template <typename T>
    ParameterReader& optional(const std::string& key, T& out)
    {
        if (m_result != RESULT_OK || !m_params.isDefined(key)) return *this;
        return (*this)(key, out);
    }

    // Lets a module add its own range check to the same chain: a false
    // `condition` reports `text` and fails the read.
    ParameterReader& require(bool condition, const std::string& text)
    {
        if (m_result == RESULT_OK && !condition) fail(text);
        return *this;
    }

    // The same chain's check of a size in pixels read from `key`: more than
    // LARGEST_IMAGE_SIDE is reported as
    // "Parameter <key> exceeds 4096 pixels: <value>".
    ParameterReader& requireImageSide(const std::string& key, long long value)
    {
        return require(value <= LARGEST_IMAGE_SIDE, "Parameter " + key + " exceeds " +
                                                        std::to_string(LARGEST_IMAGE_SIDE) +
                                                        " pixels: " + std::to_string(value));
    }

    // The same for a length in frames: more than LONGEST_FRAME_HISTORY is
    // reported as "Parameter <key> exceeds 36000 frames: <value>".
    ParameterReader& requireFrameHistory(const std::string& key, long long value)
    {
        return require(value <= LONGEST_FRAME_HISTORY, "Parameter " + key + " exceeds " +
                                                           std::to_string(LONGEST_FRAME_HISTORY) +
                                                           " frames: " + std::to_string(value));
    }

    // For modules that test every key for presence before reading any: the
    // first of `keys` that `params` lacks is reported as
    // "Parameter <key> not found!" and gives RESULT_BAD_PARAMETER; 0 when
    // all are there.
    static RESULT requirePresent(const ParameterSet& params, std::initializer_list<const char*> keys)
    {
        for (const char* key : keys) {
            if (!params.isDefined(key)) {
                ZARUN_REPORT_ERROR("Parameter " + std::string(key) + " not found!");
                return RESULT_BAD_PARAMETER;
            }
        }
        return RESULT_OK;
    }

    bool ok() const { return m_result == RESULT_OK; }
    RESULT result() const { return m_result; }

private:
    template <typename Held, typename T>
    static bool readAs(const Parameter& parameter, T& out)
    {
        if (!parameter.holds<Held>()) return false;
        Held value{};
        parameter >> value;
        out = static_cast<T>(value);
        return true;
    }

    void fail(const std::string& text)
    {
        ZARUN_REPORT_ERROR(text);
        m_result = RESULT_BAD_PARAMETER;
    }

    const ParameterSet& m_params;
    RESULT m_result = RESULT_OK;
};

} // namespace halvern_sdk::data_abstraction
