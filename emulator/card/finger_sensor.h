// The simulated fingerprint sensor of a Fingrel card and its enrolled
// fingers. Fingers are labels: "place finger NAME" puts one on the sensor
// (until lifted, or for one verification), "lift finger" removes it. The
// enrolled templates are those labels.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "emulator/card/card_state.h"

namespace zemu {

class ZarqCard;

constexpr size_t kFingerMapBytes = 32;
constexpr size_t kMaxEnrolledFingers = 10;

// Card-wide records (PersistentState::ext tags).
constexpr uint16_t kExtFingerTemplates = 0xF100;
constexpr uint16_t kExtFingerSensor = 0xF101;
constexpr uint16_t kExtFingerEnrolment = 0xF102;

struct SensorState {
    std::string finger;    // empty: nothing on the sensor
    bool oneShot = false;  // taken off by the next verification
};

SensorState ReadSensor(const PersistentState& card);
void WriteSensor(PersistentState& card, const SensorState& sensor);

// Finger number -> label.
std::map<uint16_t, std::string> ReadTemplates(const PersistentState& card);
void WriteTemplates(PersistentState& card, const std::map<uint16_t, std::string>& templates);

// Control words of the tool: "place NAME [once]", "lift", "show" (enrolled
// fingers as "id=label" and the sensor). Returns an error text, or empty with
// `*reply` set.
std::string FingerControl(ZarqCard& card, const std::vector<std::string>& args, std::string* reply);

}  // namespace zemu
