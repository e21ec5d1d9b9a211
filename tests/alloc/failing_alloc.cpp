// The failing allocator of the allocation-failure tests (see failing_alloc.h).
#include "failing_alloc.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

extern "C" {
// The linker's --wrap option binds these names to the C library's own functions; calling plain
// malloc or free here would lead back into the wrappers below.
void *__real_malloc(size_t size);
void *__real_calloc(size_t count, size_t size);
void *__real_realloc(void *p, size_t size);
void __real_free(void *p);
char *__real_strdup(const char *text);
}

namespace {

// The live blocks of the window: open addressing with linear probing, and
// backward-shift deletion so that no tombstones pile up.
constexpr size_t kSlots = size_t(1) << 20;
// At most half the slots are filled, so a probe always meets an empty slot and the search loops
// end.
constexpr size_t kMaxLive = kSlots / 2;

struct Slot {
    uintptr_t block;
    const void *site;
};

Slot table[kSlots];
size_t live = 0;
bool overflow = false;

// Plain globals without a lock: one thread at a time may allocate or free while a window is open.
bool armed = false;
int64_t target = -1;
uint64_t counted = 0;
bool target_reached = false;
const void *target_site = nullptr;

// Drops the low four bits, which are zero for 16-byte aligned blocks, and keeps the top 20 bits of
// the 64-bit product (64 - 44 = 20), enough for 2^20 slots. The shift has to change along with
// kSlots.
size_t home_of(uintptr_t p)
{
    return size_t((p >> 4) * 0x9E3779B97F4A7C15ull >> 44) & (kSlots - 1);
}

void note(void *p, const void *site)
{
    if (!p) return;
    // A block over the limit is handed out but not followed, so the leak count may then be too
    // low.
    if (live >= kMaxLive) {
        overflow = true;
        return;
    }
    size_t i = home_of(uintptr_t(p));
    while (table[i].block) i = (i + 1) & (kSlots - 1);
    table[i] = {uintptr_t(p), site};
    ++live;
}

void forget(void *p)
{
    if (!p || live == 0) return;
    size_t i = home_of(uintptr_t(p));
    while (table[i].block != uintptr_t(p)) {
        if (!table[i].block) return;   // not one of the window's blocks
        i = (i + 1) & (kSlots - 1);
    }
    // Closes the gap at i. The entry at j may stay only if its home lies after i and no further
    // than j, counted round the table's end; otherwise a search from its home would stop at the
    // gap. With i = 5 and j = 6, home 6 stays, while an entry with home 5 moves to slot 5 and slot
    // 6 becomes the gap.
    for (size_t j = i;;) {
        j = (j + 1) & (kSlots - 1);
        if (!table[j].block) break;
        size_t home = home_of(table[j].block);
        bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
        if (stays) continue;
        table[i] = table[j];
        i = j;
    }
    table[i] = {0, nullptr};
    --live;
}

// Counts an allocation of the window; true when it is the one to fail.
bool fails_now(const void *site)
{
    if (!armed) return false;
    // The count goes on after the hit, so one allocation fails and the total is still right. With
    // target 2 the third allocation fails; -1 matches none.
    if (int64_t(counted++) != target) return false;
    target_reached = true;
    target_site = site;
    return true;
}

std::string site_text(const void *site)
{
    Dl_info info;
    char text[512];
    if (site && dladdr(site, &info) && info.dli_fname) {
        std::snprintf(text, sizeof text, "%s+0x%lx", info.dli_fname,
                      (unsigned long)(uintptr_t(site) - uintptr_t(info.dli_fbase)));
    } else {
        std::snprintf(text, sizeof text, "%p", site);
    }
    return text;
}

void *new_block(size_t size, const void *site)
{
    if (fails_now(site)) return nullptr;
    // malloc(0) may return null, which throwing_new would take for a failure, so at least one byte
    // is asked for.
    void *p = __real_malloc(size ? size : 1);
    if (armed) note(p, site);
    return p;
}

void *throwing_new(size_t size, const void *site)
{
    void *p = new_block(size, site);
    if (!p) throw std::bad_alloc();
    return p;
}

void free_block(void *p)
{
    forget(p);
    __real_free(p);
}

}  // namespace

namespace failing_alloc {

void open_window(int64_t fail_at)
{
    // The table is empty: every window leaves it so.
    overflow = false;
    counted = 0;
    target = fail_at;
    target_reached = false;
    armed = true;
}

Outcome close_window()
{
    // Disarmed first, because the strings and the vector built below allocate through the replaced
    // operator new.
    armed = false;
    Outcome out;
    out.allocations = counted;
    out.failed = target_reached;
    out.leaked = live;
    out.overflow = overflow;
    if (target_reached) out.failed_site = site_text(target_site);
    if (live == 0) return out;
    std::vector<const void *> sites;
    for (size_t i = 0; i < kSlots && sites.size() < 8; ++i)
        if (table[i].block) sites.push_back(table[i].site);
    // The table is emptied before the texts are made: their allocations
    // are no longer the window's.
    std::memset(table, 0, sizeof table);
    live = 0;
    for (const void *s : sites) out.leak_sites.push_back(site_text(s));
    return out;
}

}  // namespace failing_alloc

extern "C" {

void *__wrap_malloc(size_t size)
{
    // The return address is taken here because inside new_block it could name this wrapper instead
    // of the code that allocated.
    return new_block(size, __builtin_return_address(0));
}

void *__wrap_calloc(size_t count, size_t size)
{
    if (fails_now(__builtin_return_address(0))) return nullptr;
    void *p = __real_calloc(count, size);
    if (armed) note(p, __builtin_return_address(0));
    return p;
}

void *__wrap_realloc(void *old, size_t size)
{
    if (fails_now(__builtin_return_address(0))) return nullptr;   // the old block stays as it was
    void *p = __real_realloc(old, size);
    // After a failure the old block still lives and stays noted; a null result for size 0 counts
    // as a free. A block resized in place is noted afresh with this call as its site.
    if (p || size == 0) forget(old);
    if (armed) note(p, __builtin_return_address(0));
    return p;
}

void __wrap_free(void *p)
{
    free_block(p);
}

char *__wrap_strdup(const char *text)
{
    if (fails_now(__builtin_return_address(0))) return nullptr;
    char *p = __real_strdup(text);
    if (armed) note(p, __builtin_return_address(0));
    return p;
}

}  // extern "C"

void *operator new(size_t size) { return throwing_new(size, __builtin_return_address(0)); }
void *operator new[](size_t size) { return throwing_new(size, __builtin_return_address(0)); }
void *operator new(size_t size, const std::nothrow_t &) noexcept
{
    return new_block(size, __builtin_return_address(0));
}
void *operator new[](size_t size, const std::nothrow_t &) noexcept
{
    return new_block(size, __builtin_return_address(0));
}
void operator delete(void *p) noexcept { free_block(p); }
void operator delete[](void *p) noexcept { free_block(p); }
// The size is not needed, since blocks are found by address.
void operator delete(void *p, size_t) noexcept { free_block(p); }
void operator delete[](void *p, size_t) noexcept { free_block(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { free_block(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { free_block(p); }
