// The language table and its lookups.
#include "share/source/multilang/multilang.h"

#include <cerrno>
#include <cstdlib>

namespace arune {

namespace {

// Gives false, leaving out untouched, for empty text, for kMissSentinel and for text with no
// leading digits; errno catches values that overflow unsigned long. Only a leading number is
// needed, so "1033abc" gives 1033.
bool ParseDecimal(const std::string& text, unsigned long& out)
{
    if (text.empty() || text == kMissSentinel) return false;
    // strtoul sets errno only on failure, so a leftover value from an earlier call would otherwise
    // look like an overflow.
    errno = 0;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str()) return false;
    out = value;
    return true;
}

}  // namespace

// Restores the defaults and drops the current section. m_ini, m_path, m_prefix and m_initTried are
// kept, and the code page goes back to 1033 even when a caller has just set another one.
void MultiLanguage::Reset()
{
    m_loaded = false;
    m_pCurSection = nullptr;
    m_codePage = kCodePageEnglish;
    m_language = "English";
    m_fontFace = "Tahoma";
    m_fontHeight = 8;
    m_useDefaults = true;
}

// A [settings] section with a decimal CodePage and a Language, plus a [strings] section, are all
// required; FontFace and FontHeight are optional. Nothing is copied into the members until every
// required check has passed, so a failure leaves the values from Reset. On success the current
// section is [strings], which every later lookup reads.
bool MultiLanguage::CheckTable()
{
    m_loaded = true;  // the lookups below read through the table
    m_pCurSection = m_ini.GetSection("settings");
    if (m_pCurSection == nullptr) return false;
    unsigned long codePage = 0;
    if (!ParseDecimal(m_pCurSection->GetString("CodePage"), codePage)) return false;
    const std::string language = m_pCurSection->GetString("Language");
    if (language == kMissSentinel) return false;
    const std::string face = m_pCurSection->GetString("FontFace");
    unsigned long height = 0;
    const bool hasHeight = ParseDecimal(m_pCurSection->GetString("FontHeight"), height);
    IniSection* strings = m_ini.GetSection("strings");
    if (strings == nullptr) return false;
    m_codePage = codePage;
    m_language = language;
    if (face != kMissSentinel) m_fontFace = face;
    if (hasHeight) m_fontHeight = height;
    m_pCurSection = strings;
    return true;
}

// CheckTable may leave m_loaded true and m_pCurSection pointing into m_ini. On failure Clear frees
// those sections and the second Reset nulls the pointer, so nothing keeps pointing at freed
// storage.
bool MultiLanguage::Load(const std::string& path)
{
    Reset();
    if (m_ini.Load(path) && CheckTable()) {
        m_useDefaults = false;
        m_loaded = true;
        return true;
    }
    m_ini.Clear();
    Reset();
    return false;
}

// For example, path "lang", prefix "app" and code page 2052 give "lang/app_2052.lng"; a path
// already ending in '/' or '\\' gets no second separator.
bool MultiLanguage::Load(const std::string& prefix, unsigned long codePage)
{
    Reset();
    if (m_path.empty()) return false;
    std::string name = m_path;
    if (name.back() != '/' && name.back() != '\\') name += '/';
    name += prefix + "_" + std::to_string(codePage) + ".lng";
    return Load(name);
}

// Marked as tried before any check, so Ready calls this at most once even when it returns false.
bool MultiLanguage::Initialize()
{
    m_initTried = true;
    m_pCurSection = nullptr;
    m_useDefaults = true;
    // Without a configured path the defaults stay until a table is chosen.
    if (m_path.empty() || m_prefix.empty()) return false;
    // kCodePageUnset is the value set at construction, so this stops loading until ml_setCodePage
    // has chosen a code page.
    if (m_codePage == kCodePageUnset) return false;
    return Load(m_prefix, m_codePage);
}

std::string MultiLanguage::GetString(const std::string& key, const std::string& def) const
{
    if (!m_loaded || m_pCurSection == nullptr) return def;
    std::string value = m_pCurSection->GetString(key);
    // A stored value that equals kMissSentinel is also treated as missing and gives def.
    return value == kMissSentinel ? def : value;
}

std::string MultiLanguage::GetString(unsigned long id, const std::string& def) const
{
    // The id is looked up as its decimal text, so 1001 reads the key "1001".
    return GetString(std::to_string(id), def);
}

unsigned long MultiLanguage::GetNumber(const std::string& key) const
{
    unsigned long value = kNumberMissing;
    if (m_loaded && m_pCurSection != nullptr && ParseDecimal(m_pCurSection->GetString(key), value)) return value;
    return kNumberMissing;
}

MultiLanguage& ml_getInstance()
{
    // Built on first use; the language is global state shared by ml_set*, Tr and TrName.
    static MultiLanguage instance;
    return instance;
}

void ml_setPath(const std::string& path) { ml_getInstance().SetPathValue(path); }

void ml_setPrefix(const std::string& prefix) { ml_getInstance().SetPrefixValue(prefix); }

bool ml_setCodePage(unsigned long codePage)
{
    MultiLanguage& ml = ml_getInstance();
    ml.SetCodePageValue(codePage);
    // A chosen table that fails to load leaves the defaults: the first lookup
    // must not then load another table on its own.
    ml.MarkInitializeTried();
    return ml.Load(ml.Prefix(), codePage);
}

namespace {

MultiLanguage& Ready()
{
    MultiLanguage& ml = ml_getInstance();
    // Loads lazily on the first Tr or TrName. A table that is already loaded, or one earlier
    // attempt, stops any further call to Initialize.
    if (!ml.InitializeTried() && !ml.Loaded()) ml.Initialize();
    return ml;
}

}  // namespace

std::string Tr(unsigned long id, const std::string& def)
{
    const MultiLanguage& ml = Ready();
    // With UseDefaults set (no table, or a failed load) def is returned without any lookup.
    return ml.UseDefaults() ? def : ml.GetString(id, def);
}

std::string TrName(const std::string& name, const std::string& def)
{
    const MultiLanguage& ml = Ready();
    return ml.UseDefaults() ? def : ml.GetString(name, def);
}

}  // namespace arune
