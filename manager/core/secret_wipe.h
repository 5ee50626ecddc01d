// Secrets (PINs, passwords) are wiped from memory as soon as they are used.
#pragma once

#include <string.h>

#include <cstddef>
#include <string>

namespace mgr {

inline void WipeBytes(void* data, size_t len)
{
    if (data != nullptr && len != 0) explicit_bzero(data, len);
}

// Wipes a buffer when the scope ends, whichever way it ends.
class WipeOnExit {
public:
    WipeOnExit(void* data, size_t len) : m_data(data), m_len(len) {}
    ~WipeOnExit() { WipeBytes(m_data, m_len); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    void* m_data;
    size_t m_len;
};

// A string holding a secret; its bytes are wiped before the memory is given back.
class SecretString {
public:
    SecretString() = default;
    explicit SecretString(std::string text) : m_text(std::move(text)) {}
    ~SecretString() { Clear(); }
    SecretString(const SecretString&) = delete;
    SecretString& operator=(const SecretString&) = delete;

    void Clear()
    {
        m_text.resize(m_text.capacity());  // within capacity: no reallocation
        WipeBytes(&m_text[0], m_text.size());
        m_text.clear();
    }
    const std::string& Text() const { return m_text; }
    std::string& Text() { return m_text; }

private:
    std::string m_text;
};

}  // namespace mgr
