/*
 * Looks at and acts on windows of an X server through a connection of its own, using plain Xlib
 * calls. The constructor opens the connection, and each public method that talks to the server
 * first checks that this worked. A window is found by walking the tree from the root, and the id
 * found there is what the close request and the capture take. A capture reads pixels from the root
 * window into packed RGB, which can be counted by colour or written out as a PNG built by hand
 * with zlib. Since windows can vanish between two requests, failures come back as empty results or
 * false.
 */
#include "tests/source/XDisplayProbe.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <fstream>
#include <vector>

namespace guitarfx::testing {

namespace {

// Reads at most 1024 units of 32 bits, that is 4096 bytes, of any property type. A property the
// window does not have still counts as Success but comes with format 0 and no data, so the result
// stays empty, as it does for an empty text.
std::optional<std::string> TextProperty(Display* display, Window window, const char* name) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    const Atom property = XInternAtom(display, name, False);
    if (XGetWindowProperty(display, window, property, 0, 1024, False, AnyPropertyType, &type, &format, &count,
                           &remaining, &data) != Success) {
        return std::nullopt;
    }
    std::optional<std::string> text;
    // Format 8 means that count is in bytes; with the other formats it counts wider items and the
    // cast would misread them.
    if (data != nullptr && format == 8 && count > 0) {
        text = std::string(reinterpret_cast<const char*>(data), count);
    }
    // Xlib allocated the buffer, so it is freed here even when its content was not usable.
    if (data != nullptr) {
        XFree(data);
    }
    return text;
}

// The raw bytes of the title: UTF-8 in _NET_WM_NAME, and in WM_NAME when a toolkit writes that
// as UTF8_STRING (as JUCE does).
std::optional<std::string> WindowTitle(Display* display, Window window) {
    if (auto title = TextProperty(display, window, "_NET_WM_NAME")) {
        return title;
    }
    return TextProperty(display, window, "WM_NAME");
}

// Walks the tree depth first and stops at the first match. It must descend below the root's direct
// children because a window manager may wrap the application's window in a frame of its own. A
// child that vanishes during the walk yields no result for its branch, and the loop goes on with
// the next one.
std::optional<Window> FindByTitle(Display* display, Window parent, const std::string& title) {
    Window root = 0;
    Window parentOfParent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, parent, &root, &parentOfParent, &children, &count) == 0) {
        return std::nullopt;
    }
    std::optional<Window> found;
    for (unsigned int i = 0; i < count && !found; ++i) {
        XWindowAttributes attributes{};
        // A window without a title gives an empty optional, which equals no string, so it cannot
        // match even an empty title.
        if (XGetWindowAttributes(display, children[i], &attributes) != 0 && attributes.map_state == IsViewable &&
            WindowTitle(display, children[i]) == title) {
            found = children[i];
        } else {
            found = FindByTitle(display, children[i], title);
        }
    }
    if (children != nullptr) {
        XFree(children);
    }
    return found;
}

// PNG stores its numbers with the highest byte first: 1280, or 0x00000500, is written as 00 00 05
// 00.
void PutBigEndian(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((value >> shift) & 0xff));
    }
}

// Writes length, type, data and checksum in that order. The length counts the data alone, while
// the checksum covers type and data, which is why both are joined in body first. The type must
// have at least four characters.
void PutChunk(std::string& out, const char* type, const std::string& data) {
    PutBigEndian(out, static_cast<std::uint32_t>(data.size()));
    std::string body(type, 4);
    body += data;
    out += body;
    PutBigEndian(out, static_cast<std::uint32_t>(
                          crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

// Rows of RGB bytes, each led by filter byte 0, compressed into one IDAT chunk.
bool WritePng(const std::filesystem::path& file, int width, int height, const std::vector<std::uint8_t>& rows) {
    // compressBound gives the worst case for the buffer; compress2 then replaces packedSize with
    // the length really used, and the resize below drops the rest.
    uLongf packedSize = compressBound(static_cast<uLong>(rows.size()));
    std::string packed(packedSize, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize, rows.data(), static_cast<uLong>(rows.size()),
                  6) != Z_OK) {
        return false;
    }
    packed.resize(packedSize);

    std::string header;
    PutBigEndian(header, static_cast<std::uint32_t>(width));
    PutBigEndian(header, static_cast<std::uint32_t>(height));
    // The length is given because the text holds zero bytes, at the first of which a plain C
    // string would end.
    header += std::string("\x08\x02\x00\x00\x00", 5); // 8 bits, RGB, deflate, no filter, no interlace

    std::string png("\x89PNG\r\n\x1a\n", 8);
    PutChunk(png, "IHDR", header);
    PutChunk(png, "IDAT", packed);
    PutChunk(png, "IEND", {});
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(png.data(), static_cast<std::streamsize>(png.size()));
    return static_cast<bool>(out);
}

} // namespace

namespace {

// Windows come and go while the probe walks the tree; Xlib's default handler would end the
// test on such a stale id. A failed request simply reports failure to its caller.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }
// Xlib has one error handler for the whole process, not one per connection, so the handler to put
// back is kept outside the object.
XErrorHandler previousErrorHandler = nullptr;

} // namespace

// A failed connection leaves display null and changes nothing else, so the error handler is
// replaced only when the destructor will also restore it.
XDisplayProbe::XDisplayProbe(const std::string& name) : display(XOpenDisplay(name.c_str())) {
    if (display != nullptr) {
        previousErrorHandler = XSetErrorHandler(IgnoreXError);
        // JUCE only takes up window-manager protocols whose atoms exist when it starts; without a
        // window manager nobody has made them yet.
        for (const char* atom : {"WM_PROTOCOLS", "WM_DELETE_WINDOW", "WM_TAKE_FOCUS", "_NET_WM_PING"}) {
            XInternAtom(display, atom, False);
        }
        XSync(display, False);
    }
}

// By default an X server resets when its last client leaves and forgets the atoms made so far, so
// the probe has to outlive the application's start.
XDisplayProbe::~XDisplayProbe() {
    if (display != nullptr) {
        // Closing first matters: XCloseDisplay still waits for outstanding requests, and their
        // errors must reach IgnoreXError, not the restored handler.
        XCloseDisplay(display);
        XSetErrorHandler(previousErrorHandler);
    }
}

std::optional<XDisplayProbe::WindowInfo> XDisplayProbe::FindWindow(const std::string& title) {
    if (display == nullptr) {
        return std::nullopt;
    }
    const auto window = FindByTitle(display, DefaultRootWindow(display), title);
    if (!window) {
        return std::nullopt;
    }
    XWindowAttributes attributes{};
    // The window may have gone since the walk found it; that counts as not found.
    if (XGetWindowAttributes(display, *window, &attributes) == 0) {
        return std::nullopt;
    }
    return WindowInfo{*window, attributes.width, attributes.height, attributes.map_state == IsViewable};
}

bool XDisplayProbe::RequestClose(unsigned long window) {
    if (display == nullptr) {
        return false;
    }
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    // Format 32 makes Xlib read the data as longs, the first naming the protocol and the second
    // the time.
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the event goes to the client that created the window. A true result
    // means the event could be sent, not that the window has closed.
    const bool sent = XSendEvent(display, window, False, NoEventMask, &event) != 0;
    // The event may still sit in Xlib's output buffer, and no reply is awaited that would push it
    // out.
    XFlush(display);
    return sent;
}

// Compares channel by channel: with 0x336699 the wanted values are 51, 102 and 153, and a
// tolerance of 2 accepts red from 49 to 53. One channel outside its range rules the pixel out.
std::size_t XDisplayProbe::Picture::CountNear(std::uint32_t colour, int tolerance) const {
    const int wanted[3] = {static_cast<int>((colour >> 16) & 0xff), static_cast<int>((colour >> 8) & 0xff),
                           static_cast<int>(colour & 0xff)};
    std::size_t count = 0;
    for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) {
        bool near = true;
        for (int c = 0; c < 3; ++c) {
            near = near && std::abs(static_cast<int>(rgb[i + static_cast<std::size_t>(c)]) - wanted[c]) <= tolerance;
        }
        count += near ? 1 : 0;
    }
    return count;
}

std::optional<XDisplayProbe::Picture> XDisplayProbe::Capture(unsigned long window) {
    if (display == nullptr) {
        return std::nullopt;
    }
    // Read from the root window, so embedded child windows (the page) are in the picture.
    const Window root = DefaultRootWindow(display);
    XWindowAttributes screen{};
    XGetWindowAttributes(display, root, &screen);
    int left = 0;
    int top = 0;
    int width = screen.width;
    int height = screen.height;
    if (window != 0) {
        XWindowAttributes attributes{};
        Window child = 0;
        if (XGetWindowAttributes(display, window, &attributes) == 0 ||
            XTranslateCoordinates(display, window, root, 0, 0, &left, &top, &child) == 0) {
            return std::nullopt;
        }
        // Only the part that lies on the screen.
        const int right = std::min(left + attributes.width, screen.width);
        const int bottom = std::min(top + attributes.height, screen.height);
        left = std::max(left, 0);
        top = std::max(top, 0);
        width = right - left;
        height = bottom - top;
        // A window wholly off the screen gives a zero or negative size here.
        if (width <= 0 || height <= 0) {
            return std::nullopt;
        }
    }
    XImage* image = XGetImage(display, root, left, top, static_cast<unsigned>(width), static_cast<unsigned>(height),
                              AllPlanes, ZPixmap);
    if (image == nullptr) {
        return std::nullopt;
    }
    Picture picture{width, height, {}};
    picture.rgb.reserve(static_cast<std::size_t>(height) * static_cast<std::size_t>(width) * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            // The shifts fit the usual masks 0xff0000, 0xff00 and 0xff, where pixel 0x336699 gives
            // the bytes 0x33, 0x66 and 0x99.
            picture.rgb.push_back(static_cast<std::uint8_t>((pixel & image->red_mask) >> 16));
            picture.rgb.push_back(static_cast<std::uint8_t>((pixel & image->green_mask) >> 8));
            picture.rgb.push_back(static_cast<std::uint8_t>(pixel & image->blue_mask));
        }
    }
    XDestroyImage(image);
    return picture;
}

bool XDisplayProbe::SaveScreenshot(const std::filesystem::path& file, unsigned long window) {
    const auto picture = Capture(window);
    if (!picture) {
        return false;
    }
    std::vector<std::uint8_t> rows;
    const auto rowBytes = static_cast<std::size_t>(picture->width) * 3;
    // Each row takes one more byte than its pixels, for the filter byte: a picture of 2 by 3
    // pixels needs 3 * (6 + 1) = 21 bytes.
    rows.reserve(static_cast<std::size_t>(picture->height) * (rowBytes + 1));
    for (int y = 0; y < picture->height; ++y) {
        rows.push_back(0);
        const auto begin = picture->rgb.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(y) * rowBytes);
        rows.insert(rows.end(), begin, begin + static_cast<std::ptrdiff_t>(rowBytes));
    }
    return WritePng(file, picture->width, picture->height, rows);
}

} // namespace guitarfx::testing
