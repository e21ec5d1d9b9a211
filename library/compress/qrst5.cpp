// QRST version 5 compression ("qrst5"): expansion only.
//
// File: the 796-byte QRST header (byte 795, the last description byte, is
// 2), one unread byte, at 797 the offset of the compressed data (32-bit
// LE), 20 unread bytes; at that offset one imploded stream holding every
// track's sector bytes in turn (cylinder 0 head 0, cylinder 0 head 1, ...).
// The expanded file is a plain QRST image: the header with byte 795 set to
// 0, then one raw record (cylinder, head, type 0, the track's bytes) per
// track.  The stream is cut into tracks, and the records numbered, by the
// geometry of the capacity byte, which is how the driver reads the file
// back: a boot sector that says otherwise (or a blank one that some probe
// takes for a single-sided disc) must not renumber the tracks, or the
// driver would find them on the wrong cylinders and heads.  A stream
// longer than 256 cylinders, which the records cannot number, is taken as
// corrupt.
#include <cstdio>
#include <cstring>

#include "implode.h"
#include "layer.h"
#include "tavrin/core/bytes.h"
#include "tavrin/errors.h"
#include "tavrin/helpers.h"
#include "tavrin/geometry.h"
#include "tavrin/qrst_header.h"

namespace tavrin {

namespace {

constexpr size_t kFileHeaderSize = 821;
constexpr size_t kOffsetField = 797;
constexpr uint8_t kCompressedMarker = 2;
constexpr size_t kInputSize = 1024;
constexpr uint8_t kTypeRaw = 0;
constexpr uint16_t kMaxCylinder = 255;   // a record holds the cylinder in one byte

struct Qrst5Instance {
    CompressInstance head;
    uint8_t input[kInputSize];
    uint8_t header[kFileHeaderSize];
    DiscGeometry geometry;
    uint16_t cylinder, head_no;
    uint32_t bytes_left;   // of the current track; 0 before a track starts
    FILE *in, *out;
    uint8_t write_failed;  // a write of the expanded file failed
    uint8_t too_long;      // the stream holds more tracks than a record can number
};

Qrst5Instance *as_qrst5(CompressInstance *self)
{
    if (!self || self->cls != &comp_class_qrst5) return nullptr;
    return reinterpret_cast<Qrst5Instance *>(self);
}

uint32_t track_bytes(const DiscGeometry &g) { return static_cast<uint32_t>(g.secsize) * g.sectors; }

unsigned qrst5_read_input(void *context, unsigned char **buf)
{
    auto *q = static_cast<Qrst5Instance *>(context);
    *buf = q->input;
    return static_cast<unsigned>(std::fread(q->input, 1, kInputSize, q->in));
}

int qrst5_write_track(void *context, unsigned char *data, unsigned length)
{
    auto *q = static_cast<Qrst5Instance *>(context);
    const DiscGeometry &g = q->geometry;
    while (length) {
        if (q->bytes_left == 0) {
            if (q->cylinder > kMaxCylinder) {
                q->too_long = 1;
                return 1;
            }
            const uint8_t rec[3] = {static_cast<uint8_t>(q->cylinder),
                                    static_cast<uint8_t>(q->head_no), kTypeRaw};
            if (tavrin::write_exact(q->out, rec, sizeof rec)) {
                q->write_failed = 1;
                return 1;
            }
            q->bytes_left = track_bytes(g);
            if (++q->head_no >= g.heads) {
                q->head_no = 0;
                ++q->cylinder;
            }
        }
        const unsigned n = length < q->bytes_left ? length : q->bytes_left;
        if (tavrin::write_exact(q->out, data, n)) {
            q->write_failed = 1;
            return 1;
        }
        data += n;
        length -= n;
        q->bytes_left -= n;
    }
    return 0;
}

int qrst5_decompress(Qrst5Instance *q, uint32_t offset)
{
    if (std::fseek(q->in, static_cast<long>(offset), SEEK_SET) != 0) return TAV_ERR_SYSTEM;
    int err = qrst_capacity_geometry(q->header[QRST_CAPACITY_OFFSET], &q->geometry);
    if (err) return err;
    q->cylinder = q->head_no = 0;
    q->bytes_left = 0;
    q->write_failed = q->too_long = 0;
    const int r = explode(qrst5_read_input, q, qrst5_write_track, q, nullptr, nullptr);
    switch (r) {
    case EXPLODE_OK: return TAV_ERR_NONE;
    case EXPLODE_OUT_STOPPED: return q->too_long ? TAV_ERR_COMPRESSED_CORRUPT : TAV_ERR_SYSTEM;
    case EXPLODE_IN_ENDED: return comp_short_read(q->in);   // a read error, or the file ends early
    default: return TAV_ERR_COMPRESSED_CORRUPT;
    }
}

int qrst5_open(CompressInstance *self)
{
    Qrst5Instance *q = as_qrst5(self);
    if (!q) return TAV_ERR_BAD_POINTER;
    q->in = q->out = nullptr;
    if (comp_open_source(self, &q->in) != TAV_ERR_NONE) return TAV_ERR_DISC_REJECTED;

    uint8_t *h = q->header;
    if (std::fread(h, 1, kFileHeaderSize, q->in) != kFileHeaderSize ||
        std::memcmp(h, "QRST", 4) != 0 || h[QRST_CAPACITY_OFFSET] < 1 ||
        h[QRST_CAPACITY_OFFSET] > QRST_CAPACITIES || h[QRST_MARKER_OFFSET] != kCompressedMarker)
        return comp_close_files(&q->in, &q->out, TAV_ERR_DISC_REJECTED);

    int err = comp_make_temp(self, &q->out);
    if (err == TAV_ERR_NONE) {
        const uint32_t offset = vstore_get_le32(h + kOffsetField);
        h[QRST_MARKER_OFFSET] = 0;
        err = tavrin::write_exact(q->out, h, QRST_HEADER_SIZE);
        if (!err) err = qrst5_decompress(q, offset);
    }
    self->read_only = 1;
    return comp_close_files(&q->in, &q->out, err);
}

}  // namespace

const CompressClass comp_class_qrst5 = {
    .inst_size = comp_instance_size<Qrst5Instance>(),
    .name = "qrst5",
    .desc = "QRST (v5) compression",
    .open = qrst5_open,
    .create = comp_expand_only_write<&comp_class_qrst5>,
    .commit = comp_expand_only_write<&comp_class_qrst5>,
    .abort = comp_expand_only_abort<&comp_class_qrst5>,
};

}  // namespace tavrin
