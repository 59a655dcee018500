#pragma once
// The number that labels a frame's intermediate results ("frameNum" of
// "InterRlt.csv", the ".fgc" mask records). It is the one process-wide
// counter the intermediate-results writer already carries; it starts at 0
// and nothing in the engine advances it.

#include <atomic>
#include <cstdint>

#include "data_abstraction/InterRltWriter.h"

namespace halvern_sdk::zarun {

inline std::atomic<int32_t>& intermediateFrameNumber()
{
    return data_abstraction::globalFrameNumber();
}

} // namespace halvern_sdk::zarun
