// Border extrapolation and the result file.
#include "borders.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace zelvocal {

bool readings_at_one_spot(const RawPoint& first, const RawPoint& second)
{
    return std::abs(second.x - first.x) <= TOUCH_WINDOW || std::abs(second.y - first.y) <= TOUCH_WINDOW;
}

void extrapolate_to_corners(int& a, int& b)
{
    const int half_distance = (b - a) / 2;
    a -= half_distance;
    b += half_distance;
}

std::string result_file_text(int left, int right, int top, int bottom)
{
    char text[512];
    std::snprintf(text, sizeof text,
                  "%s\n"
                  "    Option  \"BorderLeft\"    \"%d\"\n"
                  "    Option  \"BorderRight\"   \"%d\"\n"
                  "    Option  \"BorderTop\"    \"%d\"\n"
                  "    Option  \"BorderBottom\"  \"%d\"\n",
                  RESULT_HEADING, left, right, top, bottom);
    return text;
}

namespace {

const char* const NOT_A_REGULAR_FILE = "not a regular file";

ResultFileWrite not_written(std::string why) { return {false, std::move(why)}; }

// Removes the file at path if it is still the one that was opened: /tmp is everyone's, and whatever someone else has
// put at the path meanwhile is not ours to remove.
void remove_if_still_there(const char* path, const struct stat& opened)
{
    struct stat now;
    if (lstat(path, &now) == 0 && now.st_dev == opened.st_dev && now.st_ino == opened.st_ino) unlink(path);
}

}  // namespace

ResultFileWrite write_result_file(const char* path, const std::string& text)
{
    // /tmp is everyone's, so anything may stand at the path. O_NOFOLLOW: a link must not redirect the write to another
    // file. O_NONBLOCK: opening a FIFO or a device node for writing must not wait for a reader or a line. O_NOCTTY: a
    // terminal there must not become the program's controlling terminal. Only a regular file is written; anything
    // else is closed untouched, which is why nothing is truncated before fstat has told the kind.
    const int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int error = errno;
        // Opening something else fails with a reason that would tell the user nothing: "Too many levels of symbolic
        // links" for a link, "No such device or address" for a FIFO without a reader.
        struct stat info;
        if (lstat(path, &info) == 0 && !S_ISREG(info.st_mode)) return not_written(NOT_A_REGULAR_FILE);
        return not_written(std::strerror(error));
    }
    struct stat opened;
    if (fstat(fd, &opened) != 0) {
        const int error = errno;
        close(fd);
        return not_written(std::strerror(error));
    }
    if (!S_ISREG(opened.st_mode)) {
        close(fd);
        return not_written(NOT_A_REGULAR_FILE);
    }

    // From here on the regular file is ours to write, and a failure leaves no partial result: the file goes.
    const auto give_up = [&](int error, FILE* file) {
        remove_if_still_there(path, opened);
        if (file != nullptr)
            std::fclose(file);
        else
            close(fd);
        return not_written(std::strerror(error));
    };
    // Back to blocking writes, and emptied only now that its kind is known.
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0 || ftruncate(fd, 0) != 0)
        return give_up(errno, nullptr);
    FILE* file = fdopen(fd, "w");
    if (file == nullptr) return give_up(errno, nullptr);
    // Every write and the close are checked: a full file system, say, fails one of them.
    if (std::fwrite(text.data(), 1, text.size(), file) != text.size() || std::fflush(file) != 0)
        return give_up(errno, file);
    if (std::fclose(file) != 0) {
        const int error = errno;
        remove_if_still_there(path, opened);
        return not_written(std::strerror(error));
    }
    return {true, std::string()};
}

}  // namespace zelvocal
