// The simulator's messages: lines on standard output, and on standard error its faults and the report told at exit.
#ifndef ZELVO_TOOLS_MESSAGES_H
#define ZELVO_TOOLS_MESSAGES_H

#include <string>

namespace zelvosim {

// Prints one line on standard output at once: whoever drives the simulator waits for it.
void print_line(const std::string &text);

// Tells a fault on standard error.
void warn(const std::string &message);

// Tells a fault and the exit report, and ends the simulator with `status`.
[[noreturn]] void die(const std::string &message, int status = 1);

// What is told at every exit from now on (bytes dropped on full terminals); nothing while it is empty.
void set_exit_report(const std::string &report);

// Tells the exit report at the end of the play.
void tell_exit_report();

} // namespace zelvosim

#endif
