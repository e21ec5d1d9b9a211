// A fresh directory for one test, removed with its content at the end.
// While it lives the library's temporary files (TMP) go where the test can
// see them: into its "tmp" subdirectory, into the directory itself, or, for
// a test whose programs get an environment of their own, where they went.
#ifndef TAVRIN_TESTS_SCRATCH_DIR_H
#define TAVRIN_TESTS_SCRATCH_DIR_H

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "scoped_env.h"

namespace scratch {

// The names of a directory's entries, sorted (none when it cannot be read).
inline std::vector<std::string> entry_names(const std::string &dir, bool regular_files_only = false)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(dir, ec))
        if (!regular_files_only || e.is_regular_file())
            names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The names of its regular files alone.
inline std::vector<std::string> file_names(const std::string &dir) { return entry_names(dir, true); }

// Where TMP points while the directory lives.
enum class Temp {
    subdir,    // <dir>/tmp
    here,      // <dir>
    unchanged  // TMP is left alone
};

class ScratchDir {
public:
    // prefix names the directory: /tmp/<prefix>XXXXXX.
    explicit ScratchDir(const char *prefix = "tavtest", Temp temp = Temp::subdir)
    {
        std::string pattern = std::string("/tmp/") + prefix + "XXXXXX";
        if (const char *made = mkdtemp(pattern.data())) dir_ = made;
        if (temp == Temp::unchanged) return;
        tmp_ = temp == Temp::subdir ? dir_ + "/tmp" : dir_;
        std::error_code ec;
        std::filesystem::create_directory(tmp_, ec);
        tmp_env_.emplace("TMP", tmp_);
    }
    ~ScratchDir()
    {
        tmp_env_.reset();
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    const std::string &path() const { return dir_; }
    // The path of an entry of the directory.
    std::string file(const std::string &name) const { return dir_ + "/" + name; }
    // Where TMP points ("" when the directory leaves TMP alone).
    const std::string &tmp() const { return tmp_; }
    // Files left in the temporary directory (should be none once discs close).
    size_t temp_files() const
    {
        size_t n = 0;
        std::error_code ec;
        if (!tmp_.empty())
            for (const auto &e : std::filesystem::directory_iterator(tmp_, ec))
                n += e.is_regular_file();
        return n;
    }
    // The names of the entries of the directory, sorted, for checks that
    // nothing was left behind.
    std::vector<std::string> entries() const { return entry_names(dir_); }

private:
    std::string dir_, tmp_;
    std::optional<tavtest::ScopedEnv> tmp_env_;
};

}  // namespace scratch

#endif
