// A token whose card holds its files in a directory: every process that
// opens the same directory sees the same card. Counts the file commands this
// process sends and can fail or die in the middle of a write.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "token/istore_card.h"

namespace qx {
namespace card_fake {

struct CardCommand {
    char kind;  // S select/size, R read, W write, C create, D delete, L list
    uint16_t fid;
    uint32_t offset;
    uint32_t length;
};

class FakeCardToken : public IStoreCard {
public:
    explicit FakeCardToken(std::string cardDir) : dir_(std::move(cardDir)) {}

    // File commands over the directory.
    CK_RV ReadBinary(uint16_t fid, uint8_t* buffer, uint32_t offset, uint32_t length) override;
    CK_RV WriteBinary(uint16_t fid, uint32_t offset, const uint8_t* data, uint32_t length) override;
    CK_RV GetFileSize(uint16_t fid, uint32_t* size) override;
    CK_RV SelectFile(uint16_t fid) override;
    CK_RV CreateFile(uint16_t fid, uint32_t size, uint8_t a1, uint8_t a2, uint8_t a3) override;
    CK_RV DeleteFile(uint16_t fid) override;
    CK_RV GetFileList(std::vector<uint16_t>& fids) override;

    std::vector<CardCommand> log;
    // Access bytes of the last CREATE FILE.
    uint8_t lastAccess[3] = {};
    // Next write fails before touching the card; or fails after it.
    bool failNextWrite = false;
    bool tearNextWrite = false;
    // Next write reaches the card, then the process is killed.
    bool dieAfterNextWrite = false;
    // Next read of this FID fails.
    uint16_t failReadOf = 0;
    // Next deletion fails before touching the card.
    bool failNextDelete = false;
    // Every deletion fails before touching the card.
    bool refuseDeletes = false;
    // Next deletion of this FID fails: before touching the card, or after
    // the file is gone when failedDeleteRuns (its answer lost).
    uint16_t failDeleteOf = 0;
    bool failedDeleteRuns = false;
    // When not negative: that many writes succeed, then one fails before touching the card.
    int writesBeforeFailure = -1;
    // Power cut: when not negative, that many commands of any kind run, then
    // the next one is cut: it runs on the card or not (cutCommandRuns), its
    // answer is lost, and every command after it fails until powerCut is
    // cleared.
    int commandsBeforeCut = -1;
    bool cutCommandRuns = false;
    bool powerCut = false;

    std::string PathOf(uint16_t fid) const;
    // The log-in state the store asks about (none: nobody is logged in).
    IAuthManager* auth = nullptr;

    // The directory's card has no device to exclude other users from: the
    // token lock the file cache and the store take first is always granted.
    CK_RV Lock() override { return CKR_OK; }
    CK_RV Unlock() override { return CKR_OK; }
    IAuthManager* GetAuthManager() override { return auth; }

private:
    // The power knob's verdict on the command being sent: CKR_OK, or the
    // failure it answers with; `runs`: whether it acts on the card.
    CK_RV Power(bool& runs);

    std::string dir_;
};

// Card-file helpers for the test's own setup and checks.
std::vector<uint8_t> ReadCardFile(const std::string& dir, uint16_t fid);
void WriteCardFile(const std::string& dir, uint16_t fid, const std::vector<uint8_t>& bytes);
std::string MakeCardDir();
void RemoveCardDir(const std::string& dir);

}  // namespace card_fake
}  // namespace qx
