// CKA_ID values of imported objects.
#include "manager/core/import/import_id.h"

#include <uuid/uuid.h>

#include <cstring>

namespace mgr {

std::string NewKeyPairId()
{
    uuid_t uuid;
    uuid_generate_time(uuid);
    char text[37];
    uuid_unparse_lower(uuid, text);
    return std::string(text, 36);
}

std::vector<unsigned char> NewCertOnlyId()
{
    // All 16 bytes, zeros included: an id cut at the UUID's first zero byte
    // could equal another certificate's (the bare fixed text whenever the
    // first byte is zero), and the data panel would show the two, and delete
    // them, as one group.
    uuid_t uuid;
    uuid_generate_time(uuid);
    const size_t prefix = std::strlen(kCertIdPrefix);
    std::vector<unsigned char> id(prefix + sizeof uuid);
    std::memcpy(id.data(), kCertIdPrefix, prefix);
    std::memcpy(id.data() + prefix, uuid, sizeof uuid);
    return id;
}

}  // namespace mgr
