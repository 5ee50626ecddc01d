// The ini reader of the language tables.
#include "share/source/multilang/inifile.h"

#include <fstream>

#include "share/source/multilang/utf8_check.h"

namespace arune {

// GetString returns this text for a key the section lacks, so a stored empty value stays distinct
// from a missing one.
const char kMissSentinel[] = "DEFAULT_F94174A7C1D94A0E9D57739193CF18CC";

bool IniSection::AddString(const std::string& key, const std::string& value)
{
    // emplace never overwrites: on a duplicate key the first value stays and false comes back,
    // which makes Load fail.
    return m_entries.emplace(key, value).second;
}

bool IniSection::AddString(unsigned long key, const std::string& value)
{
    // A numeric key is stored as its decimal text, so key 7 and "7" name one entry.
    return AddString(std::to_string(key), value);
}

void IniSection::SetString(const std::string& key, const std::string& value) { m_entries[key] = value; }

std::string IniSection::GetString(const std::string& key) const
{
    const auto it = m_entries.find(key);
    return it == m_entries.end() ? std::string(kMissSentinel) : it->second;
}

std::string IniSection::GetString(unsigned long key) const { return GetString(std::to_string(key)); }

namespace {

void ReplaceAll(std::string& text, const std::string& from, const std::string& to)
{
    // The search resumes after the inserted text, so text that the replacement brings in is never
    // matched again.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Trimming '\r' lets lines of files with CRLF endings parse like LF ones.
bool IsTrimmed(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string Trim(const std::string& text)
{
    size_t b = 0, e = text.size();
    while (b < e && IsTrimmed(text[b])) ++b;
    while (e > b && IsTrimmed(text[e - 1])) --e;
    return text.substr(b, e - b);
}

}  // namespace

std::string DecodeEscapes(std::string value)
{
    // The placeholder keeps a doubled backslash before the letter literal
    // while the single form is decoded; a placeholder byte already in the
    // value therefore comes out as the literal pair too.
    const std::string placeholder(1, '\x01');
    static const struct {
        char letter;
        char control;
    } kEscapes[] = {{'r', '\r'}, {'n', '\n'}, {'t', '\t'}};
    for (const auto& e : kEscapes) {
        const std::string doubled = std::string("\\\\") + e.letter;
        ReplaceAll(value, doubled, placeholder);
        ReplaceAll(value, std::string("\\") + e.letter, std::string(1, e.control));
        ReplaceAll(value, placeholder, doubled);
    }
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        // Any run of backslashes collapses to one, so after the steps above `\\n` ends as
        // backslash-n and `\n` as a newline.
        if (c == '\\' && !out.empty() && out.back() == '\\') continue;
        out.push_back(c);
    }
    return out;
}

bool IniFile::Load(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    // Clearing only after the open succeeds keeps the old sections when the file cannot be read.
    m_sections.clear();
    IniSection* current = nullptr;
    std::string line;
    while (std::getline(in, line)) {
        // A line that IsValidUtf8 rejects is skipped whole; the load goes on.
        if (!IsValidUtf8(line)) continue;
        size_t start = 0;
        while (start < line.size() && IsTrimmed(line[start])) ++start;
        if (start == line.size()) continue;
        const char first = line[start];
        if (first == '#' || first == ';') continue;
        if (first == '[') {
            // rfind lets a name hold ']' ("[a]b]" gives "a]b"); a line with '[' but no ']' after
            // it is ignored.
            const size_t close = line.rfind(']');
            if (close == std::string::npos || close <= start) continue;
            const std::string name = line.substr(start + 1, close - start - 1);
            // An empty name fails the load, leaving the sections read so far in place.
            if (name.empty()) return false;
            // A repeated header reopens the same section, so its keys merge and a key given in
            // both blocks fails the load.
            auto& slot = m_sections[name];
            if (!slot) slot = std::make_unique<IniSection>(name);
            current = slot.get();
            continue;
        }
        const size_t eq = line.find('=', start);
        if (eq == std::string::npos || current == nullptr) continue;
        // Only the key is trimmed; the value keeps every byte after the first '='.
        const std::string key = Trim(line.substr(start, eq - start));
        if (!current->AddString(key, DecodeEscapes(line.substr(eq + 1)))) return false;
    }
    return true;
}

IniSection* IniFile::GetSection(const std::string& name) const
{
    const auto it = m_sections.find(name);
    // The section stays owned by the file and lives until the next Load clears it.
    return it == m_sections.end() ? nullptr : it->second.get();
}

}  // namespace arune
