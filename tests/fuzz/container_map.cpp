// The container map files as another process or program left them: the input
// is the "mscp/cmapfile" bytes and the "internal/containermap" bytes, each
// with a two-byte length; the view is read, used, saved and read again.
#include <map>
#include <string>

#include "common/fs/ifile_system.h"
#include "common/objmgr/cont_mgr_fs.h"
#include "tests/fuzz/chunks.h"

namespace {

// Two files in memory; every read gives a new version so each check reads again.
class TwoFiles : public qx::IFileSystem {
public:
    // In-memory files keyed by "dir/file"; the fuzz entry fills two of them before any store
    // reads.
    std::map<std::string, std::vector<uint8_t>> files;
    // Each create, write, read or resize hands back ++version as its cookie, so the first cookie
    // is 2 and no two calls share one.
    uint32_t version = 1;

    // Always reporting a change makes the store reread both files on every check instead of
    // trusting a cached view.
    bool Outdated(const std::string&, uint32_t) override { return true; }
    bool Outdated(const std::string&, const std::string&, uint32_t) override { return true; }
    CK_RV CreateDirectory(const std::string&, qx::tagTEMPACL, uint32_t&) override { return CKR_OK; }
    CK_RV DeleteDirectory(const std::string&) override { return CKR_OK; }
    CK_RV EnumFiles(const std::string&, std::vector<std::string>&, std::vector<std::string>&, uint32_t&) override
    {
        return CKR_OK;
    }
    CK_RV CreateFile(const std::string& dir, const std::string& file, uint32_t size, uint32_t, qx::tagTEMPACL,
                     uint32_t& cookie) override
    {
        // Creating replaces any existing bytes with `size` zero bytes.
        files[dir + "/" + file].assign(size, 0);
        cookie = ++version;
        return CKR_OK;
    }
    CK_RV DeleteFile(const std::string& dir, const std::string& file) override
    {
        files.erase(dir + "/" + file);
        return CKR_OK;
    }
    CK_RV WriteFile(const std::string& dir, const std::string& file, uint32_t offset, const uint8_t* data,
                    uint32_t length, uint32_t& cookie) override
    {
        auto& f = files[dir + "/" + file];
        // Writing past the end grows the file first: size 10, offset 8, length 4 grows it to 12
        // before the copy.
        if (f.size() < offset + length) f.resize(offset + length);
        std::copy(data, data + length, f.begin() + offset);
        cookie = ++version;
        return CKR_OK;
    }
    CK_RV ReadFile(const std::string& dir, const std::string& file, uint32_t, std::vector<uint8_t>& bytes,
                   uint32_t& cookie) override
    {
        auto it = files.find(dir + "/" + file);
        // An absent file is the only failure this file system reports.
        if (it == files.end()) return CKR_GENERAL_ERROR;
        bytes = it->second;
        cookie = ++version;
        return CKR_OK;
    }
    CK_RV ResizeFile(const std::string& dir, const std::string& file, uint32_t size, uint32_t& cookie,
                     const uint8_t* data) override
    {
        auto& f = files[dir + "/" + file];
        f.resize(size);
        // With data, the first `size` bytes are replaced; without it, resizing only truncates or
        // zero-extends.
        if (data) std::copy(data, data + size, f.begin());
        cookie = ++version;
        return CKR_OK;
    }
    CK_RV GetFileSize(const std::string& dir, const std::string& file, uint32_t& size) override
    {
        // operator[] here creates an empty entry for an absent file, so its size reads as 0.
        size = static_cast<uint32_t>(files[dir + "/" + file].size());
        return CKR_OK;
    }
    CK_RV GetFileACL(const std::string&, const std::string&, qx::tagTEMPACL& acl) override
    {
        acl = qx::tagTEMPACL{};
        return CKR_OK;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qxfuzz::Chunks in(data, size);
    TwoFiles fs;
    // The first piece has a two-byte big-endian length: 00 03 takes the next three bytes, and all
    // remaining bytes become the second file.
    fs.files["mscp/cmapfile"] = in.Long();
    fs.files["internal/containermap"] = in.Rest();
    qx::ContMgrFsStore store(&fs);
    // Only a map the store accepted goes on to lookups and changes.
    if (store.CheckUpdate() != CKR_OK) return 0;
    std::vector<uint32_t> indexes;
    store.GetContainerList(indexes);
    for (uint32_t index : indexes) {
        std::wstring name;
        uint32_t found = 0;
        // Looks a listed container's name back up to its index, exercising both directions of the
        // map.
        if (store.GetContainerName(index, name) == CKR_OK) store.GetContainerIndex(name, found);
        qx::IObjPtr key;
        store.GetObj(index, qx::QX_USAGE_SIGNATURE, qx::QX_OBJ_PRIVATE_KEY, key);
    }
    uint32_t created = 0;
    if (store.CreateContainer(L"fuzz", created) == CKR_OK) {
        // A fresh store over the same files must read back what CreateContainer saved.
        qx::ContMgrFsStore again(&fs);
        again.CheckUpdate();
    }
    return 0;
}
