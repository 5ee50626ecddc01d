// Helpers of the algorithm tests: hex text, key objects, mechanisms.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "common/objects/iobj.h"

namespace qx::test {

using Bytes = std::vector<uint8_t>;

// Hex reads the text two characters at a time, so a trailing odd character is dropped and empty
// text gives no bytes; for example "0a1" gives {0x0a}, and a pair std::stoul cannot parse throws.
inline Bytes Hex(const std::string& text)
{
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(uint8_t(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string ToHex(const uint8_t* data, size_t len)
{
    // ToHex writes lowercase digits, high nibble first, so 0xAB becomes "ab".
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < len; ++i) {
        s += digits[data[i] >> 4];
        s += digits[data[i] & 15];
    }
    return s;
}
inline std::string ToHex(const Bytes& b) { return ToHex(b.data(), b.size()); }

// A session secret key holding the given value.
inline IObjPtr SecretKey(const Bytes& value, CK_KEY_TYPE type = CKK_GENERIC_SECRET)
{
    auto key = std::make_shared<IObj>();
    key->SetAttr<CKA_CLASS>(static_cast<unsigned int>(CKO_SECRET_KEY));
    key->SetAttr<CKA_KEY_TYPE>(static_cast<unsigned int>(type));
    // A CKA_TOKEN of zero makes the key a session object rather than a token object.
    key->SetAttr<CKA_TOKEN>(static_cast<unsigned char>(0));
    key->SetAttr<CKA_VALUE>(value);
    return key;
}

inline CK_MECHANISM Mechanism(CK_MECHANISM_TYPE type, Bytes* param = nullptr)
{
    // The mechanism points into the vector's buffer, so the vector must stay alive and unresized
    // while the mechanism is used.
    return {type, param ? param->data() : nullptr, param ? param->size() : 0};
}

}  // namespace qx::test
