// Keeps errno across the clean-up that follows a failure, so that the
// system error being reported stays the one that caused it.
#ifndef TAVRIN_CORE_ERRNO_KEEPER_H
#define TAVRIN_CORE_ERRNO_KEEPER_H

#include <cerrno>

namespace tavrin {

class ErrnoKeeper {
public:
    ErrnoKeeper() : saved_(errno) {}
    ~ErrnoKeeper() { errno = saved_; }
    ErrnoKeeper(const ErrnoKeeper &) = delete;
    ErrnoKeeper &operator=(const ErrnoKeeper &) = delete;

private:
    int saved_;
};

}  // namespace tavrin

#endif
