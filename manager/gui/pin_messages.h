// The message boxes of failed PIN operations.
#pragma once

#include <p11-kit/pkcs11.h>

#include "manager/core/pin_message_choice.h"

class wxWindow;

// Show at most one message box (parent `parent`) for the status of a failed
// user-PIN or SO-PIN operation.
void ViewErrorUsrPinMsg(unsigned long rv, CK_FUNCTION_LIST* list, unsigned long slotId, wxWindow* parent);
void ViewErrorSOPinMsg(unsigned long rv, CK_FUNCTION_LIST* list, unsigned long slotId, wxWindow* parent);
