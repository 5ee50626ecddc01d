// Writes the saved state of an initialised emulated card, for a daemon's
// --state file: card_image FILE [serial=HEX16] [label=TEXT] [PROFILE-KEY=VALUE...]
#include <cstdio>
#include <string>

#include "emulator/card/card_profile.h"
#include "emulator/card/personalised_card.h"

int main(int argc, char** argv)
{
    // Only the output path is required; every later argument must be a KEY=VALUE setting.
    if (argc < 2) {
        std::fprintf(stderr, "usage: card_image FILE [label=TEXT] [PROFILE-KEY=VALUE...]\n");
        return 2;
    }
    zemu::CardProfile profile;
    zemu::PersonalisationSpec spec;
    // Settings start at argv[2] because argv[1] is the output file.
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        // The split is at the first '=', so the value may hold more of them: "label=a=b" gives key
        // "label" and value "a=b".
        const size_t eq = arg.find('=');
        if (eq == std::string::npos) {
            std::fprintf(stderr, "card_image: bad setting %s\n", arg.c_str());
            return 2;
        }
        const std::string key = arg.substr(0, eq), value = arg.substr(eq + 1);
        std::string error;
        // "label" goes to the personalisation spec; every other key goes to SetProfileField, whose
        // error text is printed before exiting with 2.
        if (key == "label")
            spec.label = value;
        else if (!zemu::SetProfileField(profile, key, value, &error)) {
            std::fprintf(stderr, "card_image: %s\n", error.c_str());
            return 2;
        }
    }
    const zemu::Bytes state = zemu::PersonalisedCardState(profile, spec);
    FILE* out = std::fopen(argv[1], "wb");
    // A failed open or a short write exits with 1.
    if (out == nullptr || std::fwrite(state.data(), 1, state.size(), out) != state.size()) {
        std::fprintf(stderr, "card_image: cannot write %s\n", argv[1]);
        return 1;
    }
    // The fclose result decides the final status, so a failure while flushing buffered data still
    // reports 1.
    return std::fclose(out) == 0 ? 0 : 1;
}
