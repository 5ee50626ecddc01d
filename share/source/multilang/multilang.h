// The language table: every text the manager shows is looked up here by id or
// by control name, with its English default given at the call site.
#pragma once

#include <string>

#include "share/source/multilang/inifile.h"

namespace arune {

constexpr unsigned long kCodePageUnset = 0x1FFFFFFF;
constexpr unsigned long kCodePageEnglish = 1033;
constexpr unsigned long kCodePageChinese = 2052;
constexpr unsigned long kNumberMissing = 4294967295UL;

class MultiLanguage {
public:
    MultiLanguage() = default;
    virtual ~MultiLanguage() = default;

    // Loads one table; any failure leaves the defaults (code page 1033,
    // "English") and no table.
    bool Load(const std::string& path);
    // Loads <path>/<prefix>_<codePage>.lng.
    bool Load(const std::string& prefix, unsigned long codePage);
    // The first use: loads the configured table when path, prefix and code
    // page are all known.
    bool Initialize();
    void SetPathValue(const std::string& path) { m_path = path; }
    void SetPrefixValue(const std::string& prefix) { m_prefix = prefix; }
    void SetCodePageValue(unsigned long codePage) { m_codePage = codePage; }

    // The value of the current section, or the default when there is no table
    // or no such key.
    std::string GetString(const std::string& key, const std::string& def) const;
    std::string GetString(unsigned long id, const std::string& def) const;
    // A number of the current section, kNumberMissing when missing.
    unsigned long GetNumber(const std::string& key) const;

    bool UseDefaults() const { return m_useDefaults; }
    bool InitializeTried() const { return m_initTried; }
    void MarkInitializeTried() { m_initTried = true; }
    bool Loaded() const { return m_loaded; }
    unsigned long CodePage() const { return m_codePage; }
    const std::string& Prefix() const { return m_prefix; }
    const std::string& LanguageName() const { return m_language; }
    const std::string& FontFace() const { return m_fontFace; }
    unsigned long FontHeight() const { return m_fontHeight; }

private:
    void Reset();
    bool CheckTable();

    IniFile m_ini;
    IniSection* m_pCurSection = nullptr;
    bool m_useDefaults = true;
    bool m_initTried = false;
    bool m_loaded = false;
    std::string m_path;
    std::string m_prefix;
    unsigned long m_codePage = kCodePageUnset;
    std::string m_language = "English";
    unsigned long m_fontHeight = 8;
    std::string m_fontFace = "Tahoma";
};

MultiLanguage& ml_getInstance();
void ml_setPath(const std::string& path);
void ml_setPrefix(const std::string& prefix);
// Sets the code page and loads its table; false leaves the default texts.
bool ml_setCodePage(unsigned long codePage);

// The text of a message id, or the default.
std::string Tr(unsigned long id, const std::string& def);
// The text of a control name, or the default.
std::string TrName(const std::string& name, const std::string& def);

}  // namespace arune
