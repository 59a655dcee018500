/*
 * Encrypts or decrypts a whole buffer with AES-128-CBC through one routine. Each call creates a
 * fresh OpenSSL context and checks that the key and IV sizes match the cipher. It then enables
 * PKCS#7 padding and streams the input through update and final calls. Each failing step maps to
 * its own AesStatus.
 */
#include "platform/crypto/Aes128Cbc.h"

#include <algorithm>
#include <memory>

#include <openssl/evp.h>

namespace halvern_sdk::platform {

namespace {

struct ContextDeleter {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

AesResult run(const CipherSettings& settings, const uint8_t* in, size_t length,
              std::vector<uint8_t>& out, bool encrypt)
{
    out.clear();
    // The deleter frees the context on every return path, the early failures included.
    std::unique_ptr<EVP_CIPHER_CTX, ContextDeleter> context(EVP_CIPHER_CTX_new());
    const EVP_CIPHER* cipher = EVP_aes_128_cbc();
    if (!context || cipher == nullptr) return {AesStatus::ProviderFailed, 0};

    const int blockLength = EVP_CIPHER_get_block_size(cipher);
    // The cipher's block, IV and key lengths must all match the 16-byte arrays in CipherSettings.
    // Any mismatch is reported as BlockTooSmall, carrying the cipher's block length.
    if (blockLength < static_cast<int>(settings.iv.size()) ||
        EVP_CIPHER_get_iv_length(cipher) != static_cast<int>(settings.iv.size()) ||
        EVP_CIPHER_get_key_length(cipher) != static_cast<int>(settings.key.size()))
        return {AesStatus::BlockTooSmall, blockLength};

    // The IV is copied into the context here, so every call starts afresh.
    if (EVP_CipherInit_ex(context.get(), cipher, nullptr, settings.key.data(), settings.iv.data(),
                          encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(context.get(), 1) != 1)
        return {AesStatus::KeySetupFailed, blockLength};

    // The output exceeds the input by at most one block. Encrypting 20 bytes yields 32 after
    // padding, so length plus one block always leaves room.
    std::vector<uint8_t> result(length + static_cast<size_t>(blockLength));
    size_t produced = 0;
    size_t offset = 0;
    // EVP takes int lengths; feed large inputs in pieces.
    constexpr size_t kChunk = size_t(1) << 30;
    while (offset < length) {
        const size_t piece = std::min(kChunk, length - offset);
        int written = 0;
        if (EVP_CipherUpdate(context.get(), result.data() + produced, &written, in + offset,
                             static_cast<int>(piece)) != 1)
            return {AesStatus::CipherFailed, blockLength};
        produced += static_cast<size_t>(written);
        offset += piece;
    }
    int written = 0;
    if (EVP_CipherFinal_ex(context.get(), result.data() + produced, &written) != 1)
        return {AesStatus::CipherFailed, blockLength};
    produced += static_cast<size_t>(written);
    // Decryption strips the padding, so produced can be less than length; the buffer is cut to
    // what was actually written.
    result.resize(produced);
    out = std::move(result);
    return {AesStatus::Ok, blockLength};
}

} // namespace

AesResult aes128CbcEncrypt(const CipherSettings& settings, const uint8_t* in, size_t length,
                           std::vector<uint8_t>& out)
{
    return run(settings, in, length, out, true);
}

AesResult aes128CbcDecrypt(const CipherSettings& settings, const uint8_t* in, size_t length,
                           std::vector<uint8_t>& out)
{
    return run(settings, in, length, out, false);
}

} // namespace halvern_sdk::platform
