// The manager's own PKCS#12 walk: all key bags are read before any
// certificate bag, so the key's own localKeyID decides which certificate is
// the key's, whatever the order of the bags in the file.
#include "manager/core/import/p12_reader.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "manager/core/import/import_types.h"
#include "manager/core/import/ossl_context.h"

namespace mgr {

namespace {

enum class Walk { Ok, PasswordFailed, Unusable };

struct FileClose {
    void operator()(FILE* f) const { std::fclose(f); }
};

class BagWalker {
public:
    // With no verified MAC, any later bag failure is reported as PasswordFailed, which ReadP12File
    // turns into kImportBadPassword. With a verified MAC it is reported as Unusable.
    BagWalker(const char* pass, int passLen, P12Content& out, bool passwordVerified)
        : pass_(pass), passLen_(passLen), out_(out), failure_(passwordVerified ? Walk::Unusable : Walk::PasswordFailed)
    {
    }

    Walk Run(PKCS12* p12)
    {
        // Failing to unpack the authenticated safes counts as a walk failure.
        ossl::Pkcs7StackPtr safes(PKCS12_unpack_authsafes(p12));
        if (!safes) return failure_;
        // The first pass finds the key and its id, the second its certificate.
        for (bool keys : {true, false}) {
            // Each pass walks every safe, so encrypted safes are decrypted once in the key pass
            // and again in the certificate pass.
            for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
                ossl::BagStackPtr bags;
                PKCS7* safe = sk_PKCS7_value(safes.get(), i);
                const int type = OBJ_obj2nid(safe->type);
                if (type == NID_pkcs7_data) {
                    bags.reset(PKCS12_unpack_p7data(safe));
                } else if (type == NID_pkcs7_encrypted) {
                    // Uses the password form that ParseP12 settled on. A null pass_ always comes
                    // with passLen_ 0.
                    bags.reset(PKCS12_unpack_p7encdata(safe, pass_, passLen_));
                } else {
                    // Safes of other content types are skipped in both passes.
                    continue;
                }
                // One safe that cannot be decoded or decrypted ends the whole walk.
                if (!bags) return failure_;
                if (!(keys ? KeyPass(bags.get()) : CertPass(bags.get()))) return failure_;
            }
        }
        return Walk::Ok;
    }

private:
    // Whether the bag carries the reference localKeyID; the first id met
    // becomes the reference. Bags without an id never take part.
    bool CarriesReferenceId(const PKCS12_SAFEBAG* bag)
    {
        const ASN1_TYPE* attr = PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID);
        if (attr == nullptr || attr->type != V_ASN1_OCTET_STRING) return false;
        const ASN1_OCTET_STRING* id = attr->value.octet_string;
        // In the key pass this is the first key bag with an id. If no key bag has one, the first
        // certificate bag with an id sets the reference in the certificate pass.
        if (!reference_) {
            reference_.reset(ASN1_OCTET_STRING_dup(id));
            return reference_ != nullptr;
        }
        // ASN1_OCTET_STRING_cmp gives 0 only for equal strings.
        return ASN1_OCTET_STRING_cmp(reference_.get(), id) == 0;
    }

    bool KeyPass(const STACK_OF(PKCS12_SAFEBAG) * bags)
    {
        for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
            const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
            switch (PKCS12_SAFEBAG_get_nid(bag)) {
                case NID_keyBag:
                case NID_pkcs8ShroudedKeyBag:
                    // A reference-id key that cannot be read ends the walk.
                    if (!ReadKey(bag)) return false;
                    break;
                case NID_safeContentsBag:
                    // Nested safe contents are searched for keys and then certificates together,
                    // in whichever pass meets them.
                    if (!KeyPass(PKCS12_SAFEBAG_get0_safes(bag)) || !CertPass(PKCS12_SAFEBAG_get0_safes(bag)))
                        return false;
                    break;
                // Certificate bags and every other bag kind are left to the other pass or ignored.
                default:
                    break;
            }
        }
        return true;
    }

    bool ReadKey(const PKCS12_SAFEBAG* bag)
    {
        // A second key under the reference id is passed over: the first one
        // pairs with the certificate.
        if (!CarriesReferenceId(bag) || out_.key) return true;
        // A keyBag holds plain PKCS#8, while a shrouded bag must be decrypted with the password
        // first.
        if (PKCS12_SAFEBAG_get_nid(bag) == NID_keyBag) {
            out_.key.reset(EVP_PKCS82PKEY(PKCS12_SAFEBAG_get0_p8inf(bag)));
        } else {
            ossl::P8Ptr p8(PKCS12_decrypt_skey(bag, pass_, passLen_));
            // A failed decryption leaves the key null, so ReadKey returns false and the walk
            // fails.
            if (p8) out_.key.reset(EVP_PKCS82PKEY(p8.get()));
        }
        return out_.key != nullptr;
    }

    bool CertPass(const STACK_OF(PKCS12_SAFEBAG) * bags)
    {
        for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
            const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
            switch (PKCS12_SAFEBAG_get_nid(bag)) {
                case NID_certBag:
                    if (!ReadCert(bag)) return false;
                    break;
                case NID_safeContentsBag:
                    if (!KeyPass(PKCS12_SAFEBAG_get0_safes(bag)) || !CertPass(PKCS12_SAFEBAG_get0_safes(bag)))
                        return false;
                    break;
                default:
                    break;
            }
        }
        return true;
    }

    bool ReadCert(const PKCS12_SAFEBAG* bag)
    {
        // Certificate bags of other kinds are passed over without error.
        if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) return true;
        ossl::X509Ptr cert(PKCS12_SAFEBAG_get1_cert(bag));
        if (!cert) return false;
        const ASN1_TYPE* attr = PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID);
        if (attr != nullptr && attr->type == V_ASN1_OCTET_STRING) {
            const ASN1_OCTET_STRING* id = attr->value.octet_string;
            // The bag's localKeyID is copied onto the certificate's auxiliary key id.
            if (!X509_keyid_set1(cert.get(), ASN1_STRING_get0_data(id), ASN1_STRING_length(id))) return false;
        }
        // PKCS12_get_friendlyname takes a non-const bag, hence the cast. A length of -1 makes
        // X509_alias_set1 measure the text up to its terminator.
        ossl::OsslText alias(PKCS12_get_friendlyname(const_cast<PKCS12_SAFEBAG*>(bag)));
        if (alias && !X509_alias_set1(cert.get(), reinterpret_cast<unsigned char*>(alias.get()), -1)) return false;
        // Only the first certificate carrying the reference id becomes the key's certificate.
        // Certificates without an id, or with another id, go to extra.
        if (CarriesReferenceId(bag) && !out_.cert) {
            out_.cert = std::move(cert);
            return true;
        }
        // The stack owns the certificate only after a successful push, so release comes after it.
        // On failure the X509Ptr still frees the certificate.
        if (sk_X509_push(out_.extra.get(), cert.get()) == 0) return false;
        cert.release();
        return true;
    }

    // Borrowed from ParseP12 and not owned, so the password text must outlive the walker.
    const char* pass_;
    int passLen_;
    P12Content& out_;
    Walk failure_;
    // The walker's own copy of the reference id, freed with the walker.
    ossl::OctetPtr reference_;
};

// Verifies the MAC and walks the bags. An empty password is tried as no
// password and then as the empty string, and the walk goes on with the form
// that verified.
Walk ParseP12(PKCS12* p12, const char* password, P12Content& out)
{
    const char* pass = password;
    bool verified = false;
    // Without a MAC nothing is checked here: verified stays false, and the password is used as
    // given.
    if (PKCS12_mac_present(p12)) {
        if (password != nullptr && password[0] != 0) {
            // A length of -1 lets libcrypto measure the password itself.
            verified = PKCS12_verify_mac(p12, password, -1) == 1;
        } else if (PKCS12_verify_mac(p12, nullptr, 0) == 1) {
            pass = nullptr;
            verified = true;
        } else if (PKCS12_verify_mac(p12, "", 0) == 1) {
            pass = "";
            verified = true;
        }
        if (!verified) return Walk::PasswordFailed;
    }
    // ReadCert pushes into extra, so the stack must exist before the walk.
    out.extra.reset(sk_X509_new_null());
    if (!out.extra) return Walk::Unusable;
    const int passLen = pass == nullptr ? 0 : int(std::strlen(pass));
    BagWalker walker(pass, passLen, out, verified);
    const Walk result = walker.Run(p12);
    // A failed walk drops any key or certificates already taken.
    if (result != Walk::Ok) out = {};
    return result;
}

}  // namespace

int ReadP12File(const char* path, const char* password, P12Content& out)
{
    // Emptied first so every early return leaves out empty.
    out = {};
    if (path == nullptr) return kImportNoFile;
    std::unique_ptr<FILE, FileClose> file(std::fopen(path, "rb"));
    if (!file) return kImportNoFile;
    // Declared before d2i_PKCS12_fp so that parsing, MAC checks and bag decryption all run under
    // the import context. The earlier default returns when the function ends.
    ImportContextScope scope;
    // A file that does not decode as DER PKCS#12 gives kImportNotSupported.
    ossl::Pkcs12Ptr p12(d2i_PKCS12_fp(file.get(), nullptr));
    if (!p12) return kImportNotSupported;
    switch (ParseP12(p12.get(), password, out)) {
        case Walk::PasswordFailed:
            return kImportBadPassword;
        case Walk::Unusable:
            return kImportNotSupported;
        case Walk::Ok:
            break;
    }
    // For example, a file with certificates but no key, or with a DSA key, is refused here even
    // though its password verified.
    if (!out.key || !out.cert || !(EVP_PKEY_is_a(out.key.get(), "RSA") || EVP_PKEY_is_a(out.key.get(), "EC"))) {
        out = {};
        return kImportNotSupported;
    }
    return kImportOk;
}

}  // namespace mgr
