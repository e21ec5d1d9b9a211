// A fresh directory for one test, removed with its content at the end;
// while it lives, TMP points at its "tmp" subdirectory so that temporary
// files can be seen.
#ifndef TAVRIN_TESTS_SCRATCH_DIR_H
#define TAVRIN_TESTS_SCRATCH_DIR_H

#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace scratch {

class ScratchDir {
public:
    // prefix names the directory: /tmp/<prefix>XXXXXX.
    explicit ScratchDir(const char *prefix)
    {
        std::string pattern = std::string("/tmp/") + prefix + "XXXXXX";
        if (const char *made = mkdtemp(pattern.data())) dir_ = made;
        tmp_ = dir_ + "/tmp";
        std::filesystem::create_directory(tmp_);
        if (const char *old = std::getenv("TMP")) old_tmp_ = old, had_tmp_ = true;
        setenv("TMP", tmp_.c_str(), 1);
    }
    ~ScratchDir()
    {
        if (had_tmp_)
            setenv("TMP", old_tmp_.c_str(), 1);
        else
            unsetenv("TMP");
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    const std::string &dir() const { return dir_; }
    const std::string &tmp() const { return tmp_; }
    // Files left in the temporary directory (should be none once discs close).
    size_t temp_files() const
    {
        size_t n = 0;
        for (const auto &e : std::filesystem::directory_iterator(tmp_)) n += e.is_regular_file();
        return n;
    }

private:
    std::string dir_, tmp_, old_tmp_;
    bool had_tmp_ = false;
};

}  // namespace scratch

#endif
