// What the attribute viewer lists for one token object: the fixed attribute
// template of each object class, the name tables, the two-pass read through
// the module and the rows in the order the list shows them.
#pragma once

#include <string>
#include <vector>

#include <p11-kit/pkcs11.h>

namespace mgr {

// The container name the module computes for keys and certificates.
constexpr CK_ATTRIBUTE_TYPE kAttrContainerName = 0x804F5A51ul;

// Which name table applies.
enum AttrViewKind : int { kViewCertificate = 0, kViewPublicKey = 1, kViewPrivateKey = 2, kViewData = 3 };

// One attribute's entry in a name table: shown at all, and shown as
// TRUE/FALSE.
struct AttrItemText {
    const char* name = nullptr;
    bool shown = false;
    bool boolean = false;
};

AttrItemText CreateX509CertItemText(CK_ATTRIBUTE_TYPE type);
AttrItemText CreatePubKeyItemText(CK_ATTRIBUTE_TYPE type);
AttrItemText CreatePriKeyItemText(CK_ATTRIBUTE_TYPE type);
AttrItemText CreateDataItemText(CK_ATTRIBUTE_TYPE type);
AttrItemText ItemTextOf(int kind, CK_ATTRIBUTE_TYPE type);

// The templates read from the token, in read order.
std::vector<CK_ATTRIBUTE_TYPE> CertificateTemplate();
std::vector<CK_ATTRIBUTE_TYPE> PublicKeyTemplate(bool ec);
std::vector<CK_ATTRIBUTE_TYPE> PrivateKeyTemplate(bool ec);
std::vector<CK_ATTRIBUTE_TYPE> DataTemplate();

struct AttrValue {
    CK_ATTRIBUTE_TYPE type = 0;
    std::vector<unsigned char> bytes;
};

// C_GetAttributeValue with null buffers for the lengths, then with buffers.
// False (nothing read) when either call fails or a reported length is not a
// real length.
bool ReadAttributes(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                    const std::vector<CK_ATTRIBUTE_TYPE>& types, std::vector<AttrValue>& out);

// Reads class, token, private and key type: false when that fails; `ec` is
// set to 1 for a key type of CKK_EC (its bytes little-endian, at most 8).
bool IsECCObj(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, int& ec);

// "RSA (<bits> bits)" for a DER certificate with an RSA key, else "UnKnown".
std::string CertKeyDescription(const std::vector<unsigned char>& der);

// One row of the list.
struct AttrRow {
    std::string name;
    std::string shown;  // "TRUE"/"FALSE" for a boolean row, else empty
    std::vector<unsigned char> bytes;
};

// The rows of the attributes the kind's table lists, each new row put on top,
// so the last listed attribute comes first.
std::vector<AttrRow> ListRows(int kind, const std::vector<AttrValue>& values);

struct ObjectView {
    std::string title;
    std::vector<AttrRow> rows;
};

// The viewer's title and rows for an object of class `cls`. A null list
// gives the title only; any failed read gives no rows.
ObjectView ReadObjectView(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_OBJECT_CLASS cls);

}  // namespace mgr
