// A touch panel mounted on a screen: which raw controller point a finger on a given screen pixel produces.
#ifndef ZELVO_TOOLS_PANEL_H
#define ZELVO_TOOLS_PANEL_H

namespace zelvosim {

struct RawPoint {
    int x;
    int y;
    bool operator==(const RawPoint &o) const { return x == o.x && y == o.y; }
};

// The panel over a width x height screen. (left, top) is the raw point the controller reports at the
// screen's top-left corner, (right, bottom) the one at its bottom-right corner: these are the four
// calibration borders a perfect calibration finds. A pair may fall (right below left), which mounts
// that raw axis the other way round. Raw X runs along the screen's width, or along its height when
// x_along_height is set (the panel turned a quarter): raw Y then runs along the width.
struct Panel {
    int width = 1024;
    int height = 768;
    int left = 0;
    int right = 2000;
    int top = 0;
    int bottom = 2000;
    bool x_along_height = false;

    // The raw point of a finger on pixel (px, py): the panel's linear scale at the pixel's centre,
    // rounded to the nearest raw unit. Pixels off the screen extrapolate the same scale
    // (held within the range of int).
    RawPoint raw_at(int px, int py) const;
};

} // namespace zelvosim

#endif
