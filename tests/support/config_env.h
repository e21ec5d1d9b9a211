/* Test helper: points TAVRIN and HOME at fresh directories of a temporary
 * tree, lets a test write the two configuration files, and forgets the
 * user formats before and after, so that cfg_load reads the files anew.
 * The environment and the tree are restored and removed on destruction. */
#ifndef TAVRIN_TESTS_CONFIG_ENV_H
#define TAVRIN_TESTS_CONFIG_ENV_H

#include <cstdio>
#include <filesystem>
#include <string>

#include "core/config_internal.h"
#include "scoped_env.h"
#include "scratch_dir.h"

using namespace tavrin;

class ConfigEnv {
public:
    ConfigEnv()
    {
        std::filesystem::create_directory(root() + "/tavrin");
        std::filesystem::create_directory(root() + "/home");
        tavrin::cfg_reset();
    }
    ~ConfigEnv() { tavrin::cfg_reset(); }
    ConfigEnv(const ConfigEnv &) = delete;
    ConfigEnv &operator=(const ConfigEnv &) = delete;

    const std::string &root() const { return root_.path(); }
    void write_tavrin(const std::string &text) { write(root() + "/tavrin/tavrinrc", text); }
    void write_home(const std::string &text) { write(root() + "/home/.tavrinrc", text); }

    static void write(const std::string &path, const std::string &text)
    {
        std::FILE *fp = std::fopen(path.c_str(), "w");
        if (!fp) return;
        std::fwrite(text.data(), 1, text.size(), fp);
        std::fclose(fp);
    }

private:
    scratch::ScratchDir root_{"tavcfg", scratch::Temp::unchanged};
    tavtest::ScopedEnv tavrin_{"TAVRIN", root_.path() + "/tavrin"};
    tavtest::ScopedEnv home_{"HOME", root_.path() + "/home/"};
};

#endif
