// The serial line settings of a device's options, as termios raw-mode settings.
#ifndef ZELVO_HOST_SERIAL_SETTINGS_H
#define ZELVO_HOST_SERIAL_SETTINGS_H

#include <optional>
#include <string>
#include <termios.h>
#include <utility>
#include <vector>

namespace xhost {

using OptionLookup = std::vector<std::pair<std::string, std::string>>;

// Puts `line` in raw mode with the options' BaudRate, DataBits, StopBits, Parity, Vmin, Vtime and
// FlowControl; options that are absent leave that setting as raw mode has it. Answers the first
// option whose value is not one of the accepted ones, as a message naming it; nothing on success.
std::optional<std::string> apply_serial_options(const OptionLookup &options, termios &line);

} // namespace xhost

#endif
