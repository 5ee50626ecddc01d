// Fingerprint enrolment (mode 1) and verification (mode 0). The sensor calls
// run on a worker thread the dialog owns; each step's result comes back as a
// wxEVT_MY_CUSTOM_COMMAND event. ShowModal gives 1 when the finger was
// enrolled or verified (verification logs the user in on the slot's cached
// session), 2 when the user closed the dialog or the token went away. The
// worker has always ended before the dialog's modal loop returns.
#pragma once

#include <atomic>
#include <thread>

#include <wx/dialog.h>
#include <wx/event.h>

#include "manager/core/aux_list.h"
#include "manager/core/finger_step.h"

class wxStaticText;

wxDECLARE_EVENT(wxEVT_MY_CUSTOM_COMMAND, wxCommandEvent);

// 0 while the worker is inside a step (a token call and the posting of its
// result), 1 while it waits between steps.
extern std::atomic<int> g_isPermitClose;

// The worker: one sensor call every half second until stopped.
class FingerOpnMon {
public:
    FingerOpnMon(wxEvtHandler* dialog, unsigned long slotId, FingerMode mode);
    ~FingerOpnMon();
    FingerOpnMon(const FingerOpnMon&) = delete;
    FingerOpnMon& operator=(const FingerOpnMon&) = delete;

    void Run();
    // Asks the worker to stop (a fingerprint log-in waiting on the sensor is
    // cancelled) and waits until its thread has ended; nothing when it has.
    void Stop();
    // The stop request alone: the worker ends at its next pass.
    void RequestStop();
    bool Ended() const { return m_ended; }

private:
    void Entry();
    void CancelSensorWait();
    bool TestDestroy() const { return m_stop; }
    // Sleeps `ms`, cut short by a stop request.
    void Pause(int ms) const;

    FingerMode m_mode;
    unsigned long m_slotId;
    mgr::AUX_FUNC_LIST* m_pAuxFuncList;
    wxEvtHandler* m_pDialog;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_ended{false};
    std::thread m_thread;
};

class wxFingerRegAndVerify : public wxDialog {
public:
    wxFingerRegAndVerify(unsigned long slotId, wxWindow* parent, int mode);
    ~wxFingerRegAndVerify() override;

    wxStaticText* m_pText1 = nullptr;
    wxStaticText* m_pText2 = nullptr;
    wxStaticText* m_pText3 = nullptr;
    // Whether the worker thread is still running (for tests and the OK wait).
    bool WorkerEnded() const { return m_worker.Ended(); }

private:
    void upDateDialog(wxCommandEvent& event);
    void OnButtonOK(wxCommandEvent& event);
    void OnCloseWindow(wxCloseEvent& event);
    void Finish(int result);

    FingerProgress m_progress;
    FingerMode m_mode;
    FingerOpnMon m_worker;
    wxDECLARE_EVENT_TABLE();
};
