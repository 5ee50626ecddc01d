// The computed container name of keys and certificates.
#include "common/p11/container_name.h"

#include "platform/qx_result.h"
#include "common/objmgr/container.h"

namespace qx {
namespace {

// GuidText always formats sixteen bytes: fewer are padded with zero bytes, and any beyond sixteen
// are dropped.
constexpr size_t kGuidBytes = 16;

// Container names are 16-bit units on the card; the narrow text is UTF-8.
std::string Narrow(const std::wstring& wide)
{
    std::string out;
    for (wchar_t w : wide) {
        // Each 16-bit unit is encoded alone, in one to three bytes: 0xE9 gives C3 A9, and 0x20AC
        // gives E2 82 AC.
        const uint32_t c = uint32_t(w) & 0xFFFF;
        if (c < 0x80) {
            out.push_back(char(c));
        } else if (c < 0x800) {
            out.push_back(char(0xC0 | (c >> 6)));
            out.push_back(char(0x80 | (c & 0x3F)));
        } else {
            out.push_back(char(0xE0 | (c >> 12)));
            out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(char(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

}  // namespace

std::string GuidText(const ByteVector& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (size_t i = 0; i < kGuidBytes; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits, each byte
        // written in the order it is stored.
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        const uint8_t b = i < bytes.size() ? bytes[i] : 0;
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 15]);
    }
    return text;
}

CK_RV GetContainerNameOf(IContainerManager* containers, const IObjPtr& object, std::string* name)
{
    if (containers == nullptr || !object || name == nullptr) return CKR_GENERAL_ERROR;
    uint32_t index = 0;
    QX_OBJ_USAGE_E usage;
    QX_OBJ_TYPE_E type;
    // An object in a container takes that container's name whatever its class; the certificate
    // fallback runs only when no container is found.
    if (containers->GetObjContainer(object, index, usage, type) == CKR_OK) {
        std::wstring wide;
        if (containers->GetContainerName(index, wide) != CKR_OK) return CKR_GENERAL_ERROR;
        *name = Narrow(wide);
        return CKR_OK;
    }
    unsigned int objectClass = 0;
    if (object->GetAttr<CKA_CLASS>(objectClass) != CKR_OK || objectClass != CKO_CERTIFICATE) return QXR_NOT_FOUND;
    ByteVector value;
    // An empty or unreadable check value falls back to the certificate's whole CKA_VALUE, of which
    // GuidText uses only the first 16 bytes.
    if (GetCheckValue(*object, QX_OBJ_CERTIFICATE, value) != CKR_OK || value.empty()) {
        value.clear();
        // A certificate without a value has no name.
        if (object->GetAttr<CKA_VALUE>(value) != CKR_OK) return QXR_NOT_FOUND;
    }
    *name = GuidText(value);
    return CKR_OK;
}

}  // namespace qx
