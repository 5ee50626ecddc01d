// The key that puts token objects into one group of the data panel: the
// whole CKA_ID with its trailing zero bytes stripped, compared as bytes. Ids
// that differ only after a zero byte stay apart; a key id stored with one
// extra zero byte joins the certificate that lacks it.
#pragma once

#include <vector>

namespace mgr {

std::vector<unsigned char> GroupKey(const std::vector<unsigned char>& id);
bool SameGroup(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b);

}  // namespace mgr
