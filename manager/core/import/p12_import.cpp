// The two PKCS#12 import roads: read, refuse duplicates, label, create the
// three objects in the road's order, and on any failure destroy what was made.
#include "manager/core/import/p12_import.h"

#include <array>

#include "manager/core/import/cert_label.h"
#include "manager/core/import/duplicate_check.h"
#include "manager/core/import/import_id.h"
#include "manager/core/import/key_pair_objects.h"
#include "manager/core/import/p12_reader.h"

namespace mgr {

bool g_bNoSaveCert = false;

namespace {

enum class Road { Rsa, Ec };

// The result code of a failed object step: the module's CK_RV, or CKR_OK for
// a step that gave up before calling the module.
int KeyPairStepResult(CK_RV rv)
{
    switch (rv) {
        case CKR_GENERAL_ERROR:
        case CKR_DEVICE_ERROR:
        case CKR_TEMPLATE_INCONSISTENT:
            return kImportNotSupported;
        case CKR_KEY_SIZE_RANGE:
        case CKR_MECHANISM_PARAM_INVALID:
            return kImportKeySize;
        case CKR_KEY_TYPE_INCONSISTENT:
            return kImportKeyType;
        case CKR_PIN_INCORRECT:
            return kImportBadPassword;
        case CKR_USER_NOT_LOGGED_IN:
            return kImportNotLoggedIn;
        default:
            return kImportCreateFailed;
    }
}

// One object of the road: the step that makes it and where its handle goes.
struct Step {
    ObjectStep make;
    CK_OBJECT_HANDLE* handle;
};

int RunRoad(Road road, CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, const char* path, const char* password,
            const vvCertValue& cache, MessageSink& sink)
{
    KeyPairSource src;
    src.id = NewKeyPairId();
    P12Content content;
    const int read = ReadP12File(path, password, content);
    if (read != kImportOk) return read;
    src.key = content.key.get();
    src.cert = content.cert.get();
    if (!ReadCertObjectFields(src.cert, src.fields)) return kImportNotSupported;
    if (road == Road::Ec) {
        // Only P-256 keys are written: the token's EC objects carry that
        // curve's parameters.
        if (!IsP256Key(src.key) || !IsP256Key(X509_get0_pubkey(src.cert))) return kImportNotSupported;
        src.ecPoint = EcPointOctetString(X509_get0_pubkey(src.cert));
        if (src.ecPoint.empty()) return kImportNotSupported;
    }

    if (!SaveSameCert2Token(cache, src.fields.value.data(), src.fields.value.size(), sink, g_bNoSaveCert))
        return kImportOk;
    if (GetCertLabel(src.cert, src.label) != 0) return kImportNotSupported;

    CK_OBJECT_HANDLE priv = 0, pub = 0, cert = 0;
    // Creation order of the road; destruction is always private key, public
    // key, certificate.
    const std::array<Step, 3> rsaSteps = {{{SavePriKey, &priv}, {SaveCert, &cert}, {SavePubKey, &pub}}};
    const std::array<Step, 3> ecSteps = {
        {{ImportECPublicKey, &pub}, {ImportECPrivateKey, &priv}, {ImportECCert, &cert}}};
    CK_RV rv = CKR_OK;
    for (const Step& step : road == Road::Rsa ? rsaSteps : ecSteps) {
        rv = step.make(src, f, session, step.handle);
        if (*step.handle == 0) break;
    }
    if (priv != 0 && pub != 0 && cert != 0) return kImportOk;
    for (CK_OBJECT_HANDLE h : {priv, pub, cert})
        if (h != 0) f->C_DestroyObject(session, h);
    return KeyPairStepResult(rv);
}

}  // namespace

int IsECCPfx(const char* path, const char* password)
{
    P12Content content;
    const int read = ReadP12File(path, password, content);
    if (read != kImportOk) return read;
    return EVP_PKEY_is_a(content.key.get(), "EC") ? 0 : 1;
}

int ImportP12(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, const char* path, const char* password,
              const vvCertValue& cache, MessageSink& sink)
{
    return RunRoad(Road::Rsa, f, session, path, password, cache, sink);
}

int ImportEC(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, const char* path, const char* password,
             const vvCertValue& cache, MessageSink& sink)
{
    return RunRoad(Road::Ec, f, session, path, password, cache, sink);
}

}  // namespace mgr
