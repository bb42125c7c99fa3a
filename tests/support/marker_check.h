// Finds the calibration marker among an image's red pixels and checks its shape: two rings and a cross.
#ifndef ZELVO_TESTS_SUPPORT_MARKER_CHECK_H
#define ZELVO_TESTS_SUPPORT_MARKER_CHECK_H

#include <climits>
#include <cmath>
#include <functional>

namespace testing_support {

struct MarkerFit {
    int red_pixels = 0;
    int cx = 0, cy = 0;                // centre of the red pixels' bounding box
    int half_width = 0, half_height = 0;
    int inner_ring = 0, outer_ring = 0;  // red pixels off the arms at radius about 25 and about 50
    int stray = 0;                       // red pixels off the arms and off both rings
};

// is_red(x, y) tells whether the pixel at (x, y) is pure red.
inline MarkerFit fit_marker(int width, int height, const std::function<bool(int, int)>& is_red)
{
    MarkerFit fit;
    int min_x = INT_MAX, min_y = INT_MAX, max_x = INT_MIN, max_y = INT_MIN;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            if (is_red(x, y)) {
                ++fit.red_pixels;
                min_x = std::min(min_x, x), max_x = std::max(max_x, x);
                min_y = std::min(min_y, y), max_y = std::max(max_y, y);
            }
    if (fit.red_pixels == 0) return fit;
    fit.cx = (min_x + max_x) / 2, fit.cy = (min_y + max_y) / 2;
    fit.half_width = (max_x - min_x) / 2, fit.half_height = (max_y - min_y) / 2;
    for (int y = min_y; y <= max_y; ++y)
        for (int x = min_x; x <= max_x; ++x) {
            if (!is_red(x, y) || x == fit.cx || y == fit.cy) continue;
            const double r = std::hypot(x - fit.cx, y - fit.cy);
            if (std::fabs(r - 25) <= 1.5)
                ++fit.inner_ring;
            else if (std::fabs(r - 50) <= 1.5)
                ++fit.outer_ring;
            else
                ++fit.stray;
        }
    return fit;
}

// Whether the fit is the whole marker (arms of 80, both rings, nothing else red) centred at (cx, cy).
inline bool is_marker_at(const MarkerFit& fit, int cx, int cy)
{
    return fit.cx == cx && fit.cy == cy && fit.half_width == 80 && fit.half_height == 80 && fit.inner_ring > 100 &&
           fit.outer_ring > 200 && fit.stray == 0;
}

}  // namespace testing_support

#endif
