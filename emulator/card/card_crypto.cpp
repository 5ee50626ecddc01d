// Card cryptographic primitives over OpenSSL's EVP interfaces.
#include "emulator/card/card_crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

namespace zemu::crypto {

namespace {

// Deleter for the context's unique_ptr, so the context is freed on every exit, including the
// throw.
struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Fetches the named cipher on each call and runs one whole-buffer pass with padding turned off, so
// the input must be whole blocks or the final step fails and the function throws. The buffer has
// 32 spare bytes for the update and final writes and is then cut to the bytes actually produced. A
// null iv passes no IV, which only the ECB callers use.
Bytes RunCipher(const char* name, const Bytes& key, const Bytes* iv, const Bytes& in, bool encrypt)
{
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    if (!cipher) throw std::runtime_error("cipher unavailable");
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    Bytes out(in.size() + 32);
    int len1 = 0, len2 = 0;
    bool ok =
        ctx &&
        EVP_CipherInit_ex2(ctx.get(), cipher, key.data(), iv ? iv->data() : nullptr, encrypt ? 1 : 0, nullptr) == 1 &&
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
        EVP_CipherUpdate(ctx.get(), out.data(), &len1, in.data(), int(in.size())) == 1 &&
        EVP_CipherFinal_ex(ctx.get(), out.data() + len1, &len2) == 1;
    // The fetched cipher is released before the failure check, so a throw does not leak it; the
    // context goes with its unique_ptr.
    EVP_CIPHER_free(cipher);
    if (!ok) throw std::runtime_error("cipher failed");
    out.resize(size_t(len1 + len2));
    return out;
}

// Repeats an 8-byte key to 16 bytes; with K1 = K2 the encrypt, decrypt, encrypt steps of two-key
// triple DES cancel down to a single DES encryption.
Bytes DoubleKey(const Bytes& key8)
{
    Bytes k = key8;
    k.insert(k.end(), key8.begin(), key8.end());
    return k;
}

// Result length follows a; b must be at least as long.
Bytes XorBlock(const Bytes& a, const Bytes& b)
{
    Bytes r(a.size());
    for (size_t i = 0; i < a.size(); ++i) r[i] = a[i] ^ b[i];
    return r;
}

// CMAC subkey: shift left by one bit, xor 0x87 into the last byte on carry.
Bytes ShiftSubkey(const Bytes& in)
{
    Bytes out(in.size());
    uint8_t carry = 0;
    // Walks from the last byte to the first so each byte takes in the top bit of the byte after
    // it; carry ends as the bit shifted out of byte 0, the top of the block.
    for (size_t i = in.size(); i-- > 0;) {
        out[i] = uint8_t(in[i] << 1 | carry);
        carry = in[i] >> 7;
    }
    // 0x87 is the reduction constant for 128-bit blocks, so this helper suits AES-size input.
    if (carry) out.back() ^= 0x87;
    return out;
}

}  // namespace

Bytes AesEcbEncrypt(const Bytes& key, const Bytes& in) { return RunCipher("AES-128-ECB", key, nullptr, in, true); }
Bytes AesCbcEncrypt(const Bytes& key, const Bytes& iv, const Bytes& in)
{
    return RunCipher("AES-128-CBC", key, &iv, in, true);
}
Bytes AesCbcDecrypt(const Bytes& key, const Bytes& iv, const Bytes& in)
{
    return RunCipher("AES-128-CBC", key, &iv, in, false);
}
Bytes Des3EcbEncrypt(const Bytes& key16, const Bytes& in) { return RunCipher("DES-EDE-ECB", key16, nullptr, in, true); }
Bytes Des3CbcEncrypt(const Bytes& key16, const Bytes& iv, const Bytes& in)
{
    return RunCipher("DES-EDE-CBC", key16, &iv, in, true);
}
Bytes Des3CbcDecrypt(const Bytes& key16, const Bytes& iv, const Bytes& in)
{
    return RunCipher("DES-EDE-CBC", key16, &iv, in, false);
}
Bytes DesEcbEncrypt(const Bytes& key8, const Bytes& in)
{
    return RunCipher("DES-EDE-ECB", DoubleKey(key8), nullptr, in, true);
}
Bytes DesEcbDecrypt(const Bytes& key8, const Bytes& in)
{
    return RunCipher("DES-EDE-ECB", DoubleKey(key8), nullptr, in, false);
}

Bytes AesCmac(const Bytes& key, const Bytes& msg)
{
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    if (!mac) throw std::runtime_error("CMAC unavailable");
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    // The parameter constructor takes a non-const char pointer, hence a local array rather than a
    // string literal.
    char cipherName[] = "AES-128-CBC";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipherName, 0),
        OSSL_PARAM_construct_end(),
    };
    Bytes out(16);
    size_t outLen = 0;
    bool ok = ctx && EVP_MAC_init(ctx, key.data(), key.size(), params) == 1 &&
              EVP_MAC_update(ctx, msg.data(), msg.size()) == 1 &&
              EVP_MAC_final(ctx, out.data(), &outLen, out.size()) == 1;
    // Both objects are freed before the result is checked, so the throw below leaks neither.
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    // Any failed step, or a tag shorter than 16 bytes, throws instead of returning a short MAC.
    if (!ok || outLen != 16) throw std::runtime_error("CMAC failed");
    return out;
}

Bytes AesCmacWithIv(const Bytes& key, const Bytes& msg, const Bytes& iv)
{
    // Subkeys as in CMAC: L is the encryption of a zero block, K1 is L shifted with the 0x87
    // reduction, K2 is K1 shifted again.
    Bytes l = AesEcbEncrypt(key, Bytes(16, 0));
    Bytes k1 = ShiftSubkey(l);
    Bytes k2 = ShiftSubkey(k1);
    // Starting the chain at iv instead of zeros is the only change from standard CMAC, so a zero
    // iv of 16 bytes gives the same tag as AesCmac.
    Bytes state = iv;
    // An empty message still counts as one block, padded and masked with K2. Example: 20 bytes
    // give 2 blocks; the loop chains bytes 0..15 and the last block holds bytes 16..19.
    size_t blocks = msg.empty() ? 1 : (msg.size() + 15) / 16;
    for (size_t i = 0; i + 1 < blocks; ++i) {
        Bytes block(msg.begin() + i * 16, msg.begin() + (i + 1) * 16);
        state = AesEcbEncrypt(key, XorBlock(state, block));
    }
    size_t lastStart = (blocks - 1) * 16;
    Bytes last(msg.begin() + lastStart, msg.end());
    // A full final block is masked with K1; a partial or empty one is padded with 80 00.. to 16
    // bytes and masked with K2.
    if (last.size() == 16) {
        last = XorBlock(last, k1);
    } else {
        last = XorBlock(Pad80(last, 16), k2);
    }
    Bytes out = AesEcbEncrypt(key, XorBlock(state, last));
    Wipe(l);
    Wipe(k1);
    Wipe(k2);
    return out;
}

// key16 must hold at least 16 bytes, and msg at least one whole 8-byte block, since the last eight
// bytes of the CBC output are read.
Bytes RetailMac(const Bytes& key16, const Bytes& iv, const Bytes& msg)
{
    Bytes k1(key16.begin(), key16.begin() + 8);
    Bytes k2(key16.begin() + 8, key16.begin() + 16);
    // CBC under the doubled K1 is single-DES CBC; only its final ciphertext block feeds the last
    // step.
    Bytes cbc = RunCipher("DES-EDE-CBC", DoubleKey(k1), &iv, msg, true);
    Bytes last(cbc.end() - 8, cbc.end());
    // Decrypt under K2, then encrypt under K1, giving the 8-byte MAC.
    return DesEcbEncrypt(k1, DesEcbDecrypt(k2, last));
}

// The 80 marker is always added, so data that is already a multiple of block grows by a full
// block: 16 bytes with block 16 become 32.
Bytes Pad80(const Bytes& data, size_t block)
{
    Bytes out = data;
    out.push_back(0x80);
    while (out.size() % block) out.push_back(0);
    return out;
}

// Skips trailing zero bytes from the end and needs the byte before them to be 80; empty data, all
// zeros or another last non-zero byte return false and leave data unchanged.
bool Unpad80(Bytes* data)
{
    size_t i = data->size();
    while (i > 0 && (*data)[i - 1] == 0) --i;
    if (i == 0 || (*data)[i - 1] != 0x80) return false;
    data->resize(i - 1);
    return true;
}

Bytes Sha1(const Bytes& in)
{
    Bytes out(20);
    unsigned int n = 0;
    EVP_Digest(in.data(), in.size(), out.data(), &n, EVP_sha1(), nullptr);
    return out;
}

Bytes Sha256(const Bytes& in)
{
    Bytes out(32);
    unsigned int n = 0;
    EVP_Digest(in.data(), in.size(), out.data(), &n, EVP_sha256(), nullptr);
    return out;
}

Bytes RandomBytes(size_t n)
{
    Bytes out(n);
    // n = 0 skips the generator and returns an empty buffer; a generator failure throws.
    if (n && RAND_bytes(out.data(), int(n)) != 1) throw std::runtime_error("no random bytes");
    return out;
}

bool SameSecret(const Bytes& a, const Bytes& b)
{
    // A size mismatch returns false without reading the contents; equal sizes are compared by
    // CRYPTO_memcmp, which does not stop at the first difference.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace zemu::crypto
