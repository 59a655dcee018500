#include "platform/crypto/CipherSettings.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "tests/platform/crypto/ScopedCipherEnvironment.h"
#include "tests/support/TempDir.h"

namespace halvern_sdk::platform {
namespace {

constexpr const char* kKeyHex = "00112233445566778899AABBCCDDEEFF";
constexpr const char* kIvHex = "0f0e0d0c0b0a09080706050403020100";

// Clears the three settings for the test and puts back what was there.
class CipherEnvironment : public ::testing::Test {
protected:
    // As a member it is built before each test body and destroyed after it, so every setenv a test
    // makes is undone.
    test::ScopedCipherEnvironment m_cleared;
};

TEST(CipherSettings, ParsesExactly32HexDigits)
{
    // Surrounding spaces and the line ending are trimmed, and upper and lower case digits both
    // parse.
    const auto bytes = parseHex128(" 00112233445566778899aAbBcCdDeEfF\r\n");
    ASSERT_TRUE(bytes);
    EXPECT_EQ((*bytes)[0], 0x00);
    EXPECT_EQ((*bytes)[1], 0x11);
    EXPECT_EQ((*bytes)[15], 0xFF);

    // Each bad input breaks one rule: empty, 33 digits, 31, a non-hex g, an inner space, and a 0x
    // prefix that keeps the length at 32 but puts an x among the digits.
    for (const char* bad : {"", "0011223344556677889900aabbccddee0", "00112233445566778899aabbccddeef",
                            "00112233445566778899aabbccddeefg", "0011223344556677 8899aabbccddeeff",
                            "0x112233445566778899aabbccddeeff"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parseHex128(bad));
    }
}

TEST_F(CipherEnvironment, ReadsKeyAndIvFromTheEnvironment)
{
    setenv("ZARUN_CIPHER_KEY", kKeyHex, 1);
    setenv("ZARUN_CIPHER_IV", kIvHex, 1);
    std::string error;
    const auto settings = loadCipherSettings(error);
    ASSERT_TRUE(settings) << error;
    EXPECT_EQ(settings->key, *parseHex128(kKeyHex));
    EXPECT_EQ(settings->iv, *parseHex128(kIvHex));
}

TEST_F(CipherEnvironment, ReadsTheKeyFile)
{
    test::TempDir dir;
    // The file holds the key on its first line and the IV on its second; the CRLF after the key
    // must not spoil it.
    const auto file = test::writeFile(dir / "cipher.key", std::string(kKeyHex) + "\r\n" + kIvHex + "\n");
    setenv("ZARUN_CIPHER_KEY_FILE", file.c_str(), 1);
    std::string error;
    const auto settings = loadCipherSettings(error);
    ASSERT_TRUE(settings) << error;
    EXPECT_EQ(settings->key, *parseHex128(kKeyHex));
    EXPECT_EQ(settings->iv, *parseHex128(kIvHex));
}

TEST_F(CipherEnvironment, MissingOrMalformedSettingsFailWithoutShowingTheKey)
{
    test::TempDir dir;
    const std::string badKey = "00112233445566778899AABBCCDDEEF";  // 31 digits
    const auto keyOnly = test::writeFile(dir / "key-only", std::string(kKeyHex) + "\n");
    const auto badIvFile = test::writeFile(dir / "bad-iv", std::string(kKeyHex) + "\nzz\n");

    struct Case {
        const char* name;
        const char* key;
        const char* iv;
        std::string file;
        const char* expected;  // a fragment of the error text
    };
    const Case cases[] = {
        {"nothing set", nullptr, nullptr, "", "no cipher key"},
        {"IV missing", kKeyHex, nullptr, "", "ZARUN_CIPHER_IV"},
        {"key missing", nullptr, kIvHex, "", "ZARUN_CIPHER_KEY"},
        {"key too short", badKey.c_str(), kIvHex, "", "ZARUN_CIPHER_KEY"},
        {"IV not hex", kKeyHex, "zz", "", "ZARUN_CIPHER_IV"},
        {"key file missing", nullptr, nullptr, (dir / "absent").string(), "cannot be read"},
        {"key file without IV", nullptr, nullptr, keyOnly.string(), "line 2"},
        {"key file with bad IV", nullptr, nullptr, badIvFile.string(), "line 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All three are cleared for each case, since the cases share one fixture and would
        // otherwise inherit the previous case's settings.
        unsetenv("ZARUN_CIPHER_KEY");
        unsetenv("ZARUN_CIPHER_IV");
        unsetenv("ZARUN_CIPHER_KEY_FILE");
        if (c.key) setenv("ZARUN_CIPHER_KEY", c.key, 1);
        if (c.iv) setenv("ZARUN_CIPHER_IV", c.iv, 1);
        if (!c.file.empty()) setenv("ZARUN_CIPHER_KEY_FILE", c.file.c_str(), 1);
        std::string error;
        EXPECT_FALSE(loadCipherSettings(error));
        EXPECT_NE(error.find(c.expected), std::string::npos) << error;
        // Neither the good key nor the malformed one may appear in the message, even when that key
        // is the value being rejected.
        EXPECT_EQ(error.find(kKeyHex), std::string::npos) << error;
        EXPECT_EQ(error.find(badKey), std::string::npos) << error;
    }
}

} // namespace
} // namespace halvern_sdk::platform
