// The cipher must match the reference command-line tool byte for byte, since
// files enciphered elsewhere have to stay readable.

#include "platform/crypto/Aes128Cbc.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/TempDir.h"

namespace halvern_sdk::platform {
namespace {

constexpr const char* kKeyHex = "2b7e151628aed2a6abf7158809cf4f3c";
constexpr const char* kIvHex = "000102030405060708090a0b0c0d0e0f";

// Dereferences both parses unchecked, so kKeyHex and kIvHex must stay exactly 32 hex digits.
CipherSettings testSettings()
{
    return CipherSettings{*parseHex128(kKeyHex), *parseHex128(kIvHex)};
}

// Byte i is (i * 37 + 11) mod 256, so byte 0 is 11 and byte 1 is 48; the pattern is fixed but
// varied, giving both tools the same non-uniform input.
std::vector<uint8_t> sample(size_t size)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((i * 37 + 11) & 0xFF);
    return bytes;
}

void writeBytes(const std::filesystem::path& file, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> readBytes(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs the reference tool on fixed arguments; `direction` is "-e" or "-d".
bool referenceCipher(const char* direction, const std::filesystem::path& in,
                     const std::filesystem::path& out)
{
    // Key and IV go in as hex through -K and -iv, so the tool uses them as given rather than
    // deriving them from a password; paths are single-quoted for the shell and messages are
    // discarded, leaving the exit status as the only sign of failure.
    const std::string command = std::string("/usr/bin/openssl enc -aes-128-cbc ") + direction +
                                " -K " + kKeyHex + " -iv " + kIvHex + " -in '" + in.string() +
                                "' -out '" + out.string() + "' 2>/dev/null";
    return std::system(command.c_str()) == 0;
}

class Aes128CbcReference : public ::testing::TestWithParam<size_t> {};

TEST_P(Aes128CbcReference, MatchesReferenceToolBothWays)
{
    if (!std::filesystem::exists("/usr/bin/openssl")) GTEST_SKIP() << "no /usr/bin/openssl";
    test::TempDir dir;
    const std::vector<uint8_t> plain = sample(GetParam());

    // Ours enciphers exactly as the reference does, padding included.
    writeBytes(dir / "plain", plain);
    ASSERT_TRUE(referenceCipher("-e", dir / "plain", dir / "reference.enc"));
    std::vector<uint8_t> ours;
    ASSERT_EQ(aes128CbcEncrypt(testSettings(), plain.data(), plain.size(), ours).status,
              AesStatus::Ok);
    EXPECT_EQ(ours, readBytes(dir / "reference.enc"));
    // Padding always adds 1 to 16 bytes, so 0 or 15 bytes give 16, and 16 or 17 give 32.
    EXPECT_EQ(ours.size(), (plain.size() / 16 + 1) * 16);

    // And the reference deciphers ours, while ours deciphers the reference's.
    writeBytes(dir / "ours.enc", ours);
    // Deciphering in both directions checks that the padding each side writes is the padding the
    // other accepts.
    ASSERT_TRUE(referenceCipher("-d", dir / "ours.enc", dir / "reference.dec"));
    EXPECT_EQ(readBytes(dir / "reference.dec"), plain);
    std::vector<uint8_t> back;
    const std::vector<uint8_t> reference = readBytes(dir / "reference.enc");
    ASSERT_EQ(aes128CbcDecrypt(testSettings(), reference.data(), reference.size(), back).status,
              AesStatus::Ok);
    EXPECT_EQ(back, plain);
}

// The sizes cover empty input, one short of a block, exactly one block, one over, and many blocks,
// each needing a different padding length.
INSTANTIATE_TEST_SUITE_P(Sizes, Aes128CbcReference, ::testing::Values(0, 15, 16, 17, 256));

// Equal output from two calls shows no chaining state carries over; each call starts again from
// the IV.
TEST(Aes128Cbc, EveryCallStartsFromTheIv)
{
    const std::vector<uint8_t> plain = sample(40);
    std::vector<uint8_t> first;
    std::vector<uint8_t> second;
    aes128CbcEncrypt(testSettings(), plain.data(), plain.size(), first);
    aes128CbcEncrypt(testSettings(), plain.data(), plain.size(), second);
    EXPECT_EQ(first, second);
}

TEST(Aes128Cbc, BadCipherTextFailsAndGivesNothing)
{
    const std::vector<uint8_t> plain = sample(20);
    std::vector<uint8_t> cipher;
    ASSERT_EQ(aes128CbcEncrypt(testSettings(), plain.data(), plain.size(), cipher).status,
              AesStatus::Ok);

    // The 20-byte sample enciphers to 32 bytes, so dropping one leaves 31, not a multiple of 16.
    std::vector<uint8_t> truncated(cipher.begin(), cipher.end() - 1);
    std::vector<uint8_t> badPadding = cipher;
    // Index size-17 is the last byte of the first block; CBC XORs it into the second block's
    // decryption, so the change lands on the final plain byte, which holds the padding length.
    badPadding[badPadding.size() - 17] ^= 0x5A;  // spoils the last block's padding
    CipherSettings otherKey = testSettings();
    otherKey.key[0] ^= 1;

    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        CipherSettings settings;
    };
    const Case cases[] = {
        {"length not a multiple of 16", truncated, testSettings()},
        {"empty", {}, testSettings()},
        {"invalid padding", badPadding, testSettings()},
        {"wrong key", cipher, otherKey},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting out non-empty lets the check below prove a failure clears the output rather
        // than leaving it as it was.
        std::vector<uint8_t> out = {1, 2, 3};
        EXPECT_EQ(aes128CbcDecrypt(c.settings, c.bytes.data(), c.bytes.size(), out).status,
                  AesStatus::CipherFailed);
        EXPECT_TRUE(out.empty());
    }
}

} // namespace
} // namespace halvern_sdk::platform
