// The software registry holds exactly the table of mechanisms, kinds and classes that
// the module offers in software: 102 entries over 59 mechanisms.
#include <cxxabi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <typeinfo>

#include "common/algs/alg_factory.h"

namespace qx {
namespace {

// One expected registry entry: the mechanism, the kind passed to the factory, and the unqualified
// class name the created object must have.
struct Entry {
    CK_MECHANISM_TYPE mech;
    uint32_t kind;
    const char* cls;
};

// The kind 10 and kind 11 classes serve both CKM_RSA_PKCS and CKM_RSA_X_509, so class names repeat
// in this table.
const Entry kTable[] = {
    {CKM_MD2, 7, "MD2Soft"},
    {CKM_MD2_HMAC, 3, "MD2HmacSignSoft"},
    {CKM_MD2_HMAC, 4, "MD2HmacVerifySoft"},
    {CKM_MD5, 7, "MD5Soft"},
    {CKM_MD5_HMAC, 3, "MD5HmacSignSoft"},
    {CKM_MD5_HMAC, 4, "MD5HmacVerifySoft"},
    {CKM_SHA_1, 7, "SHA1Soft"},
    {CKM_SHA_1_HMAC, 3, "SHA1HmacSignSoft"},
    {CKM_SHA_1_HMAC, 4, "SHA1HmacVerifySoft"},
    {CKM_SHA256, 7, "SHA256Soft"},
    {CKM_SHA256_HMAC, 3, "SHA256HmacSignSoft"},
    {CKM_SHA256_HMAC, 4, "SHA256HmacVerifySoft"},
    {CKM_SHA224, 7, "SHA224Soft"},
    {CKM_SHA224_HMAC, 3, "SHA224HmacSignSoft"},
    {CKM_SHA224_HMAC, 4, "SHA224HmacVerifySoft"},
    {CKM_SHA384, 7, "SHA384Soft"},
    {CKM_SHA384_HMAC, 3, "SHA384HmacSignSoft"},
    {CKM_SHA384_HMAC, 4, "SHA384HmacVerifySoft"},
    {CKM_SHA512, 7, "SHA512Soft"},
    {CKM_SHA512_HMAC, 3, "SHA512HmacSignSoft"},
    {CKM_SHA512_HMAC, 4, "SHA512HmacVerifySoft"},
    {CKM_DES_KEY_GEN, 8, "GenerateKeyDESSoft"},
    {CKM_DES_ECB, 1, "DESECBSoftEnc"},
    {CKM_DES_CBC, 1, "DESCBCSoftEnc"},
    {CKM_DES_CBC_PAD, 1, "DESCBCPADSoftEnc"},
    {CKM_DES_ECB, 2, "DESECBSoftDec"},
    {CKM_DES_CBC, 2, "DESCBCSoftDec"},
    {CKM_DES_CBC_PAD, 2, "DESCBCPADSoftDec"},
    {CKM_DES3_KEY_GEN, 8, "GenerateKeyDES3Soft"},
    {CKM_DES3_ECB, 1, "DES3ECBSoftEnc"},
    {CKM_DES3_CBC, 1, "DES3CBCSoftEnc"},
    {CKM_DES3_CBC_PAD, 1, "DES3CBCPADSoftEnc"},
    {CKM_DES3_ECB, 2, "DES3ECBSoftDec"},
    {CKM_DES3_CBC, 2, "DES3CBCSoftDec"},
    {CKM_DES3_CBC_PAD, 2, "DES3CBCPADSoftDec"},
    {CKM_AES_KEY_GEN, 8, "GenerateKeyAESSoft"},
    {CKM_AES_ECB, 1, "AESECBSoftEnc"},
    {CKM_AES_CBC, 1, "AESCBCSoftEnc"},
    {CKM_AES_CBC_PAD, 1, "AESCBCPADSoftEnc"},
    {CKM_AES_ECB, 2, "AESECBSoftDec"},
    {CKM_AES_CBC, 2, "AESCBCSoftDec"},
    {CKM_AES_CBC_PAD, 2, "AESCBCPADSoftDec"},
    {CKM_RC2_KEY_GEN, 8, "GenerateKeyRC2Soft"},
    {CKM_RC2_ECB, 1, "RC2ECBSoftEnc"},
    {CKM_RC2_CBC, 1, "RC2CBCSoftEnc"},
    {CKM_RC2_CBC_PAD, 1, "RC2CBCPADSoftEnc"},
    {CKM_RC2_ECB, 2, "RC2ECBSoftDec"},
    {CKM_RC2_CBC, 2, "RC2CBCSoftDec"},
    {CKM_RC2_CBC_PAD, 2, "RC2CBCPADSoftDec"},
    {CKM_RC4_KEY_GEN, 8, "GenerateKeyRC4Soft"},
    {CKM_RC4, 1, "RC4SoftEnc"},
    {CKM_RC4, 2, "RC4SoftDec"},
    {CKM_GENERIC_SECRET_KEY_GEN, 8, "GenerateKeyGenericSoft"},
    {CKM_DH_PKCS_KEY_PAIR_GEN, 9, "GenerateKeyPairDHSoft"},
    {CKM_DH_PKCS_DERIVE, 12, "DeriveKeyDHPKCS"},
    {CKM_RSA_PKCS_KEY_PAIR_GEN, 9, "GenerateKeyPairRSASoft"},
    {CKM_RSA_X9_31_KEY_PAIR_GEN, 9, "GenerateKeyPairRSAX931Soft"},
    {CKM_RSA_PKCS, 1, "RSAPKCSPubSoftEncrypt"},
    {CKM_RSA_PKCS, 2, "RSAPKCSPrvSoftDecrypt"},
    {CKM_RSA_PKCS, 3, "RSAPKCSPrvSoftSign"},
    {CKM_RSA_PKCS, 4, "RSAPKCSPubSoftVerify"},
    {CKM_RSA_PKCS, 6, "RSAPKCSPubSoftVerifyRecover"},
    {CKM_RSA_PKCS, 10, "WrapSecKeyWithRSAPubSoft"},
    {CKM_RSA_PKCS, 11, "UnwrapKey"},
    {CKM_RSA_X_509, 1, "RSAX509PubSoftEncrypt"},
    {CKM_RSA_X_509, 2, "RSAX509PrvSoftDecrypt"},
    {CKM_RSA_X_509, 3, "RSAX509PrvSoftSign"},
    {CKM_RSA_X_509, 4, "RSAX509PubSoftVerify"},
    {CKM_RSA_X_509, 10, "WrapSecKeyWithRSAPubSoft"},
    {CKM_RSA_X_509, 11, "UnwrapKey"},
    {CKM_MD2_RSA_PKCS, 3, "RSAMD2PrvSoftSign"},
    {CKM_MD5_RSA_PKCS, 3, "RSAMD5PrvSoftSign"},
    {CKM_SHA1_RSA_PKCS, 3, "RSASHA1PrvSoftSign"},
    {CKM_SHA256_RSA_PKCS, 3, "RSASHA256PrvSoftSign"},
    {CKM_SHA384_RSA_PKCS, 3, "RSASHA384PrvSoftSign"},
    {CKM_SHA512_RSA_PKCS, 3, "RSASHA512PrvSoftSign"},
    {CKM_SHA224_RSA_PKCS, 3, "RSASHA224PrvSoftSign"},
    {CKM_MD2_RSA_PKCS, 4, "RSAMD2PubSoftVerify"},
    {CKM_MD5_RSA_PKCS, 4, "RSAMD5PubSoftVerify"},
    {CKM_SHA1_RSA_PKCS, 4, "RSASHA1PubSoftVerify"},
    {CKM_SHA256_RSA_PKCS, 4, "RSASHA256PubSoftVerify"},
    {CKM_SHA384_RSA_PKCS, 4, "RSASHA384PubSoftVerify"},
    {CKM_SHA512_RSA_PKCS, 4, "RSASHA512PubSoftVerify"},
    {CKM_SHA224_RSA_PKCS, 4, "RSASHA224PubSoftVerify"},
    {CKM_RSA_PKCS_OAEP, 1, "RSAOAEPPubSoftEncrypt"},
    {CKM_RSA_X9_31, 3, "RSAX931PrvSoftSign"},
    {CKM_RSA_X9_31, 4, "RSAX931PubSoftVerify"},
    {CKM_SHA1_RSA_X9_31, 3, "RSAX931Sha1PrvSoftSign"},
    {CKM_SHA1_RSA_X9_31, 4, "RSAX931Sha1PubSoftVerify"},
    {CKM_RSA_PKCS_PSS, 4, "RSAPSSPubSoftVerify"},
    {CKM_SHA1_RSA_PKCS_PSS, 4, "RSASHA1PSSPubSoftVerify"},
    {CKM_SHA256_RSA_PKCS_PSS, 4, "RSASHA256PSSPubSoftVerify"},
    {CKM_SHA384_RSA_PKCS_PSS, 4, "RSASHA384PSSPubSoftVerify"},
    {CKM_SHA512_RSA_PKCS_PSS, 4, "RSASHA512PSSPubSoftVerify"},
    {CKM_SHA224_RSA_PKCS_PSS, 4, "RSASHA224PSSPubSoftVerify"},
    {CKM_EC_KEY_PAIR_GEN, 9, "GenerateKeyPairECCSoft"},
    {CKM_ECDSA, 3, "ECCECDSAPrvSoftSign"},
    {CKM_ECDSA_SHA1, 3, "ECCECDSASHA1PrvSoftSign"},
    {CKM_ECDSA_SHA256, 3, "ECCECDSASHA256PrvSoftSign"},
    {CKM_ECDSA, 4, "ECCECDSAPubSoftVerify"},
    {CKM_ECDSA_SHA1, 4, "ECCECDSASHA1PubSoftVerify"},
    {CKM_ECDSA_SHA256, 4, "ECCECDSASHA256PubSoftVerify"},
};

// Takes the demangled dynamic type and keeps only the part after the last "::", so "qx::SHA1Soft"
// gives "SHA1Soft".
std::string ClassName(const Alg& obj)
{
    int status = 0;
    char* name = abi::__cxa_demangle(typeid(obj).name(), nullptr, nullptr, &status);
    // If demangling fails, the raw typeid name is used; name is then null, and freeing null is
    // allowed.
    std::string s = status == 0 ? name : typeid(obj).name();
    std::free(name);
    const size_t colon = s.rfind("::");
    return colon == std::string::npos ? s : s.substr(colon + 2);
}

TEST(SoftRegistry, HoldsExactlyTheTableOfMechanismsKindsAndClasses)
{
    // Checking the count first makes an added or lost row fail at once, before the per-row checks.
    ASSERT_EQ(102u, sizeof(kTable) / sizeof(kTable[0]));
    std::set<CK_MECHANISM_TYPE> mechanisms;
    for (const Entry& e : kTable) {
        mechanisms.insert(e.mech);
        // Every mechanism is created without parameters, so only the registry lookup is exercised,
        // not parameter handling.
        CK_MECHANISM mech = {e.mech, nullptr, 0};
        std::unique_ptr<Alg> made;
        ASSERT_EQ(CKR_OK, AlgFactory::CreateSoftAlg(&mech, e.kind, &made)) << e.cls;
        // The created object must report the same kind it was asked for.
        EXPECT_EQ(e.kind, made->GetFunc()) << e.cls;
        EXPECT_EQ(e.cls, ClassName(*made));
    }
    // Several mechanisms appear with more than one kind, so there are fewer distinct mechanisms
    // than rows.
    EXPECT_EQ(59u, mechanisms.size());
    // A registry size equal to the row count makes a creator added without a matching table row
    // fail here.
    EXPECT_EQ(102u, AlgFactory::GetSoftCreators().size());
    CK_MECHANISM rsa = {CKM_RSA_PKCS, nullptr, 0};
    std::unique_ptr<Alg> none;
    // A kind the table lacks for a mechanism that has other kinds must be refused with this code,
    // not served by another entry.
    EXPECT_EQ(0x10005u, AlgFactory::CreateSoftAlg(&rsa, QX_MECH_FUNC_SIGN_RECOVER, &none));
}

}  // namespace
}  // namespace qx
