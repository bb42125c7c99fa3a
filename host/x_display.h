// The X display that the host moves and clicks the real pointer on, through the XTest extension.
#ifndef ZELVO_HOST_X_DISPLAY_H
#define ZELVO_HOST_X_DISPLAY_H

#include <chrono>
#include <string>
#include <utility>
#include <vector>

struct _XDisplay; // Xlib's Display

namespace xhost {

class XDisplay {
public:
    XDisplay() = default;
    // Never waits for the display: the connection is cut, then closed.
    ~XDisplay();
    XDisplay(const XDisplay &) = delete;
    XDisplay &operator=(const XDisplay &) = delete;

    // Connects to the display (an empty name means $DISPLAY) and checks that it has XTest.
    bool open(const std::string &name, std::string &error);
    bool is_open() const { return display_ != nullptr; }
    const std::string &name() const { return name_; }

    // The connection's descriptor, for the main loop to watch; -1 when not open.
    int connection_fd() const;
    // Reads what the display sent without waiting, and drops its events (the host asks only for its
    // own answers). A closed connection marks the display lost instead of ending the program, as Xlib
    // would by default.
    void process_input();
    // The connection broke; the display is not used any more.
    bool lost() const { return lost_; }
    // A round trip ran out of time; the display is not waited for any more.
    bool stalled() const { return stalled_; }

    // Width and height in pixels of each of the display's screens.
    std::vector<std::pair<int, int>> screen_sizes() const;

    // Moves the pointer to (x, y) on the screen; a screen the display lacks means its current one.
    // Requests are only queued: round_trip makes sure the display carried them out.
    void move_pointer(int screen, int x, int y);
    // Presses or releases a pointer button; buttons outside 1..255 are not X buttons and are skipped.
    void press_button(int button, bool down);
    // Requests were queued since the last round trip.
    bool has_unanswered_requests() const { return unanswered_; }

    enum class Answer {
        Done,     // the display has carried out every request sent before
        Stopped,  // `stop_fd` became readable first
        TimedOut, // no answer within the limit: the display counts as stalled from now on
        Lost,     // the connection broke
    };
    // Sends the queued requests and waits until the display has carried them out, at most `limit`,
    // watching `stop_fd` (-1: nothing) all along. Xlib's own round trip would wait without bound.
    Answer round_trip(int stop_fd, std::chrono::milliseconds limit);

private:
    static void on_connection_lost(::_XDisplay *display, void *self);

    ::_XDisplay *display_ = nullptr;
    std::string name_;
    bool lost_ = false;
    bool stalled_ = false;
    bool unanswered_ = false;
    // An unmapped window of the host's own: a change of its property comes back as an event once the
    // display has reached that change, so waiting for the event is a round trip that poll can watch.
    unsigned long echo_window_ = 0;
    unsigned long echo_property_ = 0;
    unsigned long echoed_serial_ = 0; // the request serial of the last echo that came back
};

} // namespace xhost

#endif
