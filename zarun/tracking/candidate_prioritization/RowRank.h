#pragma once
// The row rank the prioritisers share: a candidate's rank is the number of
// distinct candidate rows above its own (smaller row index), so candidates in
// one row share a rank and the highest row has rank 0. Rows are the
// truncated v of each candidate; a row outside the image [0, height) counts
// as the nearest image row, so it can neither index past the image nor
// outrank a candidate on the edge row.

#include <vector>

#include "zarun/shared_modules/ZarunCache.h"

namespace halvern_sdk::zarun {

struct RowRanks {
    std::vector<int> rank; // one per row given, in order
    int marked = 0;        // number of distinct rows
};

// `height` 0 or less: rows are not clamped.
RowRanks rankRows(const std::vector<float>& v, int height);

// The row count of the rectified stereo window (the first frame of the
// cache's banded ring), or `fallback` when the ring is missing or empty.
int bandedFrameRows(const ZarunCache& cache, int fallback);

} // namespace halvern_sdk::zarun
