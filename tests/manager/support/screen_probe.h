// What the X server shows, read over a connection of the test's own: the
// cursor at the pointer and the pixels of a part of the screen. A window
// thread that paints nothing or flushes nothing shows here as it is.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <wx/gdicmn.h>

class wxDialog;
struct _XDisplay;

namespace guitest {

// The cursor the server draws at the pointer: its name (a themed cursor's,
// empty for each frame of an animated one), size and hot spot.
struct CursorImage {
    std::string name;
    int width = 0, height = 0, xhot = 0, yhot = 0;
    bool operator==(const CursorImage& o) const
    {
        return name == o.name && width == o.width && height == o.height && xhot == o.xhot && yhot == o.yhot;
    }
    bool operator!=(const CursorImage& o) const { return !(*this == o); }
};
// For a failure's message.
void PrintTo(const CursorImage& image, std::ostream* os);

// Pixels of a screen rectangle, one value a pixel, row by row.
struct ScreenPixels {
    wxRect rect;
    std::vector<uint32_t> values;
    // The part of these pixels inside `r` (within rect).
    ScreenPixels Cut(const wxRect& r) const;
    // How many pixels differ from `other` of the same rectangle.
    size_t Differing(const ScreenPixels& other) const;
};

class ScreenProbe {
public:
    ScreenProbe();
    ~ScreenProbe();
    ScreenProbe(const ScreenProbe&) = delete;
    ScreenProbe& operator=(const ScreenProbe&) = delete;

    bool Ok() const { return display_ != nullptr; }
    CursorImage Cursor() const;
    ScreenPixels Grab(const wxRect& rect) const;

private:
    _XDisplay* display_ = nullptr;
};

// A native message box's place on the screen and the centre of the button
// that answers `answer` (wxID_YES, wxID_NO, wxID_OK); empty when unknown.
wxRect BoxScreenRect(wxDialog* box);
wxPoint BoxButtonCentre(wxDialog* box, int answer);

}  // namespace guitest
