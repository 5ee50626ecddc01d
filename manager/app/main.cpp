// The entry of the token manager.
#include <wx/app.h>

#include "manager/gui/app.h"

wxIMPLEMENT_APP_NO_MAIN(MyApp);

int main(int argc, char** argv) { return wxEntry(argc, argv); }
