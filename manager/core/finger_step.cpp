// The step results of enrolment and verification and the texts they show.
#include "manager/core/finger_step.h"

#include <p11-kit/pkcs11.h>

#include "manager/core/translated_format.h"

namespace {

// Every text of the fingerprint dialogs shares this translation id.
constexpr unsigned long kFingerTextId = 88888;

// Each text passes its default through FormatTranslated under the one shared id.
std::string Text(const char* def) { return mgr::FormatTranslated(kFingerTextId, def); }

std::string WaitingText(unsigned long waits)
{
    // The wait count picks the text: counts 0, 1, 2, 3, 4 give "", ".", "..", "...", "" again.
    switch (waits % 4) {
        case 1:
            return Text("please touch the sensor .");
        case 2:
            return Text("please touch the sensor ..");
        case 3:
            return Text("please touch the sensor ...");
        default:
            return std::string();
    }
}

FingerStepOutcome Show(std::string text)
{
    FingerStepOutcome out;
    out.setText = true;
    out.text = std::move(text);
    return out;
}

// The text uses the count before the increment, so the first wait shows an empty text.
FingerStepOutcome Wait(FingerProgress& progress)
{
    FingerStepOutcome out = Show(WaitingText(progress.waits));
    ++progress.waits;
    return out;
}

// Only CKR_OK advances successes. Reaching kEnrolSteps ends with end = 1 and no text; the step
// before that shows "Register successfully"; earlier steps show the count so far.
FingerStepOutcome Register(uint32_t code, FingerProgress& progress)
{
    if (code == CKR_OK) {
        const unsigned long n = ++progress.successes;
        if (n >= kEnrolSteps) {
            FingerStepOutcome done;
            done.end = 1;
            return done;
        }
        if (n == kEnrolSteps - 1) return Show(Text("Register successfully"));
        return Show(mgr::FormatTranslated(kFingerTextId, "%ld times successful scans.", static_cast<long>(n)));
    }
    // A touch-again code shows the waiting animation without counting a success; other codes show
    // the code in hex.
    if (code == kFingerTouchAgain) return Wait(progress);
    return Show(mgr::FormatTranslated(kFingerTextId, "Error:%0x", static_cast<unsigned>(code)));
}

FingerStepOutcome Verify(uint32_t code, FingerProgress& progress)
{
    if (code == CKR_OK) {
        FingerStepOutcome done;
        done.end = 1;
        return done;
    }
    // A wrong PIN or no-match result animates the wait; CKR_OK ends with end = 1.
    if (code == CKR_PIN_INCORRECT || code == kFingerNoMatch) return Wait(progress);
    return Show(mgr::FormatTranslated(kFingerTextId, "error the code:%0x", static_cast<unsigned>(code)));
}

}  // namespace

FingerStepOutcome ApplyFingerStep(FingerMode mode, uint32_t code, FingerProgress& progress)
{
    // Removal is checked before the mode, so both modes end with end = 2 when the token is gone.
    if (code == CKR_TOKEN_NOT_PRESENT || code == CKR_DEVICE_REMOVED) {
        FingerStepOutcome gone;
        gone.end = 2;
        return gone;
    }
    return mode == FingerMode::Register ? Register(code, progress) : Verify(code, progress);
}
