// The main frame's menu items: XRC name (the command id), translation id and
// English default, in menu order.
#pragma once

namespace mgr::gui {

struct MenuItemText {
    const char* name;
    unsigned long textId;
    const char* text;
};

constexpr MenuItemText kFileItems[] = {
    {"ID_MENUITEM_SELECT", 57666, "&Select Language"},
    {"ID_MENUITEM_EXIT", 57665, "E&xit"},
};
constexpr MenuItemText kViewItems[] = {
    {"ID_MENUITEM_SLOTINFO", 32789, "&Slot Info"},
    {"ID_MENUITEM_HIDEEMPTYSLOT", 32790, "Hide &Empty Slots"},
};
// The user edition (CERTDECK_USER_EDITION=1) offers no security-officer
// operation: its Operation menu and the tree's pop-up stop after these four.
constexpr MenuItemText kOperationItems[] = {
    {"ID_MENUITEM_SET_LOGIN_TIMER", 32777, "Set Login &Timer"}, {"ID_MENUITEM_LOGIN", 32771, "&Login"},
    {"ID_MENUITEM_CHANGEUPIN", 32773, "Change User &Pin"},      {"ID_MENUITEM_CHANGETN", 32772, "Change Token &Name"},
#if !CERTDECK_USER_EDITION
    {"ID_MENUITEM_CHANGESOPIN", 32774, "&Change SO PIN"},       {"ID_MENUITEM_UNLOCK", 32775, "&Unlock Token"},
    {"ID_MENUITEM_INITTOKEN", 32776, "&Initialize Token"},
#endif
};
constexpr MenuItemText kHelpItems[] = {
    {"ID_MENUITEM_ABOUT", 57664, "&About Varnstone Certdeck..."},
};

}  // namespace mgr::gui
