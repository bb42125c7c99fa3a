// Files for the calibrator's tests: private temporary directories and whole-file reads.
#ifndef ZELVO_TESTS_SUPPORT_TEST_FILES_H
#define ZELVO_TESTS_SUPPORT_TEST_FILES_H

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace caltest {

// A private temporary directory, removed with everything in it.
class TempDir {
public:
    TempDir()
    {
        char pattern[] = "/tmp/zelvocal-test-XXXXXX";
        if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The file's whole content; empty when it cannot be read.
inline std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace caltest

#endif
