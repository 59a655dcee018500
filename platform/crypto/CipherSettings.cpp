/*
 * Loads the cipher key and IV from the environment. It prefers the two hex variables and falls
 * back to a key file named by a third. Both paths share parseHex128. Every failure returns
 * nothing, with an error that names the setting or file line but never its contents.
 */
#include "platform/crypto/CipherSettings.h"

#include <cstdlib>
#include <fstream>

namespace halvern_sdk::platform {

namespace {

int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string_view trim(std::string_view text)
{
    const char* space = " \t\r\n\f\v";
    const size_t first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    const size_t last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

const char* environmentValue(const char* name)
{
    const char* value = std::getenv(name);
    // An empty variable is treated as unset, so it neither selects the variable path nor names a
    // key file.
    return (value != nullptr && value[0] != '\0') ? value : nullptr;
}

std::optional<CipherSettings> fromVariables(const char* keyText, const char* ivText,
                                            std::string& error)
{
    // Reached when at least one of the pair is set; the error names whichever of the two is
    // missing.
    if (keyText == nullptr || ivText == nullptr) {
        error = std::string("cipher setting ") +
                (keyText == nullptr ? "ZARUN_CIPHER_KEY" : "ZARUN_CIPHER_IV") + " is not set";
        return std::nullopt;
    }
    const auto key = parseHex128(keyText);
    if (!key) {
        error = "cipher setting ZARUN_CIPHER_KEY is not 32 hex digits";
        return std::nullopt;
    }
    const auto iv = parseHex128(ivText);
    if (!iv) {
        error = "cipher setting ZARUN_CIPHER_IV is not 32 hex digits";
        return std::nullopt;
    }
    return CipherSettings{*key, *iv};
}

std::optional<CipherSettings> fromKeyFile(const std::string& path, std::string& error)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = "cipher key file named by ZARUN_CIPHER_KEY_FILE cannot be read: " + path;
        return std::nullopt;
    }
    std::string keyLine;
    std::string ivLine;
    std::getline(file, keyLine);
    std::getline(file, ivLine);
    const auto key = parseHex128(keyLine);
    if (!key) {
        error = "cipher key file " + path + ": line 1 (key) is not 32 hex digits";
        return std::nullopt;
    }
    const auto iv = parseHex128(ivLine);
    if (!iv) {
        error = "cipher key file " + path + ": line 2 (IV) is not 32 hex digits";
        return std::nullopt;
    }
    return CipherSettings{*key, *iv};
}

} // namespace

std::optional<std::array<uint8_t, 16>> parseHex128(std::string_view text)
{
    text = trim(text);
    // Trimming first lets surrounding spaces or a trailing carriage return from a CRLF file pass.
    // Anything but exactly 32 characters after that is refused.
    if (text.size() != 32) return std::nullopt;
    std::array<uint8_t, 16> bytes{};
    for (size_t i = 0; i < bytes.size(); ++i) {
        const int high = hexValue(text[2 * i]);
        const int low = hexValue(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // The first digit of each pair is the high nibble: "1f" gives 1*16+15 = 31.
        bytes[i] = static_cast<uint8_t>(high * 16 + low);
    }
    return bytes;
}

std::optional<CipherSettings> loadCipherSettings(std::string& error)
{
    const char* keyText = environmentValue("ZARUN_CIPHER_KEY");
    const char* ivText = environmentValue("ZARUN_CIPHER_IV");
    // Either variable being set commits to the variable path, so a key file is ignored even when
    // the other variable is absent.
    if (keyText != nullptr || ivText != nullptr) return fromVariables(keyText, ivText, error);
    if (const char* file = environmentValue("ZARUN_CIPHER_KEY_FILE")) return fromKeyFile(file, error);
    error = "no cipher key: set ZARUN_CIPHER_KEY and ZARUN_CIPHER_IV, or ZARUN_CIPHER_KEY_FILE";
    return std::nullopt;
}

} // namespace halvern_sdk::platform
