// Reading the reader list file: the vendor and product identifier arrays of
// an XML property list.
#include "common/monitor/reader_list.h"

#include <unistd.h>

#include <cstdio>

#include <tinyxml.h>

namespace qx {

namespace {
const char* const kVendorKey = "ifdVendorID";
const char* const kProductKey = "ifdProductID";
const char* const kNameKey = "ifdFriendlyName";
}  // namespace

// Only existence is tested (F_OK), not whether the file can be read; readXml reports a file that
// cannot be loaded.
int ParseXmlCardRd::FileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0 ? 0 : -1; }

bool ParseXmlCardRd::ReadId(const std::string& text, uint16_t* id)
{
    unsigned value = 0;
    // "%x" accepts an optional 0x prefix and stops at the first non-hex character; text it cannot
    // read at all is skipped by the callers. The value is cut to its low 16 bits, so "0x12345"
    // gives 0x2345.
    if (std::sscanf(text.c_str(), "%x", &value) != 1) return false;
    *id = static_cast<uint16_t>(value & 0xFFFF);
    return true;
}

bool ParseXmlCardRd::readXml(const std::string& path)
{
    // Every call starts from empty lists and cleared key flags, so reading a second file does not
    // add to the first one's identifiers.
    vids_.clear();
    pids_.clear();
    vendorKey_ = productKey_ = nameKey_ = false;
    currentArray_ = vendorArray_ = nullptr;

    TiXmlDocument doc;
    if (!doc.LoadFile(path.c_str())) return false;
    const TiXmlElement* root = doc.RootElement();
    if (root == nullptr) return false;
    // Only the root's children are walked here; AnalysisVidPid recurses into everything below them
    // in document order, which the key flags depend on.
    for (const TiXmlElement* child = root->FirstChildElement(); child != nullptr; child = child->NextSiblingElement())
        AnalysisVidPid(child);
    currentArray_ = vendorArray_ = nullptr;  // they pointed into the document
    return true;
}

// Product identifiers are taken only from an array that follows a vendor array.
void ParseXmlCardRd::AnalysisVidPid(const TiXmlNode* node)
{
    // Each array element after a vendor key becomes the vendor array, and any later array becomes
    // the current one. With a vendor key, its array, then a product key, the second array is
    // current while vendorKey_ is already false.
    if (node->Type() == TiXmlNode::TINYXML_ELEMENT && node->ValueStr() == "array") {
        if (vendorKey_) vendorArray_ = node;
        if (vendorArray_ != nullptr) currentArray_ = node;
    } else if (node->Type() == TiXmlNode::TINYXML_TEXT) {
        const std::string text = node->ValueStr();
        uint16_t id;
        if (vendorKey_ && vendorArray_ != nullptr) {
            // The product key text is excluded here because vendorKey_ is only cleared after this
            // test; without that it would be parsed as a vendor identifier.
            if (!text.empty() && text != kProductKey && ReadId(text, &id)) {
                vids_.push_back(id);
                lastNumber_ = id;
            }
            if (productKey_) vendorKey_ = false;
        }
        if (productKey_ && currentArray_ != nullptr) {
            if (!text.empty() && text != kNameKey && ReadId(text, &id)) {
                pids_.push_back(id);
                lastNumber_ = id;
            }
            // The name key ends the product array only on texts after the one that set nameKey_,
            // because the key flags are updated below, after the parsing.
            if (nameKey_) {
                currentArray_ = nullptr;
                productKey_ = false;
            }
        }
        // Flags change after the parsing above, so a key text is never read as an identifier of
        // the key it opens.
        if (text == kVendorKey) {
            vendorKey_ = true;
            productKey_ = false;
        } else if (text == kProductKey) {
            productKey_ = true;
            vendorKey_ = false;
        } else if (text == kNameKey) {
            nameKey_ = true;
            productKey_ = false;
        }
    }
    for (const TiXmlNode* child = node->FirstChild(); child != nullptr; child = child->NextSibling())
        AnalysisVidPid(child);
}

void ParseXmlCardRd::printXml() const
{
    // Each identifier is printed as "0X" and four lowercase hex digits, for example 0X002a for 42.
    for (uint16_t vid : vids_) std::printf("0X%04x\n", vid);
    std::printf("VecVid\n");
}

}  // namespace qx
