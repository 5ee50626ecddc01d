// The dialog and panel layouts compiled into the program. Each function adds
// one unit's XRC document and bitmaps to the memory file system and hands
// the document to the XRC loader; the first one installs the memory handler.
#pragma once

void InitLoginDialog();
void InitChangeUserPinDialog();
void InitChangeSOPinDialog();
void InitChangeTokenNameDialog();
void InitUnlockTokenDialog();
void InitITokenDialog();
void InitDataMgrPanel();
void TokenInfoMgrPanel();
void SlotsInfoMgrPanel();
void SlotInfoMgrPanel();
void InitImportCertDialog();
void InitViewValueDialog();
void InitFingerMgrDialog();
void InitAboutDialog();
void InitSetLoginTimer();
void InitSelectLanguage();
void InitRegAndVerifyFingerDialog();
void InitDeleteFingerDialog();

namespace mgr::gui {

// The image and XRC handlers, then every unit once, in start-up order.
void RegisterDialogResources();

}  // namespace mgr::gui
