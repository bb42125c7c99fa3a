// The X display that the host moves and clicks the real pointer on, through the XTest extension.
#ifndef ZELVO_HOST_X_DISPLAY_H
#define ZELVO_HOST_X_DISPLAY_H

#include <string>
#include <utility>
#include <vector>

struct _XDisplay; // Xlib's Display

namespace xhost {

class XDisplay {
public:
    XDisplay() = default;
    ~XDisplay();
    XDisplay(const XDisplay &) = delete;
    XDisplay &operator=(const XDisplay &) = delete;

    // Connects to the display (an empty name means $DISPLAY) and checks that it has XTest.
    bool open(const std::string &name, std::string &error);
    bool is_open() const { return display_ != nullptr; }

    // Width and height in pixels of each of the display's screens.
    std::vector<std::pair<int, int>> screen_sizes() const;

    // Moves the pointer to (x, y) on the screen; a screen the display lacks means its current one.
    void move_pointer(int screen, int x, int y);
    // Presses or releases a pointer button; buttons outside 1..255 are not X buttons and are skipped.
    void press_button(int button, bool down);

private:
    ::_XDisplay *display_ = nullptr;
};

} // namespace xhost

#endif
