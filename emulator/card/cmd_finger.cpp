// Fingerprint commands of the Fingrel card (80 E6): read the enrolled-finger
// map, verify the finger on the sensor, five enrolment steps, delete one
// finger, clear all. A card without sensor answers 6D 00.
#include <algorithm>

#include "emulator/card/command_table.h"
#include "emulator/card/finger_sensor.h"
#include "emulator/card/status_words.h"
#include "emulator/card/zarq_card.h"

namespace zemu {

namespace {

// This is the security state set by a successful finger match.
constexpr uint8_t kUserState = 0x06;
// It is passed to ctx.Allows as the access condition for enrolling and deleting fingers.
constexpr uint8_t kNeedsUser = 0x96;  // security state 6..9: user or SO verified
// Only step 5 carries a third data byte, which must be the commit byte.
constexpr uint8_t kLastStep = 5;
constexpr uint8_t kCommitByte = 0x86;
// This status is returned when no finger is on the sensor or no template matches.
constexpr uint16_t kNoFinger = 0x6A86;

// Enrolment in progress: finger number, last step done, label of step 1,
// whether every sample so far was that finger.
struct Enrolment {
    uint16_t id = 0;
    // A step of 0 means no enrolment is in progress, so only step 1 can start one.
    uint8_t step = 0;
    bool consistent = true;
    std::string label;
};

// The record layout is id (2 bytes), step (1), consistent flag (1), then the label. A missing
// record, or one shorter than 4 bytes, reads as no enrolment.
Enrolment ReadEnrolment(const PersistentState& card)
{
    Enrolment e;
    auto it = card.ext.find(kExtFingerEnrolment);
    if (it == card.ext.end() || it->second.size() < 4) return e;
    const Bytes& b = it->second;
    e.id = GetU16(b.data());
    e.step = b[2];
    e.consistent = b[3] != 0;
    e.label.assign(b.begin() + 4, b.end());
    return e;
}

// Writes the same layout that ReadEnrolment parses.
void WriteEnrolment(PersistentState& card, const Enrolment& e)
{
    Bytes b;
    PutU16(b, e.id);
    b.push_back(e.step);
    b.push_back(e.consistent ? 1 : 0);
    b.insert(b.end(), e.label.begin(), e.label.end());
    card.ext[kExtFingerEnrolment] = b;
}

bool HasSensor(const CardContext& ctx) { return ctx.profile().fingerprintSensor; }

CommandResult ReadMap(CardContext& ctx, const CommandApdu&)
{
    if (!HasSensor(ctx)) return Sw(sw::kInsNotSupported);
    Bytes map(kFingerMapBytes, 0);
    for (const auto& t : ReadTemplates(ctx.card))
        if (t.first < kFingerMapBytes * 8) map[t.first / 8] |= uint8_t(1u << (t.first % 8));
    return CommandResult{map, sw::kOk};
}

// No security state is needed. A finger placed with "once" is lifted as soon as it is read, even
// if nothing matches. The first template with the same label, in ascending id order, wins, sets
// the security state and returns its 2-byte id.
CommandResult VerifyFinger(CardContext& ctx, const CommandApdu&)
{
    if (!HasSensor(ctx)) return Sw(sw::kInsNotSupported);
    SensorState sensor = ReadSensor(ctx.card);
    if (sensor.finger.empty()) return Sw(kNoFinger);
    const std::string placed = sensor.finger;
    if (sensor.oneShot) {
        sensor = SensorState{};
        WriteSensor(ctx.card, sensor);
    }
    for (const auto& t : ReadTemplates(ctx.card)) {
        if (t.second == placed) {
            ctx.session.security = kUserState;
            Bytes id;
            PutU16(id, t.first);
            return CommandResult{id, sw::kOk};
        }
    }
    return Sw(kNoFinger);
}

// The checks run in order: step number, data length and commit byte, security state, id range,
// then a finger on the sensor. Step 1 always starts over. Every later step must follow the
// previous step for the same id, otherwise the stored record is kept and conditions not satisfied
// is returned.
CommandResult EnrolStep(CardContext& ctx, const CommandApdu& cmd)
{
    if (!HasSensor(ctx)) return Sw(sw::kInsNotSupported);
    const uint8_t step = cmd.p2;
    if (step == 0 || step > kLastStep) return Sw(sw::kWrongP1P2);
    const size_t want = step == kLastStep ? 3 : 2;
    if (cmd.data.size() != want || (step == kLastStep && cmd.data[2] != kCommitByte)) return Sw(sw::kWrongData);
    if (!ctx.Allows(kNeedsUser)) return Sw(sw::kSecurityNotSatisfied);
    const uint16_t id = GetU16(cmd.data.data());
    if (id >= kFingerMapBytes * 8) return Sw(sw::kWrongData);
    const SensorState sensor = ReadSensor(ctx.card);
    if (sensor.finger.empty()) return Sw(kNoFinger);

    Enrolment e = ReadEnrolment(ctx.card);
    if (step == 1) {
        // Only the label from step 1 is stored. Later steps only compare against it.
        e = Enrolment{id, 1, true, sensor.finger};
    } else {
        if (e.step != step - 1 || e.id != id) return Sw(sw::kConditionsNotSatisfied);
        e.step = step;
        e.consistent = e.consistent && e.label == sensor.finger;
    }
    // Set before the outcome is known, because the enrolment record is always written or erased
    // below.
    ctx.modified = true;
    if (step < kLastStep) {
        WriteEnrolment(ctx.card, e);
        return Sw(sw::kOk);
    }
    // The record is erased before the consistency check, so an inconsistent enrolment has to start
    // again at step 1.
    ctx.card.ext.erase(kExtFingerEnrolment);
    if (!e.consistent) return Sw(sw::kConditionsNotSatisfied);
    auto templates = ReadTemplates(ctx.card);
    // Enrolling an id that already exists replaces its label even when the card is full. A new id
    // is refused when the card is full.
    if (!templates.count(id) && templates.size() >= kMaxEnrolledFingers) return Sw(sw::kWrongData);
    templates[id] = e.label;
    WriteTemplates(ctx.card, templates);
    return Sw(sw::kOk);
}

CommandResult DeleteFinger(CardContext& ctx, const CommandApdu& cmd)
{
    if (!HasSensor(ctx)) return Sw(sw::kInsNotSupported);
    if (cmd.data.size() != 2) return Sw(sw::kWrongLength);
    if (!ctx.Allows(kNeedsUser)) return Sw(sw::kSecurityNotSatisfied);
    auto templates = ReadTemplates(ctx.card);
    auto it = templates.find(GetU16(cmd.data.data()));
    if (it == templates.end()) return Sw(sw::kDataNotFound);
    // The last enrolled finger cannot be deleted. Only CLEAR FINGERS removes it.
    if (templates.size() == 1) return Sw(sw::kConditionsNotSatisfied);
    templates.erase(it);
    WriteTemplates(ctx.card, templates);
    ctx.modified = true;
    return Sw(sw::kOk);
}

CommandResult ClearFingers(CardContext& ctx, const CommandApdu& cmd)
{
    if (!HasSensor(ctx)) return Sw(sw::kInsNotSupported);
    // The data must be the literal word CLEAR, so a stray command cannot wipe the fingers.
    static const Bytes kClear = {'C', 'L', 'E', 'A', 'R'};
    if (cmd.data != kClear) return Sw(sw::kWrongData);
    // Templates and any enrolment in progress are removed. A finger on the sensor stays there.
    ctx.card.ext.erase(kExtFingerTemplates);
    ctx.card.ext.erase(kExtFingerEnrolment);
    ctx.modified = true;
    return Sw(sw::kOk);
}

}  // namespace

// The layout is a one-shot byte followed by the label. A missing or empty record reads as no
// finger.
SensorState ReadSensor(const PersistentState& card)
{
    SensorState s;
    auto it = card.ext.find(kExtFingerSensor);
    if (it == card.ext.end() || it->second.empty()) return s;
    s.oneShot = it->second[0] != 0;
    s.finger.assign(it->second.begin() + 1, it->second.end());
    return s;
}

void WriteSensor(PersistentState& card, const SensorState& sensor)
{
    // An empty label removes the record, so ReadSensor reports no finger afterwards.
    if (sensor.finger.empty()) {
        card.ext.erase(kExtFingerSensor);
        return;
    }
    Bytes b = {uint8_t(sensor.oneShot ? 1 : 0)};
    b.insert(b.end(), sensor.finger.begin(), sensor.finger.end());
    card.ext[kExtFingerSensor] = b;
}

std::map<uint16_t, std::string> ReadTemplates(const PersistentState& card)
{
    // Records: id (2), label length (1), label.
    std::map<uint16_t, std::string> out;
    auto it = card.ext.find(kExtFingerTemplates);
    if (it == card.ext.end()) return out;
    const Bytes& b = it->second;
    // A trailing record that is cut short ends the parse, and the records before it are kept. If
    // an id appears twice, the later record wins.
    for (size_t i = 0; i + 3 <= b.size();) {
        const uint16_t id = GetU16(&b[i]);
        const size_t n = b[i + 2];
        if (i + 3 + n > b.size()) break;
        out[id] = std::string(b.begin() + long(i) + 3, b.begin() + long(i + 3 + n));
        i += 3 + n;
    }
    return out;
}

void WriteTemplates(PersistentState& card, const std::map<uint16_t, std::string>& templates)
{
    if (templates.empty()) {
        card.ext.erase(kExtFingerTemplates);
        return;
    }
    Bytes b;
    for (const auto& t : templates) {
        PutU16(b, t.first);
        // A label longer than 255 bytes is cut to fit its 1-byte length.
        const size_t n = std::min<size_t>(t.second.size(), 255);
        b.push_back(uint8_t(n));
        b.insert(b.end(), t.second.begin(), t.second.begin() + long(n));
    }
    card.ext[kExtFingerTemplates] = b;
}

// Returns an error text, which is empty on success. show puts its text in reply, and the other
// commands clear reply.
std::string FingerControl(ZarqCard& card, const std::vector<std::string>& args, std::string* reply)
{
    // The sensor is not card memory the card model hands out; the control
    // path writes its record in place, without a power cycle.
    PersistentState& state = const_cast<PersistentState&>(card.Persistent());
    const std::string what = args.empty() ? std::string() : args[0];
    if (what == "place") {
        // The 255-byte limit keeps a placed name within the length byte of a template record once
        // it is enrolled.
        if (args.size() < 2 || args[1].empty() || args[1].size() > 255) return "usage: place NAME [once]";
        if (args.size() > 2 && args[2] != "once") return "bad option " + args[2];
        // Any third argument that reaches this line is "once", which marks the finger to be lifted
        // after its first read.
        WriteSensor(state, SensorState{args[1], args.size() > 2});
    } else if (what == "lift") {
        WriteSensor(state, SensorState{});
    } else if (what == "show") {
        std::string text;
        for (const auto& t : ReadTemplates(state)) text += std::to_string(t.first) + "=" + t.second + "\n";
        const SensorState s = ReadSensor(state);
        text += "sensor=" + (s.finger.empty() ? std::string("-") : s.finger) + (s.oneShot ? " once" : "") + "\n";
        if (reply) *reply = text;
        return {};
    } else {
        return "unknown finger command " + what;
    }
    if (reply) reply->clear();
    return {};
}

void RegisterFingerCommands(CommandTable& t)
{
    // All five commands share INS E6, and the P1 column picks the sub-command.
    t.Add({0xE6, 0x04, 0, ReadMap, "READ FINGER MAP"});
    t.Add({0xE6, 0x02, 0, VerifyFinger, "VERIFY FINGER"});
    t.Add({0xE6, 0x01, 0, EnrolStep, "ENROL FINGER"});
    t.Add({0xE6, 0x03, 0, DeleteFinger, "DELETE FINGER"});
    t.Add({0xE6, 0x05, 0, ClearFingers, "CLEAR FINGERS"});
}

}  // namespace zemu
