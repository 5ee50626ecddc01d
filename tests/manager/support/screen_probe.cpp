// The X server's cursor and pixels, and a native box's buttons (see screen_probe.h).
#include "tests/manager/support/screen_probe.h"

#include <dlfcn.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <wx/dialog.h>

namespace guitest {

// gtest finds this by name for CursorImage values in failure messages, printing e.g. "name" 24x24
// hot 1,2.
void PrintTo(const CursorImage& image, std::ostream* os)
{
    *os << "\"" << image.name << "\" " << image.width << "x" << image.height << " hot " << image.xhot << ","
        << image.yhot;
}

// `r` is first clipped to this rectangle; GetBottom and GetRight are inclusive, hence the +1.
// Example: rect (10,10) 4x3 and r (12,11) 5x5 give part (12,11) 2x2, whose first value is index
// (11-10)*4+(12-10) = 6. No overlap gives no values.
ScreenPixels ScreenPixels::Cut(const wxRect& r) const
{
    ScreenPixels part;
    part.rect = r.Intersect(rect);
    for (int y = part.rect.y; y < part.rect.GetBottom() + 1; ++y)
        for (int x = part.rect.x; x < part.rect.GetRight() + 1; ++x)
            part.values.push_back(values[size_t(y - rect.y) * size_t(rect.width) + size_t(x - rect.x)]);
    return part;
}

// A different rectangle counts every own pixel as differing. Otherwise pixels are compared one by
// one by position.
size_t ScreenPixels::Differing(const ScreenPixels& other) const
{
    if (other.rect != rect) return values.size();
    size_t n = 0;
    for (size_t i = 0; i < values.size(); ++i) n += values[i] != other.values[i];
    return n;
}

// A connection of the probe's own, to the display XOpenDisplay picks by default. On failure it is
// null, and Ok() reports that.
ScreenProbe::ScreenProbe() : display_(XOpenDisplay(nullptr)) {}

ScreenProbe::~ScreenProbe()
{
    if (display_ != nullptr) XCloseDisplay(display_);
}

// Reads the server's current cursor through XFixes, copies the fields and frees the server's
// structure. A default, empty image is returned when there is no connection or the call fails.
CursorImage ScreenProbe::Cursor() const
{
    CursorImage image;
    XFixesCursorImage* got = display_ != nullptr ? XFixesGetCursorImage(display_) : nullptr;
    if (got == nullptr) return image;
    image.width = got->width;
    image.height = got->height;
    image.xhot = got->xhot;
    image.yhot = got->yhot;
    if (got->name != nullptr) image.name = got->name;
    XFree(got);
    return image;
}

// Reads in root-window coordinates. XGetPixel gives the raw pixel value of the server's format, so
// grabs are meant to be compared with each other, not read as colours.
ScreenPixels ScreenProbe::Grab(const wxRect& rect) const
{
    ScreenPixels grabbed;
    if (display_ == nullptr || rect.IsEmpty()) return grabbed;
    XImage* image = XGetImage(display_, DefaultRootWindow(display_), rect.x, rect.y, unsigned(rect.width),
                              unsigned(rect.height), AllPlanes, ZPixmap);
    if (image == nullptr) return grabbed;
    grabbed.rect = rect;
    for (int y = 0; y < rect.height; ++y)
        for (int x = 0; x < rect.width; ++x) grabbed.values.push_back(uint32_t(XGetPixel(image, x, y)));
    XDestroyImage(image);
    return grabbed;
}

namespace {

// The few toolkit calls that find a native box's buttons, from the toolkit
// the window library already loaded (no development headers needed).
struct GdkRect {
    int x, y, width, height;
};
// Looks the symbol up among the libraries already loaded. A name not found gives a null pointer.
template <typename F>
F Toolkit(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
}

// Gives the origin of the widget's GDK window in root coordinates, and its size when `size` is
// set. Returns false when any lookup is missing or the widget has no window.
bool WindowOrigin(void* widget, wxPoint& origin, wxSize* size)
{
    auto getWindow = Toolkit<void* (*)(void*)>("gtk_widget_get_window");
    auto getOrigin = Toolkit<int (*)(void*, int*, int*)>("gdk_window_get_origin");
    auto width = Toolkit<int (*)(void*)>("gdk_window_get_width");
    auto height = Toolkit<int (*)(void*)>("gdk_window_get_height");
    if (widget == nullptr || !getWindow || !getOrigin || !width || !height) return false;
    void* window = getWindow(widget);
    if (window == nullptr) return false;
    getOrigin(window, &origin.x, &origin.y);
    if (size != nullptr) *size = wxSize(width(window), height(window));
    return true;
}

// Any answer other than yes or no maps to the OK response.
int ToolkitResponse(int answer)
{
    switch (answer) {
        case wxID_YES:
            return -8;  // GTK_RESPONSE_YES
        case wxID_NO:
            return -9;  // GTK_RESPONSE_NO
        default:
            return -5;  // GTK_RESPONSE_OK
    }
}

}  // namespace

// GetHandle is the native widget of the box. The rectangle is empty when its window cannot be
// found.
wxRect BoxScreenRect(wxDialog* box)
{
    wxPoint origin;
    wxSize size;
    if (box == nullptr || !WindowOrigin(box->GetHandle(), origin, &size)) return {};
    return wxRect(origin, size);
}

// The button's allocation is added to the origin of the window gtk_widget_get_window gives for it.
// Origin (100,200) and allocation (300,250) 80x30 give the centre (340,465).
wxPoint BoxButtonCentre(wxDialog* box, int answer)
{
    auto forResponse = Toolkit<void* (*)(void*, int)>("gtk_dialog_get_widget_for_response");
    auto allocation = Toolkit<void (*)(void*, GdkRect*)>("gtk_widget_get_allocation");
    if (box == nullptr || !forResponse || !allocation) return {};
    void* button = forResponse(box->GetHandle(), ToolkitResponse(answer));
    wxPoint origin;
    if (button == nullptr || !WindowOrigin(button, origin, nullptr)) return {};
    GdkRect place{};
    allocation(button, &place);
    return origin + wxPoint(place.x + place.width / 2, place.y + place.height / 2);
}

}  // namespace guitest
