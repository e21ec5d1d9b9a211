// The clock the timed programs measure with, and the milliseconds since a
// moment of it.
#ifndef TAVRIN_BENCH_CLOCK_H
#define TAVRIN_BENCH_CLOCK_H

#include <chrono>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

}  // namespace bench

#endif
