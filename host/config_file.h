// Reads the InputDevice sections of a configuration file in xorg.conf syntax.
#ifndef ZELVO_HOST_CONFIG_FILE_H
#define ZELVO_HOST_CONFIG_FILE_H

#include <string>
#include <utility>
#include <vector>

namespace xhost {

// One Section "InputDevice": its identifier, driver name and options in the order first given.
struct InputDeviceSection {
    std::string identifier;
    std::string driver;
    std::vector<std::pair<std::string, std::string>> options;
    int line = 0; // where the section starts
};

struct ConfigParse {
    std::vector<InputDeviceSection> devices;
    int error_line = 0; // 0 when the text parsed
    std::string error;
};

// Parses configuration text: Section "Name" ... EndSection blocks of keyword lines, '#' comments,
// quoted strings. Keywords and section names compare as the X server's do (case and '_' ignored).
// InputDevice sections take Identifier, Driver and Option "Key" ["Value"]; an option named again
// in a section keeps its first place and takes the later value. Sections of other names are
// skipped whole. The first syntax error stops the parse.
ConfigParse parse_config(const std::string &text);

} // namespace xhost

#endif
