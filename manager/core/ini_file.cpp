// The general ini reader of the language dialog.
#include "manager/core/ini_file.h"

#include <cctype>
#include <cstdio>
#include <fstream>

#include "share/source/multilang/utf8_check.h"

std::string CIniFile::CheckCase(std::string text) const
{
    // Folds byte by byte. The cast keeps bytes above 127 out of the negative range that
    // std::tolower does not accept.
    if (m_caseInsensitive) {
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

void CIniFile::Erase()
{
    m_names.clear();
    m_keys.clear();
    m_comments.clear();
}

// A linear search, so with repeated section names the first one wins.
long CIniFile::FindKey(const std::string& section) const
{
    const std::string wanted = CheckCase(section);
    for (size_t i = 0; i < m_names.size(); ++i) {
        if (CheckCase(m_names[i]) == wanted) return static_cast<long>(i);
    }
    return -1;
}

// A -1 from FindKey passes through as -1, which GetValue relies on.
long CIniFile::FindValue(long sectionIndex, const std::string& name) const
{
    if (sectionIndex < 0 || static_cast<size_t>(sectionIndex) >= m_keys.size()) return -1;
    const std::string wanted = CheckCase(name);
    const key& k = m_keys[static_cast<size_t>(sectionIndex)];
    for (size_t i = 0; i < k.names.size(); ++i) {
        if (CheckCase(k.names[i]) == wanted) return static_cast<long>(i);
    }
    return -1;
}

std::string CIniFile::GetValue(const std::string& section, const std::string& name, const std::string& def) const
{
    const long s = FindKey(section);
    const long v = FindValue(s, name);
    // A missing section or name gives def; for example, a missing entry with def "en" returns
    // "en".
    return v < 0 ? def : m_keys[static_cast<size_t>(s)].values[static_cast<size_t>(v)];
}

// m_names and m_keys grow together so that index i in one matches index i in the other. Duplicates
// are not checked.
long CIniFile::AddKeyName(const std::string& name)
{
    m_names.push_back(name);
    m_keys.emplace_back();
    return static_cast<long>(m_names.size() - 1);
}

// An existing name keeps its first spelling and only gets the new value.
void CIniFile::SetValue(const std::string& section, const std::string& name, const std::string& value)
{
    long s = FindKey(section);
    if (s < 0) s = AddKeyName(section);
    key& k = m_keys[static_cast<size_t>(s)];
    const long v = FindValue(s, name);
    if (v >= 0) {
        k.values[static_cast<size_t>(v)] = value;
        return;
    }
    k.names.push_back(name);
    k.values.push_back(value);
}

bool CIniFile::ReadFile()
{
    // Opened in binary mode, so a Windows line end leaves a trailing carriage return that is
    // stripped below.
    std::ifstream in(m_path, std::ios::binary);
    if (!in) return false;
    std::string section;
    std::string line;
    while (std::getline(in, line)) {
        // Empty lines and lines that are not valid UTF-8 are skipped silently.
        if (line.empty() || !arune::IsValidUtf8(line)) continue;
        if (line.back() == '\r') line.pop_back();
        // A line holding only a carriage return is empty after stripping.
        if (line.empty()) continue;
        const unsigned char first = static_cast<unsigned char>(line[0]);
        // A line starting with, for example, a tab stops the whole read with false, while entries
        // read so far stay in the object.
        if (!std::isprint(first)) {
            std::printf("Failing on char %d\n", first);
            std::fflush(stdout);
            return false;
        }
        // The first of these characters decides the line's kind: "a=b;c" is key a with value
        // "b;c", and "x;y" is the comment "y" with "x" dropped.
        const size_t at = line.find_first_of(";#[=");
        if (at == std::string::npos) {
            // A bare word becomes a key with an empty value. Before any header it goes into a
            // section named "", which SetValue creates.
            SetValue(section, line, "");
            continue;
        }
        switch (line[at]) {
            case ';':
            case '#': {
                const std::string text = line.substr(at + 1);
                // Comments before the first section go to the file's own list.
                if (m_names.empty()) {
                    m_comments.push_back(text);
                } else {
                    const long s = FindKey(section);
                    if (s >= 0) m_keys[static_cast<size_t>(s)].comments.push_back(text);
                }
                break;
            }
            case '[': {
                const size_t close = line.rfind(']');
                // A header without a closing bracket after the opening one is ignored. rfind makes
                // "[a]b]" the section "a]b".
                if (close == std::string::npos || close <= at) break;
                section = line.substr(at + 1, close - at - 1);
                // A repeated header adds a second entry with the same name. FindKey returns the
                // first, so the later header's keys land there.
                AddKeyName(section);
                break;
            }
            default:
                // Nothing is trimmed: "a = b" gives the name "a " and the value " b".
                SetValue(section, line.substr(0, at), line.substr(at + 1));
                break;
        }
    }
    // True only if at least one section, including the "" section, was made.
    return !m_names.empty();
}
