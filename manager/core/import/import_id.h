// CKA_ID values of imported objects.
#pragma once

#include <string>
#include <vector>

namespace mgr {

// A new time-based UUID as 36 lowercase characters (8-4-4-4-12), the id
// shared by the key pair and certificate of one PKCS#12 import.
std::string NewKeyPairId();

// The id of a certificate imported without its key: the fixed text below,
// then the 16 bytes of a new time-based UUID (52 bytes). Objects already on
// tokens may also carry shorter ids of this form, cut where their UUID held a
// zero byte.
constexpr char kCertIdPrefix[] = "C16DD793-62DA-0DE8-E5FE-9C65408CCD2C";
std::vector<unsigned char> NewCertOnlyId();

}  // namespace mgr
