// Owned Cryptoki templates.
#include "manager/core/import/object_template.h"

#include <openssl/crypto.h>

namespace mgr {

// Wipes each stored value before the deque frees it, so key material copied in through Bytes does
// not stay in released memory.
ObjectTemplate::~ObjectTemplate()
{
    for (std::vector<unsigned char>& v : values_)
        if (!v.empty()) OPENSSL_cleanse(v.data(), v.size());
}

ObjectTemplate& ObjectTemplate::Bytes(CK_ATTRIBUTE_TYPE type, const void* data, size_t len)
{
    const auto* p = static_cast<const unsigned char*>(data);
    // The deque keeps elements already stored in place when a new one is added at the end, so the
    // pValue pointers of earlier attributes stay valid.
    values_.emplace_back(p, p + len);
    std::vector<unsigned char>& v = values_.back();
    // An empty value, such as Text with an empty string, becomes a null pValue with length 0.
    attributes_.push_back({type, v.empty() ? nullptr : v.data(), CK_ULONG(v.size())});
    return *this;
}

ObjectTemplate& ObjectTemplate::Bool(CK_ATTRIBUTE_TYPE type, bool value)
{
    const CK_BBOOL b = value ? CK_TRUE : CK_FALSE;
    return Bytes(type, &b, sizeof b);
}

ObjectTemplate& ObjectTemplate::Ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG value)
{
    return Bytes(type, &value, sizeof value);
}

CK_RV ObjectTemplate::Create(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* handle)
{
    *handle = 0;
    // The handle was already set to 0, so this early failure also leaves 0 for the caller.
    if (f == nullptr || f->C_CreateObject == nullptr) return CKR_GENERAL_ERROR;
    const CK_RV rv = f->C_CreateObject(session, Attributes(), Count(), handle);
    // Reset in case the module wrote a handle before failing.
    if (rv != CKR_OK) *handle = 0;
    return rv;
}

}  // namespace mgr
