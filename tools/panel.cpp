// A touch panel mounted on a screen: which raw controller point a finger on a given screen pixel produces.
#include "panel.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace zelvosim {

namespace {

// numerator / denominator (denominator > 0) rounded to the nearest integer, halves away from zero.
int64_t divide_rounded(int64_t numerator, int64_t denominator)
{
    const int64_t half = denominator / 2;
    return numerator >= 0 ? (numerator + half) / denominator : -((-numerator + half) / denominator);
}

// The raw value at the centre of pixel p on an axis of `pixels` pixels running from raw `start` at its
// first edge to raw `end` at its last: start + (end - start) * (p + 1/2) / pixels.
int raw_on_axis(int start, int end, int p, int pixels)
{
    const int64_t offset = divide_rounded(int64_t(end - start) * (2 * int64_t(p) + 1), 2 * int64_t(pixels));
    // Far off a small screen the scale leaves the range of int (pixel 65535 of a 1-pixel screen).
    return static_cast<int>(std::clamp<int64_t>(start + offset, std::numeric_limits<int>::min(),
                                                std::numeric_limits<int>::max()));
}

} // namespace

RawPoint Panel::raw_at(int px, int py) const
{
    if (x_along_height)
        return {raw_on_axis(left, right, py, height), raw_on_axis(top, bottom, px, width)};
    return {raw_on_axis(left, right, px, width), raw_on_axis(top, bottom, py, height)};
}

} // namespace zelvosim
