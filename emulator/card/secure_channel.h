// Secure channel, card side: INITIALIZE UPDATE (session keys and card
// cryptogram), EXTERNAL AUTHENTICATE (host cryptogram and MAC), unwrapping of
// secure-messaging commands (send sequence counter, command MAC, 87/97/8E
// objects) and wrapping of response data into an 87 object.
#pragma once

#include <cstdint>

#include "emulator/card/apdu.h"
#include "emulator/card/card_faults.h"
#include "emulator/card/card_profile.h"

namespace zemu {

class SecureChannel {
public:
    enum class AuthResult { Ok, NotInitialized, WrongLevel, Failed };
    enum class UnwrapResult { Ok, NoChannel, BadStructure, BadMac };

    ~SecureChannel() { Close(); }

    // Closes any channel, derives the session keys for `profile` from the
    // challenges and returns the INITIALIZE UPDATE reply data.
    Bytes InitializeUpdate(const CardProfile& profile, const Bytes& hostChallenge, const Bytes& cardChallenge);
    // Checks host cryptogram and MAC of 84 82 03 00 10 ...; opens the channel on success.
    AuthResult ExternalAuthenticate(const CommandApdu& cmd);
    void Close();
    bool IsOpen() const { return open_; }

    // Unwraps a command whose class byte has bits 0x0C set; advances the
    // counter for every command received while the channel is open.
    UnwrapResult Unwrap(const CommandApdu& wire, CommandApdu* plain);
    // Response data (success only) as 87 L 01 E, optionally 99/8E after it; then SW.
    Bytes WrapResponse(const Bytes& data, uint16_t sw, SmLengthForm form, bool statusMac) const;

    // Session values, for known-answer tests.
    const Bytes& EncKey() const { return sEnc_; }
    const Bytes& MacKey() const { return sMac_; }
    const Bytes& Icv() const { return icv_; }
    size_t BlockSize() const { return kind_ == SmKind::Des3 ? 8 : 16; }

private:
    Bytes EncryptData(const Bytes& plain) const;
    Bytes DerivationData(uint8_t constant, uint16_t bits) const;
    Bytes ChallengeCryptogram(const Bytes& first, const Bytes& second) const;
    Bytes CommandMac(const Bytes& header4, const Bytes& objects) const;
    Bytes Mac8(const Bytes& paddedInput, const Bytes& iv) const;
    void StepCounter();

    SmKind kind_ = SmKind::None;
    bool keysReady_ = false;
    bool open_ = false;
    Bytes host_, card_;
    Bytes sEnc_, sMac_, icv_;
};

}  // namespace zemu
