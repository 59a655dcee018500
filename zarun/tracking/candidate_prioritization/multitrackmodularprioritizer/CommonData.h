#pragma once
// What the multi-track prioritiser shares with its three steps each frame:
// the time step, the calibration, the frame's intermediate results and the
// master camera's template detector. The prioritiser owns the record and
// fills it before the steps run; the steps only read it.

#include <cstdint>

#include "data_abstraction/GeometricalCalibData.h"
#include "data_abstraction/ParameterSet.h"

namespace halvern_sdk::zarun::linemod {
class LineMod;
}

namespace halvern_sdk::data_abstraction {

struct CommonData {
    // Seconds between the previous and the current frame's master stamps;
    // -32768.0f after a reset and before the first frame.
    float dt = -32768.0f;
    GEOMETRICAL_CALIB_DATA calibration;
    ParameterSet* intermediateResults = nullptr;       // the current frame's, not owned
    const zarun::linemod::LineMod* lineMod = nullptr; // null until fetched after a reset
    // Master stamp (ms) of the previous frame; never reset.
    uint64_t lastTimestamp = 0;
};

} // namespace halvern_sdk::data_abstraction
