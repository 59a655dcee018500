#pragma once
// Sets the cipher settings of the environment for one test and puts back
// what was there before, so that tests never depend on the developer's own
// settings nor leave theirs behind.

#include <array>
#include <cstdlib>
#include <optional>
#include <string>

namespace halvern_sdk::test {

class ScopedCipherEnvironment {
public:
    // All three settings cleared.
    ScopedCipherEnvironment()
    {
        for (size_t i = 0; i < kNames.size(); ++i) {
            const char* value = std::getenv(kNames[i]);
            if (value != nullptr) m_saved[i] = value;
            unsetenv(kNames[i]);
        }
    }

    // Key and IV (32 hex digits each) set, no key file.
    ScopedCipherEnvironment(const char* keyHex, const char* ivHex) : ScopedCipherEnvironment()
    {
        setenv("ZARUN_CIPHER_KEY", keyHex, 1);
        setenv("ZARUN_CIPHER_IV", ivHex, 1);
    }

    ~ScopedCipherEnvironment()
    {
        for (size_t i = 0; i < kNames.size(); ++i) {
            if (m_saved[i]) setenv(kNames[i], m_saved[i]->c_str(), 1);
            else unsetenv(kNames[i]);
        }
    }

    ScopedCipherEnvironment(const ScopedCipherEnvironment&) = delete;
    ScopedCipherEnvironment& operator=(const ScopedCipherEnvironment&) = delete;

private:
    static constexpr std::array<const char*, 3> kNames{"ZARUN_CIPHER_KEY", "ZARUN_CIPHER_IV",
                                                       "ZARUN_CIPHER_KEY_FILE"};
    std::array<std::optional<std::string>, 3> m_saved;
};

} // namespace halvern_sdk::test
