/*
 * Tests Encryption's whole-stream encrypt and decrypt under a key and IV taken from the
 * environment, and the MessageEncryptor that gathers log text into fixed blocks and emits each as
 * an enciphered packet. Round trips check that output is padded to whole 16-byte blocks and that
 * equal plain texts give equal cipher texts. The failure tests feed damaged cipher text, streams
 * that deliver fewer bytes than their end position promises, and settings with the IV variable
 * removed. Each must return RESULT_FAILURE, write nothing and report once. Packets are caught
 * through an output callback and split into a 6-byte magic, a 2-byte little-endian length and the
 * cipher bytes.
 */
#include "data_abstraction/Encryption.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/platform/crypto/ScopedCipherEnvironment.h"
#include "tests/support/TestSink.h"

namespace halvern_sdk::data_abstraction {
namespace {

constexpr const char* kKeyHex = "8d2e60365f17c7df1040d7501b4a7b5a";
constexpr const char* kIvHex = "59b5088e6dadc3ad5f27a460872d5929";

// Installs the test key for the test and puts back the settings before.
class TestKey : public test::ScopedCipherEnvironment {
public:
    // Lets each test install this file's key and IV with a single declaration.
    TestKey() : ScopedCipherEnvironment(kKeyHex, kIvHex) {}
};

// EXPECT rather than ASSERT records a failed encipher but still returns whatever was written, so
// the helper can return a value.
std::string encipher(const std::string& plain)
{
    std::istringstream in(plain);
    std::ostringstream out;
    EXPECT_EQ(Encryption::encrypt(in, out), RESULT_OK);
    return out.str();
}

std::string decipher(const std::string& cipher)
{
    std::istringstream in(cipher);
    std::ostringstream out;
    EXPECT_EQ(Encryption::decrypt(in, out), RESULT_OK);
    return out.str();
}

// A stream whose end position promises more bytes than it delivers, as a
// file that shrinks while it is read does.
class ShortBuffer : public std::streambuf {
public:
    // The get area covers every stored byte, while m_claimed is only what a seek to the end
    // reports.
    ShortBuffer(std::string bytes, std::streamoff claimed) : m_bytes(std::move(bytes)), m_claimed(claimed)
    {
        setg(m_bytes.data(), m_bytes.data(), m_bytes.data() + m_bytes.size());
    }

protected:
    // A seek to the end sets m_atEnd, so the end position and any tellg after it report m_claimed.
    // A seek to the beginning rewinds the get area to the first byte. Example: "only ten b" with a
    // claim of 40 reports 40 but delivers 10 bytes.
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override
    {
        if (dir == std::ios_base::end) m_atEnd = true;
        if (dir == std::ios_base::beg) {
            m_atEnd = false;
            setg(m_bytes.data(), m_bytes.data(), m_bytes.data() + m_bytes.size());
            return pos_type(off);
        }
        // Relative seeks after reading report how far the get pointer has moved from the start.
        return m_atEnd ? pos_type(m_claimed + off) : pos_type(gptr() - eback() + off);
    }
    pos_type seekpos(pos_type pos, std::ios_base::openmode mode) override
    {
        // Absolute seeks go through the beginning branch of seekoff.
        return seekoff(off_type(pos), std::ios_base::beg, mode);
    }

private:
    std::string m_bytes;
    std::streamoff m_claimed;
    bool m_atEnd = false;
};

TEST(Encryption, RoundTripsAndPadsToWholeBlocks)
{
    TestKey key;
    test::CapturingSink sink;
    struct Case {
        size_t plain;
        size_t cipher;
    };
    // The cipher is always the next whole 16-byte block above the plain length: 0 and 15 become
    // 16, 16 and 17 become 32, and 256 becomes 272. A text already a whole number of blocks long
    // gains a full extra block.
    for (const Case c : {Case{0, 16}, Case{15, 16}, Case{16, 32}, Case{17, 32}, Case{256, 272}}) {
        SCOPED_TRACE(c.plain);
        std::string plain(c.plain, '\0');
        // Bytes vary as i*7+3, truncated to char, so no block is uniform.
        for (size_t i = 0; i < c.plain; ++i) plain[i] = static_cast<char>(i * 7 + 3);
        const std::string cipher = encipher(plain);
        EXPECT_EQ(cipher.size(), c.cipher);
        EXPECT_EQ(encipher(plain), cipher);  // the IV is fixed: same text, same cipher
        EXPECT_EQ(decipher(cipher), plain);
    }
    EXPECT_EQ(sink.count(), 0u);
}

TEST(Encryption, ExplicitSettingsMatchTheEnvironmentOnes)
{
    TestKey key;
    test::CapturingSink sink;
    std::string error;
    // loadCipherSettings reads the same environment values that the one-argument calls use, and
    // fills error if it cannot.
    const auto settings = platform::loadCipherSettings(error);
    ASSERT_TRUE(settings);
    std::istringstream in("some text");
    std::ostringstream out;
    // The overload that takes explicit settings must give byte-identical output to the environment
    // path.
    ASSERT_EQ(Encryption::encrypt(in, out, *settings), RESULT_OK);
    EXPECT_EQ(out.str(), encipher("some text"));
}

TEST(Encryption, BadCipherTextFailsAndWritesNothing)
{
    TestKey key;
    const std::string cipher = encipher("a plain text of some length");
    std::string badPadding = cipher;
    // Alters a byte in the block before the last one, which here makes the padding check fail on
    // deciphering.
    badPadding[badPadding.size() - 17] ^= 0x21;
    // Three bad inputs: a length that is no whole number of blocks, broken padding, and empty
    // input.
    for (const std::string& bad : {cipher.substr(0, cipher.size() - 3), badPadding, std::string()}) {
        SCOPED_TRACE(bad.size());
        test::CapturingSink sink;
        std::istringstream in(bad);
        std::ostringstream out;
        EXPECT_EQ(Encryption::decrypt(in, out), RESULT_FAILURE);
        // Output is all or nothing: a failed decrypt leaves the stream untouched.
        EXPECT_TRUE(out.str().empty());
        EXPECT_TRUE(sink.has("Decryption: BCryptDecrypt failed!", 2));
    }
}

TEST(Encryption, ShortReadFailsAndWritesNothing)
{
    TestKey key;
    test::CapturingSink sink;
    {
        // Ten bytes delivered against a claimed 40, so reading stops short of the announced size.
        ShortBuffer buffer("only ten b", 40);
        std::istream in(&buffer);
        std::ostringstream out;
        EXPECT_EQ(Encryption::encrypt(in, out), RESULT_FAILURE);
        EXPECT_TRUE(out.str().empty());
        EXPECT_TRUE(sink.contains("Encryption: the input could not be read in full"));
    }
    sink.clear();
    {
        const std::string cipher = encipher(std::string(40, 'x'));
        // Forty 'x' bytes encipher to 48, and only the first 32 of them are delivered.
        ShortBuffer buffer(cipher.substr(0, 32), static_cast<std::streamoff>(cipher.size()));
        std::istream in(&buffer);
        std::ostringstream out;
        EXPECT_EQ(Encryption::decrypt(in, out), RESULT_FAILURE);
        EXPECT_TRUE(out.str().empty());
        EXPECT_TRUE(sink.contains("Decryption: the input could not be read in full"));
    }
    sink.clear();
    {
        // A folder opened as a file claims the largest offset there is: the
        // claim must not become one allocation.
        ShortBuffer buffer("abc", std::numeric_limits<std::streamoff>::max());
        std::istream in(&buffer);
        std::ostringstream out;
        // The claim cannot be read in full, so decrypt must fail with the short-read report
        // instead of trying to allocate the claimed size.
        EXPECT_EQ(Encryption::decrypt(in, out), RESULT_FAILURE);
        EXPECT_TRUE(out.str().empty());
        EXPECT_TRUE(sink.contains("Decryption: the input could not be read in full"));
    }
}

TEST(Encryption, MissingKeyFailsWithoutOpeningAnything)
{
    std::string cipher;
    {
        // The cipher text is made while the full settings are installed; this key is taken down at
        // the brace.
        TestKey key;
        cipher = encipher("text");
    }
    TestKey key;
    // With the IV variable gone, both calls fail before touching their streams.
    unsetenv("ZARUN_CIPHER_IV");
    test::CapturingSink sink;
    std::istringstream plainIn("text");
    std::istringstream cipherIn(cipher);
    std::ostringstream out;
    EXPECT_EQ(Encryption::encrypt(plainIn, out), RESULT_FAILURE);
    EXPECT_EQ(Encryption::decrypt(cipherIn, out), RESULT_FAILURE);
    EXPECT_TRUE(out.str().empty());
    // One report per failed call, each at level 2.
    EXPECT_EQ(sink.count(), 2u);
    for (const test::Report& report : sink.reports()) {
        EXPECT_EQ(report.level, 2);
        EXPECT_NE(report.message.find("ZARUN_CIPHER_IV"), std::string::npos);
        // Reports name the missing variable but never contain the key, either in the message or in
        // the context.
        EXPECT_EQ(report.message.find(kKeyHex), std::string::npos);
        EXPECT_EQ(report.context.find(kKeyHex), std::string::npos);
    }
}

// --- encrypted log packets --------------------------------------------------

struct Packet {
    // The first 6 bytes of a packet, compared with "ZARUN" plus its terminating zero.
    std::string magic;
    // Bytes 6 and 7, little-endian: the number of cipher bytes that follow.
    uint16_t length = 0;
    std::string cipher;
};

class PacketCollector {
public:
    // The callback captures this, so the collector must outlive every call the encryptor makes
    // through it; each packet is copied into packets.
    EncryptedLogOutput output()
    {
        return [this](const uint8_t* bytes, uint64_t length) {
            packets.push_back(std::vector<uint8_t>(bytes, bytes + length));
        };
    }
    Packet parse(size_t i) const
    {
        const std::vector<uint8_t>& raw = packets.at(i);
        Packet packet;
        // A packet shorter than the header parses to an empty Packet.
        if (raw.size() < kLogPacketHeaderSize) return packet;
        packet.magic.assign(raw.begin(), raw.begin() + 6);
        packet.length = static_cast<uint16_t>(raw[6] | (raw[7] << 8));
        packet.cipher.assign(raw.begin() + kLogPacketHeaderSize, raw.end());
        return packet;
    }
    std::vector<std::vector<uint8_t>> packets;
};

// A block holds up to 255 characters plus a zero byte, 256 bytes that encipher to 272. Example
// "cut with the rest pending": 250 pending, plus 10 characters and a newline, makes 261; 255 go
// out in one packet and 6 stay.
TEST(MessageEncryptor, CollectsTextInBlocksAndEmitsPackets)
{
    TestKey key;
    test::CapturingSink sink;
    struct Case {
        const char* name;
        size_t pending;   // characters already pending (newline included)
        size_t message;   // length of the new message
        size_t packets;   // packets emitted by the message
        uint64_t after;   // count afterwards
    };
    const Case cases[] = {
        {"fits into an empty block", 0, 10, 0, 11},
        {"message, newline and zero fill the block", 0, 254, 0, 255},
        {"a 255-character message is one block without newline", 0, 255, 1, 0},
        {"cut with the rest pending", 250, 10, 1, 6},
        {"completes the block, nothing left", 254, 1, 1, 0},
        {"spans three blocks", 0, 600, 2, 600 - 510 + 1},
        {"an empty message changes nothing", 20, 0, 0, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PacketCollector collector;
        MessageEncryptor encryptor;
        encryptor.setOutput(collector.output());
        // Logs pending-1 characters, because each message adds its newline.
        if (c.pending > 0) encryptor.log("", std::string(c.pending - 1, 'p').c_str(), 0);
        ASSERT_EQ(encryptor.count(), c.pending);
        // Neither the context nor the level adds to the count; only the message and its newline
        // are kept.
        encryptor.log("ctx", std::string(c.message, 'm').c_str(), 2);
        EXPECT_EQ(collector.packets.size(), c.packets);
        EXPECT_EQ(encryptor.count(), c.after);
        for (size_t i = 0; i < collector.packets.size(); ++i) {
            const Packet packet = collector.parse(i);
            EXPECT_EQ(packet.magic, std::string("ZARUN\0", 6));
            // Every full block arrives as 272 cipher bytes.
            EXPECT_EQ(packet.length, 272);
            EXPECT_EQ(packet.cipher.size(), 272u);
        }
    }
    EXPECT_EQ(sink.count(), 0u);
}

TEST(MessageEncryptor, PacketsDecipherToTheLoggedText)
{
    TestKey key;
    test::CapturingSink sink;
    PacketCollector collector;
    MessageEncryptor encryptor;
    encryptor.setOutput(collector.output());
    encryptor.log("", std::string(245, 'a').c_str(), 0);  // count 246
    encryptor.log("", "0123456789ABCDEF", 2);              // 9 fit, 7 stay
    // flush sends the partial block unfilled: "9ABCDEF\n" is 8 bytes and enciphers to 16.
    encryptor.flush();
    ASSERT_EQ(collector.packets.size(), 2u);

    const Packet full = collector.parse(0);
    // A full block ends with its zero byte after the 255 characters.
    EXPECT_EQ(decipher(full.cipher), std::string(245, 'a') + "\n012345678" + std::string(1, '\0'));
    const Packet rest = collector.parse(1);
    EXPECT_EQ(rest.length, 16);
    EXPECT_EQ(decipher(rest.cipher), "9ABCDEF\n");
    EXPECT_EQ(encryptor.count(), 0u);

    encryptor.flush();  // nothing pending, nothing emitted
    EXPECT_EQ(collector.packets.size(), 2u);
}

TEST(MessageEncryptor, ChangingTheOutputFlushesThroughTheOldOne)
{
    TestKey key;
    test::CapturingSink sink;
    PacketCollector first;
    PacketCollector second;
    MessageEncryptor encryptor;
    encryptor.setOutput(first.output());
    encryptor.log("", "pending text", 0);
    // Pending text goes out through the old output before the new one takes over.
    encryptor.setOutput(second.output());
    ASSERT_EQ(first.packets.size(), 1u);
    EXPECT_EQ(decipher(first.parse(0).cipher), "pending text\n");
    EXPECT_TRUE(second.packets.empty());
}

TEST(MessageEncryptor, WithoutOutputOrKeyBlocksAreDropped)
{
    test::CapturingSink sink;
    {
        TestKey key;
        MessageEncryptor encryptor;  // no output
        encryptor.log("", std::string(600, 'x').c_str(), 0);
        // Without an output, full blocks are dropped: 600 characters plus the newline make 601,
        // two blocks of 255 are lost, and 91 stay pending.
        EXPECT_EQ(encryptor.count(), 91u);
        encryptor.flush();
        EXPECT_EQ(encryptor.count(), 0u);
    }
    {
        // With no key every block fails to encipher; the failure's own
        // report must not re-enter the encryptor it came from.
        TestKey key;
        // Removes the key after TestKey installed it; the settings come back when key goes out of
        // scope.
        unsetenv("ZARUN_CIPHER_KEY");
        PacketCollector collector;
        MessageEncryptor encryptor;
        encryptor.setOutput(collector.output());
        setLogSink([&encryptor](const char* c, const char* m, int l) { encryptor.log(c, m, l); });
        encryptor.log("", std::string(1000, 'y').c_str(), 0);
        encryptor.flush();
        // Every block failed to encipher, nothing reached the collector, and flush still emptied
        // the pending text.
        EXPECT_TRUE(collector.packets.empty());
        EXPECT_EQ(encryptor.count(), 0u);
    }
}

TEST(MessageEncryptor, EnabledLogRoutesEveryReportIntoPackets)
{
    TestKey key;
    test::CapturingSink sink;  // restores the sink before on exit
    PacketCollector collector;
    // Once enabled, reports go into the MessageEncryptor singleton instead of the sink.
    enableEncryptedLog(collector.output());
    ZARUN_REPORT_ERROR("first report");
    ZARUN_REPORT_WARNING("second report");
    EXPECT_EQ(sink.count(), 0u);  // nothing reached the sink before
    // Setting an empty output flushes the pending text through the collector, so both reports
    // arrive in one packet.
    setEncryptedLogOutput(EncryptedLogOutput());
    ASSERT_EQ(collector.packets.size(), 1u);
    EXPECT_EQ(decipher(collector.parse(0).cipher), "first report\nsecond report\n");
    EXPECT_EQ(MessageEncryptor::instance().count(), 0u);
}

} // namespace
} // namespace halvern_sdk::data_abstraction
