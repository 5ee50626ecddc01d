// The attribute viewer's templates, name tables and reads.
#include "manager/core/attr_view.h"

#include <cstdio>
#include <memory>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace mgr {

namespace {

// One line of the name table: the name and which kinds list the type.
struct NameEntry {
    CK_ATTRIBUTE_TYPE type;
    const char* name;
    // The four kind flags say whether that kind's name table lists the type; boolean means
    // ListRows shows the value's first byte as TRUE or FALSE instead of leaving the shown text
    // empty.
    bool cert, pub, pri, data;
    bool boolean;
};

// Short names so each table row reads as flags in field order: cert, pub, pri, data, boolean.
constexpr bool Y = true, N = false;

// Searched front to back by Find, so only the first entry for a type counts; a type missing here
// is shown for no kind.
const NameEntry kNames[] = {
    {CKA_CLASS, "CKA_CLASS", Y, Y, Y, Y, N},
    {CKA_TOKEN, "CKA_TOKEN", Y, Y, Y, Y, Y},
    {CKA_PRIVATE, "CKA_PRIVATE", Y, Y, Y, Y, Y},
    {CKA_LABEL, "CKA_LABEL", Y, Y, Y, Y, N},
    {CKA_APPLICATION, "CKA_APPLICATION", N, N, N, Y, N},
    {CKA_VALUE, "CKA_VALUE", Y, N, N, Y, N},
    {CKA_CERTIFICATE_TYPE, "CKA_CERTIFICATE_TYPE", Y, N, N, N, N},
    {CKA_ISSUER, "CKA_ISSUER", Y, N, N, N, N},
    {CKA_SERIAL_NUMBER, "CKA_SERIAL_NUMBER", Y, N, N, N, N},
    {CKA_KEY_TYPE, "CKA_KEY_TYPE", N, Y, Y, N, N},
    {CKA_SUBJECT, "CKA_SUBJECT", Y, Y, Y, N, N},
    {CKA_ID, "CKA_ID", Y, Y, Y, N, N},
    {CKA_SENSITIVE, "CKA_SENSITIVE", N, N, Y, N, Y},
    {CKA_ENCRYPT, "CKA_ENCRYPT", N, Y, N, N, Y},
    {CKA_DECRYPT, "CKA_DECRYPT", N, N, Y, N, Y},
    {CKA_WRAP, "CKA_WRAP", N, Y, N, N, Y},
    {CKA_UNWRAP, "CKA_UNWRAP", N, N, Y, N, Y},
    {CKA_SIGN, "CKA_SIGN", N, N, Y, N, Y},
    {CKA_SIGN_RECOVER, "CKA_SIGN_RECOVER", N, N, Y, N, Y},
    {CKA_VERIFY, "CKA_VERIFY", N, Y, N, N, Y},
    {CKA_VERIFY_RECOVER, "CKA_VERIFY_RECOVER", N, Y, N, N, Y},
    {CKA_DERIVE, "CKA_DERIVE", N, Y, Y, N, Y},
    {CKA_START_DATE, "CKA_START_DATE", N, Y, Y, N, N},
    {CKA_END_DATE, "CKA_END_DATE", N, Y, Y, N, N},
    {CKA_MODULUS, "CKA_MODULUS", N, Y, Y, N, N},
    // A certificate's entry of this type is its key description.
    {CKA_MODULUS_BITS, "CKA_MODULUS_BITS", Y, Y, N, N, N},
    {CKA_PUBLIC_EXPONENT, "CKA_PUBLIC_EXPONENT", N, Y, Y, N, N},
    {CKA_EXTRACTABLE, "CKA_EXTRACTABLE", N, N, Y, N, Y},
    {CKA_LOCAL, "CKA_LOCAL", N, Y, Y, N, Y},
    {CKA_NEVER_EXTRACTABLE, "CKA_NEVER_EXTRACTABLE", N, N, Y, N, Y},
    {CKA_ALWAYS_SENSITIVE, "CKA_ALWAYS_SENSITIVE", N, N, Y, N, Y},
    {CKA_MODIFIABLE, "CKA_MODIFIABLE", Y, Y, Y, Y, Y},
    {CKA_EC_PARAMS, "CKA_ECDSA_PARAMS", N, Y, Y, N, N},
    {CKA_EC_POINT, "CKA_EC_POINT", N, Y, Y, N, N},
    {kAttrContainerName, "CKA_CONTAINER_NAME", Y, N, N, N, N},
};

// The certificate table's name for CKA_MODULUS_BITS, under which ReadObjectView stores the
// certificate's key description text.
const char kCertKeyEntryName[] = "PUBLIC KEY";

// Linear scan of kNames; null for a type the table does not hold.
const NameEntry* Find(CK_ATTRIBUTE_TYPE type)
{
    for (const NameEntry& e : kNames)
        if (e.type == type) return &e;
    return nullptr;
}

// A default AttrItemText (null name, not shown) for an unknown type or one the kind does not list,
// else the table's name and boolean flag.
AttrItemText Text(const NameEntry* e, bool listed)
{
    AttrItemText t;
    if (e == nullptr || !listed) return t;
    t.name = e->name;
    t.shown = true;
    t.boolean = e->boolean;
    return t;
}

// Reported lengths above this are not believed: no attribute the viewer
// reads comes near it, and the buffer is allocated from the number.
constexpr CK_ULONG kMaxValueLen = 16ul << 20;

}  // namespace

// The rename comes after Text, so the row keeps shown and boolean from the table; CKA_MODULUS_BITS
// has its cert flag set, so it is shown, named "PUBLIC KEY".
AttrItemText CreateX509CertItemText(CK_ATTRIBUTE_TYPE type)
{
    const NameEntry* e = Find(type);
    AttrItemText t = Text(e, e != nullptr && e->cert);
    if (type == CKA_MODULUS_BITS) t.name = kCertKeyEntryName;
    return t;
}

// Each per-kind function differs only in which flag it checks, e.g. CKA_WRAP is listed for public
// keys but not private keys.
AttrItemText CreatePubKeyItemText(CK_ATTRIBUTE_TYPE type)
{
    const NameEntry* e = Find(type);
    return Text(e, e != nullptr && e->pub);
}

AttrItemText CreatePriKeyItemText(CK_ATTRIBUTE_TYPE type)
{
    const NameEntry* e = Find(type);
    return Text(e, e != nullptr && e->pri);
}

AttrItemText CreateDataItemText(CK_ATTRIBUTE_TYPE type)
{
    const NameEntry* e = Find(type);
    return Text(e, e != nullptr && e->data);
}

// Any value other than the four AttrViewKind values, such as the -1 ReadObjectView starts with,
// gives an unshown text, which ListRows skips.
AttrItemText ItemTextOf(int kind, CK_ATTRIBUTE_TYPE type)
{
    switch (kind) {
        case kViewCertificate:
            return CreateX509CertItemText(type);
        case kViewPublicKey:
            return CreatePubKeyItemText(type);
        case kViewPrivateKey:
            return CreatePriKeyItemText(type);
        case kViewData:
            return CreateDataItemText(type);
        default:
            return {};
    }
}

// CKA_VALUE here is the DER that ReadObjectView passes to CertKeyDescription.
std::vector<CK_ATTRIBUTE_TYPE> CertificateTemplate()
{
    return {CKA_CLASS,   CKA_TOKEN, CKA_PRIVATE, CKA_MODIFIABLE,    CKA_LABEL, CKA_CERTIFICATE_TYPE,
            CKA_SUBJECT, CKA_ID,    CKA_ISSUER,  CKA_SERIAL_NUMBER, CKA_VALUE, kAttrContainerName};
}

// 14 common types plus 2 for EC or 3 for RSA, so 16 or 17 types.
std::vector<CK_ATTRIBUTE_TYPE> PublicKeyTemplate(bool ec)
{
    std::vector<CK_ATTRIBUTE_TYPE> t = {CKA_CLASS,    CKA_TOKEN,  CKA_PRIVATE,        CKA_MODIFIABLE, CKA_LABEL,
                                        CKA_KEY_TYPE, CKA_ID,     CKA_DERIVE,         CKA_LOCAL,      CKA_SUBJECT,
                                        CKA_ENCRYPT,  CKA_VERIFY, CKA_VERIFY_RECOVER, CKA_WRAP};
    if (ec) {
        t.insert(t.end(), {CKA_EC_PARAMS, CKA_EC_POINT});
    } else {
        t.insert(t.end(), {CKA_MODULUS, CKA_MODULUS_BITS, CKA_PUBLIC_EXPONENT});
    }
    return t;
}

// 18 common types plus 2 for either key type, so 20; unlike the public template, RSA adds no
// CKA_MODULUS_BITS.
std::vector<CK_ATTRIBUTE_TYPE> PrivateKeyTemplate(bool ec)
{
    std::vector<CK_ATTRIBUTE_TYPE> t = {CKA_CLASS,
                                        CKA_TOKEN,
                                        CKA_PRIVATE,
                                        CKA_MODIFIABLE,
                                        CKA_LABEL,
                                        CKA_KEY_TYPE,
                                        CKA_ID,
                                        CKA_DERIVE,
                                        CKA_LOCAL,
                                        CKA_SUBJECT,
                                        CKA_SENSITIVE,
                                        CKA_DECRYPT,
                                        CKA_SIGN,
                                        CKA_SIGN_RECOVER,
                                        CKA_UNWRAP,
                                        CKA_EXTRACTABLE,
                                        CKA_ALWAYS_SENSITIVE,
                                        CKA_NEVER_EXTRACTABLE};
    if (ec) {
        t.insert(t.end(), {CKA_EC_PARAMS, CKA_EC_POINT});
    } else {
        t.insert(t.end(), {CKA_MODULUS, CKA_PUBLIC_EXPONENT});
    }
    return t;
}

std::vector<CK_ATTRIBUTE_TYPE> DataTemplate()
{
    return {CKA_CLASS, CKA_TOKEN, CKA_PRIVATE, CKA_MODIFIABLE, CKA_LABEL, CKA_APPLICATION, CKA_VALUE};
}

bool ReadAttributes(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                    const std::vector<CK_ATTRIBUTE_TYPE>& types, std::vector<AttrValue>& out)
{
    // Cleared first so any false return leaves `out` empty.
    out.clear();
    if (f == nullptr || f->C_GetAttributeValue == nullptr || types.empty()) return false;
    std::vector<CK_ATTRIBUTE> tmpl(types.size());
    // First pass: null buffers and zero lengths make the module report each value's length in
    // ulValueLen. Under the PKCS#11 standard an invalid or sensitive attribute makes the call
    // return an error, so one such type fails the whole read.
    for (size_t i = 0; i < types.size(); ++i) tmpl[i] = CK_ATTRIBUTE{types[i], nullptr, 0};
    if (f->C_GetAttributeValue(session, object, tmpl.data(), tmpl.size()) != CKR_OK) return false;
    std::vector<std::vector<unsigned char>> buffers(types.size());
    for (size_t i = 0; i < tmpl.size(); ++i) {
        // A module that answers OK with no real length is not trusted with a
        // buffer of that size.
        if (tmpl[i].ulValueLen == CK_UNAVAILABLE_INFORMATION || tmpl[i].ulValueLen > kMaxValueLen) return false;
        // The buffer is sized from the checked first-pass length; a zero length keeps a null
        // pointer.
        buffers[i].resize(tmpl[i].ulValueLen);
        tmpl[i].pValue = buffers[i].empty() ? nullptr : buffers[i].data();
    }
    // Second pass: the same template, now with buffers, fills the values.
    if (f->C_GetAttributeValue(session, object, tmpl.data(), tmpl.size()) != CKR_OK) return false;
    out.resize(types.size());
    for (size_t i = 0; i < tmpl.size(); ++i) {
        out[i].type = types[i];
        out[i].bytes = std::move(buffers[i]);
        // The second pass may report a shorter length; trim to it. A larger one is not honoured,
        // as bytes keep the first-pass size: first 20, then 16 keeps 16 bytes.
        if (tmpl[i].ulValueLen < out[i].bytes.size()) out[i].bytes.resize(tmpl[i].ulValueLen);
    }
    return true;
}

// Four attributes are read, but only CKA_KEY_TYPE at index 3 is used. `ec` is only ever set to 1,
// so the caller must start it at 0.
bool IsECCObj(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, int& ec)
{
    std::vector<AttrValue> values;
    if (!ReadAttributes(f, session, object, {CKA_CLASS, CKA_TOKEN, CKA_PRIVATE, CKA_KEY_TYPE}, values)) return false;
    const std::vector<unsigned char>& keyType = values[3].bytes;
    unsigned long long v = 0;
    // Little-endian, at most 8 bytes: {3,0,0,0,0,0,0,0} gives 3, which is CKK_EC.
    for (size_t i = 0; i < keyType.size() && i < 8; ++i) v |= static_cast<unsigned long long>(keyType[i]) << (8 * i);
    if (v == CKK_EC) ec = 1;
    return true;
}

std::string CertKeyDescription(const std::vector<unsigned char>& der)
{
    // d2i_X509 advances p; the unique_ptr frees the parsed certificate on every return.
    const unsigned char* p = der.data();
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        der.empty() ? nullptr : d2i_X509(nullptr, &p, static_cast<long>(der.size())), &X509_free);
    // A get0 call under OpenSSL's naming, so the key is owned by the certificate and is not freed
    // here.
    EVP_PKEY* key = cert ? X509_get0_pubkey(cert.get()) : nullptr;
    // An empty or unparsable DER and any non-RSA key all give "UnKnown".
    if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return "UnKnown";
    char text[64];
    // A 2048-bit key gives "RSA (2048 bits)".
    std::snprintf(text, sizeof text, "RSA (%d bits)", EVP_PKEY_get_bits(key));
    return text;
}

std::vector<AttrRow> ListRows(int kind, const std::vector<AttrValue>& values)
{
    std::vector<AttrRow> rows;
    // Each shown row is inserted at the front, reversing the order: data values CLASS, TOKEN, …,
    // VALUE give rows with VALUE first and CLASS last.
    for (const AttrValue& v : values) {
        const AttrItemText t = ItemTextOf(kind, v.type);
        if (!t.shown) continue;
        AttrRow row;
        row.name = t.name;
        // An empty boolean value has no first byte to show.
        if (t.boolean && !v.bytes.empty()) row.shown = v.bytes[0] != 0 ? "TRUE" : "FALSE";
        row.bytes = v.bytes;
        rows.insert(rows.begin(), std::move(row));
    }
    return rows;
}

ObjectView ReadObjectView(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_OBJECT_CLASS cls)
{
    ObjectView view;
    std::vector<AttrValue> values;
    // -1 means no rows: it stays so when the class is unknown, `f` is null or a read fails.
    int kind = -1;
    switch (cls) {
        case CKO_CERTIFICATE:
            view.title = "Certificate";
            if (f != nullptr && ReadAttributes(f, session, object, CertificateTemplate(), values)) {
                kind = kViewCertificate;
                std::vector<unsigned char> der;
                // The template holds one CKA_VALUE; without it der stays empty and the description
                // is "UnKnown".
                for (const AttrValue& v : values)
                    if (v.type == CKA_VALUE) der = v.bytes;
                const std::string description = CertKeyDescription(der);
                // Appended after the read, so after ListRows reverses it becomes the first row,
                // named "PUBLIC KEY"; the text is stored without a terminating NUL.
                values.push_back(
                    AttrValue{CKA_MODULUS_BITS, std::vector<unsigned char>(description.begin(), description.end())});
            }
            break;
        case CKO_DATA:
            view.title = "Data";
            if (f != nullptr && ReadAttributes(f, session, object, DataTemplate(), values)) kind = kViewData;
            break;
        case CKO_PUBLIC_KEY:
        case CKO_PRIVATE_KEY: {
            const bool pub = cls == CKO_PUBLIC_KEY;
            view.title = pub ? "Public Key" : "Private Key";
            int ec = 0;
            // The key type is read first to choose the EC or RSA template; if either read fails,
            // kind stays -1.
            if (f != nullptr && IsECCObj(f, session, object, ec) &&
                ReadAttributes(f, session, object, pub ? PublicKeyTemplate(ec == 1) : PrivateKeyTemplate(ec == 1),
                               values))
                kind = pub ? kViewPublicKey : kViewPrivateKey;
            break;
        }
        default:
            // Other classes get a title but no rows.
            view.title = "Another Data";
            break;
    }
    if (kind >= 0) view.rows = ListRows(kind, values);
    return view;
}

}  // namespace mgr
