#pragma once
// Whether this test runs under a sanitizer (the build's ZARUN_SANITIZE, which
// gives the test targets ZARUN_TEST_UNDER_SANITIZER), whose instrumentation
// makes the engine many times slower. A scene check that would outlast its
// time limit there runs a shorter scene of the same kind (the same users,
// fewer seconds), never a looser floor.

namespace halvern_sdk::test {

#if defined(ZARUN_TEST_UNDER_SANITIZER)
inline constexpr bool kUnderSanitizer = true;
#else
inline constexpr bool kUnderSanitizer = false;
#endif

} // namespace halvern_sdk::test
