// Access-rule words of token files and their conversions to and from the
// card file access conditions and the card's access-condition bytes.
#pragma once

#include <cstdint>

namespace qx {

// Who may read, write and execute a file, packed into 16 bits:
// bit 15..13 user read/write/execute, 12..10 everyone, 9..7 security officer,
// 6..0 a value that is carried along and read by nothing.
struct tagTEMPACL {
    uint16_t word = 0;

    tagTEMPACL() = default;
    tagTEMPACL(uint16_t value) : word(value) {}
    tagTEMPACL& operator=(uint16_t value)
    {
        word = value;
        return *this;
    }
    operator uint16_t() const { return word; }
};

namespace acl_bits {
constexpr uint16_t kUserRead = 0x8000;
constexpr uint16_t kUserWrite = 0x4000;
constexpr uint16_t kUserExecute = 0x2000;
constexpr uint16_t kEveryoneRead = 0x1000;
constexpr uint16_t kEveryoneWrite = 0x0800;
constexpr uint16_t kEveryoneExecute = 0x0400;
constexpr uint16_t kAdminRead = 0x0200;
constexpr uint16_t kAdminWrite = 0x0100;
constexpr uint16_t kAdminExecute = 0x0080;
constexpr uint16_t kFlags = 0xFF80;
constexpr uint16_t kValue = 0x007F;
}  // namespace acl_bits

// File access conditions as the smart-card minidriver numbers them.
enum CARD_FILE_ACCESS_CONDITION : uint32_t {
    InvalidAc = 0,
    EveryoneReadUserWriteAc = 1,
    UserWriteExecuteAc = 2,
    EveryoneReadAdminWriteAc = 3,
    UnknownAc = 4,
    UserReadWriteAc = 5,
    AdminReadWriteAc = 6,
};

// Directory access conditions; every one maps to the empty rule.
enum CARD_DIRECTORY_ACCESS_CONDITION : uint32_t {
    InvalidDirAc = 0,
    UserCreateDeleteDirAc = 1,
    AdminCreateDeleteDirAc = 2,
};

tagTEMPACL MakeACL(bool userRead, bool userWrite, bool userExecute, bool everyoneRead, bool everyoneWrite,
                   bool everyoneExecute, bool adminRead, bool adminWrite, bool adminExecute, uint16_t value);
tagTEMPACL CFAC2ACL(CARD_FILE_ACCESS_CONDITION condition);
CARD_FILE_ACCESS_CONDITION ACL2CFAC(tagTEMPACL acl);
tagTEMPACL CDAC2ACL(CARD_DIRECTORY_ACCESS_CONDITION condition);

// The card's four access-condition bytes for a rule word; the third is always
// 0. The file cache hands the first, second and fourth to CREATE FILE.
void GetInternalACL_Zarq(tagTEMPACL acl, uint8_t* first, uint8_t* second, uint8_t* third, uint8_t* fourth);

}  // namespace qx
