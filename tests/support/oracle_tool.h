// The independent tools the oracle tests check the library against
// (floptool, mtools, dosfstools, hfsutils, unar): where each is installed,
// and a skip, naming the package, for a test whose tools are missing.
#ifndef TAVRIN_TESTS_ORACLE_TOOL_H
#define TAVRIN_TESTS_ORACLE_TOOL_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "run_program.h"

namespace tavtest {

// The tool's full path, searched along PATH and then the system directories
// (mkfs.fat and fsck.fat live in sbin, which a user's PATH may lack); ""
// when it is not installed.
inline std::string find_tool(const std::string &name)
{
    const char *env = std::getenv("PATH");
    const std::string dirs =
        std::string(env ? env : "") + ":/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
    for (size_t start = 0; start <= dirs.size();) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        if (end > start) {
            const std::string path = dirs.substr(start, end - start) + "/" + name;
            struct stat st;
            if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                access(path.c_str(), X_OK) == 0)
                return path;
        }
        start = end + 1;
    }
    return "";
}

// The Debian package a tool comes in, for the skip message ("" when the
// tool is not one of the oracles').
inline std::string tool_package(const std::string &name)
{
    static const struct {
        const char *package;
        std::initializer_list<const char *> tools;
    } kPackages[] = {
        {"mame-tools", {"floptool"}},
        {"dosfstools", {"mkfs.fat", "fsck.fat", "fatlabel"}},
        {"mtools", {"mformat", "mcopy", "mdir", "mtype", "minfo", "mlabel"}},
        {"hfsutils", {"hformat", "hmount", "humount", "hvol", "hls", "hcopy"}},
        {"unar", {"unar", "lsar"}},
    };
    for (const auto &p : kPackages)
        for (const char *tool : p.tools)
            if (name == tool) return p.package;
    return "";
}

// The tools among names that are not installed, each followed by its
// package (" floptool (mame-tools) mcopy (mtools)"); "" when all are.
inline std::string missing_tools(std::initializer_list<std::string> names)
{
    std::string missing;
    for (const std::string &name : names) {
        if (!find_tool(name).empty()) continue;
        missing += " " + name;
        const std::string package = tool_package(name);
        if (!package.empty()) missing += " (" + package + ")";
    }
    return missing;
}

// Runs an installed tool by its name, without a shell.
inline ProgramResult run_tool(const std::string &name, const std::vector<std::string> &args,
                              const RunOptions &options = {})
{
    return run_program(find_tool(name), args, options);
}

// mtools as the tests use it on image files: no check of the disc's
// geometry against a drive's, and short names only.
inline RunOptions mtools_options()
{
    RunOptions options;
    options.env = {{"MTOOLS_SKIP_CHECK", "1"}, {"MTOOLS_NO_VFAT", "1"}};
    return options;
}

}  // namespace tavtest

// Skips the test, naming what is missing, unless every tool is installed.
#define TAVTEST_REQUIRE_TOOLS(...) \
    TAVTEST_SKIP_WHERE_MISSING("not installed:", ::tavtest::missing_tools({__VA_ARGS__}))

#endif
