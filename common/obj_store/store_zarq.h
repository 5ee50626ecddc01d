// CStoreZarq: one file per token object in the token directory "pkcs11",
// kept in step with what other processes write there.
#pragma once

#include <cstdint>
#include <list>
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

    CStoreZarq(IFileSystem* fs, IStoreCard* token, const std::string& name);
    ~CStoreZarq() override = default;

    CK_RV StoreObj(const IObjPtr& object) override;
    CK_RV PurgeObj(const IObjPtr& object) override;
    CK_RV CheckUpdate(const ObjList& current, ObjList& added, ObjList& removed, ObjList& updated) override;
    CK_RV AllocKeyFID(CK_OBJECT_CLASS objectClass, CK_KEY_TYPE keyType, uint32_t& fid) override;
    CK_RV CheckUpdate(bool full) override;

    // The object file bytes: (type u32 LE, length u32 LE, value) per non-empty
    // attribute, ascending type.
    static CK_RV Serialize(const IObj& object, std::vector<uint8_t>& bytes);
    // An object from an object file; null for any incomplete record or a
    // template the factory refuses.
    static IObjPtr CreateObject(const uint8_t* bytes, size_t length);
    static CK_RV ParseName(const std::string& name, uint32_t& objectClass, uint32_t& number);
    static CK_RV CopyObject(IObjPtr& held, const IObjPtr& fresh);

private:
    using EntryList = std::list<tagOBJ_PROP>;

    CK_RV Refresh();
    CK_RV GenerateFileName(uint32_t objectClass, std::string& name);
    CK_RV GetObjList(uint32_t objectClass, EntryList*& list);
    CK_RV FindObjByID(uint32_t id, EntryList*& list, EntryList::iterator& position);
    CK_RV FindObjByNAME(const std::string& name, EntryList*& list, EntryList::iterator& position);
    // The lists in search and reporting order.
    std::vector<EntryList*> Lists();
    bool IsUSER();
    CK_RV DeleteKeyFile(uint32_t fid);
    // Removes the files the last refresh found left behind by a store or a
    // deletion the card never finished; a failure leaves them for next time.
    void RemoveUnfinishedFiles();

    IFileSystem* fs_;
    IStoreCard* token_;
    std::string name_;
    EntryList data_, certs_, privateKeys_, publicKeys_, secretKeys_;
    // Files of the last refresh that no object owns: still empty (the data
    // never reached the card) or named by the table with no card file left.
    std::vector<std::string> unfinished_;
    // Taken after the token lock (the order is in token/token_zarq.h).
    CProcessMutex writeMutex_;
};

}  // namespace qx
