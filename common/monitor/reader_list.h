// The reader list file: which USB vendor and product identifiers are readers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class TiXmlNode;

namespace qx {

constexpr const char* QX_READER_LIST_PATH = "/usr/local/share/aRuneZarq/Info.plist";
// Setting that points the module at another reader list (tests, packaging).
constexpr const char* QX_READER_LIST_ENV = "QX_READER_LIST";

class ParseXmlCardRd {
public:
    static int FileExists(const std::string& path);  // 0 when it exists, -1 otherwise
    // Reads the lists from the file; false when it cannot be loaded or has no root.
    bool readXml(const std::string& path);
    const std::vector<uint16_t>& GetVidVec() const { return vids_; }
    const std::vector<uint16_t>& GetPidVec() const { return pids_; }
    void printXml() const;

private:
    void AnalysisVidPid(const TiXmlNode* node);
    static bool ReadId(const std::string& text, uint16_t* id);

    std::vector<uint16_t> vids_;
    std::vector<uint16_t> pids_;
    bool vendorKey_ = false;
    bool productKey_ = false;
    bool nameKey_ = false;
    const TiXmlNode* currentArray_ = nullptr;
    const TiXmlNode* vendorArray_ = nullptr;
    unsigned lastNumber_ = 0;
};

}  // namespace qx
