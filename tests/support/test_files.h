// Files for tests: private temporary directories and whole-file reads.
#ifndef ZELVO_TESTS_SUPPORT_TEST_FILES_H
#define ZELVO_TESTS_SUPPORT_TEST_FILES_H

#include <string>

namespace testing_support {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    // Writes the file `name` in the directory with the content; answers its path.
    std::string file(const std::string &name, const std::string &content) const;

private:
    std::string path_;
};

// A symbolic link in a test's own folder that names a terminal for a program under test. A terminal's number
// is handed to the next terminal that anyone on the machine opens once its last descriptor closes: a program
// that opens the number again then reads another test's bytes. So a test hands programs this link, and
// removes it (or points it elsewhere) before the terminal behind it closes; an open through it then fails,
// as it does for a device that has gone.
class TerminalLink {
public:
    // The link `name` in `dir`, naming `terminal`. Throws std::runtime_error when it cannot be made.
    TerminalLink(const std::string &dir, const std::string &terminal, const std::string &name = "port");
    ~TerminalLink();
    TerminalLink(const TerminalLink &) = delete;
    TerminalLink &operator=(const TerminalLink &) = delete;

    const std::string &path() const { return path_; }
    // Points the link at another terminal in one step: an open through it finds the old one or the new one.
    void point_at(const std::string &terminal);
    // Removes the link; an open through it fails from now on.
    void remove();

private:
    std::string path_;
};

// The file's whole content; empty when it cannot be read.
std::string read_file(const std::string &path);

} // namespace testing_support

#endif
