// The slot information panels.
#include "manager/gui/slot_info_panels.h"

#include <cstdio>

#include <wx/listctrl.h>
#include <wx/stattext.h>
#include <wx/xrc/xmlres.h>

#include <p11-kit/pkcs11.h>

#include "manager/core/slot_mgr.h"
#include "manager/gui/wx_lang.h"

namespace {

// One list heading: its message id and fallback text, its alignment and its width in pixels.
struct Column {
    unsigned long textId;
    const char* text;
    wxListColumnFormat format;
    int width;
};

// Columns are made once; a later call (a language change) only renames them.
template <size_t N>
void SetColumns(wxListCtrl* list, const Column (&columns)[N])
{
    // Whether to create the columns is decided by the column count; a list that already has
    // columns only gets new heading texts.
    const bool make = list->GetColumnCount() == 0;
    for (size_t i = 0; i < N; ++i) {
        const wxString heading = __(columns[i].textId, columns[i].text);
        if (make) {
            list->InsertColumn(static_cast<long>(i), heading, columns[i].format, columns[i].width);
            continue;
        }
        wxListItem column;
        // Only the text is in the mask, so alignment and width set at creation are kept.
        column.SetMask(wxLIST_MASK_TEXT);
        column.SetText(heading);
        list->SetColumn(static_cast<int>(i), column);
    }
}

constexpr Column kSlotColumns[] = {
    {10134, "Field", wxLIST_FORMAT_LEFT, 150},
    {10135, "Value", wxLIST_FORMAT_LEFT, 500},
};
constexpr Column kSlotsColumns[] = {
    {10100, "Description", wxLIST_FORMAT_CENTRE, 150},
    {10101, "Card Status", wxLIST_FORMAT_LEFT, 200},
    {10102, "Manufacturer", wxLIST_FORMAT_LEFT, 200},
};

// The buffer of 16 holds "0x" plus 8 digits plus the terminator. Bits above 32 are dropped, so
// 0x100000005 prints as "0x00000005".
std::string HexText(unsigned long flags)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(flags & 0xFFFFFFFFu));
    return text;
}

}  // namespace

// For flags 5 and names {1,"A"}, {2,"B"}, {4,"C"}, the result is "[0x00000005] A | C". An entry
// counts when any of its bits is set, and an entry with value 0 never shows.
std::string mgr::gui::FlagsText(unsigned long flags, const FlagNameList& names)
{
    std::string text = "[" + HexText(flags) + "]";
    bool first = true;
    for (const auto& [flag, name] : names) {
        if ((flags & flag) == 0) continue;
        text += first ? " " : " | ";
        text += name;
        first = false;
    }
    return text;
}

// The panel is loaded into this object from XRC, then given its headings and rows right away.
wxSlotsInfoPanel::wxSlotsInfoPanel(wxWindow* parent, int hideEmptySlot) : m_pParent(parent)
{
    wxXmlResource::Get()->LoadPanel(this, parent, "ID_DIALOG_SLOTSINFO");
    wx_ml_loadDlgStr(this);
    m_pSlotsList = XRCCTRL(*this, "ID_LISTCTRL_SLOTSINFO", wxListCtrl);
    m_pSlotsStatic = XRCCTRL(*this, "wxID_SLOTS_STATIC", wxStaticText);
    AddListCtrlHeader();
    FillListContent(hideEmptySlot);
}

bool wxSlotsInfoPanel::AddListCtrlHeader()
{
    m_pSlotsStatic->SetLabelText(__(10001, "Slots Infomation:"));
    SetColumns(m_pSlotsList, kSlotsColumns);
    return true;
}

bool wxSlotsInfoPanel::FillListContent(int hideEmptySlot)
{
    // The list is cleared and refilled whole; rows are numbered only for shown slots, so hidden
    // ones leave no gaps.
    m_pSlotsList->DeleteAllItems();
    long row = 0;
    CMgr_SlotMgr& registry = GetMgr_SlotMgr();
    for (CK_SLOT_ID id : registry.SlotIds()) {
        const CMgr_Slot* slot = registry.GetSlot(id);
        // Ids that the registry lists but cannot resolve are skipped.
        if (slot == nullptr) continue;
        const SlotSnapshot snap = slot->Snapshot();
        wxString status;
        // A present token is either recognised or not; a slot without a token is either hidden or
        // shown as having no card.
        if (snap.tokenPresent)
            status = snap.tokenRecognized ? __(10103, "Token is inserted and ready to use")
                                          : __(10104, "Token is inserted but cannot be recognized");
        else if (hideEmptySlot != 0)
            continue;
        else
            status = __(10105, "<Card not found>");
        m_pSlotsList->InsertItem(row, Utf8ToWx(snap.slotDescription));
        m_pSlotsList->SetItem(row, 1, status);
        m_pSlotsList->SetItem(row, 2, Utf8ToWx(snap.slotManufacturer));
        ++row;
    }
    return true;
}

wxSlotInfoPanel::wxSlotInfoPanel(wxWindow* parent) : m_pParent(parent)
{
    wxXmlResource::Get()->LoadPanel(this, parent, "ID_DIALOG_SLOTINFO");
    wx_ml_loadDlgStr(this);
    m_pSlotList = XRCCTRL(*this, "ID_LISTCTRL_SLOTINFO", wxListCtrl);
    m_pSlotStatic = XRCCTRL(*this, "wxID_SLOT_STATIC", wxStaticText);
    AddListCtrlHeader();
}

bool wxSlotInfoPanel::AddListCtrlHeader()
{
    m_pSlotStatic->SetLabelText(__(10000, "Slot detailed infomation:"));
    SetColumns(m_pSlotList, kSlotColumns);
    return true;
}

bool wxSlotInfoPanel::FillListContent(unsigned long slotID)
{
    // The id is stored even when the slot turns out to be unknown.
    m_slotID = slotID;
    const CMgr_Slot* slot = GetMgr_SlotMgr().GetSlot(slotID);
    if (slot == nullptr) return false;
    const SlotSnapshot snap = slot->Snapshot();
    // Five field/value rows; the flags row uses the hexadecimal form with names from
    // ParseSlotFlags.
    const wxString rows[][2] = {
        {__(10100, "Description"), Utf8ToWx(snap.slotDescription)},
        {__(10102, "Manufacturer"), Utf8ToWx(snap.slotManufacturer)},
        {__(10109, "Flags"), Utf8ToWx(ParseSlotFlags(snap.slotFlags))},
        {__(10110, "Hardware Version"), Utf8ToWx(slot->SlotHardwareVersion())},
        {__(10111, "Firmware Version"), Utf8ToWx(slot->SlotFirmwareVersion())},
    };
    m_pSlotList->DeleteAllItems();
    long row = 0;
    for (const auto& r : rows) {
        m_pSlotList->InsertItem(row, r[0]);
        m_pSlotList->SetItem(row, 1, r[1]);
        ++row;
    }
    return true;
}

// With the PKCS#11 values CKF_TOKEN_PRESENT 0x1 and CKF_HW_SLOT 0x4 both set, the result is
// "[0x00000005] CKF_TOKEN_PRESENT | CKF_HW_SLOT".
std::string wxSlotInfoPanel::ParseSlotFlags(unsigned long flags)
{
    return mgr::gui::FlagsText(flags, {{CKF_TOKEN_PRESENT, "CKF_TOKEN_PRESENT"},
                                       {CKF_REMOVABLE_DEVICE, "CKF_REMOVABLE_DEVICE"},
                                       {CKF_HW_SLOT, "CKF_HW_SLOT"}});
}
