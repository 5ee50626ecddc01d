// The shared file-cache segment as another process may have left it: the input
// is the segment image (records, then the offset heap). Every entry of the
// cache validates it, so each image must be adopted safely or rebuilt from the
// card; the cache is then used as the module uses it.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/user_key.h"
#include "tests/common/fs/fs_test_util.h"

namespace {

using namespace qx;
using namespace qx::fs_test;

constexpr uint32_t kHeapUnits = 256;
const std::vector<uint8_t> kObj1(100, 0x11), kObj2(120, 0x22);

// The card's files on a memory file system where there is one: the fake
// token syncs every write.
std::string CardDir()
{
    char tmpl[] = "/dev/shm/qx_fuzz_card_XXXXXX";
    if (const char* made = mkdtemp(tmpl)) return made;
    return MakeCardDir();
}

struct Setup {
    std::string card = CardDir();
    std::unique_ptr<FakeCardToken> token{new FakeCardToken(card)};
    std::unique_ptr<CFileCacheShm> cache;
    uint8_t* segment = nullptr;
    uint32_t size = cache_segment::SegmentSize(kFileTableRecords, kHeapUnits);

    Setup()
    {
        WriteTable(card,
                   {FileRec(DIRECTORY_FID, "pkcs11", "", 0, 0, 0), FileRec(0x2400, "pkcs11", "obj1", 0xD000, 100, 100),
                    FileRec(0x2420, "pkcs11", "obj2", 0xD000, 60, 120)});
        WriteCardFile(card, 0x2400, kObj1);
        ResetCard();
        cache.reset(new CFileCacheShm(token.get(), "F022" + std::to_string(getpid()), kFileTableFid, kFileTableRecords,
                                      kHeapUnits));
        if (cache->Initialize() != CKR_OK) std::abort();
        const int id = shmget(UserObjectKey(cache->SegmentName()), 0, 0);
        if (id < 0) std::abort();
        segment = static_cast<uint8_t*>(shmat(id, nullptr, 0));
        if (segment == reinterpret_cast<uint8_t*>(-1)) std::abort();
        shmctl(id, IPC_RMID, nullptr);  // gone with the last detach
    }
    // The only card file an input writes.
    void ResetCard() { WriteCardFile(card, 0x2420, kObj2); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Setup* s = new Setup;
    static const int removal = std::atexit([] { RemoveCardDir(s->card); });
    (void)removal;
    s->ResetCard();
    std::memset(s->segment, 0, s->size);
    std::memcpy(s->segment, data, std::min<size_t>(size, s->size));

    std::vector<uint8_t> bytes;
    uint32_t cookie = 0, length = 0;
    CFileCacheShm& cache = *s->cache;
    cache.Read(0x2400, 0, bytes, cookie);
    cache.Outdated(0x2420, cookie);
    cache.GetSize(0x2420, length);
    const uint8_t patch[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    cache.Write(0x2420, 5, patch, sizeof(patch), cookie);
    cache.Read(0x2420, 0, bytes, cookie);
    cache.Read(kFileTableFid, 0, bytes, cookie);
    cache.FindRecordByFID(0x2440);
    cache.Forget(0x2400);
    // A file read again after Forget comes from the card.
    if (cache.Read(0x2400, 0, bytes, cookie) == CKR_OK && bytes.size() <= kObj1.size() &&
        !std::equal(bytes.begin(), bytes.end(), kObj1.begin()))
        std::abort();
    return 0;
}
