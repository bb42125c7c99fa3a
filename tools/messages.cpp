// The simulator's messages: lines on standard output, and on standard error its faults and the report told at exit.
#include "messages.h"

#include <cstdio>
#include <cstdlib>

namespace zelvosim {

namespace {

std::string exit_report;

} // namespace

void print_line(const std::string &text)
{
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

void warn(const std::string &message)
{
    std::fprintf(stderr, "zelvotouch-sim: %s\n", message.c_str());
}

void die(const std::string &message, int status)
{
    warn(message);
    tell_exit_report();
    std::exit(status);
}

void set_exit_report(const std::string &report)
{
    exit_report = report;
}

void tell_exit_report()
{
    std::fputs(exit_report.c_str(), stderr);
    exit_report.clear();
}

} // namespace zelvosim
