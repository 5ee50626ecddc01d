// Registration of every layout at start-up.
#include "manager/gui/resources.h"

#include <wx/image.h>
#include <wx/xrc/xmlres.h>

namespace mgr::gui {

void RegisterDialogResources()
{
    // The slot tree's icons are XPM images.
    wxImage::AddHandler(new wxXPMHandler);
    wxXmlResource::Get()->InitAllHandlers();

    InitLoginDialog();
    InitChangeUserPinDialog();
    InitChangeSOPinDialog();
    InitChangeTokenNameDialog();
    InitUnlockTokenDialog();
    InitITokenDialog();
    InitDataMgrPanel();
    TokenInfoMgrPanel();
    SlotsInfoMgrPanel();
    SlotInfoMgrPanel();
    InitImportCertDialog();
    InitViewValueDialog();
    InitFingerMgrDialog();
    InitAboutDialog();
    InitSetLoginTimer();
    InitSelectLanguage();
    InitRegAndVerifyFingerDialog();
    InitDeleteFingerDialog();
}

}  // namespace mgr::gui
