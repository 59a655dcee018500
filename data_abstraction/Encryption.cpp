#include "data_abstraction/Encryption.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <sstream>
#include <string>
#include <vector>

#include "platform/crypto/Aes128Cbc.h"

namespace halvern_sdk::data_abstraction {

namespace {

using platform::AesResult;
using platform::AesStatus;
using platform::CipherSettings;

// Reads the whole of `in`, from its start to the end position it reports.
// A stream that delivers fewer bytes than that is a failure: the text would
// otherwise be enciphered with filler or deciphered from garbage.
// The end position is not trusted for the allocation: a folder opened as a
// file reports the largest offset there is, so the bytes are taken piece by
// piece and the read fails as soon as the stream runs dry.
bool readWholeStream(std::istream& in, std::vector<uint8_t>& bytes)
{
    in.clear();
    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    if (!in || end < 0) return false;
    in.seekg(0, std::ios::beg);
    if (!in) return false;
    bytes.clear();
    constexpr std::streamoff kPiece = 1 << 14;
    char piece[kPiece];
    try {
        for (std::streamoff remaining = end; remaining > 0;) {
            const std::streamsize wanted = std::min(remaining, kPiece);
            in.read(piece, wanted);
            const std::streamsize got = in.gcount();
            bytes.insert(bytes.end(), piece, piece + got);
            if (got != wanted) return false;
            remaining -= got;
        }
    } catch (const std::exception&) {
        // Out of memory (or a stream set to throw): the input cannot be held.
        bytes.clear();
        return false;
    }
    return true;
}

bool writeAll(std::ostream& out, const std::vector<uint8_t>& bytes)
{
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// What differs between the two directions: the cipher call and the report
// texts, which name the direction and the call that failed.
struct Direction {
    const char* name;        // "Encryption" or "Decryption"
    const char* cipherCall;  // the failing call named in the report
    AesResult (*run)(const CipherSettings&, const uint8_t*, size_t, std::vector<uint8_t>&);
};

constexpr Direction kEncrypt{"Encryption", "BCryptEncrypt", platform::aes128CbcEncrypt};
constexpr Direction kDecrypt{"Decryption", "BCryptDecrypt", platform::aes128CbcDecrypt};

RESULT transform(const Direction& direction, std::istream& in, std::ostream& out,
                 const CipherSettings& settings)
{
    const std::string name = std::string(direction.name) + ": ";
    std::vector<uint8_t> input;
    if (!readWholeStream(in, input)) {
        ZARUN_REPORT_ERROR(name + "the input could not be read in full!");
        return RESULT_FAILURE;
    }
    std::vector<uint8_t> output;
    const AesResult result = direction.run(settings, input.data(), input.size(), output);
    switch (result.status) {
    case AesStatus::Ok:
        break;
    case AesStatus::ProviderFailed:
        ZARUN_REPORT_ERROR(name + "BCryptOpenAlgorithmProvider failed!");
        return RESULT_FAILURE;
    case AesStatus::BlockTooSmall:
        // Both directions report this one as an encryption fault.
        ZARUN_REPORT_ERROR("Encryption: IV too long wrt max IV size: " +
                           std::to_string(result.blockLength));
        return RESULT_FAILURE;
    case AesStatus::KeySetupFailed:
        ZARUN_REPORT_ERROR(name + "BCryptGenerateSymmetricKey failed!");
        return RESULT_FAILURE;
    case AesStatus::CipherFailed:
        ZARUN_REPORT_ERROR(name + direction.cipherCall + " failed!");
        return RESULT_FAILURE;
    }
    if (!writeAll(out, output)) {
        ZARUN_REPORT_ERROR(name + "the output could not be written!");
        return RESULT_FAILURE;
    }
    return RESULT_OK;
}

// The same with the settings of the environment.
RESULT transform(const Direction& direction, std::istream& in, std::ostream& out)
{
    std::string error;
    const auto settings = platform::loadCipherSettings(error);
    if (!settings) {
        ZARUN_REPORT_ERROR(std::string(direction.name) + ": " + error);
        return RESULT_FAILURE;
    }
    return transform(direction, in, out, *settings);
}

} // namespace

RESULT Encryption::encrypt(std::istream& in, std::ostream& out)
{
    return transform(kEncrypt, in, out);
}

RESULT Encryption::decrypt(std::istream& in, std::ostream& out)
{
    return transform(kDecrypt, in, out);
}

RESULT Encryption::encrypt(std::istream& in, std::ostream& out, const CipherSettings& settings)
{
    return transform(kEncrypt, in, out, settings);
}

RESULT Encryption::decrypt(std::istream& in, std::ostream& out, const CipherSettings& settings)
{
    return transform(kDecrypt, in, out, settings);
}

// --- MessageEncryptor -------------------------------------------------------

MessageEncryptor::~MessageEncryptor()
{
    flush();
    m_output = nullptr;
}

namespace {
// Set when the process-wide encryptor is being destroyed at exit. The sink
// that routes reports to it stays installed after that (it outlives the
// encryptor), so reports from later exit-time destructors must not reach it.
bool g_instanceGone = false;
} // namespace

MessageEncryptor& MessageEncryptor::instance()
{
    struct Holder {
        MessageEncryptor encryptor;
        // Runs before the encryptor's own destructor, whose final flush may
        // itself report.
        ~Holder() { g_instanceGone = true; }
    };
    static Holder holder;
    return holder.encryptor;
}

void MessageEncryptor::emit(const char* text, size_t length)
{
    // With no output a packet has nowhere to go: it is dropped, and so is a
    // block whose enciphering failed (its failure was reported).
    if (!m_output || m_emitting) return;
    m_emitting = true;
    try {
        std::string plain(text, length);
        std::istringstream in(plain);
        std::ostringstream cipher;
        if (Encryption::encrypt(in, cipher) == RESULT_OK) {
            const std::string body = cipher.str();
            std::vector<uint8_t> packet(kLogPacketHeaderSize + body.size());
            std::memcpy(packet.data(), "ZARUN", 5);
            packet[5] = 0;
            packet[6] = static_cast<uint8_t>(body.size() & 0xFF);
            packet[7] = static_cast<uint8_t>((body.size() >> 8) & 0xFF);
            std::memcpy(packet.data() + kLogPacketHeaderSize, body.data(), body.size());
            m_output(packet.data(), packet.size());
        }
    } catch (...) {
        // A throwing output must not break the report that was being logged.
    }
    m_emitting = false;
}

void MessageEncryptor::log(const char* /*context*/, const char* message, int /*level*/)
{
    // Reports raised while a packet is made (the enciphering's own) would
    // re-enter the block being enciphered; they are dropped.
    if (message == nullptr || m_emitting) return;
    size_t len = std::strlen(message);
    while (len > 0) {
        const size_t p = m_count;
        if (len + 1 < kLogBlockSize - p) {
            std::memcpy(m_buffer + p, message, len);
            m_buffer[p + len] = '\n';
            m_buffer[p + len + 1] = '\0';
            m_count = p + len + 1;
            return;
        }
        const size_t taken = kLogBlockSize - 1 - p;
        std::memcpy(m_buffer + p, message, taken);
        m_buffer[kLogBlockSize - 1] = '\0';
        emit(m_buffer, kLogBlockSize);
        std::memset(m_buffer, 0, sizeof(m_buffer));
        m_count = 0;
        message += taken;
        len -= taken;
    }
}

void MessageEncryptor::flush()
{
    if (m_count == 0 || m_emitting) return;
    emit(m_buffer, static_cast<size_t>(m_count));
    std::memset(m_buffer, 0, sizeof(m_buffer));
    m_count = 0;
}

void MessageEncryptor::setOutput(EncryptedLogOutput output)
{
    flush();
    m_output = std::move(output);
}

void setEncryptedLogOutput(EncryptedLogOutput output)
{
    MessageEncryptor::instance().setOutput(std::move(output));
}

LogSink makeEncryptedLogSink()
{
    MessageEncryptor::instance();  // exists from here on, until exit
    return [](const char* context, const char* message, int level) {
        if (g_instanceGone) return;
        MessageEncryptor::instance().log(context, message, level);
    };
}

void enableEncryptedLog(EncryptedLogOutput output)
{
    setEncryptedLogOutput(std::move(output));
    setLogSink(makeEncryptedLogSink());
}

} // namespace halvern_sdk::data_abstraction
