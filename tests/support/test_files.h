// Files for tests: private temporary directories, a private /tmp, links to terminals and whole-file reads.
#ifndef ZELVO_TESTS_SUPPORT_TEST_FILES_H
#define ZELVO_TESTS_SUPPORT_TEST_FILES_H

#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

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

// A /tmp of a program's own. The calibrator writes its result at a fixed path in /tmp, where a user's own calibration
// may stand: a program given this sees a fresh folder of the test's at /tmp instead, in a mount namespace of its own,
// and writes there. The test's folders named at the start (those whose paths the test hands the program: its device,
// its runtime folder), and the source and build trees, keep their paths inside. X clients still reach Xvfb through its
// abstract socket; Xvfb itself must stay outside, where it sees the other displays' lock files.
class PrivateTmp {
public:
    explicit PrivateTmp(const std::vector<std::string> &shown = {});

    // Where the test finds what the program sees at `path` in its /tmp.
    std::string outside(const std::string &path) const;
    // Gives the calling process this /tmp: a mount namespace of its own, inside a user namespace of its own when an
    // ordinary user may not make one otherwise. Only system calls on what the constructor prepared, so that a
    // child may call it between fork and exec; the process must have no other thread. Answers nothing when it
    // worked, else the step that failed, with errno set.
    const char *enter() const;
    // Gives the calling process, which entered, back the machine's /tmp, and takes the folders shown inside away from
    // the private one, so that its removal at the end removes nothing of theirs. Unmounts only what this bound: safe
    // after an enter that failed half-way.
    void leave() const;

private:
    TempDir dir_;
    std::vector<std::pair<std::string, std::string>> binds_; // a shown folder and its place in dir_
    std::string uid_map_, gid_map_;
    std::optional<std::pair<dev_t, ino_t>> folder_; // dir_ as a file, to know it where it is bound
};

// The file's whole content; empty when it cannot be read.
std::string read_file(const std::string &path);

} // namespace testing_support

#endif
