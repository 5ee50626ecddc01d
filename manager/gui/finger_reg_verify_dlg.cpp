// Fingerprint enrolment and verification dialog and its sensor worker.
#include "manager/gui/finger_reg_verify_dlg.h"

#include <chrono>
#include <cstdio>

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/xrc/xmlres.h>

#include "manager/core/finger_map.h"
#include "manager/core/p11_client.h"
#include "manager/core/slot_mgr.h"
#include "manager/gui/wx_lang.h"

wxDEFINE_EVENT(wxEVT_MY_CUSTOM_COMMAND, wxCommandEvent);

// Set to 0 by the worker at the start of each step and to 1 once its result is posted; OnButtonOK
// waits on it and resets it to 0.
std::atomic<int> g_isPermitClose{0};

namespace {

// The one text id given to every string this dialog translates.
constexpr unsigned long kFingerTextId = 88888;
// Between steps the worker sleeps 500 ms in 10 ms slices, so a stop request is seen within about
// one slice.
constexpr int kStepPauseMs = 500;
constexpr int kPauseSliceMs = 10;

void Diagnostic(const char* line)
{
    std::fputs(line, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace

// ---------------------------------------------------------------- worker

FingerOpnMon::FingerOpnMon(wxEvtHandler* dialog, unsigned long slotId, FingerMode mode)
    : m_mode(mode), m_slotId(slotId), m_pAuxFuncList(GetP11AuxFunc()), m_pDialog(dialog)
{
}

FingerOpnMon::~FingerOpnMon() { Stop(); }

void FingerOpnMon::Run()
{
    // m_ended is set after Entry returns on any path; Stop and the OK handler poll it to know the
    // thread is done.
    m_thread = std::thread([this] {
        Entry();
        m_ended = true;
    });
}

void FingerOpnMon::RequestStop()
{
    m_stop = true;
    CancelSensorWait();
}

void FingerOpnMon::CancelSensorWait()
{
    // A fingerprint log-in waits on the sensor for seconds with the slot
    // locked; the module's cancel ends that wait without taking the lock.
    if (m_mode != FingerMode::Verify || !m_thread.joinable() || m_ended) return;
    if (auto cancel = mgr::AuxEntryOf<mgr::E_CancelFingerVerify_t>(m_pAuxFuncList, mgr::kAuxCancelFingerVerify))
        cancel(m_slotId);
}

void FingerOpnMon::Stop()
{
    // A worker never started, or already joined, has nothing to stop, so a second Stop is
    // harmless.
    if (!m_thread.joinable()) return;
    RequestStop();
    // A log-in that began just after a cancel starts its wait afresh: cancel
    // again until the worker has seen the stop.
    while (!m_ended) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kPauseSliceMs));
        CancelSensorWait();
    }
    m_thread.join();
}

void FingerOpnMon::Pause(int ms) const
{
    // E.g. Pause(500) sleeps at most 50 slices of 10 ms and returns after the first slice in which
    // a stop was seen.
    for (int waited = 0; waited < ms && !m_stop; waited += kPauseSliceMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(kPauseSliceMs));
}

void FingerOpnMon::Entry()
{
    const auto getCount = mgr::AuxEntryOf<mgr::E_GetFingerCount_t>(m_pAuxFuncList, mgr::kAuxGetFingerCount);
    unsigned char map[mgr::kFingerMapBytes] = {};
    CK_ULONG len = sizeof map;
    // The early returns post no event, so the dialog shows its prompt until the user closes it.
    if (getCount == nullptr || getCount(m_slotId, map, &len) != CKR_OK) {
        Diagnostic("get finger count error --");
        return;
    }
    unsigned char fingerId = 0;
    // A map of length 0 or with no free id ends the worker in verify mode too, though only
    // enrolment uses the id.
    if (len == 0 || GetFreeFingerId(map, len < sizeof map ? len : sizeof map, &fingerId) != 0) {
        Diagnostic("no free id to register finger.");
        return;
    }
    CMgr_Slot* slot = GetMgr_SlotMgr().GetSlot(m_slotId);
    if (slot == nullptr) {
        Diagnostic("cann't get mgr handle.");
        return;
    }
    CK_SESSION_HANDLE session = 0;
    if (slot->GetSessionHandle(&session) != CKR_OK || session == 0 || p11Func == nullptr) {
        Diagnostic("cann't get session form mgr handle.");
        return;
    }
    const auto enroll = mgr::AuxEntryOf<mgr::E_EnrollFinger_t>(m_pAuxFuncList, mgr::kAuxEnrollFinger);

    // Enrolment steps are numbered from 1 and advance only on CKR_OK; a failed step is retried
    // with the same number.
    unsigned char step = 1;
    for (;;) {
        g_isPermitClose = 0;
        if (TestDestroy()) return;
        CK_RV rv = CKR_FUNCTION_NOT_SUPPORTED;
        if (m_mode == FingerMode::Register) {
            if (enroll != nullptr) rv = enroll(m_slotId, fingerId, step);
            if (rv == CKR_OK) ++step;
        } else {
            // Verification logs out first so every pass makes a fresh log-in; the log-in with no
            // PIN is the fingerprint log-in that waits on the sensor.
            p11Func->C_Logout(session);
            rv = p11Func->C_Login(session, CKU_USER, nullptr, 0);
        }
        wxCommandEvent event(wxEVT_MY_CUSTOM_COMMAND, 0);
        // The CK_RV travels in the event's int through uint32_t, and upDateDialog casts it back
        // the same way, so codes above INT_MAX survive.
        event.SetInt(static_cast<int>(static_cast<uint32_t>(rv)));
        // AddPendingEvent queues the result for the GUI thread; the worker never touches the
        // dialog's controls itself.
        m_pDialog->AddPendingEvent(event);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        g_isPermitClose = 1;
        // The loop has no exit of its own: only a stop request, seen at TestDestroy, ends it.
        Pause(kStepPauseMs);
    }
}

// ---------------------------------------------------------------- dialog

wxBEGIN_EVENT_TABLE(wxFingerRegAndVerify, wxDialog)
    EVT_COMMAND(wxID_ANY, wxEVT_MY_CUSTOM_COMMAND, wxFingerRegAndVerify::upDateDialog)
    EVT_BUTTON(wxID_OK, wxFingerRegAndVerify::OnButtonOK) EVT_CLOSE(wxFingerRegAndVerify::OnCloseWindow)
wxEND_EVENT_TABLE()

wxFingerRegAndVerify::wxFingerRegAndVerify(unsigned long slotId, wxWindow* parent, int mode)
    : m_mode(mode == 1 ? FingerMode::Register : FingerMode::Verify), m_worker(this, slotId, m_mode)
{
    wxXmlResource::Get()->LoadDialog(this, parent, "ID_REG_VERIFY_FINGER");
    wx_ml_loadDlgStr(this);
    m_pText1 = dynamic_cast<wxStaticText*>(FindWindow(XRCID("wxID_RegVerify_Text1")));
    m_pText2 = dynamic_cast<wxStaticText*>(FindWindow(XRCID("wxID_RegVerify_Text2")));
    m_pText3 = dynamic_cast<wxStaticText*>(FindWindow(XRCID("wxID_RegVerify_Text3")));
    const bool reg = m_mode == FingerMode::Register;
    if (m_pText1 != nullptr)
        m_pText1->SetLabel(reg ? __(kFingerTextId, "Welcome to Register Fingers")
                               : __(kFingerTextId, "Welcome to Verify Fingers"));
    if (m_pText2 != nullptr)
        m_pText2->SetLabel(
            reg ? __(kFingerTextId,
                     "When the green light touches the sensor\nremove the finger when the light "
                     "stops.\nThe registration is successful.")
                : __(kFingerTextId,
                     "When the green light touches the sensor\nremove the finger when the light stops."));
    if (m_pText3 != nullptr) m_pText3->SetLabel(__(kFingerTextId, "please touch sensor..."));
    if (GetSizer() != nullptr) GetSizer()->SetSizeHints(this);
    // The worker starts only after the controls are set up; m_mode is declared before m_worker, so
    // the worker was built with the chosen mode.
    m_worker.Run();
}

// The destructor stops and joins the worker too, so the thread has ended before the dialog's
// members go away.
wxFingerRegAndVerify::~wxFingerRegAndVerify() { m_worker.Stop(); }

void wxFingerRegAndVerify::Finish(int result)
{
    m_worker.Stop();
    // IsModal keeps a second EndModal from running when a step result and a close both arrive.
    if (IsModal()) EndModal(result);
}

void wxFingerRegAndVerify::upDateDialog(wxCommandEvent& event)
{
    // A result that arrives after the dialog has ended changes nothing.
    if (!IsModal()) return;
    const uint32_t code = static_cast<uint32_t>(event.GetInt());
    // ApplyFingerStep decides from the code and the running progress whether to end, with out.end
    // as the modal result, or to change the prompt.
    const FingerStepOutcome out = ApplyFingerStep(m_mode, code, m_progress);
    if (out.end != 0) {
        Finish(out.end);
        return;
    }
    if (out.setText && m_pText3 != nullptr) {
        m_pText3->SetLabel(Utf8ToWx(out.text));
        Layout();
    }
}

void wxFingerRegAndVerify::OnButtonOK(wxCommandEvent&)
{
    // The current step ends first: at most one sensor call is left to finish.
    m_worker.RequestStop();
    // Waits until the worker is between steps or has ended, repeating the request, and with it the
    // sensor cancel, every millisecond.
    while (g_isPermitClose == 0 && !m_worker.Ended()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        m_worker.RequestStop();
    }
    // The flag is cleared after the wait; Finish then joins the worker and ends with 2.
    g_isPermitClose = 0;
    Finish(2);
}

// Closing the window gives the same result 2 as OK but skips the wait for a step boundary;
// Finish's Stop still joins the thread.
void wxFingerRegAndVerify::OnCloseWindow(wxCloseEvent&) { Finish(2); }
