// An environment variable set (or, without a value, removed) for one scope;
// what was there before is put back at the end.
#ifndef TAVRIN_TESTS_SCOPED_ENV_H
#define TAVRIN_TESTS_SCOPED_ENV_H

#include <cstdlib>
#include <optional>
#include <string>

namespace tavtest {

class ScopedEnv {
public:
    ScopedEnv(const char *name, const std::optional<std::string> &value) : name_(name)
    {
        if (const char *old = std::getenv(name)) saved_ = old;
        set(name_, value);
    }
    ~ScopedEnv() { set(name_, saved_); }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    static void set(const std::string &name, const std::optional<std::string> &value)
    {
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }

    std::string name_;
    std::optional<std::string> saved_;
};

}  // namespace tavtest

#endif
