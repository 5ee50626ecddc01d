// The general ini reader of the language dialog, which reads the "settings"
// of every language file without loading it as the active table.
#pragma once

#include <string>
#include <vector>

class CIniFile {
public:
    explicit CIniFile(std::string path = std::string()) : m_path(std::move(path)) {}
    virtual ~CIniFile() = default;

    // Reads the file at `m_path` and adds its content to what is held. False
    // for a file that cannot be opened, a line whose first byte is not
    // printable (reported on stdout), or no section at all.
    bool ReadFile();
    void Erase();
    // The value of `name` in the first section called `section`, else `def`.
    std::string GetValue(const std::string& section, const std::string& name, const std::string& def) const;
    // Index of the first section of that name, or -1.
    long FindKey(const std::string& section) const;
    // Index of the first value of that name in a section, or -1.
    long FindValue(long sectionIndex, const std::string& name) const;

    std::string m_path;
    bool m_caseInsensitive = true;

private:
    struct key {
        std::vector<std::string> names;
        std::vector<std::string> values;
        std::vector<std::string> comments;
    };

    std::string CheckCase(std::string text) const;
    long AddKeyName(const std::string& name);
    void SetValue(const std::string& section, const std::string& name, const std::string& value);

    std::vector<key> m_keys;
    std::vector<std::string> m_names;
    std::vector<std::string> m_comments;
};
