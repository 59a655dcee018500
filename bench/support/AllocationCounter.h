#pragma once
// Every benchmark executable counts the allocations of the whole process:
// AllocationCounter.cpp replaces the global allocation functions once for
// all (so the benchmarks and their baselines pay the same small count), and
// a benchmark reports the difference over its run.

#include <cstdint>

namespace halvern_sdk::bench {

// Allocations made through the global operator new since the start.
uint64_t allocationCount();

} // namespace halvern_sdk::bench
