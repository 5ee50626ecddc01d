// ContMgrFsStore: the containers kept in the token's container map
// ("mscp"/"cmapfile", smart-card minidriver records) and the module's map
// of key file identifiers ("internal"/"containermap").
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/fs/container_files.h"
#include "common/objmgr/cont_mgr.h"

namespace qx {

class ICardFiles;
class IFileSystem;

class ContMgrFsStore : public ContMgrImpl {
public:
    // `card` tells whether a key file a container names is still there;
    // without it every named key file counts as there.
    explicit ContMgrFsStore(IFileSystem* fs, ICardFiles* card = nullptr) : fs_(fs), card_(card) {}

    // Takes in the files as the card holds them, and keeps in the view what
    // this process placed there that no save has written yet (see the
    // definition).
    CK_RV CheckUpdate() override;
    // A name of this module's form is written with the container's first key.
    CK_RV CreateContainer(const std::wstring& name, uint32_t& index) override;
    CK_RV DestroyContainer(uint32_t index) override;
    CK_RV AddObj(const IObjPtr& object, const uint32_t* index, const QX_OBJ_USAGE_E* usage,
                 const QX_OBJ_TYPE_E* type) override;
    CK_RV RemoveObj(const IObjPtr& object, bool removeEmpty) override;
    // One save: a cut inside it never leaves the container made again
    // without its key (see Save).
    CK_RV RestoreObj(const IObjPtr& object, const std::wstring& name, uint32_t index, QX_OBJ_USAGE_E usage,
                     QX_OBJ_TYPE_E type) override;
    // A full map first drops, in the view, the records the next save would
    // drop (see Save).
    CK_RV CheckRoom(const IObjPtr& object) override;
    // What the container map file holds: every index beyond it could never be saved.
    uint32_t MaxContainers() const override { return kCmapCapacity / CONTAINER_MAP_RECORD_SIZE; }

    // Writes both files from the whole in-memory view (nothing while
    // suspended), in an order that no cut leaves a container record without
    // the keys the module map names for it (see the definition). A key slot
    // with no object here keeps the key file and the pair's size as read, so
    // that another program still finds its keys. A record of this module's
    // name form that names no key file on the card is dropped first. Once
    // it went through, nothing placed here is unwritten.
    CK_RV Save();
    bool SaveSuspended() const { return saveSuspended_; }

    // Key size in bits of one key: RSA 8 x |modulus|; EC 256 / 192 for P-256 /
    // P-192, 0 for another curve.
    static CK_RV GetKeyBits(const IObj& key, uint32_t& bits);

private:
    friend class temporary_disable_save_t;

    using Placed = std::vector<std::pair<uint32_t, container_t>>;

    CK_RV ReadFiles(bool& read);
    // The object's container is to be written by the next save.
    void MarkUnwritten(const IObjPtr& object);
    // The containers marked unwritten, with their indexes, as the view holds them.
    Placed UnwrittenContainers() const;
    // After a re-read: their objects that the files as read left out go back.
    void KeepUnwritten(const Placed& unwritten);
    // Drops the records of this module's name form that hold no key here
    // and name no key file; `askCard`: also those whose key files are all
    // gone from the card.
    void DropContainersNamingNoKey(bool askCard);
    bool KeyFilesGone(const container_t& c);
    // Both files' bytes for the view, each at least as long as the file is.
    CK_RV Layout(std::vector<uint8_t>& moduleMap, std::vector<uint8_t>& cmap);
    bool Outdated(const std::string& dir, const std::string& file);
    CK_RV Read(const std::string& dir, const std::string& file, std::vector<uint8_t>& bytes);
    CK_RV Write(const std::string& dir, const std::string& file, const std::vector<uint8_t>& bytes);
    CK_RV WriteCmap(const std::vector<uint8_t>& bytes);
    static CK_RV PairBits(const key_pair_t& pair, uint32_t& bits);

    IFileSystem* fs_;
    ICardFiles* card_;
    std::map<std::string, uint32_t> cookies_;
    // The container map as this manager last read or wrote it; unknown after
    // a write that failed.
    std::vector<uint8_t> cmapOnCard_;
    bool cmapOnCardKnown_ = false;
    bool saveSuspended_ = false;
    // Names of the containers an object was put into here (by a call of this
    // process or by the replay of another's) since the last save that went
    // through: a save cut short leaves them, or the object's place in them,
    // off the card.
    std::set<std::wstring> unwritten_;
};

// Suspends saving for its scope; nested guards leave it to the outermost.
class temporary_disable_save_t {
public:
    explicit temporary_disable_save_t(ContMgrFsStore* manager) : manager_(manager)
    {
        if (manager_ && !manager_->saveSuspended_) {
            manager_->saveSuspended_ = true;
            setHere_ = true;
        }
    }
    ~temporary_disable_save_t()
    {
        if (setHere_) manager_->saveSuspended_ = false;
    }
    temporary_disable_save_t(const temporary_disable_save_t&) = delete;
    temporary_disable_save_t& operator=(const temporary_disable_save_t&) = delete;

private:
    ContMgrFsStore* manager_;
    bool setHere_ = false;
};

}  // namespace qx
