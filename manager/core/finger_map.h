// The token's map of enrolled fingers: bit j (least significant first) of
// byte i stands for finger id 8i + j.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace mgr {

// The length the module expects for the map, and the buffer the manager gives.
constexpr unsigned long kFingerMapBytes = 32;

}  // namespace mgr

// 0 with the first free (clear) finger id in *id; 7 for a null map or out
// pointer or a length of 0; 1 when every id is taken.
int GetFreeFingerId(const unsigned char* map, unsigned long len, unsigned char* id);

// The enrolled ids in ascending order.
std::vector<unsigned> GetFingerList(const unsigned char* map, unsigned long len);

// The finger id typed or chosen in the delete dialog: the text (blanks around
// it allowed) as a decimal number when it names one of `enrolled`, else -1.
int ChosenFingerId(const std::string& text, const std::vector<unsigned>& enrolled);
