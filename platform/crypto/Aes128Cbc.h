#pragma once
// AES-128-CBC with PKCS#7 block padding over OpenSSL's EVP interface: the
// small stand-in for the platform cryptography calls the engine was built on.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/crypto/CipherSettings.h"

namespace halvern_sdk::platform {

// Which step failed, so callers can keep their own report texts.
enum class AesStatus {
    Ok,
    ProviderFailed,    // no cipher context or no AES-128-CBC
    BlockTooSmall,     // the cipher's block cannot hold a 16-byte IV
    KeySetupFailed,    // the key could not be set
    CipherFailed,      // enciphering or deciphering failed (bad length, bad padding...)
};

struct AesResult {
    AesStatus status = AesStatus::Ok;
    int blockLength = 0;  // the cipher's block length, for BlockTooSmall
};

// On success `out` holds the whole result; on failure it is left empty.
AesResult aes128CbcEncrypt(const CipherSettings& settings, const uint8_t* in, size_t length,
                           std::vector<uint8_t>& out);
AesResult aes128CbcDecrypt(const CipherSettings& settings, const uint8_t* in, size_t length,
                           std::vector<uint8_t>& out);

} // namespace halvern_sdk::platform
