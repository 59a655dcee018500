#pragma once

#include <string>

namespace halvern_sdk::test {

// The generated calibration file (its XML text) with one field of one
// matrix node replaced: `field` is "rows", "cols", "dt" or "data". Empty
// when the text holds no such field.
inline std::string withMatrixField(const std::string& text, const std::string& node, const std::string& field,
                                   const std::string& value)
{
    const size_t at = text.find("<" + node + " ");
    if (at == std::string::npos) return {};
    const size_t from = text.find("<" + field + ">", at);
    if (from == std::string::npos) return {};
    const size_t to = text.find("</" + field + ">", from);
    if (to == std::string::npos) return {};
    std::string out = text;
    out.replace(from + field.size() + 2, to - from - field.size() - 2, value);
    return out;
}

} // namespace halvern_sdk::test
