// A Cryptoki template that owns copies of its values and wipes them when it
// goes away (private-key templates hold key material).
#pragma once

#include <deque>
#include <string>
#include <vector>

#include <p11-kit/pkcs11.h>

namespace mgr {

class ObjectTemplate {
public:
    ObjectTemplate() = default;
    ~ObjectTemplate();
    ObjectTemplate(const ObjectTemplate&) = delete;
    ObjectTemplate& operator=(const ObjectTemplate&) = delete;

    ObjectTemplate& Bytes(CK_ATTRIBUTE_TYPE type, const void* data, size_t len);
    ObjectTemplate& Bytes(CK_ATTRIBUTE_TYPE type, const std::vector<unsigned char>& value)
    {
        return Bytes(type, value.data(), value.size());
    }
    // A text without its terminator.
    ObjectTemplate& Text(CK_ATTRIBUTE_TYPE type, const std::string& text)
    {
        return Bytes(type, text.data(), text.size());
    }
    // One byte.
    ObjectTemplate& Bool(CK_ATTRIBUTE_TYPE type, bool value);
    // sizeof(CK_ULONG) bytes.
    ObjectTemplate& Ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG value);

    CK_ATTRIBUTE* Attributes() { return attributes_.data(); }
    CK_ULONG Count() const { return CK_ULONG(attributes_.size()); }

    // C_CreateObject with this template; the handle is 0 on failure.
    CK_RV Create(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* handle);

private:
    std::deque<std::vector<unsigned char>> values_;  // a deque keeps earlier values in place
    std::vector<CK_ATTRIBUTE> attributes_;
};

}  // namespace mgr
