// The card factory of a new token, read back creator by creator: every
// (mechanism, kind) it answers makes exactly the class the table below names,
// and it answers nothing else. A card class that is not filed, filed twice
// under another kind, or replaced by a host class fails here.
#include <gtest/gtest.h>

#include <cxxabi.h>

#include <cstdlib>
#include <map>
#include <string>
#include <typeinfo>
#include <utility>

#include "tests/token/mech/fake_mech_token.h"
#include "token/mech/alg_factory_hard.h"
#include "token/mech/import_key_hard.h"

namespace qx {
namespace {

using Row = std::pair<std::pair<CK_MECHANISM_TYPE, uint32_t>, std::string>;

// Turns the runtime type into a readable name to compare with the table: the demangler's output
// when it succeeds, the raw typeid name otherwise.
std::string ClassName(const Alg& alg)
{
    int status = 0;
    // With a null buffer and length, the demangler allocates the result, which is freed below.
    char* name = abi::__cxa_demangle(typeid(alg).name(), nullptr, nullptr, &status);
    std::string text = status == 0 && name != nullptr ? name : typeid(alg).name();
    // free runs either way; when demangling fails, name is null and free does nothing.
    std::free(name);
    const std::string space = "qx::";
    // rfind(space, 0) == 0 is a starts-with test: "qx::SHA1Hard" becomes "SHA1Hard", while a name
    // without that prefix stays whole.
    return text.rfind(space, 0) == 0 ? text.substr(space.size()) : text;
}

// Kinds: 1 encrypt, 2 decrypt, 3 sign, 4 verify, 6 verify-recover, 7 digest,
// 8 generate key, 9 generate key pair, 10 wrap, 11 unwrap, 13 import.
const std::map<std::pair<CK_MECHANISM_TYPE, uint32_t>, std::string>& Expected()
{
    // Keyed by (mechanism, kind) with the kind numbers above. One mechanism can map to several
    // classes, and one class can appear under several keys, as UnwrapKeyHard does for CKM_RSA_PKCS
    // and CKM_RSA_X_509. Built once, on the first call.
    static const std::map<std::pair<CK_MECHANISM_TYPE, uint32_t>, std::string> table = {
        {{CKM_RSA_PKCS_KEY_PAIR_GEN, 9}, "GenerateKeyPairRSAHard"},
        {{CKM_RSA_PKCS, 1}, "RSAPKCSPubHardEncrypt"},
        {{CKM_RSA_PKCS, 2}, "RSAPKCSPrvHardDecrypt"},
        {{CKM_RSA_PKCS, 3}, "RSAPKCSPrvHardSign"},
        {{CKM_RSA_PKCS, 4}, "RSAPKCSPubHardVerify"},
        {{CKM_RSA_PKCS, 6}, "RSAPKCSPubHardVerifyRecover"},
        {{CKM_RSA_PKCS, 10}, "WrapSecKeyWithRSAPubHard"},
        {{CKM_RSA_PKCS, 11}, "UnwrapKeyHard"},
        {{CKM_RSA_X_509, 1}, "RSAX509PubHardEncrypt"},
        {{CKM_RSA_X_509, 2}, "RSAX509PrvHardDecrypt"},
        {{CKM_RSA_X_509, 3}, "RSAX509PrvHardSign"},
        {{CKM_RSA_X_509, 4}, "RSAX509PubHardVerify"},
        {{CKM_RSA_X_509, 10}, "WrapSecKeyWithRSAPubHard"},
        {{CKM_RSA_X_509, 11}, "UnwrapKeyHard"},
        {{CKM_MD2_RSA_PKCS, 3}, "RSAMD2PrvHardSign"},
        {{CKM_MD2_RSA_PKCS, 4}, "RSAMD2PubHardVerify"},
        {{CKM_MD5_RSA_PKCS, 3}, "RSAMD5PrvHardSign"},
        {{CKM_MD5_RSA_PKCS, 4}, "RSAMD5PubHardVerify"},
        {{CKM_SHA1_RSA_PKCS, 3}, "RSASHA1PrvHardSign"},
        {{CKM_SHA1_RSA_PKCS, 4}, "RSASHA1PubHardVerify"},
        {{CKM_RSA_PKCS_OAEP, 1}, "RSAOAEPPubHardEncrypt"},
        {{CKM_RSA_PKCS_OAEP, 2}, "RSAOAEPPrvHardDecrypt"},
        {{CKM_RSA_X9_31_KEY_PAIR_GEN, 9}, "GenerateKeyPairRSAX931Hard"},
        {{CKM_RSA_X9_31, 3}, "RSAX931PrvHardSign"},
        {{CKM_RSA_X9_31, 4}, "RSAX931PubHardVerify"},
        {{CKM_SHA1_RSA_X9_31, 3}, "RSAX931Sha1PrvHardSign"},
        {{CKM_SHA1_RSA_X9_31, 4}, "RSAX931Sha1PubHardVerify"},
        {{CKM_RSA_PKCS_PSS, 3}, "RSAPSSPrvHardSign"},
        {{CKM_RSA_PKCS_PSS, 4}, "RSAPSSPubHardVerify"},
        {{CKM_SHA1_RSA_PKCS_PSS, 3}, "RSASHA1PSSPrvHardSign"},
        {{CKM_SHA1_RSA_PKCS_PSS, 4}, "RSASHA1PSSPubHardVerify"},
        {{CKM_DH_PKCS_KEY_PAIR_GEN, 9}, "GenerateKeyPairDHHard"},
        {{CKM_SHA256_RSA_PKCS, 3}, "RSASHA256PrvHardSign"},
        {{CKM_SHA256_RSA_PKCS, 4}, "RSASHA256PubHardVerify"},
        {{CKM_SHA384_RSA_PKCS, 3}, "RSASHA384PrvHardSign"},
        {{CKM_SHA384_RSA_PKCS, 4}, "RSASHA384PubHardVerify"},
        {{CKM_SHA512_RSA_PKCS, 3}, "RSASHA512PrvHardSign"},
        {{CKM_SHA512_RSA_PKCS, 4}, "RSASHA512PubHardVerify"},
        {{CKM_SHA256_RSA_PKCS_PSS, 3}, "RSASHA256PSSPrvHardSign"},
        {{CKM_SHA256_RSA_PKCS_PSS, 4}, "RSASHA256PSSPubHardVerify"},
        {{CKM_SHA384_RSA_PKCS_PSS, 3}, "RSASHA384PSSPrvHardSign"},
        {{CKM_SHA384_RSA_PKCS_PSS, 4}, "RSASHA384PSSPubHardVerify"},
        {{CKM_SHA512_RSA_PKCS_PSS, 3}, "RSASHA512PSSPrvHardSign"},
        {{CKM_SHA512_RSA_PKCS_PSS, 4}, "RSASHA512PSSPubHardVerify"},
        {{CKM_SHA224_RSA_PKCS, 3}, "RSASHA224PrvHardSign"},
        {{CKM_SHA224_RSA_PKCS, 4}, "RSASHA224PubHardVerify"},
        {{CKM_SHA224_RSA_PKCS_PSS, 3}, "RSASHA224PSSPrvHardSign"},
        {{CKM_SHA224_RSA_PKCS_PSS, 4}, "RSASHA224PSSPubHardVerify"},
        {{CKM_RC2_KEY_GEN, 8}, "GenerateKeyRC2Hard"},
        {{CKM_RC2_ECB, 1}, "RC2ECBHardEnc"},
        {{CKM_RC2_ECB, 2}, "RC2ECBHardDec"},
        {{CKM_RC2_CBC, 1}, "RC2CBCHardEnc"},
        {{CKM_RC2_CBC, 2}, "RC2CBCHardDec"},
        {{CKM_RC2_CBC_PAD, 1}, "RC2CBCPADHardEnc"},
        {{CKM_RC2_CBC_PAD, 2}, "RC2CBCPADHardDec"},
        {{CKM_RC4_KEY_GEN, 8}, "GenerateKeyRC4Hard"},
        {{CKM_RC4, 1}, "RC4HardEnc"},
        {{CKM_RC4, 2}, "RC4HardDec"},
        {{CKM_DES_KEY_GEN, 8}, "GenerateKeyDESHard"},
        {{CKM_DES_ECB, 1}, "DESECBHardEnc"},
        {{CKM_DES_ECB, 2}, "DESECBHardDec"},
        {{CKM_DES_CBC, 1}, "DESCBCHardEnc"},
        {{CKM_DES_CBC, 2}, "DESCBCHardDec"},
        {{CKM_DES_CBC_PAD, 1}, "DESCBCPADHardEnc"},
        {{CKM_DES_CBC_PAD, 2}, "DESCBCPADHardDec"},
        {{CKM_DES3_KEY_GEN, 8}, "GenerateKeyDES3Hard"},
        // Single and triple DES share the classes: the card slot's key length decides.
        {{CKM_DES3_ECB, 1}, "DESECBHardEnc"},
        {{CKM_DES3_ECB, 2}, "DESECBHardDec"},
        {{CKM_DES3_CBC, 1}, "DESCBCHardEnc"},
        {{CKM_DES3_CBC, 2}, "DESCBCHardDec"},
        {{CKM_DES3_CBC_PAD, 1}, "DESCBCPADHardEnc"},
        {{CKM_DES3_CBC_PAD, 2}, "DESCBCPADHardDec"},
        {{CKM_SHA_1, 7}, "SHA1Hard"},
        {{CKM_SHA_1_HMAC, 3}, "SHA1HmacSignHard"},
        {{CKM_SHA256, 7}, "SHA256Hard"},
        {{CKM_SHA384, 7}, "SHA384Hard"},
        {{CKM_SHA512, 7}, "SHA512SHard"},
        // The host-computed digests the card's list may name as well.
        {{CKM_MD2, 7}, "MD2Hard"},
        {{CKM_MD5, 7}, "MD5Hard"},
        {{CKM_SHA224, 7}, "SHA224Hard"},
        {{CKM_GENERIC_SECRET_KEY_GEN, 8}, "GenerateKeyGenericHard"},
        {{CKM_EC_KEY_PAIR_GEN, 9}, "GenerateKeyPairECCHard"},
        {{CKM_ECDSA, 3}, "ECCECDSAPrvHardSign"},
        {{CKM_ECDSA, 4}, "ECCECDSAPubHardVerify"},
        {{CKM_ECDSA_SHA1, 3}, "ECCECDSASHA1PrvHardSign"},
        {{CKM_ECDSA_SHA1, 4}, "ECCECDSASHA1PubHardVerify"},
        {{CKM_ECDSA_SHA256, 3}, "ECCECDSASHA256PrvHardSign"},
        {{CKM_ECDSA_SHA256, 4}, "ECCECDSASHA256PubHardVerify"},
        {{CKM_AES_KEY_GEN, 8}, "GenerateKeyAESHard"},
        {{CKM_AES_ECB, 1}, "AESECBHardEnc"},
        {{CKM_AES_ECB, 2}, "AESECBHardDec"},
        {{CKM_AES_CBC, 1}, "AESCBCHardEnc"},
        {{CKM_AES_CBC, 2}, "AESCBCHardDec"},
        {{CKM_AES_CBC_PAD, 1}, "AESCBCPADHardEnc"},
        {{CKM_AES_CBC_PAD, 2}, "AESCBCPADHardDec"},
        {{kImportKeyMechanism, 13}, "ImportKeyHard"},
    };
    return table;
}

TEST(CardFactoryTable, EveryCreatorMakesTheClassOfItsRowAndNoRowIsMissing)
{
    // The fake token only has to let creators build objects; no operation is run on them.
    qxtest::FakeMechToken token;
    AlgFactoryHard factory(&token);
    // A non-empty list fails the test even when every filed row matches the table.
    EXPECT_TRUE(factory.RefusedRows().empty()) << "two card classes for one mechanism and kind";
    std::map<std::pair<CK_MECHANISM_TYPE, uint32_t>, std::string> filed;
    // Each creator is called with the fake token and must return an object.
    for (const auto& entry : factory.GetHardCreators()) {
        std::unique_ptr<Alg> made = entry.second(&token);
        ASSERT_NE(made, nullptr) << std::hex << entry.first.first;
        // The object's GetFunc must equal the kind it is filed under, so a class filed under the
        // wrong kind fails even when its name matches.
        EXPECT_EQ(made->GetFunc(), entry.first.second) << ClassName(*made);
        // Filing by the same pair the table uses lets the two maps be compared key by key.
        filed[entry.first] = ClassName(*made);
    }
    // Every table row must be filed and must name the same class.
    for (const auto& row : Expected()) {
        auto found = filed.find(row.first);
        if (found == filed.end())
            ADD_FAILURE() << "missing: mechanism 0x" << std::hex << row.first.first << " kind " << std::dec
                          << row.first.second << " " << row.second;
        else
            EXPECT_EQ(found->second, row.second)
                << "mechanism 0x" << std::hex << row.first.first << " kind " << std::dec << row.first.second;
    }
    // Nothing may be filed that the table lacks, so a new creator needs a new row.
    for (const auto& entry : filed)
        if (Expected().count(entry.first) == 0)
            ADD_FAILURE() << "extra: mechanism 0x" << std::hex << entry.first.first << " kind " << std::dec
                          << entry.first.second << " " << entry.second;
}

}  // namespace
}  // namespace qx
