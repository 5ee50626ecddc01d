// The card's state: the persistent part (profile, file tree, data objects,
// records of later command groups) and the volatile part that a power cycle
// clears (selection, security state, challenge, share key, pending reply).
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "emulator/card/card_profile.h"
#include "emulator/card/file_tree.h"

namespace zemu {

struct PersistentState {
    CardProfile profile;
    std::unique_ptr<FileNode> mf;           // null after DELETE 3F00
    std::map<uint16_t, Bytes> dataObjects;  // written by PUT DATA (0181, 7F68)
    std::map<uint16_t, Bytes> ext;          // card-wide records of later command groups
};

struct SessionState {
    FileNode* currentDf = nullptr;
    FileNode* currentEf = nullptr;  // selected file that is not a DF
    uint8_t security = 0;           // 0 nobody; PIN key state byte after VERIFY
    bool personalising = false;     // access conditions not enforced until reset
    Bytes lastChallenge;
    Bytes shareKey;           // ECDH-agreed key of 80 EA
    bool hasPending = false;  // GET RESPONSE data held back
    Bytes pending;
    uint16_t pendingSw = 0x9000;
    std::map<uint16_t, Bytes> ext;  // volatile records of later command groups
};

}  // namespace zemu
