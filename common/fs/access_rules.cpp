// Conversions between access-rule words, card file access conditions and the
// card's access-condition bytes.
#include "common/fs/access_rules.h"

namespace qx {

namespace {

using namespace acl_bits;

// Card access-condition codes by role.
constexpr uint8_t kAcEveryone = 0x90;
constexpr uint8_t kAcUser = 0x96;
constexpr uint8_t kAcAdmin = 0xB8;
// Used only as the first byte for UserWriteExecuteAc.
constexpr uint8_t kAcUserWriteOnly = 0x9F;

// Pairs a condition with its rule word. The words hold flag bits only, so ACL2CFAC must mask off
// the value bits before comparing.
struct ConditionWord {
    CARD_FILE_ACCESS_CONDITION condition;
    uint16_t word;
};

// Order matters for ACL2CFAC: the first exact match wins.
constexpr ConditionWord kConditionWords[] = {
    {EveryoneReadUserWriteAc, kUserRead | kUserWrite | kEveryoneRead},
    {UserWriteExecuteAc, kUserWrite | kUserExecute},
    {EveryoneReadAdminWriteAc, kUserRead | kEveryoneRead | kAdminRead | kAdminWrite},
    {UserReadWriteAc, kUserRead | kUserWrite},
    {AdminReadWriteAc, kAdminRead | kAdminWrite},
    {InvalidAc, 0},
};

}  // namespace

tagTEMPACL MakeACL(bool userRead, bool userWrite, bool userExecute, bool everyoneRead, bool everyoneWrite,
                   bool everyoneExecute, bool adminRead, bool adminWrite, bool adminExecute, uint16_t value)
{
    // Only the low seven bits of value are kept, so flags come only from the booleans; a value of
    // 0x1FF contributes 0x7F.
    uint16_t word = value & kValue;
    if (userRead) word |= kUserRead;
    if (userWrite) word |= kUserWrite;
    if (userExecute) word |= kUserExecute;
    if (everyoneRead) word |= kEveryoneRead;
    if (everyoneWrite) word |= kEveryoneWrite;
    if (everyoneExecute) word |= kEveryoneExecute;
    if (adminRead) word |= kAdminRead;
    if (adminWrite) word |= kAdminWrite;
    if (adminExecute) word |= kAdminExecute;
    return tagTEMPACL(word);
}

tagTEMPACL CFAC2ACL(CARD_FILE_ACCESS_CONDITION condition)
{
    // UnknownAc becomes 0xFFFF, with every flag and value bit set. Masked to 0xFF80 it matches no
    // row, so ACL2CFAC maps it back to UnknownAc. Conditions outside the table give 0.
    if (condition == UnknownAc) return tagTEMPACL(0xFFFF);
    for (const ConditionWord& row : kConditionWords)
        if (row.condition == condition) return tagTEMPACL(row.word);
    return tagTEMPACL(0);
}

CARD_FILE_ACCESS_CONDITION ACL2CFAC(tagTEMPACL acl)
{
    // Value bits are ignored and only an exact flag match counts. User read, user write and
    // everyone read (0xD000) give EveryoneReadUserWriteAc, while adding user execute (0xF000)
    // matches nothing and gives UnknownAc. A word with no flags gives InvalidAc.
    const uint16_t flags = acl.word & kFlags;
    for (const ConditionWord& row : kConditionWords)
        if (row.word == flags) return row.condition;
    return UnknownAc;
}

tagTEMPACL CDAC2ACL(CARD_DIRECTORY_ACCESS_CONDITION) { return tagTEMPACL(0); }

void GetInternalACL_Zarq(tagTEMPACL acl, uint8_t* first, uint8_t* second, uint8_t* third, uint8_t* fourth)
{
    // InvalidAc keeps these zeros for every byte.
    uint8_t a = 0, b = 0, d = 0;
    switch (ACL2CFAC(acl)) {
        case InvalidAc:
            break;
        case EveryoneReadUserWriteAc:
            a = kAcEveryone;
            b = kAcUser;
            d = kAcUser;
            break;
        case UserWriteExecuteAc:
            a = kAcUserWriteOnly;
            b = kAcUser;
            d = kAcUser;
            break;
        case EveryoneReadAdminWriteAc:
            a = kAcEveryone;
            b = kAcAdmin;
            d = kAcAdmin;
            break;
        case UnknownAc:
            a = kAcEveryone;
            // For a rule outside the table, the second byte is everyone's only when everyone may
            // both read and write; otherwise it falls back to the user code.
            b = ((acl.word & kEveryoneRead) && (acl.word & kEveryoneWrite)) ? kAcEveryone : kAcUser;
            d = kAcUser;
            break;
        case UserReadWriteAc:
            a = kAcUser;
            b = kAcUser;
            d = kAcUser;
            break;
        case AdminReadWriteAc:
            a = kAcAdmin;
            b = kAcAdmin;
            d = kAcAdmin;
            break;
    }
    // Null output pointers are skipped, so callers may ask for only some of the bytes.
    if (first) *first = a;
    if (second) *second = b;
    if (third) *third = 0;
    if (fourth) *fourth = d;
}

}  // namespace qx
