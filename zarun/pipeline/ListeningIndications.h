#pragma once
// What the flow-control pipeline reads of its two listening sub-pipelines
// besides the pipeline contract: the coarse stage's confirmed wake-up, the
// fine stage's time-out and the fine stage's restart. A listening pipeline
// derives from this beside its pipeline base; the defaults answer "nothing
// happened", so a sub-pipeline without them simply never switches.
//
// Threads: read on the flow-control pipeline's frame thread between the
// sub-pipeline's frames.

#include "data_abstraction/ErrorReport.h"

namespace halvern_sdk::zarun {

class ListeningIndications {
public:
    virtual ~ListeningIndications() = default;

    // Coarse listening: a wake-up hypothesis is confirmed; the region around
    // it is the pipeline's tracked zone. Cleared by the pipeline's reset.
    virtual bool switchToFineIndicated() const { return false; }
    // Fine listening: the time limit ran out without a confirmed finger in
    // the frame just processed.
    virtual bool timeLimitReached() const { return false; }
    // Fine listening: restores the per-wake-up counters and timers.
    virtual RESULT resetVariables() { return RESULT_OK; }
};

} // namespace halvern_sdk::zarun
