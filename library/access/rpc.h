/* Remote procedure calls: the big-endian value encoding of request and
 * reply packets, and one client routine per remote function. */
#ifndef TAVRIN_ACCESS_RPC_H
#define TAVRIN_ACCESS_RPC_H

#include <stdint.h>

#include "comms.h"
#include "tavrin/driver.h"

namespace tavrin {

/* A marshalling position: bytes still free (request) or unread (reply). */
typedef struct RpcCursor {
    /* pos and remaining describe one position and must move together: after a 16-bit value, pos is
       two bytes further on and remaining two lower. The start is not kept, so code that needs the
       length of a finished packet must remember the starting pos or the capacity. */
    uint8_t *pos;
    /* Being signed 16-bit, this holds at most 32767, although serial_call takes lengths as
       uint16_t. A larger capacity stored here would normally turn negative. */
    int16_t remaining;
} RpcCursor;

/* Signed values travel through the same routine as their 16-bit pattern: -2 goes in as FFFEh and
   lies in the packet as FFh, FEh. */
int rpc_put_int16(RpcCursor *c, uint16_t value);
int rpc_put_int32(RpcCursor *c, uint32_t value);
/* length can name up to 65535 bytes, but a block above 32767 is more than a cursor can have free. */
int rpc_put_bytes(RpcCursor *c, const void *data, uint16_t length);
int rpc_put_string(RpcCursor *c, const char *text);
int rpc_put_geometry(RpcCursor *c, const DiscGeometry *g);
int rpc_put_sector_id(RpcCursor *c, const SectorId *id);

/* The unsigned and signed readers differ in how the same two bytes are taken: FFh, FEh is 65534
   here and -2 in rpc_get_int16. */
int rpc_get_uint16(RpcCursor *c, uint16_t *value);
int rpc_get_int16(RpcCursor *c, int16_t *value);
/* The result is unsigned despite the name: four FFh bytes give 4294967295, not -1. */
int rpc_get_int32(RpcCursor *c, uint32_t *value);
/* *length receives the block's length; may be null. */
int rpc_get_bytes(RpcCursor *c, const uint8_t **data, uint16_t *length);
int rpc_get_string(RpcCursor *c, const char **text);
int rpc_get_geometry(RpcCursor *c, DiscGeometry *g);
int rpc_get_sector_id(RpcCursor *c, SectorId *id);

/* Client and peer must agree on these numbers. Each is written out, so adding or reordering
   entries shifts no other function. */
enum {
    RPC_OPEN = 101,
    RPC_CREATE = 102,
    RPC_CLOSE = 103,
    RPC_DRIVE_STATUS = 104,
    RPC_READ_SECTOR = 105,
    RPC_READ_SECTOR_EXT = 107,
    RPC_WRITE_SECTOR = 108,
    RPC_WRITE_SECTOR_EXT = 110,
    RPC_FORMAT_TRACK = 114,
    RPC_READ_TRACK_EXT = 116,
    RPC_READ_TRACK = 117,
    RPC_PROBE_GEOMETRY = 121,
    RPC_READ_SECTOR_ID = 122,
    RPC_SEEK_TRACK = 124,
    RPC_OPTION_ENUM = 132,
    RPC_OPTION_SET = 133,
    RPC_OPTION_GET = 134,
    RPC_READ_TRACK_IDS = 135,
    RPC_READ_RAW_TRACK = 136,
    RPC_PROPERTIES = 139,
    RPC_GET_COMMENT = 140,
    RPC_SET_COMMENT = 141
};

/* The largest raw track that RPC_READ_RAW_TRACK brings back. */
#define RPC_RAW_TRACK_MAX 8992
/* The longest comment, in bytes without its NUL, that RPC_SET_COMMENT
 * carries; a longer one is refused before anything is sent. */
#define RPC_COMMENT_MAX 391

int rpc_open(DriverInstance *inst, CommsCallFn call, uint16_t *handle, const char *file,
             const char *type, const char *compression);
int rpc_create(DriverInstance *inst, CommsCallFn call, uint16_t *handle, const char *file,
               const char *type, const char *compression);
int rpc_close(DriverInstance *inst, CommsCallFn call, uint16_t handle);
int rpc_drive_status(DriverInstance *inst, CommsCallFn call, uint16_t handle,
                     const DiscGeometry *g, uint16_t head, uint8_t *status);
int rpc_read_sector(DriverInstance *inst, CommsCallFn call, uint16_t handle,
                    const DiscGeometry *g, void *buf, uint16_t cylinder, uint16_t head,
                    uint16_t sector);
int rpc_write_sector(DriverInstance *inst, CommsCallFn call, uint16_t handle,
                     const DiscGeometry *g, const void *buf, uint16_t cylinder, uint16_t head,
                     uint16_t sector);
int rpc_read_sector_ext(DriverInstance *inst, CommsCallFn call, uint16_t handle,
                        const DiscGeometry *g, void *buf, uint16_t cylinder, uint16_t head,
                        uint16_t id_cylinder, uint16_t id_head, uint16_t sector, uint16_t length,
                        int *deleted);
int rpc_write_sector_ext(DriverInstance *inst, CommsCallFn call, uint16_t handle,
                         const DiscGeometry *g, const void *buf, uint16_t cylinder, uint16_t head,
                         uint16_t id_cylinder, uint16_t id_head, uint16_t sector, uint16_t length,
                         int deleted);
/* The reply's geometry replaces *g. */
int rpc_format_track(DriverInstance *inst, CommsCallFn call, uint16_t handle, DiscGeometry *g,
                     uint16_t cylinder, uint16_t head, const SectorId *ids, uint8_t filler);
int rpc_read_track(DriverInstance *inst, CommsCallFn call, uint16_t handle, const DiscGeometry *g,
                   void *buf, uint16_t cylinder, uint16_t head);
int rpc_read_track_ext(DriverInstance *inst, CommsCallFn call, uint16_t handle,
                       const DiscGeometry *g, void *buf, uint16_t cylinder, uint16_t head,
                       uint16_t id_cylinder, uint16_t id_head);
int rpc_probe_geometry(DriverInstance *inst, CommsCallFn call, uint16_t handle, DiscGeometry *g);
int rpc_read_sector_id(DriverInstance *inst, CommsCallFn call, uint16_t handle,
                       const DiscGeometry *g, uint16_t cylinder, uint16_t head, SectorId *id);
int rpc_seek_track(DriverInstance *inst, CommsCallFn call, uint16_t handle, const DiscGeometry *g,
                   uint16_t cylinder, uint16_t head);
int rpc_option_enum(DriverInstance *inst, CommsCallFn call, uint16_t handle, int index,
                    const char **name);
int rpc_option_set(DriverInstance *inst, CommsCallFn call, uint16_t handle, const char *name,
                   int16_t value);
int rpc_option_get(DriverInstance *inst, CommsCallFn call, uint16_t handle, const char *name,
                   int16_t *value);
int rpc_read_track_ids(DriverInstance *inst, CommsCallFn call, uint16_t handle,
                       const DiscGeometry *g, uint16_t cylinder, uint16_t head, uint16_t *count,
                       SectorId **ids);
int rpc_read_raw_track(DriverInstance *inst, CommsCallFn call, uint16_t handle,
                       const DiscGeometry *g, void *buf, uint16_t cylinder, uint16_t head,
                       int kind, int *length);
int rpc_properties(DriverInstance *inst, CommsCallFn call, uint16_t handle);
int rpc_get_comment(DriverInstance *inst, CommsCallFn call, uint16_t handle, const char **comment);
int rpc_set_comment(DriverInstance *inst, CommsCallFn call, uint16_t handle, const char *comment);

}  // namespace tavrin

#endif
