// The emulated card: a CardModel that executes the token's command set
// (secure channel, secure messaging, GET DATA, files, ...) on one shared card
// state, with fault knobs and a transcript hook. Not thread-safe: its owner
// (the reader model) serialises calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "emulator/card/card_faults.h"
#include "emulator/card/card_model.h"
#include "emulator/card/card_profile.h"
#include "emulator/card/card_state.h"
#include "emulator/card/command_table.h"
#include "emulator/card/secure_channel.h"
#include "emulator/card/transcript.h"

namespace zemu {

// Starting content of a new card: only an empty MF; the MF with the
// application directory 5D17 (without its files); or the whole image of an
// initialised token (personalised_card.h, default personalisation).
enum class CardPreset : uint8_t { Blank = 0, Application = 1, Initialised = 2 };

class ZarqCard : public CardModel {
public:
    explicit ZarqCard(const CardProfile& profile, CardPreset preset = CardPreset::Blank);

    Bytes PowerOn() override;
    void PowerOff() override;
    // While unpowered every command gets 6F 00.
    Bytes ProcessApdu(const Bytes& apdu, const std::string& client) override;
    Bytes SaveState() const override;
    bool LoadState(const Bytes& state) override;

    const CardProfile& Profile() const { return card_.profile; }
    // Replaces the profile (files stay) and closes the channel.
    void SetProfile(const CardProfile& profile);
    CardFaults& Faults() { return faults_; }
    void SetTranscriptHook(TranscriptHook hook) { hook_ = std::move(hook); }
    // Grows whenever persistent state changed: the owner saves when it moves.
    uint64_t StateGeneration() const { return generation_; }
    bool Powered() const { return powered_; }

    // Inspection and test access.
    const PersistentState& Persistent() const { return card_; }
    SessionState& Session() { return session_; }
    const SecureChannel& Channel() const { return channel_; }

private:
    void ResetSession();
    Bytes Execute(const CommandApdu& wire, ApduRecord& rec);
    CommandResult Dispatch(CardContext& ctx, const CommandApdu& cmd, ApduRecord& rec);
    bool TakeInjection(uint8_t ins, uint16_t* sw);
    Bytes Deliver(Bytes out, ApduRecord& rec);
    Bytes GetResponse();

    PersistentState card_;
    SessionState session_;
    SecureChannel channel_;
    CardFaults faults_;
    CommandTable table_;
    TranscriptHook hook_;
    uint64_t generation_ = 0;
    bool powered_ = false;
};

std::unique_ptr<ZarqCard> MakeZarqCard(const CardProfile& profile, CardPreset preset = CardPreset::Blank);

}  // namespace zemu
