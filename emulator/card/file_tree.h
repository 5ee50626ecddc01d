// The card's file tree: MF 3F00, directories, transparent EFs, secret key
// files and asymmetric key files, their creation templates, control
// parameters (FCP) and access conditions.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "emulator/card/bytes.h"

namespace zemu {

constexpr uint16_t kMfFid = 0x3F00;
constexpr uint16_t kApplicationFid = 0x5D17;

// File descriptor byte (tag 82, first byte) of each kind.
constexpr uint8_t kDescTransparent = 0x01;
constexpr uint8_t kDescSecretKeys = 0x10;
constexpr uint8_t kDescRsaPrivate = 0x11;
constexpr uint8_t kDescRsaPublic = 0x12;
constexpr uint8_t kDescEcPrivate = 0x13;
constexpr uint8_t kDescEcPublic = 0x14;
constexpr uint8_t kDescDf = 0x38;

// Positions in the 8 access-condition bytes (tag 86).
constexpr size_t kAcEfRead = 0, kAcEfUpdate = 1, kAcEfDelete = 3;
constexpr size_t kAcDfSelect = 0, kAcDfCreate = 1, kAcDfDelete = 3;
constexpr size_t kAcCount = 8;

struct FileNode {
    uint16_t fid = 0;
    uint8_t descriptor = kDescTransparent;
    uint16_t size = 0;  // EF: body size (80); DF: declared size (85)
    Bytes name;         // DF name (84)
    Bytes acs = Bytes(kAcCount, 0xFF);
    Bytes keyInfo;  // key files: value of 85 (kind byte or key bits)
    Bytes extra87;  // stored as given, not interpreted
    Bytes content;  // transparent EF body
    // Per-file records of the key, PIN and other command groups, by their own tag.
    std::map<uint16_t, Bytes> ext;
    std::vector<std::unique_ptr<FileNode>> children;  // creation order
    FileNode* parent = nullptr;

    bool IsDf() const { return descriptor == kDescDf; }
    bool IsTransparent() const { return descriptor == kDescTransparent; }
};

// Parses a CREATE FILE template by its tags (62 L, then 80/82/83/84/85/86/87).
// False with a reason for a template the card cannot build.
bool ParseCreateTemplate(const Bytes& data, FileNode* out, std::string* why);

// Control parameters returned by SELECT: 62 L 80 02 size 82 02 d 00 83 02 FID
// [84 name] [85 info] 86 08 ACs; the size sits at bytes 4..5.
Bytes BuildFcp(const FileNode& node);

FileNode* FindChild(const FileNode* df, uint16_t fid);
bool IsWithin(const FileNode* node, const FileNode* ancestor);
// Bytes of card memory the subtree takes (bodies plus a fixed overhead per file).
size_t MemoryUsed(const FileNode& node);
constexpr size_t kFileOverhead = 32;

// An access byte hi<<4|lo grants when lo <= state <= hi (90 always; 96 user or
// SO; B8 SO only; x F with hi < F never).
bool AccessGranted(uint8_t ac, uint8_t securityState);

std::unique_ptr<FileNode> MakeDf(uint16_t fid, const Bytes& name, uint16_t size, const Bytes& acs);

}  // namespace zemu
