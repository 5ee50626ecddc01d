// The scripted device and the small card the token tests talk to.
#include "tests/token/fake_card.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "channel_vectors.h"

namespace qxtest {

void UseVectorSecrets();

namespace {

// One profile's canned channel data, each array given as a pointer and its byte length; Secure
// hands these out whole through Of.
struct ProfileVectors {
    const uint8_t* params;
    size_t paramsLength;
    const uint8_t* initReply;
    size_t initReplyLength;
    const uint8_t* extAuth;
    size_t extAuthLength;
    const uint8_t* replyGetData84;
    size_t replyGetData84Length;
    const uint8_t* replySelect;
    size_t replySelectLength;
    const uint8_t* replyGetData81;
    size_t replyGetData81Length;
    const uint8_t* replyRead;
    size_t replyReadLength;
};

// Pastes the k<P>... names from channel_vectors.h into a ProfileVectors; sizeof gives byte counts
// only because those names are arrays, so a pointer in their place would yield the pointer's size.
#define QX_VECTORS(P)                                                                                       \
    ProfileVectors                                                                                          \
    {                                                                                                       \
        k##P##Params86, sizeof(k##P##Params86), k##P##InitReply, sizeof(k##P##InitReply), k##P##ExtAuth,    \
            sizeof(k##P##ExtAuth), k##P##ReplyGetData84, sizeof(k##P##ReplyGetData84), k##P##ReplySelect,   \
            sizeof(k##P##ReplySelect), k##P##ReplyGetData81, sizeof(k##P##ReplyGetData81), k##P##ReplyRead, \
            sizeof(k##P##ReplyRead)                                                                         \
    }

// The three sets are function-local statics built on the first call; any profile other than Des3
// and Aes, Plain included, gets the AesFips set, and only Secure calls this, which Handle never
// reaches for Plain.
const ProfileVectors& VectorsOf(Profile p)
{
    static const ProfileVectors des3 = QX_VECTORS(Des3);
    static const ProfileVectors aes = QX_VECTORS(Aes);
    static const ProfileVectors fips = QX_VECTORS(AesFips);
    return p == Profile::Des3 ? des3 : p == Profile::Aes ? aes : fips;
}

Bytes Of(const uint8_t* p, size_t n) { return Bytes(p, p + n); }

// Plain command fields as the module encodes them.
struct Parsed {
    uint32_t lc = 0, le = 0;
    Bytes data;
};

// Splits a command after its 4-byte header into Lc, data and Le, in short or extended form. E.g.
// 00 A4 00 00 02 3F 00 gives Lc 2, data 3F 00 and Le 0; 00 B0 00 00 00 03 20 gives Le 0x0320 (800)
// and no data.
Parsed Parse(const Bytes& c)
{
    Parsed p;
    // A header alone leaves both counts zero; a fifth byte is a short Le.
    if (c.size() <= 5) {
        p.le = c.size() == 5 ? c[4] : 0;
        return p;
    }
    size_t at = 4;
    if (c[4] != 0) {
        p.lc = c[4];
        at = 5;
    } else if (c.size() == 7) {
        p.le = (c[5] << 8) | c[6];
        return p;
    } else {
        p.lc = (c[5] << 8) | c[6];
        at = 7;
    }
    // The copy stops at the end of the command, so an Lc larger than what arrived yields shorter
    // data instead of reading past it.
    p.data.assign(c.begin() + at, c.begin() + std::min(c.size(), at + p.lc));
    at += p.lc;
    // One byte left is a short Le; three bytes are an extended Le, with the leading byte shifted
    // in as well.
    if (c.size() == at + 1)
        p.le = c[at];
    else if (c.size() == at + 3)
        p.le = (c[at] << 16) | (c[at + 1] << 8) | c[at + 2];
    return p;
}

}  // namespace

// Spaces are dropped first, so "00A4 0000" and "00A40000" parse alike; a lone trailing digit is
// ignored.
Bytes Hex(const std::string& text)
{
    Bytes out;
    std::string digits;
    for (char ch : text)
        if (ch != ' ') digits.push_back(ch);
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(uint8_t(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// Two upper-case digits per byte, with no separators, in the form Hex accepts.
std::string ToHex(const Bytes& b)
{
    static const char d[] = "0123456789ABCDEF";
    std::string s;
    for (uint8_t x : b) {
        s.push_back(d[x >> 4]);
        s.push_back(d[x & 15]);
    }
    return s;
}

// The mutex is recursive and depth_ counts nesting, so only the outermost lock (depth 0 to 1)
// reports QX_DEV_CARD_RESET, once, and clears powerUpPending; nested and later locks return 0.
uint32_t ScriptedDevice::Lock()
{
    lock_.lock();
    if (depth_++ == 0 && powerUpPending) {
        powerUpPending = false;
        return qx::QX_DEV_CARD_RESET;
    }
    return 0;
}

uint32_t ScriptedDevice::Unlock()
{
    // depth_ is decremented while the lock is still held, so it only ever changes under the lock.
    --depth_;
    lock_.unlock();
    return 0;
}

uint32_t ScriptedDevice::Transmit(const uint8_t* cmd, uint32_t cmdLen, uint8_t* resp, uint32_t* respLen, uint8_t* sw1,
                                  uint8_t* sw2)
{
    // Every command is logged before it is answered, failed or refused ones included; this log is
    // what the tests read.
    Bytes command(cmd, cmd + cmdLen);
    sent.push_back(command);
    // Without a handler, each command gets 6D00 and no data.
    Reply r = handler ? handler(command) : Reply{{}, 0x6D00, 0};
    // A device failure leaves resp, respLen and the status bytes untouched.
    if (r.deviceResult != 0) return r.deviceResult;
    if (resp != nullptr && respLen != nullptr) {
        // A reply longer than the caller's capacity returns 0x30 and copies nothing.
        if (r.data.size() > *respLen) return 0x30;
        if (!r.data.empty()) std::memcpy(resp, r.data.data(), r.data.size());
        *respLen = uint32_t(r.data.size());
    }
    *sw1 = uint8_t(r.sw >> 8);
    *sw2 = uint8_t(r.sw);
    return 0;
}

FakeCard::FakeCard(Profile p) : profile(p)
{
    // The OEM id bytes followed by the serial, zero-padded or cut to exactly 32 bytes.
    cardId = Hex(kOemIdHex);
    cardId.insert(cardId.end(), kSerial, kSerial + sizeof(kSerial));
    cardId.resize(32, 0);
}

// Appends `times` copies to this INS's queue; Handle answers from it in order, one per command.
void FakeCard::Inject(uint8_t ins, uint16_t sw, int times)
{
    for (int i = 0; i < times; ++i) injected_[ins].push_back(sw);
}

// Queued device failures come first, then injected status words, then the card's own behaviour; a
// command shorter than 2 bytes counts as INS 0.
Reply FakeCard::Handle(const Bytes& command)
{
    const uint8_t ins = command.size() > 1 ? command[1] : 0;
    if (deviceFailures_[ins] > 0) {
        deviceFailures_[ins]--;
        return Reply{{}, 0, 0x30};
    }
    auto it = injected_.find(ins);
    if (it != injected_.end() && !it->second.empty()) {
        uint16_t sw = it->second.front();
        it->second.pop_front();
        return Reply{{}, sw, 0};
    }
    return profile == Profile::Plain ? Plain(command) : Secure(command);
}

Reply FakeCard::Plain(const Bytes& c)
{
    const Parsed p = Parse(c);
    const uint8_t ins = c[1];
    // A minimal FCP: tag 80 carries the two-byte size and 83 the FID, which is where a select
    // reply's file size comes from.
    auto fcp = [](uint16_t fid, size_t size) {
        return Bytes{0x62,        0x0A, 0x80, 0x02, uint8_t(size >> 8), uint8_t(size), 0x83, 0x02, uint8_t(fid >> 8),
                     uint8_t(fid)};
    };
    switch (ins) {
        case 0x84: {
            // Le 0 asks for 8 bytes; bytes come from a running counter, so successive challenges
            // differ and are predictable.
            const uint32_t n = p.le == 0 ? 8 : p.le;
            Bytes out;
            for (uint32_t i = 0; i < n; ++i) out.push_back(uint8_t(challengeCounter_++));
            return Reply{out};
        }
        case 0xCA:
            // P2 picks the object: 81 is the card id, 84 is four bytes with bufferKb first, 85 is
            // two zero bytes, and any other answers 6A88.
            if (c[3] == 0x81) return Reply{cardId};
            if (c[3] == 0x84) {
                Bytes r(4, 0);
                r[0] = bufferKb;
                return Reply{r};
            }
            if (c[3] == 0x85) return Reply{Bytes{0x00, 0x00}};
            return Reply{{}, 0x6A88};
        case 0xA4: {
            if (p.data.size() != 2) return Reply{{}, 0x6700};
            const uint16_t fid = uint16_t((p.data[0] << 8) | p.data[1]);
            // 3F00 and 5D17 can be selected without an entry in files and report size 0; reads and
            // updates after selecting them answer 6986, since they are not in files.
            if (fid == 0x3F00 || fid == 0x5D17) {
                selected_ = fid;
                return Reply{fcp(fid, 0)};
            }
            auto f = files.find(fid);
            if (f == files.end()) return Reply{{}, 0x6A82};
            selected_ = fid;
            return Reply{fcp(fid, f->second.size())};
        }
        case 0xB0: {
            auto f = files.find(selected_);
            if (f == files.end()) return Reply{{}, 0x6986};
            // The offset comes from P1 P2; an end beyond the file answers 6B00 and reads nothing,
            // e.g. offset 0 with Le 2000 on a 100-byte file.
            const uint32_t at = (c[2] << 8) | c[3];
            if (at + p.le > f->second.size()) return Reply{{}, 0x6B00};
            return Reply{Bytes(f->second.begin() + at, f->second.begin() + at + p.le)};
        }
        case 0xD6: {
            auto f = files.find(selected_);
            if (f == files.end()) return Reply{{}, 0x6986};
            const uint32_t at = (c[2] << 8) | c[3];
            if (at + p.data.size() > f->second.size()) return Reply{{}, 0x6B00};
            std::copy(p.data.begin(), p.data.end(), f->second.begin() + at);
            return Reply{};
        }
        case 0xE0: {
            uint16_t fid = 0;
            size_t size = 0;
            // Starts at 2 to skip the outer template tag and length, then walks the TLVs; only
            // two-byte 83 (FID) and 80 (size) are taken, and any other tag is skipped by its
            // length.
            for (size_t i = 2; i + 1 < p.data.size();) {
                const uint8_t tag = p.data[i], len = p.data[i + 1];
                if (tag == 0x83 && len == 2) fid = uint16_t((p.data[i + 2] << 8) | p.data[i + 3]);
                if (tag == 0x80 && len == 2) size = (p.data[i + 2] << 8) | p.data[i + 3];
                i += 2 + len;
            }
            // An existing FID is refused with 6985 and left unchanged, which is what drives the
            // token's delete-and-create-again path.
            if (files.count(fid)) return Reply{{}, 0x6985};
            files[fid] = Bytes(size, 0);
            creationOrder.push_back(fid);
            return Reply{};
        }
        case 0xE4: {
            const uint16_t fid = uint16_t((p.data[0] << 8) | p.data[1]);
            if (!files.erase(fid)) return Reply{{}, 0x6A82};
            // Also drops the FID from the listing order, so a later create appends it at the end.
            creationOrder.erase(std::remove(creationOrder.begin(), creationOrder.end(), fid), creationOrder.end());
            return Reply{};
        }
        case 0x34: {
            // Only class 80 is listed; any other class, including 8C, answers 6E00 here.
            if (c[0] != 0x80) return Reply{{}, 0x6E00};
            Bytes out;
            // Two bytes per FID, in creation order rather than sorted.
            for (uint16_t fid : creationOrder) {
                out.push_back(uint8_t(fid >> 8));
                out.push_back(uint8_t(fid));
            }
            return Reply{out};
        }
        default:
            return Reply{{}, 0x6D00};
    }
}

Reply FakeCard::Secure(const Bytes& c)
{
    const ProfileVectors& v = VectorsOf(profile);
    const uint8_t cla = c[0], ins = c[1];
    // Exact commands are matched first: a GET CHALLENGE of 0 bytes is refused with 6985, and GET
    // DATA 0186 answers params86 when it is set, else the profile's parameters.
    if (c == Hex("0084000000")) return Reply{{}, 0x6985};
    if (c == Hex("00CA018600")) return Reply{params86.empty() ? Of(v.params, v.paramsLength) : params86};
    if (cla == 0x80 && ins == 0x50) {
        ++initializeUpdates;
        // Records the host challenge (the bytes after the 5-byte header) so tests can compare it.
        hostChallenges.push_back(Bytes(c.begin() + 5, c.end()));
        Bytes r = Of(v.initReply, v.initReplyLength);
        // Flipping the last bit of the reply makes the card cryptogram fail the token's check.
        if (wrongCryptogram) r.back() ^= 0x01;
        return Reply{r};
    }
    if (cla == 0x84 && ins == 0x82) {
        ++externalAuthenticates;
        // The whole command must equal the canned one, which holds only when the token used the
        // vectors' challenge and secrets; otherwise the answer is 6300.
        if (c != Of(v.extAuth, v.extAuthLength)) return Reply{{}, 0x6300};
        channelLost = false;
        return Reply{};
    }
    // Class bits 0C mark secure messaging; after a power cycle those commands fail with 6985 until
    // the authentication above succeeds, while plain-class commands still reach Plain.
    if (channelLost && (cla & 0x0C) == 0x0C) return Reply{{}, 0x6985};
    if ((cla & 0x0C) != 0x0C) return Plain(c);
    // Wrapped commands are answered by INS and P2 alone, with the same canned reply whatever their
    // data; any other wrapped INS gets 9000 and no data.
    switch (ins) {
        case 0xCA:
            if (c[3] == 0x84) return Reply{Of(v.replyGetData84, v.replyGetData84Length)};
            if (c[3] == 0x81) return Reply{Of(v.replyGetData81, v.replyGetData81Length)};
            return Reply{{}, 0x6A88};
        case 0xA4:
            return Reply{Of(v.replySelect, v.replySelectLength)};
        case 0xB0:
            return Reply{Of(v.replyRead, v.replyReadLength)};
        default:
            return Reply{};
    }
}

// Evaluated during this file's static initialization, so the environment holds the vector secrets
// before main and before any test runs.
const bool secretsSet = (UseVectorSecrets(), true);

bool VectorChallengeToken::NextHostChallenge(uint8_t challenge[8])
{
    // Always the vectors' challenge, so the card's canned reply and its expected authentication
    // command fit; the call always succeeds.
    const Bytes vector = Hex(kHostChallengeHex);
    std::copy(vector.begin(), vector.end(), challenge);
    return true;
}

void UseVectorSecrets()
{
    // The final argument 1 overwrites any value already in the environment.
    setenv("QX_INIT_KEY_ENC", kStaticEncHex, 1);
    setenv("QX_INIT_KEY_MAC", kStaticMacHex, 1);
    setenv("QX_OEM_ID", kOemIdHex, 1);
}

}  // namespace qxtest
