// The persistent card state as bytes (the daemon's state file): "ZQCS",
// version, then records of tag (2 bytes), length (4 bytes), value, nested for
// the profile and the file tree, and an end record. Unknown tags are skipped
// so newer fields do not break older files.
#pragma once

#include "emulator/card/card_state.h"

namespace zemu {

constexpr uint16_t kStateVersion = 1;

Bytes EncodeCardState(const PersistentState& state);
// False for a malformed or inconsistent file; `out` is then untouched.
bool DecodeCardState(const Bytes& data, PersistentState* out);

// One file node and its subtree, as stored inside the state file.
Bytes EncodeFileNode(const FileNode& node);

}  // namespace zemu
