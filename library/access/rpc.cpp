// Remote procedure calls.
//
// Request: function number (16), handle (32, not in RPC_OPEN/RPC_CREATE),
// arguments.  Reply: status (signed 16), results (present whatever the
// status).  Numbers are big-endian; numeric arguments travel as 32-bit
// values (unsigned ones zero-extended, signed ones sign-extended); a byte
// block is a 16-bit length and its bytes; a text is a block holding the
// characters and their NUL (a null text: length 0); a geometry is its 12
// fields as 16-bit numbers, a sector ID its 4.  Every read and write is
// bounded by the bytes the cursor has left, so a short or hostile reply
// gives TAV_ERR_INVALID_RPC_PACKET and never a read past the reply.
#include "rpc.h"

#include <stdlib.h>
#include <string.h>

#include <memory>

#include "tavrin/core/bytes.h"
#include "tavrin/helpers.h"

namespace tavrin {

namespace {

/* Request and reply capacities of the calls. */
constexpr size_t CAP_OPEN = 167, CAP_SMALL = 20, CAP_STD = 200, CAP_FORMAT = 300,
                 CAP_LARGE = 400, CAP_DATA = 9000;

// RPC_SET_COMMENT: function number, handle, and the text's length and NUL.
static_assert(RPC_COMMENT_MAX == CAP_LARGE - 2 - 4 - 2 - 1, "comment limit follows the buffer");

/* The two replies whose texts the caller keeps pointers into. */
uint8_t option_enum_reply[CAP_STD];
// Kept apart from the option buffer, so fetching a comment leaves an option name intact. Each
// buffer serves all instances and is overwritten by the next call of its kind, so a caller that
// needs the text longer has to copy it.
uint8_t comment_reply[CAP_LARGE];

/* One exchange: a request buffer with its cursor, then the reply. */
class Exchange {
public:
    // Members are initialised in declaration order, so own_ is set by the time reply_ reads it;
    // keep that order. With a shared reply nothing is allocated for it, and reply_cap has to be
    // that buffer's real size. Capacities must stay below 32768, because the cursors count in
    // int16_t; the largest used here is 9000.
    Exchange(size_t request_cap, size_t reply_cap, uint8_t *shared_reply = nullptr)
        : req_((uint8_t *)malloc(request_cap)),
          own_(shared_reply ? nullptr : (uint8_t *)malloc(reply_cap)),
          reply_(shared_reply ? shared_reply : own_.get()), reply_cap_(reply_cap)
    {
        // The buffer may be null here if malloc failed. begin() tests for that before anything is
        // written, so each call has to start with it.
        out = {req_.get(), (int16_t)request_cap};
        in = {reply_, 0};
    }
    bool ok() const { return req_ && reply_; }
    /* Function number and, except for open and create, the handle. */
    int begin(uint16_t function, const uint16_t *handle)
    {
        if (!ok()) return TAV_ERR_OUT_OF_MEMORY;
        int rc = rpc_put_int16(&out, function);
        // The 16-bit handle travels as 32 bits, which makes the usual header 2 + 4 = 6 bytes.
        if (!rc && handle) rc = rpc_put_int32(&out, *handle);
        return rc;
    }
    /* Sends the request; the reply cursor then stands after the status. */
    int transact(DriverInstance *inst, CommsCallFn call, int16_t *status)
    {
        if (!call) return TAV_ERR_BAD_POINTER;
        // Goes in as the room in the reply buffer and comes back as the number of bytes received.
        // It is cut to the capacity before the cursor is set, so a transport that reports more
        // cannot stretch the cursor beyond the buffer.
        uint16_t length = (uint16_t)reply_cap_;
        // The request length is how far the output cursor has moved, so unused capacity is not
        // sent.
        int rc = call(inst, req_.get(), (uint16_t)(out.pos - req_.get()), reply_, &length);
        if (rc) return rc;
        in = {reply_, (int16_t)(length < reply_cap_ ? length : reply_cap_)};
        // A reply of fewer than two bytes has no status and fails here as an invalid packet.
        return rpc_get_int16(&in, status);
    }

    /* Sends the request when it was built without error (rc 0) and reads
     * the status.  Non-zero when the call ends there: the build or
     * transport error, or the status of a server without the function. */
    int send(int rc, DriverInstance *inst, CommsCallFn call, int16_t *status)
    {
        // Taking rc as an argument lets callers build the request as a chain of steps and test the
        // outcome once, here.
        if (rc) return rc;
        if ((rc = transact(inst, call, status))) return rc;
        // Other non-zero statuses give 0, so that the caller still reads the results and then
        // returns the status itself. An unknown function ends the call before any results are
        // looked for; otherwise a bare status would be reported as a bad packet.
        return *status == TAV_ERR_RPC_UNKNOWN_FUNCTION ? *status : 0;
    }

    RpcCursor out{};
    RpcCursor in{};

private:
    tavrin::MallocPtr<uint8_t> req_;
    // Null when a shared reply is in use, so the destructor frees only memory this exchange
    // allocated.
    tavrin::MallocPtr<uint8_t> own_;
    uint8_t *reply_;
    size_t reply_cap_;
};

// Makes -1 travel as 0xFFFFFFFF, whereas an unsigned 65535 passed straight to rpc_put_int32
// travels as 0x0000FFFF.
uint32_t sign_extend(int v) { return (uint32_t)(int32_t)v; }

/* A call whose reply carries only the status. */
template <typename Fill>
int status_only(DriverInstance *inst, CommsCallFn call, uint16_t function, uint16_t handle,
                size_t request_cap, size_t reply_cap, Fill fill)
{
    // fill appends the arguments after the header and returns an error code; if it fails, nothing
    // is sent. send() is not needed here, because with no results to read an unknown-function
    // status is returned like any other.
    Exchange x(request_cap, reply_cap);
    int rc = x.begin(function, &handle);
    if (!rc) rc = fill(x.out);
    if (rc) return rc;
    int16_t status = 0;
    if ((rc = x.transact(inst, call, &status))) return rc;
    return status;
}

/* The geometry, cylinder and head that most track calls send. */
int put_track(RpcCursor &c, const DiscGeometry *g, uint16_t cylinder, uint16_t head)
{
    // Takes 24 + 4 + 4 = 32 bytes, so a request holding just the header and these is 38 bytes
    // long.
    int rc = rpc_put_geometry(&c, g);
    if (!rc) rc = rpc_put_int32(&c, cylinder);
    if (!rc) rc = rpc_put_int32(&c, head);
    return rc;
}

/* Copies a received block, never more than it holds nor than limit. */
void copy_block(void *dest, const uint8_t *data, uint16_t length, uint32_t limit)
{
    // A 512-byte block with a limit of 256 copies 256 bytes. A block shorter than the limit leaves
    // the rest of dest as it was, and an empty one, whose data pointer is null, copies nothing.
    uint32_t n = length < limit ? length : limit;
    if (n && data) memcpy(dest, data, n);
}

// The request has no handle yet, so 165 of its 167 bytes are left for the three texts. Each costs
// 2 bytes of length and a NUL, which leaves 156 characters between them, or 158 for the file when
// type and compression are null. Longer names fail before anything is sent.
int open_or_create(DriverInstance *inst, CommsCallFn call, uint16_t function, uint16_t *handle,
                   const char *file, const char *type, const char *compression)
{
    if (!handle) return TAV_ERR_BAD_POINTER;
    Exchange x(CAP_OPEN, CAP_SMALL);
    int rc = x.begin(function, nullptr);
    if (!rc) rc = rpc_put_string(&x.out, file);
    if (!rc) rc = rpc_put_string(&x.out, type);
    if (!rc) rc = rpc_put_string(&x.out, compression);
    int16_t status = 0;
    if ((rc = x.send(rc, inst, call, &status))) return rc;
    uint32_t h = 0;
    // The handle is expected even with a non-zero status; a reply without it gives the packet
    // error instead of that status. The low 16 bits are kept.
    if (rpc_get_int32(&x.in, &h)) return TAV_ERR_INVALID_RPC_PACKET;
    *handle = (uint16_t)h;
    return status;
}

/* A call whose reply is one byte block copied into buf, at most limit. */
template <typename Fill>
int block_reply(DriverInstance *inst, CommsCallFn call, uint16_t function, uint16_t handle,
                void *buf, uint32_t limit, Fill fill)
{
    // Checked here for all callers, while g is checked by the callers themselves, since they read
    // it to work out limit.
    if (!buf) return TAV_ERR_BAD_POINTER;
    // Status and block length take 4 bytes of the reply, so one call brings at most 8996 bytes of
    // data.
    Exchange x(CAP_STD, CAP_DATA);
    int rc = x.begin(function, &handle);
    if (!rc) rc = fill(x.out);
    int16_t status = 0;
    if ((rc = x.send(rc, inst, call, &status))) return rc;
    const uint8_t *data = nullptr;
    uint16_t length = 0;
    if (rpc_get_bytes(&x.in, &data, &length)) return TAV_ERR_INVALID_RPC_PACKET;
    // The block is copied whatever the status, so buf may be changed although the call returns an
    // error.
    copy_block(buf, data, length, limit);
    return status;
}

} // namespace

/* ---- value encoding ---- */

int rpc_put_int16(RpcCursor *c, uint16_t value)
{
    if (c->remaining < 2) return TAV_ERR_INVALID_RPC_PACKET;
    tav_put_be16(value, c->pos);
    c->pos += 2;
    c->remaining = (int16_t)(c->remaining - 2);
    return TAV_ERR_NONE;
}

int rpc_put_int32(RpcCursor *c, uint32_t value)
{
    if (c->remaining < 4) return TAV_ERR_INVALID_RPC_PACKET;
    tav_put_be32(value, c->pos);
    c->pos += 4;
    c->remaining = (int16_t)(c->remaining - 4);
    return TAV_ERR_NONE;
}

int rpc_put_bytes(RpcCursor *c, const void *data, uint16_t length)
{
    if ((long)length + 2 > (long)c->remaining) return TAV_ERR_INVALID_RPC_PACKET;
    if (length && !data) return TAV_ERR_BAD_POINTER;
    rpc_put_int16(c, length);
    if (length) memcpy(c->pos, data, length);
    c->pos += length;
    c->remaining = (int16_t)(c->remaining - length);
    return TAV_ERR_NONE;
}

int rpc_put_string(RpcCursor *c, const char *text)
{
    if (!text) return rpc_put_int16(c, 0);
    size_t n = strlen(text) + 1;
    if (n > 0xFFFF) return TAV_ERR_INVALID_RPC_PACKET;
    return rpc_put_bytes(c, text, (uint16_t)n);
}

int rpc_put_geometry(RpcCursor *c, const DiscGeometry *g)
{
    const uint16_t fields[12] = {g->sidedness, g->cylinders, g->heads,   g->sectors,
                                 g->secbase,   g->secsize,   g->datarate, g->rwgap,
                                 g->fmtgap,    g->recmode,   g->nomulti, g->noskip};
    for (uint16_t f : fields)
        if (int rc = rpc_put_int16(c, f)) return rc;
    return TAV_ERR_NONE;
}

int rpc_put_sector_id(RpcCursor *c, const SectorId *id)
{
    int rc = rpc_put_int16(c, id->cylinder);
    if (!rc) rc = rpc_put_int16(c, id->head);
    if (!rc) rc = rpc_put_int16(c, id->sector);
    if (!rc) rc = rpc_put_int16(c, id->secsize);
    return rc;
}

int rpc_get_uint16(RpcCursor *c, uint16_t *value)
{
    if (c->remaining < 2) return TAV_ERR_INVALID_RPC_PACKET;
    *value = tav_get_be16(c->pos);
    c->pos += 2;
    c->remaining = (int16_t)(c->remaining - 2);
    return TAV_ERR_NONE;
}

int rpc_get_int16(RpcCursor *c, int16_t *value)
{
    uint16_t v = 0;
    int rc = rpc_get_uint16(c, &v);
    if (!rc) *value = (int16_t)v;
    return rc;
}

int rpc_get_int32(RpcCursor *c, uint32_t *value)
{
    if (c->remaining < 4) return TAV_ERR_INVALID_RPC_PACKET;
    *value = tav_get_be32(c->pos);
    c->pos += 4;
    c->remaining = (int16_t)(c->remaining - 4);
    return TAV_ERR_NONE;
}

int rpc_get_bytes(RpcCursor *c, const uint8_t **data, uint16_t *length)
{
    RpcCursor at = *c;
    uint16_t n = 0;
    if (int rc = rpc_get_uint16(&at, &n)) return rc;
    if ((long)n > (long)at.remaining) return TAV_ERR_INVALID_RPC_PACKET;
    *data = n ? at.pos : nullptr;
    if (length) *length = n;
    at.pos += n;
    at.remaining = (int16_t)(at.remaining - n);
    *c = at;
    return TAV_ERR_NONE;
}

int rpc_get_string(RpcCursor *c, const char **text)
{
    RpcCursor at = *c;
    const uint8_t *data = nullptr;
    uint16_t n = 0;
    if (int rc = rpc_get_bytes(&at, &data, &n)) return rc;
    if (n && data[n - 1] != 0) return TAV_ERR_INVALID_RPC_PACKET;
    *text = (const char *)data;
    *c = at;
    return TAV_ERR_NONE;
}

int rpc_get_geometry(RpcCursor *c, DiscGeometry *g)
{
    uint16_t v = 0;
    int rc;
#define RPC_FIELD(field, type)                    \
    if ((rc = rpc_get_uint16(c, &v))) return rc; \
    g->field = (type)v;
    RPC_FIELD(sidedness, uint8_t)
    RPC_FIELD(cylinders, uint16_t)
    RPC_FIELD(heads, uint16_t)
    RPC_FIELD(sectors, uint16_t)
    RPC_FIELD(secbase, uint16_t)
    RPC_FIELD(secsize, uint16_t)
    RPC_FIELD(datarate, uint8_t)
    RPC_FIELD(rwgap, uint8_t)
    RPC_FIELD(fmtgap, uint8_t)
    RPC_FIELD(recmode, uint16_t)
    RPC_FIELD(nomulti, uint16_t)
    RPC_FIELD(noskip, uint16_t)
#undef RPC_FIELD
    return TAV_ERR_NONE;
}

int rpc_get_sector_id(RpcCursor *c, SectorId *id)
{
    int rc = rpc_get_uint16(c, &id->cylinder);
    if (!rc) rc = rpc_get_uint16(c, &id->head);
    if (!rc) rc = rpc_get_uint16(c, &id->sector);
    if (!rc) rc = rpc_get_uint16(c, &id->secsize);
    return rc;
}

/* ---- client calls ---- */

int rpc_open(DriverInstance *inst, CommsCallFn call, uint16_t *handle,
                        const char *file, const char *type, const char *compression)
{
    return open_or_create(inst, call, RPC_OPEN, handle, file, type, compression);
}

int rpc_create(DriverInstance *inst, CommsCallFn call, uint16_t *handle,
                          const char *file, const char *type, const char *compression)
{
    return open_or_create(inst, call, RPC_CREATE, handle, file, type, compression);
}

int rpc_close(DriverInstance *inst, CommsCallFn call, uint16_t handle)
{
    return status_only(inst, call, RPC_CLOSE, handle, CAP_SMALL, CAP_SMALL,
                       [](RpcCursor &) { return 0; });
}

int rpc_drive_status(DriverInstance *inst, CommsCallFn call, uint16_t handle,
                                const DiscGeometry *g, uint16_t head, uint8_t *status)
{
    if (!g || !status) return TAV_ERR_BAD_POINTER;
    Exchange x(CAP_STD, CAP_STD);
    int rc = x.begin(RPC_DRIVE_STATUS, &handle);
    if (!rc) rc = rpc_put_geometry(&x.out, g);
    if (!rc) rc = rpc_put_int32(&x.out, head);
    int16_t st = 0;
    if ((rc = x.send(rc, inst, call, &st))) return rc;
    uint16_t drive = 0;
    if (rpc_get_uint16(&x.in, &drive)) return TAV_ERR_INVALID_RPC_PACKET;
    *status = (uint8_t)drive;
    return TAV_ERR_NONE;
}

int rpc_read_sector(DriverInstance *inst, CommsCallFn call, uint16_t handle,
                               const DiscGeometry *g, void *buf, uint16_t cylinder,
                               uint16_t head, uint16_t sector)
{
    if (!g) return TAV_ERR_BAD_POINTER;
    return block_reply(inst, call, RPC_READ_SECTOR, handle, buf, g->secsize, [&](RpcCursor &c) {
        int rc = put_track(c, g, cylinder, head);
        return rc ? rc : rpc_put_int32(&c, sector);
    });
}

int rpc_read_sector_ext(DriverInstance *inst, CommsCallFn call, uint16_t handle,
                                   const DiscGeometry *g, void *buf, uint16_t cylinder,
                                   uint16_t head, uint16_t id_cylinder, uint16_t id_head,
                                   uint16_t sector, uint16_t length, int *deleted)
{
    if (!g || !buf) return TAV_ERR_BAD_POINTER;
    Exchange x(CAP_STD, CAP_DATA);
    int rc = x.begin(RPC_READ_SECTOR_EXT, &handle);
    if (!rc) rc = put_track(x.out, g, cylinder, head);
    if (!rc) rc = rpc_put_int32(&x.out, id_cylinder);
    if (!rc) rc = rpc_put_int32(&x.out, id_head);
    if (!rc) rc = rpc_put_int32(&x.out, sector);
    if (!rc) rc = rpc_put_int32(&x.out, length);
    if (!rc) rc = rpc_put_int32(&x.out, sign_extend(deleted ? *deleted : 0));
    int16_t status = 0;
    if ((rc = x.send(rc, inst, call, &status))) return rc;
    const uint8_t *data = nullptr;
    uint16_t got = 0;
    uint32_t flag = 0;
    if (rpc_get_bytes(&x.in, &data, &got) || rpc_get_int32(&x.in, &flag))
        return TAV_ERR_INVALID_RPC_PACKET;
    copy_block(buf, data, got, length);
    if (deleted) *deleted = (int)(int32_t)flag;
    return status;
}

int rpc_write_sector(DriverInstance *inst, CommsCallFn call, uint16_t handle,
                                const DiscGeometry *g, const void *buf, uint16_t cylinder,
                                uint16_t head, uint16_t sector)
{
    if (!g || !buf) return TAV_ERR_BAD_POINTER;
    return status_only(inst, call, RPC_WRITE_SECTOR, handle, CAP_DATA, CAP_STD, [&](RpcCursor &c) {
        int rc = rpc_put_geometry(&c, g);
        if (!rc) rc = rpc_put_bytes(&c, buf, g->secsize);
        if (!rc) rc = rpc_put_int32(&c, cylinder);
        if (!rc) rc = rpc_put_int32(&c, head);
        if (!rc) rc = rpc_put_int32(&c, sector);
        return rc;
    });
}

int rpc_write_sector_ext(DriverInstance *inst, CommsCallFn call, uint16_t handle,
                                    const DiscGeometry *g, const void *buf, uint16_t cylinder,
                                    uint16_t head, uint16_t id_cylinder, uint16_t id_head,
                                    uint16_t sector, uint16_t length, int deleted)
{
    if (!g || !buf) return TAV_ERR_BAD_POINTER;
    return status_only(inst, call, RPC_WRITE_SECTOR_EXT, handle, CAP_DATA, CAP_STD,
                       [&](RpcCursor &c) {
                           int rc = rpc_put_geometry(&c, g);
                           if (!rc) rc = rpc_put_bytes(&c, buf, length);
                           if (!rc) rc = rpc_put_int32(&c, cylinder);
                           if (!rc) rc = rpc_put_int32(&c, head);
                           if (!rc) rc = rpc_put_int32(&c, id_cylinder);
                           if (!rc) rc = rpc_put_int32(&c, id_head);
                           if (!rc) rc = rpc_put_int32(&c, sector);
                           if (!rc) rc = rpc_put_int32(&c, length);
                           if (!rc) rc = rpc_put_int32(&c, sign_extend(deleted));
                           return rc;
                       });
}

int rpc_format_track(DriverInstance *inst, CommsCallFn call, uint16_t handle,
                                DiscGeometry *g, uint16_t cylinder, uint16_t head,
                                const SectorId *ids, uint8_t filler)
{
    if (!g || (!ids && g->sectors)) return TAV_ERR_BAD_POINTER;
    Exchange x(CAP_FORMAT, CAP_STD);
    int rc = x.begin(RPC_FORMAT_TRACK, &handle);
    if (!rc) rc = put_track(x.out, g, cylinder, head);
    for (uint16_t i = 0; !rc && i < g->sectors; ++i) rc = rpc_put_sector_id(&x.out, &ids[i]);
    if (!rc) rc = rpc_put_int16(&x.out, filler);
    int16_t status = 0;
    if ((rc = x.send(rc, inst, call, &status))) return rc;
    DiscGeometry back = *g;
    if (rpc_get_geometry(&x.in, &back)) return TAV_ERR_INVALID_RPC_PACKET;
    *g = back;
    return status;
}

int rpc_read_track(DriverInstance *inst, CommsCallFn call, uint16_t handle,
                              const DiscGeometry *g, void *buf, uint16_t cylinder, uint16_t head)
{
    if (!g) return TAV_ERR_BAD_POINTER;
    uint32_t limit = (uint32_t)g->sectors * g->secsize;  // 32 bits: no wrap
    return block_reply(inst, call, RPC_READ_TRACK, handle, buf, limit,
                       [&](RpcCursor &c) { return put_track(c, g, cylinder, head); });
}

int rpc_read_track_ext(DriverInstance *inst, CommsCallFn call, uint16_t handle,
                                  const DiscGeometry *g, void *buf, uint16_t cylinder,
                                  uint16_t head, uint16_t id_cylinder, uint16_t id_head)
{
    if (!g) return TAV_ERR_BAD_POINTER;
    uint32_t limit = (uint32_t)g->sectors * g->secsize;
    return block_reply(inst, call, RPC_READ_TRACK_EXT, handle, buf, limit, [&](RpcCursor &c) {
        int rc = put_track(c, g, cylinder, head);
        if (!rc) rc = rpc_put_int32(&c, id_cylinder);
        if (!rc) rc = rpc_put_int32(&c, id_head);
        return rc;
    });
}

int rpc_probe_geometry(DriverInstance *inst, CommsCallFn call, uint16_t handle,
                                  DiscGeometry *g)
{
    if (!g) return TAV_ERR_BAD_POINTER;
    Exchange x(CAP_STD, CAP_STD);
    int rc = x.begin(RPC_PROBE_GEOMETRY, &handle);
    int16_t status = 0;
    if ((rc = x.send(rc, inst, call, &status))) return rc;
    if (rpc_get_geometry(&x.in, g)) return TAV_ERR_INVALID_RPC_PACKET;
    return status;
}

int rpc_read_sector_id(DriverInstance *inst, CommsCallFn call, uint16_t handle,
                                  const DiscGeometry *g, uint16_t cylinder, uint16_t head,
                                  SectorId *id)
{
    if (!g || !id) return TAV_ERR_BAD_POINTER;
    Exchange x(CAP_STD, CAP_STD);
    int rc = x.begin(RPC_READ_SECTOR_ID, &handle);
    if (!rc) rc = put_track(x.out, g, cylinder, head);
    int16_t status = 0;
    if ((rc = x.send(rc, inst, call, &status))) return rc;
    if (rpc_get_sector_id(&x.in, id)) return TAV_ERR_INVALID_RPC_PACKET;
    return status;
}

int rpc_seek_track(DriverInstance *inst, CommsCallFn call, uint16_t handle,
                              const DiscGeometry *g, uint16_t cylinder, uint16_t head)
{
    if (!g) return TAV_ERR_BAD_POINTER;
    return status_only(inst, call, RPC_SEEK_TRACK, handle, CAP_STD, CAP_STD,
                       [&](RpcCursor &c) { return put_track(c, g, cylinder, head); });
}

int rpc_option_enum(DriverInstance *inst, CommsCallFn call, uint16_t handle, int index,
                               const char **name)
{
    Exchange x(CAP_STD, CAP_STD, option_enum_reply);
    int rc = x.begin(RPC_OPTION_ENUM, &handle);
    if (!rc) rc = rpc_put_int32(&x.out, sign_extend(index));
    int16_t status = 0;
    if ((rc = x.send(rc, inst, call, &status))) return rc;
    const char *text = nullptr;
    if (rpc_get_string(&x.in, &text)) return TAV_ERR_INVALID_RPC_PACKET;
    if (name) *name = text;
    return status;
}

int rpc_option_set(DriverInstance *inst, CommsCallFn call, uint16_t handle,
                              const char *name, int16_t value)
{
    return status_only(inst, call, RPC_OPTION_SET, handle, CAP_STD, CAP_STD, [&](RpcCursor &c) {
        int rc = rpc_put_string(&c, name);
        return rc ? rc : rpc_put_int32(&c, sign_extend(value));
    });
}

int rpc_option_get(DriverInstance *inst, CommsCallFn call, uint16_t handle,
                              const char *name, int16_t *value)
{
    Exchange x(CAP_STD, CAP_STD);
    int rc = x.begin(RPC_OPTION_GET, &handle);
    if (!rc) rc = rpc_put_string(&x.out, name);
    int16_t status = 0;
    if ((rc = x.send(rc, inst, call, &status))) return rc;
    uint32_t v = 0;
    if (rpc_get_int32(&x.in, &v)) return TAV_ERR_INVALID_RPC_PACKET;
    if (value) *value = (int16_t)(uint16_t)v;
    return status;
}

int rpc_read_track_ids(DriverInstance *inst, CommsCallFn call, uint16_t handle,
                                  const DiscGeometry *g, uint16_t cylinder, uint16_t head,
                                  uint16_t *count, SectorId **ids)
{
    if (!g || !count || !ids) return TAV_ERR_BAD_POINTER;
    Exchange x(CAP_STD, CAP_DATA);
    int rc = x.begin(RPC_READ_TRACK_IDS, &handle);
    if (!rc) rc = put_track(x.out, g, cylinder, head);
    int16_t status = 0;
    if ((rc = x.send(rc, inst, call, &status))) return rc;
    uint32_t n = 0;
    if (rpc_get_int32(&x.in, &n)) return TAV_ERR_INVALID_RPC_PACKET;
    *count = (uint16_t)n;
    *ids = nullptr;
    if (n == 0) return status;
    if ((uint64_t)n * 8 > (uint64_t)x.in.remaining) return TAV_ERR_INVALID_RPC_PACKET;
    tavrin::MallocPtr<SectorId> list((SectorId *)calloc(n, sizeof(SectorId)));
    if (!list) return TAV_ERR_OUT_OF_MEMORY;
    for (uint32_t i = 0; i < n; ++i)
        if (rpc_get_sector_id(&x.in, &list.get()[i])) return TAV_ERR_INVALID_RPC_PACKET;
    *ids = list.release();
    return status;
}

int rpc_read_raw_track(DriverInstance *inst, CommsCallFn call, uint16_t handle,
                                  const DiscGeometry *g, void *buf, uint16_t cylinder,
                                  uint16_t head, int kind, int *length)
{
    if (!g || !buf || !length) return TAV_ERR_BAD_POINTER;
    Exchange x(CAP_STD, CAP_DATA);
    int rc = x.begin(RPC_READ_RAW_TRACK, &handle);
    if (!rc) rc = put_track(x.out, g, cylinder, head);
    if (!rc) rc = rpc_put_int32(&x.out, sign_extend(kind));
    int16_t status = 0;
    if ((rc = x.send(rc, inst, call, &status))) return rc;
    uint32_t said = 0;
    const uint8_t *data = nullptr;
    uint16_t got = 0;
    if (rpc_get_int32(&x.in, &said) || rpc_get_bytes(&x.in, &data, &got))
        return TAV_ERR_INVALID_RPC_PACKET;
    uint32_t n = got < said ? got : said;
    if (n > RPC_RAW_TRACK_MAX) n = RPC_RAW_TRACK_MAX;
    copy_block(buf, data, (uint16_t)n, n);
    *length = (int)n;
    return status;
}

int rpc_properties(DriverInstance *inst, CommsCallFn call, uint16_t handle)
{
    if (!inst || !inst->link) return TAV_ERR_BAD_POINTER;
    CommsInstance *link = (CommsInstance *)inst->link;
    Exchange x(CAP_STD, CAP_LARGE);
    int rc = x.begin(RPC_PROPERTIES, &handle);
    int16_t status = 0;
    if ((rc = x.send(rc, inst, call, &status))) return rc;
    uint16_t n = 0;
    if (rpc_get_uint16(&x.in, &n)) return TAV_ERR_INVALID_RPC_PACKET;
    free(link->funcs);
    link->funcs = nullptr;
    if (n) {
        if ((long)n * 2 > (long)x.in.remaining) return TAV_ERR_INVALID_RPC_PACKET;
        tavrin::MallocPtr<uint16_t> list((uint16_t *)calloc((size_t)n + 1, 2));
        if (!list) return TAV_ERR_OUT_OF_MEMORY;
        for (uint16_t i = 0; i < n; ++i) rpc_get_uint16(&x.in, &list.get()[i]);
        list.get()[n] = 0;
        link->funcs = list.release();
    }
    const char *desc = nullptr;
    if (rpc_get_string(&x.in, &desc)) return TAV_ERR_INVALID_RPC_PACKET;
    free(link->server_desc);
    link->server_desc = nullptr;
    if (desc && !(link->server_desc = tav_strdup(desc))) return TAV_ERR_OUT_OF_MEMORY;
    return status;
}

int rpc_get_comment(DriverInstance *inst, CommsCallFn call, uint16_t handle,
                               const char **comment)
{
    if (!comment) return TAV_ERR_BAD_POINTER;
    *comment = nullptr;
    Exchange x(CAP_STD, CAP_LARGE, comment_reply);
    int rc = x.begin(RPC_GET_COMMENT, &handle);
    int16_t status = 0;
    if ((rc = x.send(rc, inst, call, &status))) return rc;
    const char *text = nullptr;
    if (rpc_get_string(&x.in, &text)) return TAV_ERR_INVALID_RPC_PACKET;
    *comment = text;
    return status;
}

int rpc_set_comment(DriverInstance *inst, CommsCallFn call, uint16_t handle,
                               const char *comment)
{
    return status_only(inst, call, RPC_SET_COMMENT, handle, CAP_LARGE, CAP_LARGE,
                       [&](RpcCursor &c) { return rpc_put_string(&c, comment); });
}

}  // namespace tavrin
