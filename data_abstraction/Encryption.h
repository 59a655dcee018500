#pragma once
// Whole-stream AES-128-CBC enciphering of data files and the enciphered log.
//
// Every enciphered file and every log packet body is plain AES-128-CBC with
// PKCS#7 padding: no header, no stored IV, no length, no checksum. The key and
// the IV are settings (see platform/crypto/CipherSettings.h); every stream
// starts from the IV afresh.

#include <cstdint>
#include <functional>
#include <istream>
#include <ostream>

#include "data_abstraction/ErrorReport.h"
#include "platform/crypto/CipherSettings.h"

namespace halvern_sdk::data_abstraction {

class Encryption {
public:
    // Enciphers the whole of `in` (from its start to its end position) into
    // `out`. 0 on success; -1 on any failure, reported at level 2, with
    // nothing written to `out`. The settings come from the environment.
    static RESULT encrypt(std::istream& in, std::ostream& out);
    // Deciphers the whole of `in` into `out`; same results and guarantees.
    static RESULT decrypt(std::istream& in, std::ostream& out);

    // The same with the cipher settings given by the caller.
    static RESULT encrypt(std::istream& in, std::ostream& out,
                          const platform::CipherSettings& settings);
    static RESULT decrypt(std::istream& in, std::ostream& out,
                          const platform::CipherSettings& settings);
};

// Where finished log packets go: (first byte, total length). The bytes live
// only until the call returns.
using EncryptedLogOutput = std::function<void(const uint8_t* packet, uint64_t length)>;

// Packet: "ZARUN", a zero byte, the cipher length (uint16 little-endian), the
// cipher bytes.
constexpr size_t kLogPacketHeaderSize = 8;
constexpr size_t kLogBlockSize = 256;

// Collects log text in 256-byte blocks and hands every full block (and every
// flush) on, enciphered, as one packet. Not locked: it serves reports that
// arrive one at a time, which holds once the engine's threads are gone.
class MessageEncryptor {
public:
    MessageEncryptor() = default;
    ~MessageEncryptor();
    MessageEncryptor(const MessageEncryptor&) = delete;
    MessageEncryptor& operator=(const MessageEncryptor&) = delete;

    // The LogSink signature; only the message is used.
    void log(const char* context, const char* message, int level);
    void flush();

    // Flushes through the current output, then installs `output`.
    void setOutput(EncryptedLogOutput output);

    // Pending characters (without the terminating zero).
    uint64_t count() const { return m_count; }

    // The process-wide instance, created on first use, destroyed at exit.
    static MessageEncryptor& instance();

private:
    void emit(const char* text, size_t length);

    EncryptedLogOutput m_output;
    char m_buffer[kLogBlockSize] = {};
    uint64_t m_count = 0;
    // Set while a packet is being made: a report raised by the enciphering
    // itself would otherwise re-enter the buffer it is working on.
    bool m_emitting = false;
};

// Flushes pending text through the output installed so far, then installs a
// copy of `output` on the process-wide encryptor.
void setEncryptedLogOutput(EncryptedLogOutput output);

// A LogSink bound to the process-wide encryptor.
LogSink makeEncryptedLogSink();

// setEncryptedLogOutput(output), then the encryptor's sink becomes the
// process-wide log sink.
void enableEncryptedLog(EncryptedLogOutput output);

} // namespace halvern_sdk::data_abstraction
