// How long the data panel takes to rebuild its tree from the token: 40
// objects (10 RSA key pairs with their certificates imported through the
// import code, 10 data objects), median of 5 rebuilds, in process under
// Xvfb against the emulated token. A figure, never a test.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "manager/core/import/import_types.h"
#include "manager/core/import/object_template.h"
#include "manager/core/import/p12_import.h"
#include "manager/core/p11_client.h"
#include "manager/core/slot_mgr.h"
#include "manager/gui/data_mgr_panel.h"
#include "manager/gui/main_frame.h"
#include "manager/gui/slot_tree.h"
#include "tests/manager/core/import/import_fixtures.h"
#include "tests/manager/support/gui_harness.h"

namespace {

struct Silent : mgr::MessageSink {
    void ShowMessage(unsigned long, const std::string&) override {}
};

TEST(DataPanelBench, RebuildOfFortyObjects)
{
    // The benchmark uses the first slot the slot manager lists. It logs in there with the user
    // PIN, passing its 8 bytes without the terminator, and takes that slot's session. All of the
    // imports and creates below go through that session.
    const CK_SLOT_ID slot = GetMgr_SlotMgr().SlotIds().front();
    CMgr_Slot* s = GetMgr_SlotMgr().GetSlot(slot);
    char pin[] = "12345678";
    ASSERT_EQ(s->LoginUser(reinterpret_cast<CK_UTF8CHAR*>(pin), 8), CKR_OK);
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(s->GetSessionHandle(&session), CKR_OK);

    Silent sink;
    // The same fixture is imported ten times, and every import must return 0. With the ten data
    // objects below, this gives the forty objects the figure is named after.
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(mgr::ImportP12(p11Func, session, importtest::Fixture("rsa.p12").c_str(), importtest::kP12Password, {},
                                 sink),
                  0);
    // Each data object has its own label, "data 0" to "data 9", and a 200-byte value. Giving them
    // the token attribute means the panel finds them when it reads the token.
    for (int i = 0; i < 10; ++i) {
        mgr::ObjectTemplate t;
        t.Ulong(CKA_CLASS, CKO_DATA)
            .Bool(CKA_TOKEN, true)
            .Text(CKA_LABEL, "data " + std::to_string(i))
            .Text(CKA_VALUE, std::string(200, 'd'));
        CK_OBJECT_HANDLE h = 0;
        ASSERT_EQ(t.Create(p11Func, session, &h), CKR_OK);
    }

    guitest::TempBase base;
    auto* frame = new wxMainFrame;
    frame->Show();
    // The frame's tree is touched only once the frame is really on screen, and RunUntil must
    // report that this happened.
    ASSERT_TRUE(guitest::RunUntil([&] { return frame->IsShownOnScreen(); }));
    wxSlotTree* tree = frame->m_pSlotTree;
    wxTreeItemIdValue cookie;
    // This selects the first child of the slot's item, then pumps events so the selection is
    // handled. The panel is read from the tree only after that.
    tree->SelectItem(tree->GetFirstChild(tree->GetItemIdBySlotId(slot), cookie));
    guitest::Pump(50);
    wxDataMgrPanel* panel = tree->m_pDataMgrPanel;

    std::vector<double> ms;
    // Each of the five rebuilds must return 1. Each is timed in milliseconds on the steady clock,
    // so changes to the wall clock do not enter the figure.
    for (int i = 0; i < 5; ++i) {
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(panel->ShowDataContent(slot), 1);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    // The tree's item count is printed beside the figure, so a rebuild that shows fewer items than
    // expected can be seen.
    size_t items = panel->Tree()->GetCount();
    // After sorting, index 2 is the median of five. For example, 12, 13, 14, 20, 31 ms gives 14.
    std::sort(ms.begin(), ms.end());
    std::printf("data panel rebuild, 40 objects (%zu tree items): median %.1f ms (min %.1f, max %.1f) of 5\n", items,
                ms[2], ms.front(), ms.back());
    // Destroy is used, not delete, because wxWidgets defers the destruction of a top-level window
    // until pending events are handled.
    frame->Destroy();
}

}  // namespace
