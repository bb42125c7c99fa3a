// Border extrapolation and the result file.
#include "borders.h"

#include <cstdio>
#include <fcntl.h>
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
    // O_NOFOLLOW: a link planted in /tmp must not redirect the write to another file.
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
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
