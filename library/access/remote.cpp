// The remote driver: a disc held by a server at the far end of a link.
//
// Disc name: <link class>:<link parameters>,<file>[,<type>[,<compression>]],
// for example serial:0,9600,disk.td0,tele,tdlzh.  The link class takes its
// prefix and parameters and hands back the rest; each slot is then one
// remote procedure call.  The server's RPC_PROPERTIES list says which
// functions it serves; a slot whose function is not listed answers
// TAV_ERR_NOT_SUPPORTED without traffic, unless REMOTE:TESTING is set.
//
// The comment travels back with RPC_SET_COMMENT at close, which answers the
// first failure among the comment, RPC_CLOSE and the link's own close.  A
// comment longer than RPC_SET_COMMENT carries cannot go back: the close
// reports that, unless it is the server's own comment, unchanged, which the
// server still holds.
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "comms.h"
#include "rpc.h"
#include "tavrin/helpers.h"

namespace tavrin {

namespace {

// Handled by this driver itself: remote_option_set and remote_option_get compare names with it,
// case-sensitively, before they consider the server.
constexpr const char TESTING_OPTION[] = "REMOTE:TESTING";

/* The disc: the common head, then a copy of the comment as the server gave
 * it at open (heap, or null). */
struct RemoteInstance {
    // Has to stay the first member, because the slots receive a DriverInstance pointer and cast it
    // to RemoteInstance. server_comment has to start out null: release_link frees it even when
    // attach failed before setting it.
    DriverInstance head;
    char *server_comment;
};

// Gives null both for a missing instance and for one without a link, so one test in the callers
// covers both.
CommsInstance *link_of(DriverInstance *inst)
{
    return inst ? (CommsInstance *)inst->link : nullptr;
}

/* Frees what the driver hung on the instance: function list, description,
 * the link itself and the server's comment. */
void release_link(DriverInstance *inst)
{
    // The comment copy belongs to the instance, not the link, so it is freed even when there is no
    // link. Both pointers are cleared, so a second call frees nothing twice. The link class's
    // close has to run before this, as the structure it works on goes here.
    RemoteInstance *ri = (RemoteInstance *)inst;
    free(ri->server_comment);
    ri->server_comment = nullptr;
    CommsInstance *link = link_of(inst);
    if (!link) return;
    free(link->funcs);
    free(link->server_desc);
    free(link);
    inst->link = nullptr;
}

// Picks the link class by the prefix of the name and opens it. On success inst->link holds the new
// link, and *rest, *type and *compression all point into one heap block: the caller frees *rest
// alone, once it has finished with the other two.
int remote_attach_comms(DriverInstance *inst, const char *name, char **rest, char **type,
                        char **compression)
{
    if (!inst || !name || !rest || !type || !compression) return TAV_ERR_BAD_POINTER;
    // As large as the whole name, so any tail of it fits together with its NUL.
    tavrin::MallocPtr<char> buf((char *)malloc(strlen(name) + 1));
    if (!buf) return TAV_ERR_OUT_OF_MEMORY;
    buf.get()[0] = '\0';
    for (int i = 0; comms_class_list[i]; ++i) {
        const CommsClass *cls = comms_class_list[i];
        size_t len = strlen(cls->name);
        // The colon test keeps a class name from matching a longer word: serial takes serial:0 but
        // not serialx:0. Reading name[len] stays in bounds, since len characters have just matched
        // and at least the NUL follows.
        if (strncmp(name, cls->name, len) != 0 || name[len] != ':') continue;
        CommsInstance *link = (CommsInstance *)calloc(1, cls->inst_size);
        if (!link) return TAV_ERR_OUT_OF_MEMORY;
        link->cls = cls;
        // Set before open runs, because open is given the instance and can reach its link only
        // through it.
        inst->link = link;
        int rc = cls->open(inst, name, buf.get());
        if (rc) {
            free(link);
            inst->link = nullptr;
            // A rejection lets a later class try the name; other errors end the search.
            if (rc == TAV_ERR_DISC_REJECTED) continue;
            return rc;
        }
        *type = nullptr;
        *compression = nullptr;
        // With disk.td0,tele,tdlzh in the buffer, the first comma ends disk.td0 and the second
        // parts tele from tdlzh. Without commas both stay null; a third comma stays inside the
        // compression text.
        if (char *comma = strchr(buf.get(), ',')) {
            *comma = '\0';
            *type = comma + 1;
            if (char *second = strchr(*type, ',')) {
                *second = '\0';
                *compression = second + 1;
            }
        }
        *rest = buf.release();
        return TAV_ERR_NONE;
    }
    return TAV_ERR_DISC_REJECTED;
}

// A null function list counts as everything served. That is the state before rpc_properties has
// run and also after a server sent an empty list. Otherwise the scan ends at the 0 entry, so
// function number 0 never counts as listed.
int remote_implements(DriverInstance *inst, uint16_t function)
{
    CommsInstance *link = link_of(inst);
    if (!link) return 0;
    if (!link->funcs || link->testing) return 1;
    for (const uint16_t *f = link->funcs; *f; ++f)
        if (*f == function) return 1;
    return 0;
}

// Common path of open and create: link, remote handle, function list, comment. Each step runs only
// while rc is 0, and a failure after the link is up closes it and frees what the driver hung on
// the instance.
int attach(DriverInstance *inst, const char *name, bool create)
{
    char *rest = nullptr, *type = nullptr, *compression = nullptr;
    int rc = remote_attach_comms(inst, name, &rest, &type, &compression);
    if (rc) return rc;
    CommsInstance *link = link_of(inst);
    CommsCallFn call = link->cls->call;
    uint16_t handle = 0;
    rc = create ? rpc_create(inst, call, &handle, rest, type, compression)
                : rpc_open(inst, call, &handle, rest, type, compression);
    // type and compression point into this block, so it can go only after the call that sends
    // them.
    free(rest);
    link->handle = handle;
    if (!rc) rc = rpc_properties(inst, call, link->handle);
    if (!rc) {
        const char *comment = nullptr;
        rc = rpc_get_comment(inst, call, link->handle, &comment);
        // The text still lies in the shared reply buffer that the next comment request overwrites.
        // The separate copy made below is what remote_close compares with.
        if (!rc && comment) rc = tav_set_comment(inst, comment);
        if (!rc && comment) {
            RemoteInstance *ri = (RemoteInstance *)inst;
            if (!(ri->server_comment = tav_strdup(comment))) rc = TAV_ERR_OUT_OF_MEMORY;
        }
    }
    if (rc) {
        // The link class closes first, while its structure still exists.
        link->cls->close(inst);
        release_link(inst);
    }
    return rc;
}

int remote_open(DriverInstance *inst, const char *name, DumpFn) { return attach(inst, name, false); }
int remote_create(DriverInstance *inst, const char *name) { return attach(inst, name, true); }

int remote_close(DriverInstance *inst)
{
    CommsInstance *link = link_of(inst);
    if (!link) return TAV_ERR_BAD_POINTER;
    CommsCallFn call = link->cls->call;
    int first = TAV_ERR_NONE;
    auto note = [&first](int rc) {
        if (!first) first = rc;
    };
    // A line that a call lost (timed out, or dropped) is not waited on
    // again for each message of the close: the loss is the close's answer.
    if (link->lost) note(link->lost);
    const char *comment = nullptr;
    if (!link->lost && remote_implements(inst, RPC_SET_COMMENT) &&
        tav_get_comment(inst, &comment) == 0) {
        const char *given = ((RemoteInstance *)inst)->server_comment;
        bool unchanged = comment && given && strcmp(comment, given) == 0;
        if (!(unchanged && strlen(comment) > RPC_COMMENT_MAX))
            note(rpc_set_comment(inst, call, link->handle, comment));
    }
    if (!link->lost) note(rpc_close(inst, call, link->handle));
    note(link->cls->close(inst));
    release_link(inst);
    return first;
}

/* The checks of every forwarding slot: instance, link, required pointer,
 * and whether the server serves the function. */
#define REMOTE_FORWARD(function, required, ...)                              \
    CommsInstance *link = link_of(inst);                                     \
    if (!link || !(required)) return TAV_ERR_BAD_POINTER;                    \
    if (!remote_implements(inst, function)) return TAV_ERR_NOT_SUPPORTED;    \
    return __VA_ARGS__

// The pointer test precedes the support test, so a null buffer gives TAV_ERR_BAD_POINTER even if
// the server lacks the function. buf has to hold g->secsize bytes.
int remote_read_sector(DriverInstance *inst, const DiscGeometry *g, void *buf, uint16_t cylinder,
                       uint16_t head, uint16_t sector)
{
    REMOTE_FORWARD(RPC_READ_SECTOR, g && buf,
                   rpc_read_sector(inst, link->cls->call, link->handle, g, buf, cylinder, head,
                                   sector));
}

int remote_write_sector(DriverInstance *inst, const DiscGeometry *g, const void *buf,
                        uint16_t cylinder, uint16_t head, uint16_t sector)
{
    REMOTE_FORWARD(RPC_WRITE_SECTOR, g && buf,
                   rpc_write_sector(inst, link->cls->call, link->handle, g, buf, cylinder, head,
                                    sector));
}

int remote_format_track(DriverInstance *inst, const DiscGeometry *g, uint16_t cylinder,
                        uint16_t head, const SectorId *ids, uint8_t filler)
{
    // The server's answer geometry goes into a copy: the caller's geometry
    // is not ours to change.
    DiscGeometry copy = g ? *g : DiscGeometry{};
    // With a null g the copy is an empty geometry that is never sent, because the macro returns
    // first. ids is required even for zero sectors, which is stricter than rpc_format_track.
    REMOTE_FORWARD(RPC_FORMAT_TRACK, g && ids,
                   rpc_format_track(inst, link->cls->call, link->handle, &copy, cylinder, head,
                                    ids, filler));
}

int remote_probe_geometry(DriverInstance *inst, DiscGeometry *g)
{
    REMOTE_FORWARD(RPC_PROBE_GEOMETRY, g,
                   rpc_probe_geometry(inst, link->cls->call, link->handle, g));
}

int remote_read_sector_id(DriverInstance *inst, const DiscGeometry *g, uint16_t cylinder,
                          uint16_t head, SectorId *id)
{
    REMOTE_FORWARD(RPC_READ_SECTOR_ID, g && id,
                   rpc_read_sector_id(inst, link->cls->call, link->handle, g, cylinder, head, id));
}

int remote_seek_track(DriverInstance *inst, const DiscGeometry *g, uint16_t cylinder,
                      uint16_t head)
{
    REMOTE_FORWARD(RPC_SEEK_TRACK, g,
                   rpc_seek_track(inst, link->cls->call, link->handle, g, cylinder, head));
}

int remote_drive_status(DriverInstance *inst, const DiscGeometry *g, uint16_t head,
                        uint8_t *status)
{
    REMOTE_FORWARD(RPC_DRIVE_STATUS, g && status,
                   rpc_drive_status(inst, link->cls->call, link->handle, g, head, status));
}

// deleted is both input and output and may be null, so it is not among the required pointers. buf
// has to hold length bytes, whatever g->secsize says.
int remote_read_sector_ext(DriverInstance *inst, const DiscGeometry *g, void *buf,
                           uint16_t cylinder, uint16_t head, uint16_t id_cylinder,
                           uint16_t id_head, uint16_t sector, uint16_t length, int *deleted)
{
    REMOTE_FORWARD(RPC_READ_SECTOR_EXT, g && buf,
                   rpc_read_sector_ext(inst, link->cls->call, link->handle, g, buf, cylinder,
                                       head, id_cylinder, id_head, sector, length, deleted));
}

int remote_write_sector_ext(DriverInstance *inst, const DiscGeometry *g, const void *buf,
                            uint16_t cylinder, uint16_t head, uint16_t id_cylinder,
                            uint16_t id_head, uint16_t sector, uint16_t length, int deleted)
{
    REMOTE_FORWARD(RPC_WRITE_SECTOR_EXT, g && buf,
                   rpc_write_sector_ext(inst, link->cls->call, link->handle, g, buf, cylinder,
                                        head, id_cylinder, id_head, sector, length, deleted));
}

// buf has to hold g->sectors * g->secsize bytes, for example 9 * 512 = 4608.
int remote_read_track(DriverInstance *inst, const DiscGeometry *g, void *buf, uint16_t cylinder,
                      uint16_t head)
{
    REMOTE_FORWARD(RPC_READ_TRACK, g && buf,
                   rpc_read_track(inst, link->cls->call, link->handle, g, buf, cylinder, head));
}

int remote_read_track_ext(DriverInstance *inst, const DiscGeometry *g, void *buf,
                          uint16_t cylinder, uint16_t head, uint16_t id_cylinder, uint16_t id_head)
{
    REMOTE_FORWARD(RPC_READ_TRACK_EXT, g && buf,
                   rpc_read_track_ext(inst, link->cls->call, link->handle, g, buf, cylinder, head,
                                      id_cylinder, id_head));
}

// The name handed out lies in a reply buffer common to all remote discs and lasts until the next
// enumeration. REMOTE:TESTING is not added to what the server lists.
int remote_option_enum(DriverInstance *inst, int index, const char **name)
{
    REMOTE_FORWARD(RPC_OPTION_ENUM, name,
                   rpc_option_enum(inst, link->cls->call, link->handle, index, name));
}

int remote_option_set(DriverInstance *inst, const char *name, int16_t value)
{
    CommsInstance *link = link_of(inst);
    if (!link || !name) return TAV_ERR_BAD_POINTER;
    // Answered before the support test, so it works with a server that has no option functions.
    if (strcmp(name, TESTING_OPTION) == 0) {
        // Any non-zero value turns testing on, negative ones included: -1 is stored as 65535, and
        // remote_option_get turns it back into -1.
        link->testing = (uint16_t)value;
        return TAV_ERR_NONE;
    }
    if (!remote_implements(inst, RPC_OPTION_SET)) return TAV_ERR_NOT_SUPPORTED;
    return rpc_option_set(inst, link->cls->call, link->handle, name, value);
}

int remote_option_get(DriverInstance *inst, const char *name, int16_t *value)
{
    CommsInstance *link = link_of(inst);
    if (!link || !name || !value) return TAV_ERR_BAD_POINTER;
    if (strcmp(name, TESTING_OPTION) == 0) {
        *value = (int16_t)link->testing;
        return TAV_ERR_NONE;
    }
    if (!remote_implements(inst, RPC_OPTION_GET)) return TAV_ERR_NOT_SUPPORTED;
    return rpc_option_get(inst, link->cls->call, link->handle, name, value);
}

// On success *ids is a heap array for the caller to free, or null when *count is 0.
int remote_read_track_ids(DriverInstance *inst, const DiscGeometry *g, uint16_t cylinder,
                          uint16_t head, uint16_t *count, SectorId **ids)
{
    REMOTE_FORWARD(RPC_READ_TRACK_IDS, g && count && ids,
                   rpc_read_track_ids(inst, link->cls->call, link->handle, g, cylinder, head,
                                      count, ids));
}

// No size is passed for buf, so it has to hold RPC_RAW_TRACK_MAX bytes, the most that can be
// copied.
int remote_read_raw_track(DriverInstance *inst, const DiscGeometry *g, void *buf,
                          uint16_t cylinder, uint16_t head, int kind, int *length)
{
    REMOTE_FORWARD(RPC_READ_RAW_TRACK, g && buf && length,
                   rpc_read_raw_track(inst, link->cls->call, link->handle, g, buf, cylinder,
                                      head, kind, length));
}

} // namespace

const DriverClass tav_class_remote = {
    .inst_size = tav_instance_size<RemoteInstance>(),
    .names = "remote\0",
    .desc = "Remote Tavrin instance",
    .open = remote_open,
    .create = remote_create,
    .close = remote_close,
    .read_sector = remote_read_sector,
    .write_sector = remote_write_sector,
    .format_track = remote_format_track,
    .probe_geometry = remote_probe_geometry,
    .read_sector_id = remote_read_sector_id,
    .seek_track = remote_seek_track,
    .drive_status = remote_drive_status,
    .read_sector_ext = remote_read_sector_ext,
    .write_sector_ext = remote_write_sector_ext,
    .read_track = remote_read_track,
    .read_track_ext = remote_read_track_ext,
    .option_enum = remote_option_enum,
    .option_set = remote_option_set,
    .option_get = remote_option_get,
    .read_track_ids = remote_read_track_ids,
    .read_raw_track = remote_read_raw_track,
};

// A remote disc ("<link>:...") is no local file.
int tav_remote_path(const DriverClass *, const char *name, int, char **file, uint64_t *,
                    uint64_t *)
{
    *file = nullptr;
    if (!name) return 0;
    for (int i = 0; comms_class_list[i]; ++i) {
        size_t len = strlen(comms_class_list[i]->name);
        if (strncmp(name, comms_class_list[i]->name, len) == 0 && name[len] == ':') return 1;
    }
    return 0;
}

}  // namespace tavrin
