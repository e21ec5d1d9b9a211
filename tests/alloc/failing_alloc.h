// An allocator for the tests that can make one chosen allocation fail.
//
// The test program replaces operator new and delete and is linked with
// --wrap for malloc, calloc, realloc, free and strdup, so that every
// allocation the library makes (it is linked statically) passes through
// here.  While a window is open, allocations are counted, the one with the
// chosen number fails (a null result, or std::bad_alloc from a throwing
// new), and every block handed out is noted until it is freed: what is
// still noted when the window closes was leaked.
#ifndef TAVRIN_TESTS_FAILING_ALLOC_H
#define TAVRIN_TESTS_FAILING_ALLOC_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace failing_alloc {

// What happened in one window.
struct Outcome {
    uint64_t allocations = 0;    // allocations counted
    bool failed = false;         // the chosen one was reached and failed
    std::string failed_site;     // where it was made (as leak_sites)
    size_t leaked = 0;           // blocks handed out and not freed
    // Where the first leaked blocks were allocated: the caller's address
    // as an offset into the object that holds it ("file+0x1234").
    std::vector<std::string> leak_sites;
    bool overflow = false;       // too many live blocks to follow them all
};

// Opens a window in which allocation number fail_at (from 0) fails; a
// negative number makes none fail.
void open_window(int64_t fail_at);
// Closes the window and tells what happened in it.
Outcome close_window();

}  // namespace failing_alloc

#endif
