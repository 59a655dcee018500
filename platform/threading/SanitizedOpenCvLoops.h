#pragma once
// OpenCV's own loops (inside its matchers, filters and conversions) run on
// oneTBB's workers, where the thread sanitizer cannot see the hand-off of
// their results to the caller. Under the thread sanitizer this hands
// OpenCV's loops to the threads that run the parallel helpers' work
// (ParallelInvoke.h, SanitizedPool.cpp) instead, through OpenCV's backend
// interface; in any other build it does nothing. Call it at the start of
// main, before any OpenCV call and before any other thread starts, as OpenCV
// asks.

namespace halvern_sdk::platform {

#if defined(__SANITIZE_THREAD__)
void runOpenCvLoopsWhereTheSanitizerSees();
#else
inline void runOpenCvLoopsWhereTheSanitizerSees() {}
#endif

} // namespace halvern_sdk::platform
