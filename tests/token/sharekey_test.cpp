// Key agreement with the card for key material sent without secure
// messaging; the card side is computed with OpenSSL.
#include <openssl/ec.h>
#include <openssl/ecdh.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/sha.h>

#include "tests/token/token_fixture.h"

namespace qxtest {
namespace {

// Agree answers correctly, WrongConfirmation flips one bit of the confirmation, and Refuse returns
// status 6D00 with no data.
enum class CardMode { Agree, WrongConfirmation, Refuse };

// The card's half: its own P-256 key, z = x(d_card * Q_host), h = SHA-1(z),
// confirmation = first 16 bytes of SHA-256(h).
struct EcdhCard {
    CardMode mode = CardMode::Agree;
    // The host's public point as received: the command bytes after the 4-byte header and a 1-byte
    // length.
    Bytes lastHostPoint;
    // The first 16 of the 20 SHA-1 bytes, i.e. the AES-128 key the host is expected to use.
    Bytes agreedKey;
    // Counted before the mode check, so refused requests count too.
    int requests = 0;

    // A new card key pair is generated on every call, so each agreement yields a different key.
    // The reply is 80 bytes: 64 bytes of X and Y, then the 16-byte confirmation.
    Reply Handle(const Bytes& c)
    {
        ++requests;
        if (mode == CardMode::Refuse) return Reply{{}, 0x6D00};
        // Assumes a short length byte, which holds for a 65-byte point.
        lastHostPoint.assign(c.begin() + 5, c.end());
        EC_KEY* key = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
        EC_KEY_generate_key(key);
        const EC_GROUP* group = EC_KEY_get0_group(key);
        EC_POINT* host = EC_POINT_new(group);
        EC_POINT_oct2point(group, host, lastHostPoint.data(), lastHostPoint.size(), nullptr);
        uint8_t z[32];
        ECDH_compute_key(z, sizeof(z), host, key, nullptr);
        uint8_t h[20], check[32];
        SHA1(z, sizeof(z), h);
        SHA256(h, sizeof(h), check);
        agreedKey.assign(h, h + 16);
        uint8_t point[65];
        EC_POINT_point2oct(group, EC_KEY_get0_public_key(key), POINT_CONVERSION_UNCOMPRESSED, point, sizeof(point),
                           nullptr);
        // Drops the leading 0x04 format byte of the 65-byte uncompressed encoding.
        Bytes reply(point + 1, point + 65);
        reply.insert(reply.end(), check, check + 16);
        // Flips the lowest bit of the last confirmation byte.
        if (mode == CardMode::WrongConfirmation) reply.back() ^= 1;
        EC_POINT_free(host);
        EC_KEY_free(key);
        return Reply{reply};
    }
};

// Reference AES-128-CBC encryption with a zero IV and padding off, so the data length must be a
// multiple of 16. The output is sized with one spare block, then cut to the bytes actually written
// (32 in gives 32 out).
Bytes AesCbcZeroIv(const Bytes& key, const Bytes& data)
{
    Bytes out(data.size() + 16);
    int n = 0, m = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const uint8_t iv[16] = {};
    EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &n, data.data(), int(data.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(size_t(n + m));
    return out;
}

class ShareKeyTest : public TokenTest {
protected:
    // Routes commands whose instruction byte is 0xEA to the ECDH card and everything else to the
    // fake card's handler. That handler is copied into the lambda, so calling it does not re-enter
    // the wrapper.
    void StartWithEcdh(Profile profile)
    {
        Start(profile);
        auto plain = device->handler;
        device->handler = [this, plain](const Bytes& c) {
            // The size check guards the read of the instruction byte.
            if (c.size() > 1 && c[1] == 0xEA) return ecdh.Handle(c);
            return plain(c);
        };
    }
    EcdhCard ecdh;
};

TEST_F(ShareKeyTest, AgreedKeyEncryptsKeyMaterial)
{
    StartWithEcdh(Profile::Plain);
    Bytes secret(32);
    // Bytes 0 to 31: two AES blocks.
    for (size_t i = 0; i < secret.size(); ++i) secret[i] = uint8_t(i);
    Bytes buffer = secret;
    const uint8_t before = 0;
    // _EncryptSensitiveData returns 0 when no key has been agreed yet.
    EXPECT_EQ(before, token->_EncryptSensitiveData(buffer.data(), uint32_t(buffer.size())))
        << "no key before the agreement";
    ASSERT_EQ(CKR_OK, token->PrepareSensitiveData(buffer.data(), uint32_t(buffer.size())));
    EXPECT_EQ(qx::ShareKeyState::Ready, token->GetShareKeyState());
    // 65 bytes with a leading 0x04 is an uncompressed P-256 point.
    ASSERT_EQ(65u, ecdh.lastHostPoint.size());
    EXPECT_EQ(0x04, ecdh.lastHostPoint[0]);
    EXPECT_EQ(AesCbcZeroIv(ecdh.agreedKey, secret), buffer);

    // Each write agrees its own key: the card may have been powered up (and
    // lost its half) since the last one without this process seeing it.
    const Bytes firstKey = ecdh.agreedKey;
    buffer = secret;
    ASSERT_EQ(CKR_OK, token->PrepareSensitiveData(buffer.data(), uint32_t(buffer.size())));
    EXPECT_EQ(2, ecdh.requests);
    EXPECT_NE(firstKey, ecdh.agreedKey);
    EXPECT_EQ(AesCbcZeroIv(ecdh.agreedKey, secret), buffer);

    // 24 bytes is one and a half blocks, so the call is refused and the buffer must come back
    // unchanged.
    Bytes odd(24, 1);
    EXPECT_EQ(CKR_DATA_LEN_RANGE, token->PrepareSensitiveData(odd.data(), uint32_t(odd.size())))
        << "an agreed key never lets partial blocks go out in the clear";
    EXPECT_EQ(Bytes(24, 1), odd);
}

TEST_F(ShareKeyTest, WrongConfirmationRefusesTheWriteAndTriesAgainNextTime)
{
    StartWithEcdh(Profile::Plain);
    ecdh.mode = CardMode::WrongConfirmation;
    Bytes buffer(32, 0x42);
    // A bad confirmation fails the write and leaves the buffer as it was. Nothing is kept, so the
    // next call starts a fresh agreement.
    EXPECT_EQ(CKR_DEVICE_ERROR, token->PrepareSensitiveData(buffer.data(), uint32_t(buffer.size())));
    EXPECT_EQ(Bytes(32, 0x42), buffer);
    const Bytes firstPoint = ecdh.lastHostPoint;
    EXPECT_EQ(CKR_DEVICE_ERROR, token->PrepareSensitiveData(buffer.data(), uint32_t(buffer.size())));
    EXPECT_EQ(2, ecdh.requests);
    EXPECT_NE(firstPoint, ecdh.lastHostPoint) << "a new ephemeral key each time";
    ecdh.mode = CardMode::Agree;
    // Once the card agrees again, the same buffer is encrypted under the newly agreed key.
    EXPECT_EQ(CKR_OK, token->PrepareSensitiveData(buffer.data(), uint32_t(buffer.size())));
    EXPECT_EQ(AesCbcZeroIv(ecdh.agreedKey, Bytes(32, 0x42)), buffer);
}

TEST_F(ShareKeyTest, CardWithoutAgreementKeepsThePlainPath)
{
    StartWithEcdh(Profile::Plain);
    ecdh.mode = CardMode::Refuse;
    Bytes buffer(32, 0x42);
    // A card answering 6D00 still gives CKR_OK, and the material is left in the clear.
    EXPECT_EQ(CKR_OK, token->PrepareSensitiveData(buffer.data(), uint32_t(buffer.size())));
    EXPECT_EQ(Bytes(32, 0x42), buffer);
    // _GenerateShareKey reports 1 for a card that refuses the agreement.
    EXPECT_EQ(1, token->_GenerateShareKey());
    EXPECT_EQ(0, token->_EncryptSensitiveData(buffer.data(), uint32_t(buffer.size())));
}

TEST_F(ShareKeyTest, SecureMessagingNeedsNoAgreement)
{
    StartWithEcdh(Profile::Aes);
    // With the AES profile the connection sets up secure messaging, so no 0xEA command may be sent
    // and the buffer stays plain.
    ASSERT_EQ(CKR_OK, token->ConnectAndSetenv());
    Bytes buffer(32, 0x42);
    EXPECT_EQ(CKR_OK, token->PrepareSensitiveData(buffer.data(), uint32_t(buffer.size())));
    EXPECT_EQ(0, ecdh.requests);
    EXPECT_EQ(Bytes(32, 0x42), buffer);
}

}  // namespace
}  // namespace qxtest
