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
    const std::string &name() const { return name_; }

    // The connection's descriptor, for the main loop to watch; -1 when not open.
    int connection_fd() const;
    // Reads what the display sent and drops its events (the host asks for none). A closed connection
    // marks the display lost instead of ending the program, as Xlib would by default.
    void process_input();
    // The connection broke; the display is not used any more.
    bool lost() const { return lost_; }

    // Width and height in pixels of each of the display's screens.
    std::vector<std::pair<int, int>> screen_sizes() const;

    // Moves the pointer to (x, y) on the screen; a screen the display lacks means its current one.
    void move_pointer(int screen, int x, int y);
    // Presses or releases a pointer button; buttons outside 1..255 are not X buttons and are skipped.
    void press_button(int button, bool down);

private:
    static void on_connection_lost(::_XDisplay *display, void *self);

    ::_XDisplay *display_ = nullptr;
    std::string name_;
    bool lost_ = false;
};

} // namespace xhost

#endif
