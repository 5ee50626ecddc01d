// The finger map and the step results of enrolment and verification, apart
// from the dialogs that show them.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>

#include "manager/core/finger_map.h"
#include "manager/core/finger_step.h"

namespace {

// Each map is read low bit first: bit i of byte i/8 marks finger i. So 0x07 gives fingers 0, 1 and
// 2 and free id 3. In sparse, byte 0 = 0x05 gives 0 and 2, and byte 2 = 0x80 gives 2*8+7 = 23, so
// the first free id is 1.
TEST(FingerMap, FreeIdAndEnrolledList)
{
    struct Case {
        std::vector<unsigned char> map;
        int rc;
        unsigned char freeId;
        std::vector<unsigned> enrolled;
    };
    // full has all 256 bits set, so there is no free id: the call returns 1 and id keeps its 0xEE.
    std::vector<unsigned char> full(32, 0xFF), lastFree(32, 0xFF), sparse(32, 0);
    // 0x7F clears only the top bit of byte 31, so 255 is the single free id.
    lastFree[31] = 0x7F;
    sparse[0] = 0x05;
    sparse[2] = 0x80;
    std::vector<unsigned> all;
    for (unsigned i = 0; i < 256; ++i) all.push_back(i);
    std::vector<unsigned> allButLast(all.begin(), all.end() - 1);
    // {0xFF, 0x01} sets bits 0 to 7 and bit 8, so 9 is the first free id.
    const Case cases[] = {
        {{0x07, 0, 0, 0}, 0, 3, {0, 1, 2}}, {std::vector<unsigned char>(32, 0), 0, 0, {}},
        {sparse, 0, 1, {0, 2, 23}},         {{0xFF, 0x01}, 0, 9, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
        {lastFree, 0, 255, allButLast},     {full, 1, 0xEE, all},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.map));
        unsigned char id = 0xEE;
        EXPECT_EQ(GetFreeFingerId(c.map.data(), c.map.size(), &id), c.rc);
        EXPECT_EQ(id, c.freeId);
        EXPECT_EQ(GetFingerList(c.map.data(), c.map.size()), c.enrolled);
    }
    unsigned char map[1] = {0}, id = 0xEE;
    // A null map, a null output or a zero length each give 7 and leave id untouched.
    EXPECT_EQ(GetFreeFingerId(nullptr, 1, &id), 7);
    EXPECT_EQ(GetFreeFingerId(map, 1, nullptr), 7);
    EXPECT_EQ(GetFreeFingerId(map, 0, &id), 7);
    EXPECT_EQ(id, 0xEE);
    EXPECT_TRUE(GetFingerList(nullptr, 4).empty());
}

// One run of step results through the dialog's rule: the end code of the
// last step and the texts shown on the way ("-" for a step that showed none).
struct StepRun {
    int end = 0;
    std::vector<std::string> texts;
};

// One FingerProgress is shared by all codes, and feeding stops at the first step with a non-zero
// end, so texts has one entry per applied code.
StepRun Apply(FingerMode mode, const std::vector<uint32_t>& codes)
{
    FingerProgress progress;
    StepRun run;
    for (uint32_t code : codes) {
        const FingerStepOutcome out = ApplyFingerStep(mode, code, progress);
        run.texts.push_back(out.setText ? out.text : "-");
        run.end = out.end;
        if (out.end != 0) break;
    }
    return run;
}

TEST(FingerSteps, RegisterCountsToFiveAndEnds)
{
    // Successes show 1 to 3 scans, the fourth shows "Register successfully", and the fifth ends
    // with 1 and no text. The touch-again step counts as no scan, and the seventh code is never
    // applied.
    const StepRun run = Apply(FingerMode::Register, {0, kFingerTouchAgain, 0, 0, 0, 0, 0});
    EXPECT_EQ(run.end, 1);
    EXPECT_EQ(run.texts, (std::vector<std::string>{"1 times successful scans.", "", "2 times successful scans.",
                                                   "3 times successful scans.", "Register successfully", "-"}));
}

TEST(FingerSteps, WaitingTextsCycleAndOtherCodesShowThemselves)
{
    const std::vector<std::string> cycle{"", "please touch the sensor .", "please touch the sensor ..",
                                         "please touch the sensor ...", ""};
    // Repeated touch-again codes cycle: empty text, then one, two and three dots, then empty
    // again. In Verify, no-match and PIN-incorrect advance the same cycle.
    EXPECT_EQ(Apply(FingerMode::Register, std::vector<uint32_t>(5, kFingerTouchAgain)).texts, cycle);
    EXPECT_EQ(Apply(FingerMode::Verify,
                    {kFingerNoMatch, CKR_PIN_INCORRECT, kFingerNoMatch, CKR_PIN_INCORRECT, kFingerNoMatch})
                  .texts,
              cycle);
    // Lower-case hexadecimal without leading zeros; the dialog stays open.
    StepRun run = Apply(FingerMode::Register, {CKR_USER_NOT_LOGGED_IN, kFingerLastOne, kFingerNoMatch});
    EXPECT_EQ(run.end, 0);
    EXPECT_EQ(run.texts, (std::vector<std::string>{"Error:101", "Error:80464751", "Error:80464753"}));
    run = Apply(FingerMode::Verify, {CKR_ARGUMENTS_BAD, kFingerTouchAgain, CKR_PIN_LOCKED});
    EXPECT_EQ(run.end, 0);
    EXPECT_EQ(run.texts,
              (std::vector<std::string>{"error the code:7", "error the code:80464750", "error the code:a4"}));
}

TEST(FingerSteps, SuccessAndRemovalEnd)
{
    struct Case {
        FingerMode mode;
        std::vector<uint32_t> codes;
        int end;
    };
    // A Verify success ends with 1. Token-not-present or device-removed ends with 2 in either
    // mode, so the ending code is the last one applied.
    const Case cases[] = {
        {FingerMode::Verify, {kFingerNoMatch, CKR_OK}, 1},
        {FingerMode::Verify, {kFingerNoMatch, CKR_TOKEN_NOT_PRESENT}, 2},
        {FingerMode::Verify, {CKR_DEVICE_REMOVED}, 2},
        {FingerMode::Register, {0, 0, CKR_TOKEN_NOT_PRESENT}, 2},
        {FingerMode::Register, {kFingerTouchAgain, CKR_DEVICE_REMOVED}, 2},
    };
    for (const Case& c : cases) {
        const StepRun run = Apply(c.mode, c.codes);
        EXPECT_EQ(run.end, c.end);
        EXPECT_EQ(run.texts.size(), c.codes.size());
    }
}

}  // namespace

namespace {

TEST(FingerMap, ChosenIdMustBeListed)
{
    const std::vector<unsigned> enrolled{0, 1, 2, 23};
    struct Case {
        const char* text;
        int id;
    };
    // Surrounding blanks are allowed and leading zeros are accepted. "03" fails because 3 is not
    // enrolled, as do "256", overflow, signs, decimals and hex.
    for (const Case& c : {Case{"00", 0}, Case{"02", 2}, Case{"23", 23}, Case{" 1 ", 1}, Case{"2", 2}, Case{"03", -1},
                          Case{"", -1}, Case{"  ", -1}, Case{"x1", -1}, Case{"-1", -1}, Case{"1.0", -1},
                          Case{"0x1", -1}, Case{"99999999999999999999", -1}, Case{"256", -1}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ChosenFingerId(c.text, enrolled), c.id);
    }
}

}  // namespace
