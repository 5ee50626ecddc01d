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
    uuid_t uuid;
    uuid_generate_time(uuid);
    std::vector<unsigned char> id(kCertIdPrefix, kCertIdPrefix + std::strlen(kCertIdPrefix));
    for (unsigned char b : uuid) {
        if (b == 0) break;
        id.push_back(b);
    }
    return id;
}

}  // namespace mgr
