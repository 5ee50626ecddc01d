// Every internal result folds into the Cryptoki code the boundary promises.
#include "common/p11/result_map.h"

#include <gtest/gtest.h>

#include "platform/qx_result.h"

namespace qx {
namespace {

// Each row gives one internal code and what ToCkr answers for it under the default fold, under
// Fold::TokenWrite and under Fold::Login, so adding a code to the map means adding a row here with
// all three answers.
TEST(ResultMap, EveryInternalResultFolds)
{
    const struct {
        CK_RV internal;
        // Answer of the one-argument ToCkr: QXR_TEMPLATE_MISMATCH and the three finger codes come
        // out unchanged, the other QXR codes and an unlisted vendor code become a standard code.
        CK_RV plain;
        // Equals plain in every row but two: CKR_DATA_LEN_RANGE and CKR_DATA_INVALID become
        // CKR_DEVICE_ERROR when a token write was refused.
        CK_RV tokenWrite;
        // Login folds nearly everything to CKR_GENERAL_ERROR; only the card-file codes (to
        // CKR_DEVICE_ERROR), QXR_FINGER_NO_MATCH, the two PIN answers and CKR_TOKEN_NOT_PRESENT
        // come through.
        CK_RV login;
    } table[] = {
        {QXR_EXISTS, CKR_GENERAL_ERROR, CKR_GENERAL_ERROR, CKR_GENERAL_ERROR},
        {QXR_NO_SUCH_INDEX, CKR_GENERAL_ERROR, CKR_GENERAL_ERROR, CKR_GENERAL_ERROR},
        {QXR_NOT_FOUND, CKR_GENERAL_ERROR, CKR_GENERAL_ERROR, CKR_GENERAL_ERROR},
        {QXR_BUFFER_TOO_SMALL, CKR_BUFFER_TOO_SMALL, CKR_BUFFER_TOO_SMALL, CKR_GENERAL_ERROR},
        {QXR_NOT_SUPPORTED, CKR_FUNCTION_NOT_SUPPORTED, CKR_FUNCTION_NOT_SUPPORTED, CKR_GENERAL_ERROR},
        {QXR_TEMPLATE_MISMATCH, QXR_TEMPLATE_MISMATCH, QXR_TEMPLATE_MISMATCH, CKR_GENERAL_ERROR},
        // The card's answers about its files and key references: the token failed.
        {QXR_REF_DATA_UNUSABLE, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR},
        {QXR_DIR_NOT_FOUND, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR},
        {QXR_FILE_NOT_FOUND, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR},
        {QXR_DIR_EXISTS, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR},
        {QXR_FILE_EXISTS, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR},
        {QXR_DIR_NOT_EMPTY, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR},
        {QXR_CARD_RESET, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR},
        {QXR_NO_SUCH_CONTAINER, CKR_GENERAL_ERROR, CKR_GENERAL_ERROR, CKR_GENERAL_ERROR},
        // Vendor codes the auxiliary list documents; only a finger that did not match logs nobody in.
        {QXR_FINGER_TOUCH_AGAIN, QXR_FINGER_TOUCH_AGAIN, QXR_FINGER_TOUCH_AGAIN, CKR_GENERAL_ERROR},
        {QXR_FINGER_LAST_ONE, QXR_FINGER_LAST_ONE, QXR_FINGER_LAST_ONE, CKR_GENERAL_ERROR},
        {QXR_FINGER_NO_MATCH, QXR_FINGER_NO_MATCH, QXR_FINGER_NO_MATCH, QXR_FINGER_NO_MATCH},
        {CKR_VENDOR_DEFINED + 0x1234, CKR_GENERAL_ERROR, CKR_GENERAL_ERROR, CKR_GENERAL_ERROR},
        // A card that refused a write said nothing about the caller's data.
        {CKR_DATA_LEN_RANGE, CKR_DATA_LEN_RANGE, CKR_DEVICE_ERROR, CKR_GENERAL_ERROR},
        {CKR_DATA_INVALID, CKR_DATA_INVALID, CKR_DEVICE_ERROR, CKR_GENERAL_ERROR},
        {CKR_DEVICE_MEMORY, CKR_DEVICE_MEMORY, CKR_DEVICE_MEMORY, CKR_GENERAL_ERROR},
        {CKR_PIN_INCORRECT, CKR_PIN_INCORRECT, CKR_PIN_INCORRECT, CKR_PIN_INCORRECT},
        {CKR_PIN_LOCKED, CKR_PIN_LOCKED, CKR_PIN_LOCKED, CKR_PIN_LOCKED},
        {CKR_PIN_LEN_RANGE, CKR_PIN_LEN_RANGE, CKR_PIN_LEN_RANGE, CKR_GENERAL_ERROR},
        {CKR_TOKEN_NOT_PRESENT, CKR_TOKEN_NOT_PRESENT, CKR_TOKEN_NOT_PRESENT, CKR_TOKEN_NOT_PRESENT},
    };
    for (const auto& row : table) {
        // The failing code is printed in hex, so a broken row can be found among the QXR and
        // vendor values.
        EXPECT_EQ(ToCkr(row.internal), row.plain) << std::hex << row.internal;
        EXPECT_EQ(ToCkr(row.internal, Fold::TokenWrite), row.tokenWrite) << std::hex << row.internal;
        EXPECT_EQ(ToCkr(row.internal, Fold::Login), row.login) << std::hex << row.internal;
    }
}

// The one-argument fold keeps CKR_SIGNATURE_INVALID, while ResultFoldTest expects Fold::Data to
// turn it into CKR_GENERAL_ERROR, so the default fold and Fold::Data are not the same.
TEST(ResultMap, CryptokiCodesPassUnchanged)
{
    for (CK_RV rv : {CKR_OK, CKR_DEVICE_ERROR, CKR_PIN_INCORRECT, CKR_BUFFER_TOO_SMALL, CKR_SIGNATURE_INVALID,
                     CKR_TEMPLATE_INCONSISTENT}) {
        EXPECT_EQ(ToCkr(rv), rv);
        EXPECT_EQ(ToCkr(rv, Fold::Verify), rv);
    }
    // TokenWrite keeps the write-state answers; it rewrites only the caller-data codes checked in
    // the table above.
    for (CK_RV rv : {CKR_OK, CKR_TEMPLATE_INCONSISTENT, CKR_SESSION_READ_ONLY, CKR_USER_NOT_LOGGED_IN})
        EXPECT_EQ(ToCkr(rv, Fold::TokenWrite), rv);
}

}  // namespace
}  // namespace qx
