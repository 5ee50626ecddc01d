// The shared cache of a token's files in front of the card: reads are served
// from it, writes go to the card and to it, and each file carries a version.
#pragma once

#include <cstdint>
#include <vector>

#include "common/fs/access_rules.h"
#include "platform/cryptoki.h"

namespace qx {

// Versions (cookies) are compared for equality only: a changed file gets a
// version it never had before.
class IFileCache {
public:
    virtual ~IFileCache() = default;

    // Creates the card file and its cached copy; cookie: the new version.
    virtual CK_RV Create(uint16_t fid, uint32_t capacity, tagTEMPACL acl, uint32_t& cookie) = 0;
    // Deletes the card file and its cached copy.
    virtual CK_RV Delete(uint16_t fid) = 0;
    // True when the file's version differs from `cookie`, when it has no
    // record, or when the cache cannot be reached.
    virtual bool Outdated(uint16_t fid, uint32_t cookie) = 0;
    virtual CK_RV GetSize(uint16_t fid, uint32_t& size) = 0;
    // Writes to card and cache; for the table file whole 30-byte records.
    // cookie: the new version, 0 when nothing changed.
    virtual CK_RV Write(uint16_t fid, uint32_t offset, const uint8_t* data, uint32_t length, uint32_t& cookie) = 0;
    // The whole file (its logical size) and its version; for the table file
    // the records from `offset` on (the cookie is left alone).
    virtual CK_RV Read(uint16_t fid, uint32_t offset, std::vector<uint8_t>& bytes, uint32_t& cookie) = 0;
    // Marks one file to be fetched from the card again.
    virtual CK_RV Forget(uint16_t fid) = 0;
    // Drops every cached copy and reloads the table from the card.
    virtual CK_RV ForgetAll() = 0;
    // A count that moves with every change of the cached contents, read
    // without the cache's lock; 0: not known, so nothing may be kept on it.
    virtual uint32_t ChangeCount() { return 0; }
};

}  // namespace qx
