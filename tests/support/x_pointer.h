// Reads the pointer of an X display back, as a user would see it (kept apart: Xlib's macros clash with gtest).
#ifndef ZELVO_TESTS_SUPPORT_X_POINTER_H
#define ZELVO_TESTS_SUPPORT_X_POINTER_H

#include <optional>
#include <string>

namespace testing_support {

struct PointerState {
    int x;
    int y;
    unsigned buttons; // bit n-1 set while button n is down, for buttons 1 to 5

    bool operator==(const PointerState &o) const { return x == o.x && y == o.y && buttons == o.buttons; }
};

// The pointer's position on the root window of the display's default screen and its pressed buttons.
std::optional<PointerState> query_pointer(const std::string &display_name);

} // namespace testing_support

#endif
