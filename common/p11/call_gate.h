// The module's gate for calls at process exit: the exit handler closes it and
// waits for the calls under way, so that no call runs in the module while the
// process destroys the module's statics.
#pragma once

namespace qx {

// One call's passage through the gate, taken at the library check of the
// common prologue (P11Frame::Env) and given back when the call's frame ends.
class CallPass {
public:
    CallPass() = default;
    ~CallPass();
    CallPass(const CallPass&) = delete;
    CallPass& operator=(const CallPass&) = delete;

    // False once the gate is closed: the call then answers at once and
    // touches nothing else of the module. Taking it twice counts once.
    bool Enter();

private:
    bool entered_ = false;
};

// Closes the gate for good: every call from now on is refused.
void CloseCallGate();
// Waits up to `boundMs` for the calls this process has under way to end, not
// counting the calling thread's own: true when none is left.
bool AwaitCallsUnderWay(unsigned boundMs);

}  // namespace qx
