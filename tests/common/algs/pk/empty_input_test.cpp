// Every software verify, verify-recover and decrypt path given null or empty
// data, signatures and ciphertexts: each answers a Cryptoki code and touches
// no memory it was not given (the sanitizer build runs this table too).
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/common/algs/pk/pk_test_util.h"

namespace qx {
namespace {

using namespace pktest;

// P-256 and its generator as a public point: only needs to load.
const Bytes kP256Params = Hex("06082a8648ce3d030107");
const Bytes kP256G = Hex(
    "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c2964fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315e"
    "cecbb6406837bf51f5");

RsaComponents VectorKey()
{
    RsaComponents key;
    bool found = false;
    ForEachVector("pkcs1v15_siggen.rsp", "q", [&](const std::map<std::string, std::string>& v) {
        if (found) return;
        found = true;
        key = CompleteRsa(Hex(v.at("n")), Hex(v.at("e")), Hex(v.at("d")), Hex(v.at("p")), Hex(v.at("q")));
    });
    return key;
}

IObjPtr SecretKey(CK_KEY_TYPE type, const Bytes& value)
{
    IObjPtr key = Object(CKO_SECRET_KEY, type);
    key->SetAttr<CKA_VALUE>(value);
    return key;
}

struct Input {
    const char* name;
    bool null;
    uint32_t length;
};

// Data (or ciphertext) and signature shapes: null with length 0, empty but
// not null, and for signatures null with the key's length.
const Input kData[] = {{"null data", true, 0}, {"empty data", false, 0}};

// Signature of the empty message under `mech`, made with the private key.
Bytes SignEmpty(CK_MECHANISM mech, const IObjPtr& key)
{
    CK_RV rv;
    auto alg = MakeAlg(mech, QX_MECH_FUNC_SIGN, key, &rv);
    if (rv != CKR_OK) return {};
    Bytes sig(512);
    uint32_t len = static_cast<uint32_t>(sig.size());
    const uint8_t none = 0;
    if (alg->Do(&none, 0, sig.data(), &len) != CKR_OK) return {};
    sig.resize(len);
    return sig;
}

class EmptyInputs : public ::testing::Test {
protected:
    static void SetUpTestSuite() { key_ = new RsaComponents(VectorKey()); }
    static void TearDownTestSuite() { delete key_; }
    static RsaComponents* key_;
};
RsaComponents* EmptyInputs::key_ = nullptr;

// Null and empty data, against no signature, a null one of full length, one of
// zeros and a valid signature of the empty message (which must verify with
// null data as with empty data), in one part and in parts.
TEST_F(EmptyInputs, EveryVerifyPathAnswersACodeForNullAndEmptyDataAndSignatures)
{
    const RsaComponents& k = *key_;
    const uint32_t modLen = static_cast<uint32_t>(k.n.size());
    const IObjPtr rsa = RsaPublicKey(k.n, k.e);
    const IObjPtr rsaPrv = RsaPrivateKey(k);
    const IObjPtr ec = EcPublicKey(kP256Params, kP256G);
    CK_RSA_PKCS_PSS_PARAMS pss1{CKM_SHA_1, CKG_MGF1_SHA1, 0};
    CK_RSA_PKCS_PSS_PARAMS pss256{CKM_SHA256, CKG_MGF1_SHA256, 0};
    const struct {
        CK_MECHANISM mech;
        IObjPtr key;
        uint32_t sigLen;
        bool emptyVerifies;  // a signature of the empty message exists
    } table[] = {
        {{CKM_RSA_PKCS, nullptr, 0}, rsa, modLen, false},
        {{CKM_RSA_X_509, nullptr, 0}, rsa, modLen, false},
        {{CKM_RSA_X9_31, nullptr, 0}, rsa, modLen, false},
        {{CKM_SHA1_RSA_X9_31, nullptr, 0}, rsa, modLen, false},
        {{CKM_RSA_PKCS_PSS, &pss256, sizeof pss256}, rsa, modLen, false},
        {{CKM_MD5_RSA_PKCS, nullptr, 0}, rsa, modLen, true},
        {{CKM_SHA1_RSA_PKCS, nullptr, 0}, rsa, modLen, true},
        {{CKM_SHA256_RSA_PKCS, nullptr, 0}, rsa, modLen, true},
        {{CKM_SHA512_RSA_PKCS, nullptr, 0}, rsa, modLen, true},
        {{CKM_SHA1_RSA_PKCS_PSS, &pss1, sizeof pss1}, rsa, modLen, false},
        {{CKM_SHA256_RSA_PKCS_PSS, &pss256, sizeof pss256}, rsa, modLen, false},
        {{CKM_ECDSA, nullptr, 0}, ec, 64, false},
        {{CKM_ECDSA_SHA1, nullptr, 0}, ec, 64, false},
        {{CKM_ECDSA_SHA256, nullptr, 0}, ec, 64, false},
    };
    for (const auto& row : table) {
        const Bytes good = row.emptyVerifies ? SignEmpty(row.mech, rsaPrv) : Bytes();
        if (row.emptyVerifies) {
            ASSERT_EQ(row.sigLen, good.size()) << std::hex << row.mech.mechanism;
        }
        const struct {
            const char* name;
            bool null;
            uint32_t length;
            Bytes value;
        } sigs[] = {{"null signature", true, 0, {}},
                    {"empty signature", false, 0, {}},
                    {"null signature of full length", true, row.sigLen, {}},
                    {"zero signature", false, row.sigLen, Bytes(row.sigLen, 0)},
                    {"signature of the empty message", false, row.sigLen, good}};
        for (const Input& data : kData) {
            for (const auto& sig : sigs) {
                if (sig.value.size() != sig.length) continue;  // no signature of the empty message here
                for (bool parts : {false, true}) {
                    SCOPED_TRACE(::testing::Message() << std::hex << row.mech.mechanism << ", " << data.name << ", "
                                                      << sig.name << (parts ? ", in parts" : ""));
                    CK_RV rv;
                    auto alg = MakeAlg(row.mech, QX_MECH_FUNC_VERIFY, row.key, &rv);
                    ASSERT_EQ(CKR_OK, rv);
                    Bytes sigBuf = sig.value;
                    sigBuf.push_back(0);  // never null, even when empty
                    uint32_t sigLen = sig.length;
                    uint8_t* sigPtr = sig.null ? nullptr : sigBuf.data();
                    const uint8_t dataByte = 0;
                    const uint8_t* dataPtr = data.null ? nullptr : &dataByte;
                    if (!parts) {
                        rv = alg->Do(dataPtr, 0, sigPtr, &sigLen);
                    } else {
                        rv = alg->Update(dataPtr, 0, nullptr, nullptr);
                        if (rv == CKR_OK) rv = alg->Final(sigPtr, &sigLen);
                    }
                    const bool valid =
                        !sig.value.empty() && (sig.name == std::string("signature of the empty message") ||
                                               row.mech.mechanism == CKM_RSA_X_509);  // 0^e = 0: the empty block
                    if (valid) {
                        // Single-part mechanisms without an update step may refuse parts.
                        EXPECT_TRUE(rv == CKR_OK || (parts && rv != CKR_SIGNATURE_INVALID)) << std::hex << rv;
                    } else {
                        EXPECT_NE(CKR_OK, rv);
                        EXPECT_NE(CKR_GENERAL_ERROR, rv);
                    }
                }
            }
        }
    }
}

// Verify-recover takes the signature as its input: null, empty or of zeros,
// as a length query and with an output buffer.
TEST_F(EmptyInputs, VerifyRecoverAnswersACodeForNullAndEmptySignatures)
{
    const IObjPtr rsa = RsaPublicKey(key_->n, key_->e);
    const uint32_t modLen = static_cast<uint32_t>(key_->n.size());
    const Bytes zeros(modLen, 0);
    const struct {
        const char* name;
        const uint8_t* sig;
        uint32_t length;
    } sigs[] = {{"null signature", nullptr, 0},
                {"empty signature", zeros.data(), 0},
                {"null signature of full length", nullptr, modLen},
                {"zero signature", zeros.data(), modLen}};
    for (const auto& sig : sigs) {
        for (bool query : {true, false}) {
            SCOPED_TRACE(::testing::Message() << sig.name << (query ? ", length query" : ""));
            CK_RV rv;
            auto alg = MakeAlg({CKM_RSA_PKCS, nullptr, 0}, QX_MECH_FUNC_VERIFY_RECOVER, rsa, &rv);
            ASSERT_EQ(CKR_OK, rv);
            Bytes out(512, 0x5A);
            uint32_t outLen = static_cast<uint32_t>(out.size());
            rv = alg->Do(sig.sig, sig.length, query ? nullptr : out.data(), &outLen);
            EXPECT_NE(CKR_OK, rv);
            EXPECT_NE(CKR_GENERAL_ERROR, rv);
            EXPECT_EQ(Bytes(512, 0x5A), out);
        }
    }
}

// Null and empty ciphertext to every decryption, as a length query and with
// an output buffer, in one part and in parts: nothing comes out of nothing.
TEST_F(EmptyInputs, EveryDecryptPathAnswersACodeForNullAndEmptyCiphertext)
{
    const IObjPtr rsa = RsaPrivateKey(*key_);
    const IObjPtr aes = SecretKey(CKK_AES, Bytes(16, 0x11));
    const IObjPtr des3 = SecretKey(CKK_DES3, Bytes(24, 0x23));
    const IObjPtr rc4 = SecretKey(CKK_RC4, Bytes(16, 0x37));
    uint8_t iv16[16] = {}, iv8[8] = {};
    const struct {
        CK_MECHANISM mech;
        IObjPtr key;
    } table[] = {
        {{CKM_RSA_PKCS, nullptr, 0}, rsa},
        {{CKM_RSA_X_509, nullptr, 0}, rsa},
        {{CKM_AES_ECB, nullptr, 0}, aes},
        {{CKM_AES_CBC, iv16, sizeof iv16}, aes},
        {{CKM_AES_CBC_PAD, iv16, sizeof iv16}, aes},
        {{CKM_DES3_ECB, nullptr, 0}, des3},
        {{CKM_DES3_CBC_PAD, iv8, sizeof iv8}, des3},
        {{CKM_RC4, nullptr, 0}, rc4},
    };
    for (const auto& row : table) {
        for (const Input& in : kData) {
            for (bool query : {true, false}) {
                for (bool parts : {false, true}) {
                    SCOPED_TRACE(::testing::Message()
                                 << std::hex << row.mech.mechanism << ", " << in.name << (query ? ", length query" : "")
                                 << (parts ? ", in parts" : ""));
                    CK_RV rv;
                    auto alg = MakeAlg(row.mech, QX_MECH_FUNC_DECRYPT, row.key, &rv);
                    ASSERT_EQ(CKR_OK, rv);
                    const uint8_t inByte = 0;
                    const uint8_t* inPtr = in.null ? nullptr : &inByte;
                    Bytes out(512, 0x5A);
                    uint8_t* outPtr = query ? nullptr : out.data();
                    uint32_t outLen = static_cast<uint32_t>(out.size());
                    if (!parts) {
                        rv = alg->Do(inPtr, 0, outPtr, &outLen);
                    } else {
                        rv = alg->Update(inPtr, 0, outPtr, &outLen);
                        if (rv == CKR_OK) {
                            outLen = static_cast<uint32_t>(out.size());
                            rv = alg->Final(outPtr, &outLen);
                        }
                    }
                    EXPECT_NE(CKR_GENERAL_ERROR, rv);
                    if (rv == CKR_OK) {
                        EXPECT_EQ(0u, outLen);
                    }
                    EXPECT_EQ(Bytes(512, 0x5A), out);
                }
            }
        }
    }
}

}  // namespace
}  // namespace qx
