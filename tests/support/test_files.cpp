// Files for tests: private temporary directories, a private /tmp, links to terminals and whole-file reads.
#include "test_files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sched.h>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/stat.h>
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

namespace {

bool write_whole(const char *file, const std::string &text)
{
    const int fd = open(file, O_WRONLY | O_CLOEXEC);
    const bool written = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0)
        close(fd);
    return written;
}

// Which file the path names, as its device and inode; nothing when it names none. A folder bound on another
// shows there as itself.
std::optional<std::pair<dev_t, ino_t>> file_at(const std::string &path)
{
    struct stat status{};
    if (stat(path.c_str(), &status) != 0)
        return std::nullopt;
    return std::make_pair(status.st_dev, status.st_ino);
}

} // namespace

PrivateTmp::PrivateTmp(const std::vector<std::string> &shown)
    : uid_map_(std::to_string(getuid()) + " " + std::to_string(getuid()) + " 1"),
      gid_map_(std::to_string(getgid()) + " " + std::to_string(getgid()) + " 1"), folder_(file_at(dir_.path()))
{
    // The programs under test come from the build tree and read files of the source tree (the sanitizers'
    // suppressions), which may lie in /tmp itself: a checkout there.
    std::vector<std::string> folders = shown;
    for (const char *tree : {ZELVO_SOURCE_DIR, ZELVO_BUILD_DIR})
        folders.push_back(std::filesystem::weakly_canonical(tree).string());
    std::sort(folders.begin(), folders.end()); // a folder before those inside it, which it shows already
    // A folder outside /tmp stays in sight anyway; one inside gets an empty folder at its place to be bound on.
    for (const std::string &folder : folders) {
        const bool shown_already = std::any_of(binds_.begin(), binds_.end(), [&](const auto &bind) {
            return folder == bind.first || folder.rfind(bind.first + "/", 0) == 0;
        });
        if (folder.rfind("/tmp/", 0) == 0 && !shown_already) {
            binds_.emplace_back(folder, outside(folder));
            std::filesystem::create_directories(binds_.back().second);
        }
    }
}

std::string PrivateTmp::outside(const std::string &path) const
{
    return path.rfind("/tmp/", 0) == 0 ? dir_.path() + path.substr(4) : path;
}

const char *PrivateTmp::enter() const
{
    if (unshare(CLONE_NEWNS) != 0) {
        // An ordinary user makes a mount namespace in a user namespace of their own, keeping their ids there.
        if (errno != EPERM || unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return "unshare";
        if (!write_whole("/proc/self/setgroups", "deny") || !write_whole("/proc/self/uid_map", uid_map_) ||
            !write_whole("/proc/self/gid_map", gid_map_))
            return "mapping the user into the new user namespace";
    }
    // Without this the mounts below would reach every process that shares the machine's mounts.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return "making the mounts private";
    for (const auto &[folder, place] : binds_)
        if (mount(folder.c_str(), place.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
            return "showing a folder of the test's";
    if (mount(dir_.path().c_str(), "/tmp", nullptr, MS_BIND | MS_REC, nullptr) != 0)
        return "binding the folder on /tmp";
    return nullptr;
}

void PrivateTmp::leave() const
{
    // Only what this bound is unmounted: never the machine's /tmp, also where enter() failed half-way or was not
    // called. The folders bound inside the private one go too: it is removed with everything in it at the end, and
    // a folder still bound there (the build tree, say) would be removed through the bind; should one stay, the
    // process ends here rather than let that happen.
    const auto unbind = [](const std::string &place, const std::optional<std::pair<dev_t, ino_t>> &bound) {
        if (bound && file_at(place) == bound && umount2(place.c_str(), MNT_DETACH) != 0)
            std::abort();
    };
    unbind("/tmp", folder_); // first: the places of the shown folders lie in the private folder
    for (auto bind = binds_.rbegin(); bind != binds_.rend(); ++bind)
        unbind(bind->second, file_at(bind->first));
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace testing_support
