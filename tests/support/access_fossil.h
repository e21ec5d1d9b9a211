/* Test helper: a scripted FOSSIL.  Bytes queued in `input` are already on
 * the line (a purge discards them); bytes queued in `replies` are what the
 * peer sends once the client starts sending, and join `input` at its next
 * byte out.  Every byte sent lands in `output`; the clock ticks on each
 * reading, so that a port that stays silent times out at once. */
#ifndef TAVRIN_TESTS_ACCESS_FOSSIL_H
#define TAVRIN_TESTS_ACCESS_FOSSIL_H

#include <deque>
#include <functional>
#include <vector>

#include "access/services.h"

using namespace tavrin;

namespace access_test {

class FakeFossil : public tavrin::FossilServices {
public:
    struct Call {
        uint8_t ah, al;
        uint16_t dx;
    };
    uint8_t handler[8] = {0, 0, 0, 0, 0, 0, 0x54, 0x19};
    bool present = true;
    uint16_t init_answer = 0x1954;
    std::deque<uint8_t> input;
    std::deque<uint8_t> replies;
    std::vector<uint8_t> output;
    std::vector<Call> calls;  // every call but status, put and get
    uint32_t ticks = 0;
    // Called after each byte sent, to let a scripted peer react.
    std::function<void(FakeFossil &)> on_output;
    // Called at each reading of the clock, after it ticked.
    std::function<void(FakeFossil &)> on_tick;

    const uint8_t *int14_handler() override { return present ? handler : nullptr; }
    void int14(tavrin::Regs &r) override
    {
        const Call asked{r.ah(), r.al(), r.dx};
        switch (r.ah()) {
        case 0x01:
            output.push_back(r.al());
            input.insert(input.end(), replies.begin(), replies.end());
            replies.clear();
            if (on_output) on_output(*this);
            return;
        case 0x02:
            if (!input.empty()) {
                r.set_al(input.front());
                input.pop_front();
            }
            return;
        case 0x03: r.set_ah((uint8_t)(0x20 | (input.empty() ? 0 : 0x01))); return;
        case 0x04: r.ax = init_answer; break;
        case 0x0A: input.clear(); break;
        default: break;
        }
        calls.push_back(asked);
    }
    uint32_t tick_count() override
    {
        ++ticks;
        if (on_tick) on_tick(*this);
        return ticks;
    }
    void idle(uint16_t, uint8_t) override {}
    const Call *find(uint8_t ah) const
    {
        for (const Call &c : calls)
            if (c.ah == ah) return &c;
        return nullptr;
    }
};

} // namespace access_test

#endif
