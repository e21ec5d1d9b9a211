// Teledisk advanced compression ("tdlzh"): expansion only.
//
// File: the 12-byte Teledisk header with the signature "td" (volume
// sequence 0, header CRC over bytes 0 to 9), then the rest of the plain file
// coded as one LZSS stream:
//   - symbols 0..255 are literals, 256..313 matches of 3..60 bytes, coded by
//     an adaptive Huffman tree of 314 leaves that is updated after every
//     symbol and rebuilt when its root's frequency reaches 0x8000;
//   - a match is followed by its distance back into a 4096-byte window: the
//     upper six bits by a variable-length code read through two 256-entry
//     tables, the lower six bits plain;
//   - the window starts as 4036 spaces, the writing position at 4036.
// The stream carries neither its length nor a check: it ends where the file
// ends.  Bits are served while enough are held, so the last symbols of a
// stream are never lost; the expansion stops when no complete code is left.
// The expanded file is the same header with the signature "TD" and a new
// CRC, then the expanded bytes.
#include "tdlzh.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "layer.h"
#include "tavrin/core/bytes.h"
#include "tavrin/errors.h"
#include "tavrin/helpers.h"
#include "tavrin/td_crc.h"

namespace tavrin {

namespace {

constexpr size_t kHeaderSize = 12;
constexpr size_t kHeaderCrcOffset = 10;
constexpr uint16_t kRingStart = TDLZH_RING_SIZE - TDLZH_MAX_MATCH;  // 4036
constexpr uint16_t kRingMask = TDLZH_RING_SIZE - 1;
constexpr uint8_t kRingFill = 0x20;
constexpr int kFirstMatchSymbol = 256;  // a match of THRESHOLD + 1 bytes

// The position tables: the upper six bits of a distance, and the length of
// its code, for each value of the next eight input bits.
struct PositionTables {
    std::array<uint8_t, 256> upper{};
    std::array<uint8_t, 256> length{};
};

constexpr PositionTables make_position_tables()
{
    // Runs of (values, entries per value) for the upper bits, in rising order.
    constexpr int upper_runs[][2] = {{1, 32}, {3, 16}, {8, 8}, {12, 4}, {24, 2}, {16, 1}};
    // Runs of (code length, entries) for the lengths.
    constexpr int length_runs[][2] = {{3, 32}, {4, 48}, {5, 64}, {6, 48}, {7, 48}, {8, 16}};
    PositionTables t;
    int index = 0, value = 0;
    for (const auto &run : upper_runs)
        for (int v = 0; v < run[0]; ++v, ++value)
            for (int k = 0; k < run[1]; ++k) t.upper[index++] = static_cast<uint8_t>(value);
    index = 0;
    for (const auto &run : length_runs)
        for (int k = 0; k < run[1]; ++k) t.length[index++] = static_cast<uint8_t>(run[0]);
    return t;
}

constexpr PositionTables kPosition = make_position_tables();
static_assert(kPosition.upper[255] == 63 && kPosition.length[255] == 8);

TdlzhInstance *as_tdlzh(CompressInstance *self)
{
    if (!self || self->cls != &comp_class_tdlzh) return nullptr;
    return reinterpret_cast<TdlzhInstance *>(self);
}

// ---- bit reader ----

// Tops the bit buffer up to more than 8 bits while the input lasts.
inline void fill_bits(TdlzhInstance *t)
{
    while (t->bit_count <= 8) {
        if (t->block_pos >= t->block_count) {
            if (t->input_done) return;
            size_t got = std::fread(t->in_block, 1, sizeof t->in_block, t->in);
            if (got == 0) {
                if (std::ferror(t->in)) t->read_error = 1;
                t->input_done = 1;
                return;
            }
            t->block_count = static_cast<uint16_t>(got);
            t->block_pos = 0;
        }
        t->bit_buf = static_cast<uint16_t>(t->bit_buf | (t->in_block[t->block_pos++] << (8 - t->bit_count)));
        t->bit_count = static_cast<uint8_t>(t->bit_count + 8);
    }
}

inline int get_bit(TdlzhInstance *t)
{
    fill_bits(t);
    if (t->bit_count == 0) return -1;
    int bit = t->bit_buf >> 15;
    t->bit_buf = static_cast<uint16_t>(t->bit_buf << 1);
    t->bit_count--;
    return bit;
}

inline int get_byte(TdlzhInstance *t)
{
    fill_bits(t);
    if (t->bit_count < 8) return -1;
    int byte = t->bit_buf >> 8;
    t->bit_buf = static_cast<uint16_t>(t->bit_buf << 8);
    t->bit_count = static_cast<uint8_t>(t->bit_count - 8);
    return byte;
}

// ---- adaptive Huffman tree ----

}  // namespace

void tdlzh_start_huff(TdlzhInstance *t)
{
    for (int s = 0; s < TDLZH_SYMBOLS; ++s) {
        t->freq[s] = 1;
        t->child[s] = static_cast<uint16_t>(s + TDLZH_NODES);
        t->parent[s + TDLZH_NODES] = static_cast<uint16_t>(s);
    }
    for (int i = 0, j = TDLZH_SYMBOLS; j <= TDLZH_ROOT; i += 2, ++j) {
        t->freq[j] = static_cast<uint16_t>(t->freq[i] + t->freq[i + 1]);
        t->child[j] = static_cast<uint16_t>(i);
        t->parent[i] = t->parent[i + 1] = static_cast<uint16_t>(j);
    }
    t->freq[TDLZH_NODES] = 0xFFFF;
    t->parent[TDLZH_ROOT] = 0;
}

namespace {

// Rebuilds the tree with halved frequencies.
void reconst(TdlzhInstance *t)
{
    int j = 0;
    for (int i = 0; i < TDLZH_NODES; ++i) {
        if (t->child[i] >= TDLZH_NODES) {
            t->freq[j] = static_cast<uint16_t>((t->freq[i] + 1) / 2);
            t->child[j] = t->child[i];
            ++j;
        }
    }
    for (int i = 0, node = TDLZH_SYMBOLS; node < TDLZH_NODES; i += 2, ++node) {
        uint16_t f = static_cast<uint16_t>(t->freq[i] + t->freq[i + 1]);
        int k = node - 1;
        while (k >= 0 && f < t->freq[k]) --k;
        ++k;
        size_t moved = static_cast<size_t>(node - k);
        std::memmove(&t->freq[k + 1], &t->freq[k], moved * sizeof t->freq[0]);
        t->freq[k] = f;
        std::memmove(&t->child[k + 1], &t->child[k], moved * sizeof t->child[0]);
        t->child[k] = static_cast<uint16_t>(i);
    }
    for (int i = 0; i < TDLZH_NODES; ++i) {
        uint16_t c = t->child[i];
        if (c >= TDLZH_NODES)
            t->parent[c] = static_cast<uint16_t>(i);
        else
            t->parent[c] = t->parent[c + 1] = static_cast<uint16_t>(i);
    }
}

}  // namespace

// Counts one more occurrence of the symbol and keeps the frequencies sorted.
void tdlzh_update(TdlzhInstance *t, int symbol)
{
    if (t->freq[TDLZH_ROOT] == TDLZH_MAX_FREQ) reconst(t);
    int c = t->parent[symbol + TDLZH_NODES];
    do {
        uint16_t k = ++t->freq[c];
        int l = c + 1;
        if (k > t->freq[l]) {
            while (k > t->freq[++l]) {
            }
            --l;
            t->freq[c] = t->freq[l];
            t->freq[l] = k;

            uint16_t i = t->child[c];
            t->parent[i] = static_cast<uint16_t>(l);
            if (i < TDLZH_NODES) t->parent[i + 1] = static_cast<uint16_t>(l);

            uint16_t j = t->child[l];
            t->child[l] = i;
            t->parent[j] = static_cast<uint16_t>(c);
            if (j < TDLZH_NODES) t->parent[j + 1] = static_cast<uint16_t>(c);
            t->child[c] = j;
            c = l;
        }
        c = t->parent[c];
    } while (c != 0);
}

namespace {

// A symbol 0..313, or -1 when the input holds no complete code.
int decode_char(TdlzhInstance *t)
{
    unsigned c = t->child[TDLZH_ROOT];
    while (c < TDLZH_NODES) {
        int bit = get_bit(t);
        if (bit < 0) return -1;
        c = t->child[c + static_cast<unsigned>(bit)];
    }
    int symbol = static_cast<int>(c) - TDLZH_NODES;
    tdlzh_update(t, symbol);
    return symbol;
}

// A distance 0..4095, or -1 when the input holds no complete code.
int decode_position(TdlzhInstance *t)
{
    int i = get_byte(t);
    if (i < 0) return -1;
    int upper = kPosition.upper[i];
    for (int extra = kPosition.length[i] - 2; extra > 0; --extra) {
        int bit = get_bit(t);
        if (bit < 0) return -1;
        i = (i << 1) + bit;
    }
    return (upper << 6) | (i & 0x3F);
}

// ---- expansion ----

int tdlzh_decompress(TdlzhInstance *t)
{
    uint8_t header[kHeaderSize];
    if (int err = comp_read_exact(t->in, header, kHeaderSize)) return err;
    tdlzh_init(t);

    header[0] = 'T';
    header[1] = 'D';
    vstore_put_le16(td_crc16(header, kHeaderCrcOffset), header + kHeaderCrcOffset);
    if (int err = tavrin::write_exact(t->out, header, kHeaderSize)) return err;

    unsigned long total = 0;
    for (;;) {
        uint16_t got = tdlzh_decode(t, TDLZH_BLOCK, t->out_piece);
        if (t->read_error) return TAV_ERR_SYSTEM;
        total += got;
        if (total > COMP_MAX_EXPANDED) return TAV_ERR_COMPRESSED_CORRUPT;
        if (int err = tavrin::write_exact(t->out, t->out_piece, got)) return err;
        if (got < TDLZH_BLOCK) break;
    }
    t->head.read_only = 1;
    return TAV_ERR_NONE;
}

int tdlzh_open(CompressInstance *self)
{
    TdlzhInstance *t = as_tdlzh(self);
    if (!t) return TAV_ERR_BAD_POINTER;
    t->in = t->out = nullptr;
    if (comp_open_source(self, &t->in) != TAV_ERR_NONE) return TAV_ERR_DISC_REJECTED;

    uint8_t header[kHeaderSize];
    if (std::fread(header, 1, kHeaderSize, t->in) != kHeaderSize || header[0] != 't' ||
        header[1] != 'd' || header[2] != 0 ||
        vstore_get_le16(header + kHeaderCrcOffset) != td_crc16(header, kHeaderCrcOffset))
        return comp_close_files(&t->in, &t->out, TAV_ERR_DISC_REJECTED);

    std::rewind(t->in);
    int err = comp_make_temp(self, &t->out);
    if (err == TAV_ERR_NONE) err = tdlzh_decompress(t);
    return comp_close_files(&t->in, &t->out, err);
}

}  // namespace

void tdlzh_init(TdlzhInstance *t)
{
    t->block_count = t->block_pos = 0;
    t->bit_buf = 0;
    t->bit_count = 0;
    t->input_done = t->read_error = 0;
    t->copy_len = t->copy_index = t->copy_start = 0;
    tdlzh_start_huff(t);
    std::memset(t->ring, kRingFill, kRingStart);
    std::memset(t->ring + kRingStart, 0, TDLZH_RING_SIZE - kRingStart);
    t->ring_pos = kRingStart;
}

uint16_t tdlzh_decode(TdlzhInstance *t, uint16_t n, uint8_t *buf)
{
    uint16_t count = 0;
    while (count < n) {
        if (t->copy_len) {
            while (t->copy_index < t->copy_len && count < n) {
                uint8_t b = t->ring[(t->copy_start + t->copy_index) & kRingMask];
                buf[count++] = b;
                t->ring[t->ring_pos] = b;
                t->ring_pos = (t->ring_pos + 1) & kRingMask;
                t->copy_index++;
            }
            if (t->copy_index == t->copy_len) t->copy_len = t->copy_index = 0;
            continue;
        }
        int c = decode_char(t);
        if (c < 0) break;
        if (c < 256) {
            buf[count++] = static_cast<uint8_t>(c);
            t->ring[t->ring_pos] = static_cast<uint8_t>(c);
            t->ring_pos = (t->ring_pos + 1) & kRingMask;
        } else {
            int p = decode_position(t);
            if (p < 0) break;
            t->copy_start = static_cast<uint16_t>((t->ring_pos - p - 1) & kRingMask);
            t->copy_len = static_cast<uint16_t>(c - kFirstMatchSymbol + TDLZH_THRESHOLD + 1);
            t->copy_index = 0;
        }
    }
    return count;
}

const CompressClass comp_class_tdlzh = {
    .inst_size = comp_instance_size<TdlzhInstance>(),
    .name = "tdlzh",
    .desc = "TeleDisk advanced compression",
    .open = tdlzh_open,
    .create = comp_expand_only_write<&comp_class_tdlzh>,
    .commit = comp_expand_only_write<&comp_class_tdlzh>,
    .abort = comp_expand_only_abort<&comp_class_tdlzh>,
};

}  // namespace tavrin
