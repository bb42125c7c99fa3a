// Turns the two marker readings into the four calibration borders and writes them as the result file.
#ifndef ZELVO_CALIBRATOR_BORDERS_H
#define ZELVO_CALIBRATOR_BORDERS_H

#include "touch_reader.h"

#include <string>

namespace zelvocal {

// The program's version, in the about text and on the result screen.
constexpr const char* VERSION = "1.2.1";

// The result's heading: the result file's first line and, without its line feed, the result screen's first text.
constexpr const char* RESULT_HEADING =
    "Ok! Fill the following data to the X Config file to calibrate your ZelvoTouch Screen,then restart X.";

// Where each completed calibration leaves its result.
constexpr const char* RESULT_FILE_PATH = "/tmp/zelvotouchcalX.tmp";

// The markers stand on a diagonal, so on every mounting both raw axes differ between their readings. Two readings
// within the touch window of each other on either axis were taken at one spot (the finger still on the first
// marker, say) and give no calibration.
bool readings_at_one_spot(const RawPoint& first, const RawPoint& second);

// The markers stand at one and three quarters of the screen, so the corners lie half the readings' distance beyond
// them: a (first marker) becomes a - d/2 and b (second marker) b + d/2, with d = b - a and d/2 truncated toward zero.
void extrapolate_to_corners(int& a, int& b);

// The result file's five lines for the borders left, right, top and bottom.
std::string result_file_text(int left, int right, int top, int bottom);

// How writing the result file went.
struct ResultFileWrite {
    bool written = false;
    std::string failure;  // when not written: the system's reason, or "not a regular file"
};

// Creates or truncates the regular file at path and writes text into it. Anything else at path (a symbolic link, a
// FIFO, a device node, a directory) is left untouched, and a file that cannot be opened stays as it was; neither
// waits. A file that was opened but could not be written whole is removed, so that no partial result is left.
ResultFileWrite write_result_file(const char* path, const std::string& text);

}  // namespace zelvocal

#endif
