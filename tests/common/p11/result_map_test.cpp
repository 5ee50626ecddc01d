// Every internal result folds into the Cryptoki code the boundary promises.
#include "common/p11/result_map.h"

#include <gtest/gtest.h>

#include "platform/qx_result.h"

namespace qx {
namespace {

TEST(ResultMap, EveryInternalResultFolds)
{
    const struct {
        CK_RV internal;
        CK_RV expected;
    } table[] = {
        {QXR_EXISTS, CKR_GENERAL_ERROR},
        {QXR_NO_SUCH_INDEX, CKR_GENERAL_ERROR},
        {QXR_NOT_FOUND, CKR_GENERAL_ERROR},
        {QXR_BUFFER_TOO_SMALL, CKR_BUFFER_TOO_SMALL},
        {QXR_NOT_SUPPORTED, CKR_FUNCTION_NOT_SUPPORTED},
        {QXR_TEMPLATE_MISMATCH, QXR_TEMPLATE_MISMATCH},
        {QXR_REF_DATA_UNUSABLE, QXR_REF_DATA_UNUSABLE},
        {QXR_DIR_NOT_FOUND, CKR_GENERAL_ERROR},
        {QXR_FILE_NOT_FOUND, CKR_GENERAL_ERROR},
        {QXR_DIR_EXISTS, CKR_GENERAL_ERROR},
        {QXR_FILE_EXISTS, CKR_GENERAL_ERROR},
        {QXR_NO_SUCH_CONTAINER, CKR_GENERAL_ERROR},
        {QXR_CARD_RESET, CKR_DEVICE_ERROR},
        {QXR_DIR_NOT_EMPTY, CKR_GENERAL_ERROR},
        {QXR_FINGER_TOUCH_AGAIN, QXR_FINGER_TOUCH_AGAIN},
        {QXR_FINGER_LAST_ONE, QXR_FINGER_LAST_ONE},
        {QXR_FINGER_NO_MATCH, QXR_FINGER_NO_MATCH},
    };
    for (const auto& row : table)
        EXPECT_EQ(ToCkr(row.internal), row.expected) << std::hex << row.internal;
}

TEST(ResultMap, CryptokiCodesPassUnchanged)
{
    for (CK_RV rv : {CKR_OK, CKR_DEVICE_ERROR, CKR_PIN_INCORRECT, CKR_BUFFER_TOO_SMALL, CKR_SIGNATURE_INVALID})
        EXPECT_EQ(ToCkr(rv), rv);
}

}  // namespace
}  // namespace qx
