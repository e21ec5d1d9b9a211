/* Test helper: points TAVRIN and HOME at fresh directories of a temporary
 * tree, lets a test write the two configuration files, and forgets the
 * user formats before and after, so that cfg_load reads the files anew.
 * The environment and the tree are restored and removed on destruction. */
#ifndef TAVRIN_TESTS_CONFIG_ENV_H
#define TAVRIN_TESTS_CONFIG_ENV_H

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "core/config_internal.h"

class ConfigEnv {
public:
    ConfigEnv()
    {
        char pattern[] = "/tmp/tavcfgXXXXXX";
        root_ = mkdtemp(pattern) ? pattern : "";
        std::filesystem::create_directory(root_ + "/tavrin");
        std::filesystem::create_directory(root_ + "/home");
        saved_tavrin_ = get("TAVRIN");
        saved_home_ = get("HOME");
        setenv("TAVRIN", (root_ + "/tavrin").c_str(), 1);
        setenv("HOME", (root_ + "/home/").c_str(), 1);
        tavrin::cfg_reset();
    }
    ~ConfigEnv()
    {
        tavrin::cfg_reset();
        restore("TAVRIN", saved_tavrin_);
        restore("HOME", saved_home_);
        std::error_code ec;
        if (!root_.empty()) std::filesystem::remove_all(root_, ec);
    }
    ConfigEnv(const ConfigEnv &) = delete;
    ConfigEnv &operator=(const ConfigEnv &) = delete;

    const std::string &root() const { return root_; }
    void write_tavrin(const std::string &text) { write(root_ + "/tavrin/tavrinrc", text); }
    void write_home(const std::string &text) { write(root_ + "/home/.tavrinrc", text); }

    static void write(const std::string &path, const std::string &text)
    {
        std::FILE *fp = std::fopen(path.c_str(), "w");
        if (!fp) return;
        std::fwrite(text.data(), 1, text.size(), fp);
        std::fclose(fp);
    }

private:
    static std::optional<std::string> get(const char *name)
    {
        const char *v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    }
    static void restore(const char *name, const std::optional<std::string> &value)
    {
        if (value) setenv(name, value->c_str(), 1);
        else unsetenv(name);
    }

    std::string root_;
    std::optional<std::string> saved_tavrin_, saved_home_;
};

#endif
