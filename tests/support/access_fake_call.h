/* Test helper: a stand-in for a link's call operation that records each
 * request packet and answers a canned reply packet. */
#ifndef TAVRIN_TESTS_ACCESS_FAKE_CALL_H
#define TAVRIN_TESTS_ACCESS_FAKE_CALL_H

#include <stdint.h>
#include <string.h>

#include <initializer_list>
#include <vector>

#include "access/comms.h"
#include "access_packet.h"

using namespace tavrin;

namespace access_test {

using Bytes = std::vector<uint8_t>;

struct FakeCall {
    std::vector<Bytes> requests;
    Bytes reply;
    int link_error = 0;
};

inline FakeCall *g_fake = nullptr;

inline int fake_call(DriverInstance *, const uint8_t *request, uint16_t request_length,
                     uint8_t *reply, uint16_t *reply_length)
{
    g_fake->requests.emplace_back(request, request + request_length);
    if (g_fake->link_error) return g_fake->link_error;
    uint16_t n = (uint16_t)(g_fake->reply.size() < *reply_length ? g_fake->reply.size()
                                                                  : *reply_length);
    if (n) memcpy(reply, g_fake->reply.data(), n);
    *reply_length = n;
    return 0;
}

} // namespace access_test

#endif
