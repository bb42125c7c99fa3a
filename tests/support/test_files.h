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

// The file's whole content; empty when it cannot be read.
std::string read_file(const std::string &path);

} // namespace testing_support

#endif
