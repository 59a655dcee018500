#pragma once
// A benchmark's first call of what it times makes that call's buffers: tens
// of megabytes touched afresh cost a tenth of a second or more on a busy
// machine, and the library calls a benchmark function anew for every run
// (each count of iterations, each repetition). A run of a few iterations
// would report that first call as its figure, and a run of a few dozen would
// carry it in its figure. timeWarm makes the first call untimed.

#include <benchmark/benchmark.h>

namespace halvern_sdk::bench {

// Calls `step` once untimed, then once per iteration. `step` returns false
// when it failed, which ends the run as an error.
template <typename Step>
void timeWarm(benchmark::State& state, Step&& step)
{
    if (!step()) {
        state.SkipWithError("the untimed first call failed");
        return;
    }
    for (auto _ : state) {
        if (!step()) {
            state.SkipWithError("a timed call failed");
            break;
        }
    }
}

} // namespace halvern_sdk::bench
