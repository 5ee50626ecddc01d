// Ids of certificates imported without their keys: the data panel groups
// objects by id, so two certificates sharing one would show, and be deleted,
// as one group.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "manager/core/import/import_id.h"

namespace {

// Drawn back to back, as for the certificates of one bundle: the UUIDs'
// leading bytes are equal, and many hold a zero byte, where the id used to
// end.
TEST(CertOnlyId, EveryIdIsWholeAndNoTwoAreEqual)
{
    const size_t prefix = std::strlen(mgr::kCertIdPrefix);
    std::set<std::vector<unsigned char>> seen;
    for (int i = 0; i < 4000; ++i) {
        const std::vector<unsigned char> id = mgr::NewCertOnlyId();
        ASSERT_EQ(id.size(), prefix + 16);
        EXPECT_EQ(0, std::memcmp(id.data(), mgr::kCertIdPrefix, prefix));
        EXPECT_TRUE(seen.insert(id).second) << "id " << i << " repeats an earlier one";
    }
}

}  // namespace
