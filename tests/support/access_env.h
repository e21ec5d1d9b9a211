/* Test helpers: set an environment variable for one scope, shorten the
 * serial link's pause for one scope, and a scratch file that is removed at
 * the end. */
#ifndef TAVRIN_TESTS_ACCESS_ENV_H
#define TAVRIN_TESTS_ACCESS_ENV_H

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "access/services.h"
#include "scoped_env.h"

using namespace tavrin;

namespace access_test {

/* The host serial link's one-second pause, shortened: a silent line then
 * times out after 30 of these. */
class ScopedPause {
public:
    explicit ScopedPause(uint32_t us) : old_(tavrin::host_set_pause_us(us)) {}
    ~ScopedPause() { tavrin::host_set_pause_us(old_); }
    ScopedPause(const ScopedPause &) = delete;
    ScopedPause &operator=(const ScopedPause &) = delete;

private:
    uint32_t old_;
};

using tavtest::ScopedEnv;

class ScratchFile {
public:
    explicit ScratchFile(const std::vector<uint8_t> &content)
    {
        char pattern[] = "/tmp/tavaccXXXXXX";
        int fd = mkstemp(pattern);
        if (fd >= 0) {
            path_ = pattern;
            if (!content.empty() && write(fd, content.data(), content.size()) < 0) path_.clear();
            close(fd);
        }
    }
    ~ScratchFile()
    {
        if (!path_.empty()) unlink(path_.c_str());
    }
    ScratchFile(const ScratchFile &) = delete;
    ScratchFile &operator=(const ScratchFile &) = delete;
    const std::string &path() const { return path_; }
    std::vector<uint8_t> read() const
    {
        std::vector<uint8_t> out;
        if (FILE *f = fopen(path_.c_str(), "rb")) {
            int c;
            while ((c = fgetc(f)) != EOF) out.push_back((uint8_t)c);
            fclose(f);
        }
        return out;
    }

private:
    std::string path_;
};

} // namespace access_test

#endif
