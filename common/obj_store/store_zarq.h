// CStoreZarq: one file per token object in the token directory "pkcs11",
// kept in step with what other processes write there.
#pragma once

#include <cstdint>
#include <list>
#include <set>
#include <string>
#include <vector>

#include "common/obj_store/istore.h"
#include "platform/process_mutex.h"

namespace qx {

class IFileSystem;
class IStoreCard;

// Entry states.
enum : uint32_t {
    kObjReported = 0,
    kObjNew = 1,
    kObjUpdated = 2,
    kObjGone = 3,
};

struct tagOBJ_PROP {
    IObjPtr obj;
    std::string name;
    uint32_t cookie = 0;
    uint8_t seen = 1;
    uint32_t state = kObjNew;
};

class CStoreZarq : public IStore {
public:
    static constexpr const char* kDir = "pkcs11";
    static constexpr uint32_t kNoClass = 0x80000000;
    static constexpr uint32_t kMaxFileNumber = 9998;
    // The record the first file of a pair ends with until its partner is
    // stored: the partner's file name (8 bytes) and the partner's card key
    // file (u32 LE, 0 for none). It is the file's last record, so the size
    // write that drops it leaves the object's own records untouched. No
    // object may carry an attribute of this type.
    static constexpr uint32_t kPendingPairTag = 0x80001001;
    static constexpr uint32_t kPendingPairValueLength = 12;

    CStoreZarq(IFileSystem* fs, IStoreCard* token, const std::string& name);
    ~CStoreZarq() override = default;

    CK_RV StoreObj(const IObjPtr& object) override;
    CK_RV StorePair(const IObjPtr& first, const IObjPtr& second) override;
    CK_RV PurgeObj(const IObjPtr& object) override;
    // A token key while nobody is logged in, an object this store does not
    // hold; from the entries as the caller's last refresh left them.
    CK_RV CheckPurge(const IObjPtr& object) override;
    CK_RV CheckUpdate(const ObjList& current, ObjList& added, ObjList& removed, ObjList& updated) override;
    CK_RV AllocKeyFID(CK_OBJECT_CLASS objectClass, CK_KEY_TYPE keyType, uint32_t& fid) override;
    CK_RV CheckUpdate(bool full) override;

    // The object file bytes: (type u32 LE, length u32 LE, value) per non-empty
    // attribute, ascending type. CKR_ATTRIBUTE_TYPE_INVALID for an object
    // whose bytes would end in a pending-pair record.
    static CK_RV Serialize(const IObj& object, std::vector<uint8_t>& bytes);
    // An object from an object file; null for any incomplete record or a
    // template the factory refuses.
    static IObjPtr CreateObject(const uint8_t* bytes, size_t length);
    static CK_RV ParseName(const std::string& name, uint32_t& objectClass, uint32_t& number);
    static CK_RV CopyObject(IObjPtr& held, const IObjPtr& fresh);
    // The pending-pair record for a partner file and key file.
    static std::vector<uint8_t> PendingPairRecord(const std::string& partner, uint32_t partnerFid);
    // True when the bytes end in a whole pending-pair record: `objectLength`
    // is then where it starts, and the partner is read from it.
    static bool SplitPendingPair(const uint8_t* bytes, size_t length, size_t& objectLength, std::string& partner,
                                 uint32_t& partnerFid);

private:
    using EntryList = std::list<tagOBJ_PROP>;

    // A pair's first file whose partner never arrived.
    struct PendingPair {
        std::string name;
        std::string partner;
        uint16_t fids[2];  // its own key file and its partner's
    };
    // A pair's first file whose partner arrived: only its record is left to drop.
    struct PairToFinish {
        std::string name;
        std::vector<uint8_t> object;
    };

    CK_RV Refresh();
    CK_RV GenerateFileName(uint32_t objectClass, std::string& name);
    CK_RV GetObjList(uint32_t objectClass, EntryList*& list);
    CK_RV FindObjByID(uint32_t id, EntryList*& list, EntryList::iterator& position);
    CK_RV FindObjByNAME(const std::string& name, EntryList*& list, EntryList::iterator& position);
    // The lists in search and reporting order.
    std::vector<EntryList*> Lists();
    bool IsUSER();
    // A token key is purged only with the user logged in; the caller holds the locks.
    CK_RV PurgeRefusal(const IObj& object);
    CK_RV DeleteKeyFile(uint32_t fid);
    // Removes the files the last refresh found left behind by a store or a
    // deletion the card never finished; a failure leaves them for next time.
    void RemoveUnfinishedFiles();
    // Deletes the card key files in the public and private key ranges that
    // neither a stored key nor the container map names.
    void FreeUnnamedKeyFiles();
    bool KeyFidNamed(uint16_t fid);
    // Adds the key file identifiers the container map's records name.
    CK_RV ContainerMapKeyFids(std::set<uint16_t>& fids);
    void AddEntry(const IObjPtr& object, const std::string& name, uint32_t cookie);

    IFileSystem* fs_;
    IStoreCard* token_;
    std::string name_;
    EntryList data_, certs_, privateKeys_, publicKeys_, secretKeys_;
    // Files of the last refresh that no object owns: still empty (the data
    // never reached the card) or named by the table with no card file left.
    std::vector<std::string> unfinished_;
    // Pair files of the last refresh: halves left out, and whole pairs whose
    // first file still carries its pending record.
    std::vector<PendingPair> pendingPairs_;
    std::vector<PairToFinish> pairsToFinish_;
    // The last refresh met a non-empty file that holds no object, which may
    // name a key file: no key file is taken for unnamed then.
    bool unknownFiles_ = false;
    // Taken after the token lock (the order is in token/token_zarq.h).
    CProcessMutex writeMutex_;
};

}  // namespace qx
