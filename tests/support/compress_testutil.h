// Helpers of the compression and Teledisk tests: a scratch directory that
// also serves as TMP, file helpers, and running an oracle tool.
#ifndef TAVRIN_TESTS_COMPRESS_TESTUTIL_H
#define TAVRIN_TESTS_COMPRESS_TESTUTIL_H

#include "file_bytes.h"
#include "scratch_dir.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace comptest {

using Bytes = std::vector<uint8_t>;

// A scratch directory that serves as TMP while it lives.
class ScratchDir : public scratch::ScratchDir {
public:
    ScratchDir() : scratch::ScratchDir("tavcomp") {}
};

using tavtest::read_file;
using tavtest::write_file;

inline bool exists(const std::string &path)
{
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

// Bytes that compress somewhat: runs, repeated phrases and noise.
inline Bytes mixed_data(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    Bytes out;
    out.reserve(n);
    while (out.size() < n) {
        switch (rng() % 4) {
        case 0: out.insert(out.end(), 1 + rng() % 300, static_cast<uint8_t>(rng())); break;
        case 1:
            if (out.size() > 64) {
                size_t from = out.size() - 1 - rng() % std::min<size_t>(out.size() - 1, 5000);
                size_t len = 3 + rng() % 70;
                for (size_t i = 0; i < len; ++i) out.push_back(out[from + i]);
                break;
            }
            [[fallthrough]];
        default:
            for (int i = 1 + static_cast<int>(rng() % 40); i > 0; --i)
                out.push_back(static_cast<uint8_t>(rng()));
        }
    }
    out.resize(n);
    return out;
}

// Bytes no coder can shrink.
inline Bytes random_data(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    Bytes out(n);
    for (uint8_t &b : out) b = static_cast<uint8_t>(rng());
    return out;
}

}  // namespace comptest

#endif
