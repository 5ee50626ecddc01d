// The slot information panels; their lists come with the slot tree.
#include "manager/gui/slot_info_panels.h"

#include <wx/xrc/xmlres.h>

#include "manager/gui/wx_lang.h"

wxSlotsInfoPanel::wxSlotsInfoPanel(wxWindow* parent, int hideEmptySlot)
{
    wxXmlResource::Get()->LoadPanel(this, parent, "ID_DIALOG_SLOTSINFO");
    wx_ml_loadDlgStr(this);
    AddListCtrlHeader();
    FillListContent(hideEmptySlot);
}

bool wxSlotsInfoPanel::AddListCtrlHeader() { return true; }

void wxSlotsInfoPanel::FillListContent(int) {}

wxSlotInfoPanel::wxSlotInfoPanel(wxWindow* parent)
{
    wxXmlResource::Get()->LoadPanel(this, parent, "ID_DIALOG_SLOTINFO");
    wx_ml_loadDlgStr(this);
    AddListCtrlHeader();
}

bool wxSlotInfoPanel::AddListCtrlHeader() { return true; }
