// The CBC runs of the OpenSSL block cipher holder: runs that continue one
// another keep the library's chaining state, any other IV is loaded afresh,
// and the answers equal OpenSSL's one-shot CBC in both directions.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include "common/algs/evp_block_cipher.h"

namespace qx {
namespace {

using Bytes = std::vector<uint8_t>;

struct Fetched {
    EVP_CIPHER* ecb = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
    EVP_CIPHER* cbc = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
    ~Fetched()
    {
        EVP_CIPHER_free(ecb);
        EVP_CIPHER_free(cbc);
    }
};

const Bytes kKey(16, 0x2B);

Bytes Pattern(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 13);
    return b;
}

// OpenSSL's own CBC over the whole input from the given IV, no padding.
Bytes OneShot(const Fetched& f, bool encrypt, const Bytes& iv, const Bytes& in)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(in.size());
    int n = 0;
    EXPECT_EQ(EVP_CipherInit_ex2(ctx, f.cbc, kKey.data(), iv.data(), encrypt ? 1 : 0, nullptr), 1);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n, in.data(), int(in.size())), 1);
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

TEST(EvpBlockCipherTest, ChainedRunsAndFreshIvsMatchOneShotCbc)
{
    Fetched f;
    ASSERT_NE(f.cbc, nullptr);
    for (bool encrypt : {true, false}) {
        SCOPED_TRACE(encrypt ? "encrypt" : "decrypt");
        EvpBlockCipher cipher;
        ASSERT_EQ(cipher.SetKey(f.ecb, f.cbc, kKey.data(), kKey.size(), encrypt), CKR_OK);
        const Bytes ivA = Pattern(16, 1), ivB = Pattern(16, 77);
        const Bytes data = Pattern(160, 9);

        // Three runs that continue one another (the last in place) equal one run.
        uint8_t iv[16];
        std::copy(ivA.begin(), ivA.end(), iv);
        Bytes out(data.size());
        ASSERT_EQ(cipher.CbcRun(iv, data.data(), out.data(), 32), CKR_OK);
        ASSERT_EQ(cipher.CbcRun(iv, data.data() + 32, out.data() + 32, 0), CKR_OK);
        ASSERT_EQ(cipher.CbcRun(iv, data.data() + 32, out.data() + 32, 96), CKR_OK);
        std::copy(data.begin() + 128, data.end(), out.begin() + 128);
        ASSERT_EQ(cipher.CbcRun(iv, out.data() + 128, out.data() + 128, 32), CKR_OK);
        const Bytes whole = OneShot(f, encrypt, ivA, data);
        EXPECT_EQ(out, whole);
        // The IV left behind is the block that chains on.
        const Bytes& lastCipher = encrypt ? whole : data;
        EXPECT_EQ(Bytes(iv, iv + 16), Bytes(lastCipher.end() - 16, lastCipher.end()));

        // Another IV, and then the first IV again, start from themselves.
        for (const Bytes& start : {ivB, ivA}) {
            std::copy(start.begin(), start.end(), iv);
            Bytes again(64);
            ASSERT_EQ(cipher.CbcRun(iv, data.data(), again.data(), 64), CKR_OK);
            EXPECT_EQ(again, OneShot(f, encrypt, start, Bytes(data.begin(), data.begin() + 64)));
        }
        // A length that is no whole number of blocks writes nothing and breaks no chain.
        Bytes untouched(17, 0xEE);
        EXPECT_EQ(cipher.CbcRun(iv, data.data(), untouched.data(), 17), CKR_GENERAL_ERROR);
        EXPECT_EQ(untouched, Bytes(17, 0xEE));
    }
}

}  // namespace
}  // namespace qx
