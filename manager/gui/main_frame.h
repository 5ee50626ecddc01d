// The manager's only top-level window: title, four menus, the slot tree and
// one information panel side by side, a status line. It owns the settings
// record and re-translates itself when the user picks another language.
#pragma once

#include <mutex>

#include <wx/frame.h>
#include <wx/splitter.h>

#include "manager/core/settings_record.h"

class wxMenu;
class wxMenuBar;
class wxSlotTree;

class wxMainSplitter : public wxSplitterWindow {
public:
    explicit wxMainSplitter(wxFrame* frame);

    wxFrame* m_pFrame;
};

class wxMainFrame : public wxFrame {
public:
    wxMainFrame();

    // The record's file; true when it was read or created, respectively written.
    bool ReadConfigFile();
    bool WriteConfigFile();
    // Re-translates the window after a language change.
    void ShowMgr();
    // The menu rules; the caller holds m_menuLock.
    void OnUpdateMenu();

    const mgr::SettingsRecord& Config() const { return m_config; }

    wxSlotTree* m_pSlotTree = nullptr;
    wxMainSplitter* m_pSplitter = nullptr;
    int m_hideEmptySlot = 0;
    wxMenuBar* m_pMenuBar = nullptr;
    wxMenu* m_pFileMenu = nullptr;
    wxMenu* m_pOperationMenu = nullptr;
    wxMenu* m_pViewMenu = nullptr;
    wxMenu* m_pHelpMenu = nullptr;

private:
    void BuildMenus();
    void UpdateMenuLocked();

    void OnMenuSelectLanguage(wxCommandEvent& event);
    void OnMenuExit(wxCommandEvent& event);
    void OnMenuAbout(wxCommandEvent& event);
    void OnMenuHideEmptySlot(wxCommandEvent& event);
    void OnMenuSlotInfo(wxCommandEvent& event);
    void OnMenuLogin(wxCommandEvent& event);
    void OnMenuSetLoginTimer(wxCommandEvent& event);
    void OnMenuChangeTN(wxCommandEvent& event);
    void OnMenuChangeUPIN(wxCommandEvent& event);
    void OnMenuInitToken(wxCommandEvent& event);
    void OnMenuUnlock(wxCommandEvent& event);
    void OnMenuChangeSOPIN(wxCommandEvent& event);
    void OnWindowShow(wxShowEvent& event);
    void OnUpdateWindow(wxMouseEvent& event);
    void OnUpdateCheckMenuItemUI(wxUpdateUIEvent& event);
    void OnCloseWindow(wxCloseEvent& event);

    mgr::SettingsRecord m_config;
    std::mutex m_menuLock;

    wxDECLARE_EVENT_TABLE();
};
