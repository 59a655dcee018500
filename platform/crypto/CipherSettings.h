#pragma once
// The cipher key and initialisation vector of enciphered data files and logs.
//
// They are settings, never part of the program: ZARUN_CIPHER_KEY and
// ZARUN_CIPHER_IV (32 hex digits each), or ZARUN_CIPHER_KEY_FILE naming a file
// whose first line is the key's hex and whose second line is the IV's hex.
// Neither value ever appears in an error text.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvern_sdk::platform {

struct CipherSettings {
    std::array<uint8_t, 16> key{};
    std::array<uint8_t, 16> iv{};
};

// Exactly 32 hex digits (either case) after trimming surrounding white space.
std::optional<std::array<uint8_t, 16>> parseHex128(std::string_view text);

// Reads the settings from the environment: the two variables when either is
// set, otherwise the key file. On failure returns nothing and sets `error` to
// a text that names the setting at fault but never its value.
std::optional<CipherSettings> loadCipherSettings(std::string& error);

} // namespace halvern_sdk::platform
