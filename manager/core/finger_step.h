// What the register-and-verify dialog does with the result of one sensor
// step: end (and how), or show a status text. Apart from any window.
#pragma once

#include <cstdint>
#include <string>

enum class FingerMode { Verify = 0, Register = 1 };

// The counters the dialog keeps across steps.
struct FingerProgress {
    unsigned long successes = 0;
    unsigned long waits = 0;
};

struct FingerStepOutcome {
    int end = 0;           // 0: stay open; 1 success; 2 the token went away
    bool setText = false;  // the status text changes to `text`
    std::string text;      // translated and formatted
};

// Applies one step result (`code`, the CK_RV as 32 bits) to `progress`.
FingerStepOutcome ApplyFingerStep(FingerMode mode, uint32_t code, FingerProgress& progress);

// The number of successful enrolment steps that completes a finger.
constexpr unsigned long kEnrolSteps = 5;

// The status codes of the sensor steps.
constexpr uint32_t kFingerTouchAgain = 0x80464750;
constexpr uint32_t kFingerLastOne = 0x80464751;
constexpr uint32_t kFingerNoMatch = 0x80464753;
