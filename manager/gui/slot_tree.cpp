// The slot tree.
#include "manager/gui/slot_tree.h"

#include <wx/splitter.h>

#include "manager/gui/data_mgr_panel.h"
#include "manager/gui/slot_info_panels.h"
#include "manager/gui/token_info_panel.h"
#include "manager/gui/wx_lang.h"

wxSlotTree* g_SlotsTree = nullptr;

wxSlotTree::wxSlotTree(wxWindow* parent, wxWindowID id, int hideEmptySlot)
    : wxTreeCtrl(parent, id, wxDefaultPosition, wxDefaultSize, wxTR_DEFAULT_STYLE | wxTR_SINGLE),
      m_pParent(parent),
      m_hideEmptySlot(hideEmptySlot)
{
    g_SlotsTree = this;
    m_pTokenInfoPanel = new wxTokenInfoPanel(parent);
    m_pDataMgrPanel = new wxDataMgrPanel(parent);
    m_pSlotInfoPanel = new wxSlotInfoPanel(parent);
    m_pSlotsInfoPanel = new wxSlotsInfoPanel(parent, hideEmptySlot);
    for (wxWindow* panel : {static_cast<wxWindow*>(m_pTokenInfoPanel), static_cast<wxWindow*>(m_pDataMgrPanel),
                            static_cast<wxWindow*>(m_pSlotInfoPanel), static_cast<wxWindow*>(m_pSlotsInfoPanel)})
        panel->Hide();
    ShowTreeContent(hideEmptySlot);
}

wxSlotTree::~wxSlotTree()
{
    if (g_SlotsTree == this) g_SlotsTree = nullptr;
}

bool wxSlotTree::ShowTreeContent(int hideEmptySlot)
{
    m_hideEmptySlot = hideEmptySlot;
    DeleteAllItems();
    m_rootItem = AddRoot(__(10107, "Slot list"));
    m_selSlotID = 0;
    return true;
}

void wxSlotTree::ShowSlotsInfo(int hideEmptySlot)
{
    m_pSlotsInfoPanel->FillListContent(hideEmptySlot);
    ShowInRightPane(m_pSlotsInfoPanel);
}

void wxSlotTree::ShowInRightPane(wxWindow* panel)
{
    auto* splitter = dynamic_cast<wxSplitterWindow*>(m_pParent);
    if (splitter == nullptr || !splitter->IsSplit()) return;
    wxWindow* current = splitter->GetWindow2();
    if (current == panel) return;
    panel->Show();
    splitter->ReplaceWindow(current, panel);
    current->Hide();
}
