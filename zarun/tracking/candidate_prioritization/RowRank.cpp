/*
 * Turns each candidate's v coordinate into a dense row rank by truncating, clamping and removing
 * duplicate rows, then finding each row in the sorted list of distinct rows. Also reads the
 * rectified window's row count from the cache's banded ring.
 */
#include "zarun/tracking/candidate_prioritization/RowRank.h"

#include <algorithm>
#include <cmath>

namespace halvern_sdk::zarun {

RowRanks rankRows(const std::vector<float>& v, int height)
{
    std::vector<int> rows;
    rows.reserve(v.size());
    for (float value : v) {
        // Truncated as a float first: a coordinate far outside int's range
        // (or not a number) must not overflow the conversion.
        float t = std::trunc(value);
        // The negated comparison also catches NaN, because every comparison with NaN is false, so
        // NaN becomes -1e9.
        if (!(t >= -1.0e9f)) t = -1.0e9f;
        if (t > 1.0e9f) t = 1.0e9f;
        int row = static_cast<int>(t);
        if (height > 0) row = std::clamp(row, 0, height - 1);
        rows.push_back(row);
    }
    std::vector<int> marked = rows;
    std::sort(marked.begin(), marked.end());
    marked.erase(std::unique(marked.begin(), marked.end()), marked.end());
    RowRanks out;
    out.marked = static_cast<int>(marked.size());
    out.rank.reserve(rows.size());
    // lower_bound in the sorted distinct rows gives the row's index there. For example, v {5.7,
    // 2.0, 5.1, -3} with height 10 gives rows {5, 2, 5, 0} and distinct rows {0, 2, 5}, so ranks
    // are {2, 1, 2, 0} and marked is 3.
    for (int row : rows) {
        out.rank.push_back(static_cast<int>(std::lower_bound(marked.begin(), marked.end(), row) - marked.begin()));
    }
    return out;
}

int bandedFrameRows(const ZarunCache& cache, int fallback)
{
    const auto& ring = cache.m_remappedBandedFrameBuffer;
    if (!ring || ring->buffer.empty()) return fallback;
    return ring->buffer.front().rows;
}

} // namespace halvern_sdk::zarun
