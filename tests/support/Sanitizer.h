#pragma once
// Whether this test runs under a sanitizer (the build's ZARUN_SANITIZE),
// whose instrumentation makes the engine many times slower. A scene check
// that would outlast its time limit there runs a shorter scene of the same
// kind (the same users, fewer seconds), never a looser floor.

namespace halvern_sdk::test {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr bool kUnderSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
inline constexpr bool kUnderSanitizer = true;
#else
inline constexpr bool kUnderSanitizer = false;
#endif
#else
inline constexpr bool kUnderSanitizer = false;
#endif

} // namespace halvern_sdk::test
