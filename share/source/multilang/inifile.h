// The ini reader of the language tables: sections of unique keys, values with
// backslash escapes decoded.
#pragma once

#include <map>
#include <memory>
#include <string>

namespace arune {

// What a section lookup gives for a missing key; never a usable value.
extern const char kMissSentinel[];

class IniSection {
public:
    explicit IniSection(std::string name) : m_name(std::move(name)) {}

    const std::string& Name() const { return m_name; }
    // False when the key is already there (the earlier value stays).
    bool AddString(const std::string& key, const std::string& value);
    bool AddString(unsigned long key, const std::string& value);
    void SetString(const std::string& key, const std::string& value);
    // The value, or kMissSentinel.
    std::string GetString(const std::string& key) const;
    std::string GetString(unsigned long key) const;

private:
    std::string m_name;
    std::map<std::string, std::string> m_entries;
};

class IniFile {
public:
    // Reads a file, replacing what was held. False when it cannot be opened, a
    // section line names no section or a key repeats within a section.
    bool Load(const std::string& path);
    IniSection* GetSection(const std::string& name) const;
    void Clear() { m_sections.clear(); }

private:
    std::map<std::string, std::unique_ptr<IniSection>> m_sections;
};

// The escapes of a value: \r, \n and \t become control characters, a doubled
// backslash before r, n or t keeps the pair literal, and any run of two or more
// backslashes ends as one.
std::string DecodeEscapes(std::string value);

}  // namespace arune
