// Border extrapolation and the result file.
#include "borders.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelvocal {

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

bool write_result_file(const char* path, const std::string& text)
{
    // /tmp is everyone's, so anything may stand at the path. O_NOFOLLOW: a link must not redirect the write to another
    // file. O_NONBLOCK: opening a FIFO or a device node for writing must not wait for a reader or a line. O_NOCTTY: a
    // terminal there must not become the program's controlling terminal. Only a regular file is written; anything
    // else is closed untouched, which is why nothing is truncated before fstat has told the kind.
    const int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    struct stat info;
    const bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    // A regular file is written as usual: back to blocking writes, and emptied only now that its kind is known.
    if (!regular || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0 || ftruncate(fd, 0) != 0) {
        close(fd);
        return false;
    }
    FILE* file = fdopen(fd, "w");
    if (file == nullptr) {
        close(fd);
        return false;
    }
    // Short writes are not reported: the borders are on the screen as well.
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
    return true;
}

}  // namespace zelvocal
