#pragma once
// The percentile of a byte sample, as the camera controllers measure it.

#include <algorithm>
#include <vector>

namespace halvern_sdk::utils {

// Sorts `data` ascending in place and returns the element at index
// (n - 1) x p, computed in float and truncated. Requires a non-empty `data`
// and 0 <= p <= 1 (callers check both). Stateless.
inline unsigned char percentile(std::vector<unsigned char>& data, float p)
{
    std::sort(data.begin(), data.end());
    const auto index = static_cast<size_t>(static_cast<float>(data.size() - 1) * p);
    return data[std::min(index, data.size() - 1)];
}

} // namespace halvern_sdk::utils
