// Key agreement with the card (ephemeral ECDH on P-256, 80 EA) and the
// encryption of key material under the agreed key, for tokens that work
// without secure messaging.
#include <cstring>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecdh.h>
#include <mbedtls/entropy.h>
#include <mbedtls/sha1.h>
#include <mbedtls/sha256.h>

#include "token/channel_ciphers.h"
#include "token/token_zarq.h"

namespace qx {
namespace {

constexpr size_t kCoordinate = 32;
constexpr size_t kPointSize = 1 + 2 * kCoordinate;  // 04 || X || Y
constexpr size_t kConfirmationSize = 16;
constexpr uint32_t kAgreementReply = 83;

}  // namespace

int CTokenZarq::_GenerateShareKey()
{
    if (shareKeyState == ShareKeyState::Ready) return 1;

    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_ecp_group group;
    mbedtls_mpi d, z;
    mbedtls_ecp_point q, cardPoint;
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    mbedtls_ecp_group_init(&group);
    mbedtls_mpi_init(&d);
    mbedtls_mpi_init(&z);
    mbedtls_ecp_point_init(&q);
    mbedtls_ecp_point_init(&cardPoint);

    int result = 1;
    static const unsigned char kPersonalisation[] = {'e', 'c', 'd', 'h', 0};
    uint8_t point[kPointSize];
    size_t pointLength = 0;
    if (mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, kPersonalisation, sizeof(kPersonalisation)) != 0) {
        result = 0;
    } else if (mbedtls_ecp_group_load(&group, MBEDTLS_ECP_DP_SECP256R1) != 0 ||
               mbedtls_ecdh_gen_public(&group, &d, &q, mbedtls_ctr_drbg_random, &drbg) != 0 ||
               mbedtls_ecp_point_write_binary(&group, &q, MBEDTLS_ECP_PF_UNCOMPRESSED, &pointLength, point,
                                              sizeof(point)) != 0 ||
               pointLength != kPointSize) {
        // No key pair: nothing is sent, no key.
    } else {
        APDU apdu(0x80, 0xEA, 0x00, 0x00, kPointSize, point, 0);
        uint8_t reply[kAgreementReply] = {};
        uint32_t replyLength = sizeof(reply);
        const uint16_t sw = im_TransmitAPDU(apdu, reply, &replyLength, false);
        if (sw == kExchangeFailed || sw == kExchangeBadCommand || sw == kExchangeNoAnswer) {
            // No answer is no refusal: the state stays None and the write
            // does not happen (the key material never goes out in clear).
        } else if (sw != SW_OK) {
            // A card without the command keeps the plain path.
            shareKeyState = ShareKeyState::Refused;
        } else {
            // From here on every failure is a card (or a man in the middle)
            // that answered but cannot prove it holds the same key.
            shareKeyState = ShareKeyState::Tampered;
            uint8_t cardPointBytes[kPointSize];
            cardPointBytes[0] = 0x04;
            uint8_t zBytes[kCoordinate], h[20], check[32];
            if (replyLength >= 2 * kCoordinate + kConfirmationSize) {
                std::memcpy(cardPointBytes + 1, reply, 2 * kCoordinate);
                if (mbedtls_ecp_point_read_binary(&group, &cardPoint, cardPointBytes, kPointSize) == 0 &&
                    mbedtls_ecp_check_pubkey(&group, &cardPoint) == 0 &&
                    mbedtls_ecdh_compute_shared(&group, &z, &cardPoint, &d, mbedtls_ctr_drbg_random, &drbg) == 0 &&
                    mbedtls_mpi_write_binary(&z, zBytes, sizeof(zBytes)) == 0 &&
                    mbedtls_sha1_ret(zBytes, sizeof(zBytes), h) == 0 &&
                    mbedtls_sha256_ret(h, sizeof(h), check, 0) == 0 &&
                    ConstantTimeEqual(check, reply + 2 * kCoordinate, kConfirmationSize)) {
                    std::memcpy(shareKey, h, sizeof(shareKey));
                    shareKeyState = ShareKeyState::Ready;
                }
            }
            SecureZero(zBytes, sizeof(zBytes));
            SecureZero(h, sizeof(h));
        }
    }

    mbedtls_ecp_point_free(&cardPoint);
    mbedtls_ecp_point_free(&q);
    mbedtls_mpi_free(&z);
    mbedtls_mpi_free(&d);
    mbedtls_ecp_group_free(&group);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
    return result;
}

int CTokenZarq::_EncryptSensitiveData(uint8_t* data, uint32_t length)
{
    if (shareKeyState != ShareKeyState::Ready) return 0;
    if (data == nullptr || length % 16 != 0) return 0;
    uint8_t iv[16] = {};
    return aes128_encrypt_cbc(shareKey, 16, iv, data, length, data) == 0 ? 1 : 0;
}

void CTokenZarq::ForgetShareKey()
{
    SecureZero(shareKey, sizeof(shareKey));
    shareKeyState = ShareKeyState::None;
}

CK_RV CTokenZarq::PrepareSensitiveData(uint8_t* data, uint32_t length)
{
    // Whether the channel protects the data is known only once connected.
    CK_RV rv = EnsureConnected();
    if (rv != CKR_OK) return rv;
    if (smOn) return CKR_OK;
    // The card keeps its half only until its next power-up, which another
    // process may cause unseen: every write agrees a key of its own, and the
    // caller holds the token's lock from here to the write.
    ForgetShareKey();
    if (_GenerateShareKey() == 0) return CKR_FUNCTION_FAILED;
    switch (shareKeyState) {
        case ShareKeyState::Ready:
            if (length % 16 != 0) return CKR_DATA_LEN_RANGE;
            return _EncryptSensitiveData(data, length) == 1 ? CKR_OK : CKR_FUNCTION_FAILED;
        case ShareKeyState::Refused:
            return CKR_OK;
        default:
            return CKR_DEVICE_ERROR;
    }
}

}  // namespace qx
