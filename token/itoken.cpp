// The token base: device ownership, the temporary device stack, the cached
// PIN hash and the token factory.
#include "token/itoken.h"

#include <cstring>

namespace qx {

IToken::IToken() = default;

IToken::~IToken()
{
    // The token owns dev and deletes it here; devices on the temporary stack are not deleted. The
    // PIN hash is zeroed so it does not stay behind in freed memory.
    delete dev;
    std::memset(pinHash, 0, sizeof(pinHash));
}

// The most recently pushed temporary device shadows the owned one until it is popped. With an
// empty stack the owned device is returned, which may be null.
qx_dev_t* IToken::GetDev() const { return tempDevs.empty() ? dev : tempDevs.top(); }

void IToken::SetDev(qx_dev_t* newDev)
{
    // Passing the pointer already held keeps it alive. Any other value deletes the previous owned
    // device first, so callers must not keep using it.
    if (dev != nullptr && dev != newDev) delete dev;
    dev = newDev;
}

CK_RV IToken::PushTempDev(qx_dev_t* tempDev)
{
    // Only the pointer is stored; PopTempDev hands it back, and nothing here deletes it.
    tempDevs.push(tempDev);
    return CKR_OK;
}

qx_dev_t* IToken::PopTempDev()
{
    // Popping an empty stack yields null instead of failing.
    if (tempDevs.empty()) return nullptr;
    qx_dev_t* top = tempDevs.top();
    tempDevs.pop();
    return top;
}

// Reads the owned device even while a temporary one is pushed.
std::string IToken::GetSymbolLink() const { return dev != nullptr ? dev->GetName() : std::string(); }

bool IToken::IsSame(qx_dev_t* other) const { return other != nullptr && dev != nullptr && other->IsSameAs(dev); }

// Bytes are compared only in the bits their mask byte sets. For example, 0x3B and 0x3F under mask
// 0xF0 both become 0x30 and match. The first differing byte decides the sign.
int IToken::ComPareAtr(const uint8_t* atr1, const uint8_t* atr2, size_t length, const uint8_t* mask)
{
    for (size_t i = 0; i < length; ++i) {
        int a = atr1[i] & mask[i];
        int b = atr2[i] & mask[i];
        if (a != b) return a < b ? -1 : 1;
    }
    return 0;
}

CK_RV IToken::CacheUPin(const uint8_t* hash, uint32_t length)
{
    // Longer input than the cache holds is cut, never copied past it.
    if (length > kPinHashSize) length = kPinHashSize;
    // Clearing first means a 20-byte hash stored after a 24-byte one leaves no stale tail.
    std::memset(pinHash, 0, sizeof(pinHash));
    if (hash != nullptr && length != 0) std::memcpy(pinHash, hash, length);
    // A null hash empties the cache whatever length is passed.
    pinHashLen = hash != nullptr ? length : 0;
    return CKR_OK;
}

CK_RV IToken::GetCachedPin(uint8_t* buffer, uint32_t* length)
{
    // With a null buffer only the length is reported. A buffer must hold pinHashLen bytes, which
    // is at most kPinHashSize (24).
    if (buffer != nullptr && pinHashLen != 0) std::memcpy(buffer, pinHash, pinHashLen);
    if (length != nullptr) *length = pinHashLen;
    return CKR_OK;
}

CK_RV IToken::GetCacheUPinSha1(uint8_t* buffer, uint32_t* length) { return GetCachedPin(buffer, length); }

namespace {
struct CreatorTable {
    TokenFactory::Creator creators[TokenFactory::kMaxCreators] = {};
    size_t count = 0;
};
CreatorTable& Creators()
{
    // A function-local static is built on first use, so creators registered during other files'
    // static initialisation always find the table ready.
    static CreatorTable table;
    return table;
}
}  // namespace

bool TokenFactory::RegisterTokenCallback(Creator creator)
{
    if (creator == nullptr) return true;
    CreatorTable& t = Creators();
    // The table is fixed at kMaxCreators (128) entries, so the 129th registration returns false.
    if (t.count >= kMaxCreators) return false;
    t.creators[t.count++] = creator;
    return true;
}

ISlotToken* TokenFactory::CreateToken(qx_dev_t* device)
{
    CreatorTable& t = Creators();
    for (size_t i = 0; i < t.count; ++i) {
        // Creators are asked in registration order; the first non-null token wins and later
        // creators are not called.
        if (ISlotToken* token = t.creators[i](device)) return token;
    }
    return nullptr;
}

TokenCollaboratorMakers& GetTokenCollaboratorMakers()
{
    static TokenCollaboratorMakers makers;
    return makers;
}

}  // namespace qx
