// Card operations whose command families come with later features (key,
// initialisation and card cipher commands): until then they answer "not
// supported".
#include "token/token_zarq.h"

namespace qx {

CK_RV CTokenZarq::LowLevelPKIInit(const _AUX_INIT_TOKEN_LOWLEVL_PKI* record)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CTokenZarq::CreateRSAReference(uint16_t pubFid, uint16_t prvFid, uint32_t bits)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CTokenZarq::RSAGenerateKeyPair(uint16_t pubFid, uint16_t prvFid, uint32_t bits)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CTokenZarq::RSAWritePubKey(uint16_t fid, const std::vector<uint8_t>& modulus, const std::vector<uint8_t>& exponent)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CTokenZarq::RSAWritePrvKey(uint16_t fid, const std::vector<uint8_t>& modulus, std::vector<uint8_t>& privateExponent, const std::vector<uint8_t>& publicExponent, bool withPublic)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CTokenZarq::RSASign(uint16_t fid, const uint8_t* data, CK_ULONG length, uint8_t* signature, CK_ULONG* signatureLength, CK_MECHANISM_TYPE mechanism, CK_ULONG saltLength)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CTokenZarq::RSAPrvRawCipher(uint16_t fid, CK_ULONG saltLength, const uint8_t* data, CK_ULONG length, uint8_t* out, CK_ULONG* outLength)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CTokenZarq::RSAReadPubKey(uint16_t fid, uint8_t* modulus, CK_ULONG* modulusLength, uint8_t* exponent, CK_ULONG* exponentLength)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CTokenZarq::CreateECCReference(uint16_t pubFid, uint16_t prvFid, uint32_t bits)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CTokenZarq::ECCGenerateKeyPair(uint16_t pubFid, uint16_t prvFid, uint32_t bits)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CTokenZarq::ECCWritePrvKey(uint16_t fid, const uint8_t* data, CK_ULONG length)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CTokenZarq::ECCWritePubKey(uint16_t fid, const uint8_t* data, CK_ULONG length)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CTokenZarq::ECCReadPubKey(uint16_t fid, uint8_t* x, CK_ULONG* xLength, uint8_t* y, CK_ULONG* yLength)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CTokenZarq::ECCSign(uint16_t fid, const uint8_t* data, CK_ULONG length, uint8_t* signature, CK_ULONG* signatureLength, CK_MECHANISM_TYPE mechanism)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CTokenZarq::ECCDecrypt(uint16_t fid, const uint8_t* data, CK_ULONG length, uint8_t* out, CK_ULONG* outLength)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CTokenZarq::AES_ECB_OP(uint32_t keyId, const uint8_t* in, uint8_t* out, CK_ULONG length, bool encrypt)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CTokenZarq::AES_Encrypt_CBC(uint32_t keyId, uint8_t* iv, const uint8_t* in, uint8_t* out, CK_ULONG length)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CTokenZarq::AES_Decrypt_CBC(uint32_t keyId, uint8_t* iv, const uint8_t* in, uint8_t* out, CK_ULONG length)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CTokenZarq::DES_ECB_OP(uint32_t keyId, const uint8_t* in, uint8_t* out, CK_ULONG length, bool encrypt)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CTokenZarq::DES_Encrypt_CBC(uint32_t keyId, uint8_t* iv, const uint8_t* in, uint8_t* out, CK_ULONG length)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CTokenZarq::DES_Decrypt_CBC(uint32_t keyId, uint8_t* iv, const uint8_t* in, uint8_t* out, CK_ULONG length)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CTokenZarq::UpdateKey(uint32_t keyId, const uint8_t* value, CK_ULONG length)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CTokenZarq::Sha1Hmac(const uint8_t* data, CK_ULONG length, uint8_t* out)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

}  // namespace qx
