// The emulator daemon: virtual tokens (reader + card), their USB claim and
// bulk-IN state, the card state files, and the two socket services.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "emulator/card/zarq_card.h"
#include "emulator/reader/ccid_reader.h"

namespace zemu {

struct VirtualToken {
    VirtualToken(const ReaderShape& shape, std::unique_ptr<ZarqCard> c) : card(std::move(c)), reader(shape, *card) {}

    std::unique_ptr<ZarqCard> card;
    CcidReader reader;
    std::string dirname = "001";
    std::string filename;
    uint8_t devnum = 0;
    bool plugged = false;
    uint64_t generation = 0;         // grows on each plug; old handles stay gone
    std::map<int, uint64_t> claims;  // interface -> handle id
    struct Pending {
        Bytes message;
        std::chrono::steady_clock::time_point ready;
    };
    std::deque<Pending> bulkIn;  // belongs to the reader, not to a handle
    std::string statePath;
    uint64_t savedGeneration = 0;
};

struct DaemonOptions {
    std::string usbSocket;
    std::string controlSocket;
    std::string statePath;                     // token 0; token i uses statePath + "." + i
    std::vector<std::string> readerSpecs;      // "key=value,key=value" per token
    std::vector<std::string> profileSettings;  // "key=value" for every card
    CardPreset preset = CardPreset::Application;
    // Tokens whose settings name no serial get a random one, and readers
    // whose settings name no bus a random bus and first address, so that
    // daemons running side by side serve tokens the module tells apart.
    bool ownIdentity = false;
};

class EmuDaemon {
public:
    // Builds the tokens and loads saved card state; returns an error text,
    // with *refused telling a wrong setting from a state file not loaded.
    std::string Configure(const DaemonOptions& options, bool* refused);

    // Serves one connection of the stand-in library until it closes.
    void ServeUsb(int fd);
    // Answers one control command; the text reply starts with "ok",
    // "refused:" or "error:" (see Reply).
    std::string Control(const std::string& command);

    void SaveAll();
    bool shutdownRequested() const { return shutdown_; }
    // Removes the device node files (at shutdown).
    void RemoveDeviceNodes();

private:
    struct Handle {
        uint64_t id = 0;
        int pid = 0;
        VirtualToken* token = nullptr;
        uint64_t generation = 0;
        std::string client;
    };

    // What one --reader option or add-reader asks for.
    struct TokenSpec {
        ReaderShape shape;
        CardProfile profile;
        std::string bus;  // the daemon's default bus when empty
        bool plugged = true;
    };
    // Reads "key=value,..." after the --profile settings; the refusal of a wrong one.
    std::string ReadTokenSpec(const std::string& text, TokenSpec* spec) const;
    // Makes the token and loads its saved card state; the failure, if any.
    std::string AddToken(const TokenSpec& spec);
    void Plug(VirtualToken& t);
    void Unplug(VirtualToken& t);
    void CardPowerLoss(VirtualToken& t);
    void SaveIfChanged(VirtualToken& t);
    bool SaveToken(VirtualToken& t, const std::string& path);
    bool Live(const Handle& h) const;
    int CheckOwner(Handle& h);
    int Dispatch(Handle& h, uint32_t op, int a, int b, int timeoutMs, const Bytes& payload, Bytes& out,
                 std::unique_lock<std::mutex>& lock);
    Bytes Enumerate() const;
    // One node file per plugged reader under SOCKET.devices/BUS/DEVICE, where
    // the stand-in library tells clients libusb's device folder is; each has
    // the socket's owner and permissions, as a real node says who may use
    // the reader.
    void SyncDeviceNodes();
    // The node file of a reader leaving the bus.
    void RemoveDeviceNode(const VirtualToken& t);
    // SOCKET.devices opened by descriptor when it is the daemon's own (made
    // when `create`); -1 otherwise, with one line saying why the first time.
    int OpenNodeFolder(bool create);
    VirtualToken* TokenAt(const std::string& index, std::string& error);
    std::string CardFault(ZarqCard& card, const std::vector<std::string>& args);

    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::unique_ptr<VirtualToken>> tokens_;
    std::map<std::string, unsigned> nextDevnum_;  // per bus
    std::string defaultBus_ = "001";
    uint64_t nextHandle_ = 1;
    DaemonOptions options_;
    bool shutdown_ = false;
    bool nodeFolderRefused_ = false;
};

// "ok" and the text, or "refused: " and why the command is wrong (an unknown
// name, a bad value, missing words), which changed nothing.
inline std::string Reply(const std::string& refusal, const std::string& text = {})
{
    return refusal.empty() ? "ok\n" + text : "refused: " + refusal + "\n";
}

// "error: " and why a command that is right could not be done (a state file).
inline std::string FailureReply(const std::string& failure) { return "error: " + failure + "\n"; }

}  // namespace zemu
