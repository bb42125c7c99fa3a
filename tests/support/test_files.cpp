// Files for tests: private temporary directories and whole-file reads.
#include "test_files.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace testing_support {

TempDir::TempDir()
{
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/zelvo-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::file(const std::string &name, const std::string &content) const
{
    const std::string path = path_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

TerminalLink::TerminalLink(const std::string &dir, const std::string &terminal, const std::string &name)
    : path_(dir + "/" + name)
{
    if (symlink(terminal.c_str(), path_.c_str()) != 0)
        throw std::runtime_error("cannot make the link " + path_);
}

TerminalLink::~TerminalLink() { remove(); }

void TerminalLink::point_at(const std::string &terminal)
{
    // A new link beside the old one, renamed over it: rename replaces the name atomically.
    const std::string next = path_ + ".next";
    ::unlink(next.c_str());
    if (symlink(terminal.c_str(), next.c_str()) != 0 || rename(next.c_str(), path_.c_str()) != 0)
        throw std::runtime_error("cannot point " + path_ + " at " + terminal);
}

void TerminalLink::remove() { ::unlink(path_.c_str()); }

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace testing_support
