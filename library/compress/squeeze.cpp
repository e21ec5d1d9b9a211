// Squeeze ("sq"): expansion, and squeezing back at commit.
//
// File (little-endian):
//   0     2      signature 76 FF
//   2     2      checksum: sum of the unsqueezed bytes, modulo 65536
//   4     n + 1  the unsqueezed file's name, zero-ended
//   5+n   2      node count N (0 to 514)
//   7+n   4N     node table: left then right child of each node, signed
//                16-bit; >= 0 a node number, < 0 the complement of a symbol
//   ...          the codes, packed from the least significant bit upward
// Symbols are the bytes 0..255 and the end symbol 256; node 0 is the root.
// Under the Huffman coding lies a run-length code: a run of 4 to 255 equal
// bytes b is b 90 n, every byte 90 is 90 00, runs of 90 are not coded.
//
// A commit squeezes the temporary file into a new file beside the
// compressed one, which replaces it only once it is complete.
#include "squeeze.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "layer.h"
#include "tavrin/core/bytes.h"
#include "tavrin/errors.h"
#include "tavrin/helpers.h"
#include "tavrin/rewrite.h"
#include "tavrin/tempfile.h"
#include "tavrin/text.h"

namespace tavrin {

namespace {

// Converts between the squeezed file and the plain temporary file in both directions, working on
// one SqInstance. Opening checks the signature and then runs sq_unsqueeze, where each decoded
// symbol passes through the run-length decoder to the output. Committing runs sq_squeeze, which
// reads the temporary file twice through sq_rle_scan: the first pass counts symbols for the tree,
// the second writes their codes. Both passes must produce the same symbols, or the second would
// meet one that has no code. The run, bit and checksum fields serve both directions, so every
// conversion resets them before use.
constexpr uint8_t kSignature[2] = {0x76, 0xFF};
// One past the last node number, so it can't be mistaken for a real parent, and it still fits the
// signed 16-bit parent field.
constexpr uint16_t kNoParent = SQ_MAX_NODES;
constexpr uint16_t kRunMin = 4;         // shorter runs are coded byte by byte
constexpr uint16_t kRunMax = 255;
constexpr size_t kMaxKeptName = 255;    // longer stored names are not kept

SqInstance *as_sq(CompressInstance *self)
{
    // The cast below is valid because head is the first member of SqInstance; the class check
    // ensures that the record really is one of this method's.
    if (!self || self->cls != &comp_class_sq) return nullptr;
    return reinterpret_cast<SqInstance *>(self);
}

// ---- expansion ----

int get_byte(SqInstance *sq, uint8_t *b)
{
    int c = std::getc(sq->in);
    if (c == EOF) return comp_short_read(sq->in);
    *b = static_cast<uint8_t>(c);
    return TAV_ERR_NONE;
}

// Leaves *w untouched on failure, so callers initialise it or return at once.
int get_uword(SqInstance *sq, uint16_t *w)
{
    uint8_t b[2];
    if (int err = comp_read_exact(sq->in, b, 2)) return err;
    *w = vstore_get_le16(b);
    return TAV_ERR_NONE;
}

// Reads a child entry. The bytes BE FF give 0xFFBE, which is -66 as a signed value, the complement
// of symbol 65.
int get_word(SqInstance *sq, int16_t *w)
{
    uint16_t u = 0;
    int err = get_uword(sq, &u);
    *w = static_cast<int16_t>(u);
    return err;
}

int out_byte(SqInstance *sq, uint8_t b)
{
    // Counted before writing, so a small file full of long runs is stopped at the limit instead of
    // filling the disc.
    if (++sq->expanded > COMP_MAX_EXPANDED) return TAV_ERR_COMPRESSED_CORRUPT;
    if (std::putc(b, sq->out) == EOF) return TAV_ERR_SYSTEM;
    // The checksum covers the bytes after run expansion, the same bytes that sq_rle_scan sums when
    // squeezing.
    sq->checksum = static_cast<uint16_t>(sq->checksum + b);
    return TAV_ERR_NONE;
}

// The run-length decoder, fed one byte at a time; the byte that a run may
// repeat is held back in run_symbol.
int unrle(SqInstance *sq, uint8_t c)
{
    int err = TAV_ERR_NONE;
    // run_count is 1 only when the previous byte was the mark, so c is a count here and not data,
    // even if c is itself 0x90.
    if (sq->run_count == 1) {
        if (c == 0) {
            // A zero count means a literal 0x90. The held byte comes before it in the data and has
            // to go out first.
            if (sq->run_symbol >= 0) err = out_byte(sq, static_cast<uint8_t>(sq->run_symbol));
            if (!err) err = out_byte(sq, SQ_RUN_MARK);
        } else if (sq->run_symbol < 0) {
            err = TAV_ERR_COMPRESSED_CORRUPT;  // a run with no byte to repeat
        } else {
            // The count includes the held byte, which has not been written yet: 41 90 05 gives
            // five bytes 41, not six.
            for (unsigned i = 0; i < c && !err; ++i)
                err = out_byte(sq, static_cast<uint8_t>(sq->run_symbol));
        }
        sq->run_count = 0;
        // The held byte is used up, so a second mark and non-zero count straight after this one
        // has nothing to repeat and is rejected.
        sq->run_symbol = -1;
    } else if (c == SQ_RUN_MARK) {
        sq->run_count = 1;
    } else {
        // A new byte proves that the held one is not the start of a run, so the held one is
        // written and the new one takes its place.
        if (sq->run_symbol >= 0) err = out_byte(sq, static_cast<uint8_t>(sq->run_symbol));
        sq->run_symbol = c;
    }
    return err;
}

// Reads the stored name; keeps it when it is of a sensible length.
int read_stored_name(SqInstance *sq)
{
    char name[kMaxKeptName + 1];
    size_t len = 0;
    bool keep = true;
    for (;;) {
        uint8_t b = 0;
        int err = get_byte(sq, &b);
        if (err) return err;
        if (b == 0) break;
        // An overlong name is still read up to its zero byte, because the node count follows
        // directly after it.
        if (len < kMaxKeptName)
            name[len++] = static_cast<char>(b);
        else
            keep = false;
    }
    name[len] = '\0';
    std::free(sq->stored_name);
    // Null after an empty or overlong name, or when the copy fails; this does not fail the
    // expansion, as sq_squeeze then derives a name from the file's own.
    sq->stored_name = keep && len ? tav_strdup(name) : nullptr;
    return TAV_ERR_NONE;
}

}  // namespace

int sq_unsqueeze(SqInstance *sq)
{
    sq->checksum = 0;
    sq->expanded = 0;
    uint8_t sig[2];
    if (int err = comp_read_exact(sq->in, sig, 2)) return err;
    if (std::memcmp(sig, kSignature, 2) != 0) return TAV_ERR_COMPRESSED_CORRUPT;
    uint16_t stored_sum = 0, count = 0;
    int err = get_uword(sq, &stored_sum);
    if (!err) err = read_stored_name(sq);
    if (!err) err = get_uword(sq, &count);
    if (err) return err;
    if (count > SQ_MAX_NODES) return TAV_ERR_COMPRESSED_CORRUPT;
    for (uint16_t i = 0; i < count && !err; ++i) {
        err = get_word(sq, &sq->nodes[i].left);
        if (!err) err = get_word(sq, &sq->nodes[i].right);
    }
    if (err) return err;

    sq->bit_byte = 0;
    sq->bit_pos = 8;
    sq->run_symbol = -1;
    sq->run_count = 0;
    int node = 0;
    while (count != 0) {
        if (sq->bit_pos == 8) {
            if ((err = get_byte(sq, &sq->bit_byte))) return err;
            sq->bit_pos = 0;
        }
        int bit = (sq->bit_byte >> sq->bit_pos++) & 1;
        int child = bit ? sq->nodes[node].right : sq->nodes[node].left;
        if (child >= 0) {
            if (child >= count) return TAV_ERR_COMPRESSED_CORRUPT;
            node = child;
            continue;
        }
        int symbol = -child - 1;
        if (symbol == SQ_END_SYMBOL) break;
        if ((err = unrle(sq, static_cast<uint8_t>(symbol)))) return err;
        node = 0;
    }
    if (sq->run_symbol >= 0 && (err = out_byte(sq, static_cast<uint8_t>(sq->run_symbol))))
        return err;
    return sq->checksum == stored_sum ? TAV_ERR_NONE : TAV_ERR_COMPRESSED_CORRUPT;
}

namespace {

// ---- squeezing ----

int rle_flush(SqInstance *sq, SqSymbolFn fn)
{
    int err = TAV_ERR_NONE;
    if (sq->run_symbol >= 0) {
        // Coding a run takes three symbols, so it pays only from four bytes on: 41 41 41 stays as
        // it is, while five bytes 41 become 41 90 05. Marks are excluded because each one has to
        // be followed by a zero.
        if (sq->run_count >= kRunMin && sq->run_symbol != SQ_RUN_MARK) {
            if (!(err = fn(sq, sq->run_symbol)) && !(err = fn(sq, SQ_RUN_MARK)))
                err = fn(sq, sq->run_count);
        } else {
            for (uint16_t i = 0; i < sq->run_count && !err; ++i) {
                err = fn(sq, sq->run_symbol);
                if (!err && sq->run_symbol == SQ_RUN_MARK) err = fn(sq, 0);
            }
        }
    }
    sq->run_count = 0;
    return err;
}

}  // namespace

int sq_rle_scan(SqInstance *sq, SqSymbolFn fn)
{
    sq->run_symbol = -1;
    sq->run_count = 0;
    uint8_t block[4096];
    size_t got;
    int err = TAV_ERR_NONE;
    while (!err && (got = std::fread(block, 1, sizeof block, sq->in)) > 0) {
        for (size_t i = 0; i < got && !err; ++i) {
            uint8_t c = block[i];
            sq->checksum = static_cast<uint16_t>(sq->checksum + c);
            if (c == sq->run_symbol) {
                if (++sq->run_count == kRunMax) {
                    err = rle_flush(sq, fn);
                    sq->run_symbol = -1;
                }
            } else {
                err = rle_flush(sq, fn);
                sq->run_symbol = c;
                sq->run_count = 1;
            }
        }
    }
    if (err) return err;
    if (std::ferror(sq->in)) return TAV_ERR_SYSTEM;
    err = rle_flush(sq, fn);
    if (!err) {
        sq->run_symbol = SQ_END_SYMBOL;
        sq->run_count = 1;
        err = rle_flush(sq, fn);
        sq->run_symbol = -1;
    }
    std::rewind(sq->in);
    return err;
}

namespace {

int count_symbol(SqInstance *sq, int symbol)
{
    if (symbol < 0 || symbol > SQ_END_SYMBOL) return TAV_ERR_COMPRESSED_CORRUPT;
    // Leaf weights lie after the 514 node weights, so symbol 65 is counted at index 579.
    sq->weights[SQ_MAX_NODES + symbol]++;
    return TAV_ERR_NONE;
}

// The lowest non-zero weight, the first entry on equal weights.
int find_min(const SqInstance *sq, int skip)
{
    uint32_t best = 0xFFFFFFFFu;
    int found = -1;
    for (int i = 0; i < SQ_WEIGHTS; ++i) {
        if (i == skip || sq->weights[i] == 0) continue;
        // The strict comparison keeps the earlier entry on a tie, and since nodes come before
        // leaves in the array, a node wins over a leaf of equal weight.
        if (sq->weights[i] < best) {
            best = sq->weights[i];
            found = i;
        }
    }
    return found;
}

// Records the link in both directions: the slot serves the stored table, the parent entry lets
// encode_symbol climb from a leaf. Index 579 is leaf 65 and is stored as -66.
void link_child(SqInstance *sq, int child, int16_t node, int16_t *slot)
{
    if (child < SQ_MAX_NODES) {
        *slot = static_cast<int16_t>(child);
        sq->nodes[child].parent = node;
    } else {
        *slot = static_cast<int16_t>(~(child - SQ_MAX_NODES));
        sq->leaf_parent[child - SQ_MAX_NODES] = static_cast<uint16_t>(node);
    }
}

void make_node(SqInstance *sq, int a, int b)
{
    int16_t n = static_cast<int16_t>(sq->next_node);
    SqNode *node = &sq->nodes[n];
    node->parent = static_cast<int16_t>(kNoParent);
    link_child(sq, a, n, &node->left);
    link_child(sq, b, n, &node->right);
    // When a symbol is paired with itself its weight counts once. The children's weights are
    // cleared only after the sum is taken, which removes them from later searches by find_min.
    sq->weights[n] = sq->weights[a] + (a == b ? 0 : sq->weights[b]);
    sq->weights[a] = 0;
    sq->weights[b] = 0;
}

int build_tree(SqInstance *sq)
{
    sq->checksum = 0;
    std::memset(sq->weights, 0, sizeof sq->weights);
    for (auto &node : sq->nodes) node = SqNode{static_cast<int16_t>(kNoParent), 0, 0};
    for (auto &p : sq->leaf_parent) p = kNoParent;
    int err = sq_rle_scan(sq, count_symbol);
    if (err) return err;

    // Nodes are handed out from 513 downward, so a parent has a lower number than its children and
    // the root, made last, is at next_node + 1.
    sq->next_node = SQ_MAX_NODES - 1;
    sq->live_weights = 0;
    for (uint32_t w : sq->weights)
        if (w) sq->live_weights++;
    // Happens only for empty input, where the end symbol is the sole one counted. A node with that
    // symbol on both sides gives it a one-bit code; without a node it would have none.
    if (sq->live_weights == 1) {
        int a = find_min(sq, -1);
        make_node(sq, a, a);
        sq->next_node--;
    }
    // Each turn replaces two live weights with their sum. At most 257 symbols need 256 nodes, so
    // the numbers used stay within 258 to 513.
    while (sq->live_weights > 1) {
        int a = find_min(sq, -1);
        int b = find_min(sq, a);
        make_node(sq, a, b);
        sq->next_node--;
        sq->live_weights--;
    }
    return TAV_ERR_NONE;
}

int put_byte(SqInstance *sq, uint8_t b)
{
    return std::putc(b, sq->out) == EOF ? TAV_ERR_SYSTEM : TAV_ERR_NONE;
}

int put_word(SqInstance *sq, uint16_t w)
{
    uint8_t b[2];
    vstore_put_le16(w, b);
    return tavrin::write_exact(sq->out, b, 2);
}

void push_bit(SqInstance *sq, int bit)
{
    // encode_symbol gives up after 515 steps, so its codes stay below this limit of 520 bits.
    if (sq->code_length >= SQ_MAX_CODE) return;
    uint8_t mask = static_cast<uint8_t>(1u << (sq->code_length & 7));
    if (bit)
        sq->code_bits[sq->code_length >> 3] |= mask;
    else
        sq->code_bits[sq->code_length >> 3] &= static_cast<uint8_t>(~mask);
    sq->code_length++;
}

// Emits the collected code from the root down to the leaf.
int flush_code(SqInstance *sq)
{
    // encode_symbol collects bits from leaf to root but the decoder walks from the root, hence the
    // reverse order. A partly filled byte carries over to the next symbol: with bit_pos at 6, a
    // three-bit code fills bits 6 and 7, and its last bit becomes bit 0 of the next byte.
    for (int i = sq->code_length - 1; i >= 0; --i) {
        if ((sq->code_bits[i >> 3] >> (i & 7)) & 1)
            sq->bit_byte = static_cast<uint8_t>(sq->bit_byte | (1u << sq->bit_pos));
        if (++sq->bit_pos == 8) {
            int err = put_byte(sq, sq->bit_byte);
            if (err) return err;
            sq->bit_byte = 0;
            sq->bit_pos = 0;
        }
    }
    return TAV_ERR_NONE;
}

int encode_symbol(SqInstance *sq, int symbol)
{
    if (symbol < 0 || symbol > SQ_END_SYMBOL) return TAV_ERR_COMPRESSED_CORRUPT;
    sq->code_length = 0;
    // Leaves appear in the child slots as complements, so the climb starts by looking for that
    // value and goes on with plain node numbers.
    int16_t from = static_cast<int16_t>(~symbol);
    int node = sq->leaf_parent[symbol];
    for (int depth = 0; node != kNoParent; ++depth) {
        if (depth > SQ_MAX_NODES) return TAV_ERR_COMPRESSED_CORRUPT;
        const SqNode &n = sq->nodes[node];
        if (n.left == from)
            push_bit(sq, 0);
        else if (n.right == from)
            push_bit(sq, 1);
        else
            return TAV_ERR_COMPRESSED_CORRUPT;
        from = static_cast<int16_t>(node);
        node = n.parent;
    }
    if (sq->code_length == 0) return TAV_ERR_COMPRESSED_CORRUPT;  // symbol never counted
    return flush_code(sq);
}

int write_file(SqInstance *sq, const char *stored_name)
{
    // The header needs the sum from the counting pass. The coding pass adds every byte to the
    // field again, so the value is saved here and put back at the end.
    uint16_t checksum = sq->checksum;
    int err = tavrin::write_exact(sq->out, kSignature, 2);
    if (!err) err = put_word(sq, checksum);
    size_t name_len = std::strlen(stored_name) + 1;
    if (!err) err = tavrin::write_exact(sq->out, stored_name, name_len);

    int root = sq->next_node + 1;
    // Only the used nodes are stored, renumbered so that the root becomes 0. With the root at 510
    // the count is 4 and child 513 is stored as 3; leaves are negative and stay unchanged.
    if (!err) err = put_word(sq, static_cast<uint16_t>(SQ_MAX_NODES - root));
    for (int i = root; i < SQ_MAX_NODES && !err; ++i) {
        int16_t left = sq->nodes[i].left, right = sq->nodes[i].right;
        err = put_word(sq, static_cast<uint16_t>(left >= 0 ? left - root : left));
        if (!err) err = put_word(sq, static_cast<uint16_t>(right >= 0 ? right - root : right));
    }
    if (err) return err;

    sq->bit_byte = 0;
    sq->bit_pos = 0;
    err = sq_rle_scan(sq, encode_symbol);
    // Writes the last partly filled byte, its unused high bits zero; the decoder stops at the end
    // symbol and never looks at them.
    if (!err && sq->bit_pos > 0) err = put_byte(sq, sq->bit_byte);
    sq->checksum = checksum;
    return err;
}

}  // namespace

char *sq_stored_name_for(const char *file)
{
    char *name = tav_strdup(file);
    if (!name) return nullptr;
    if (char *p = std::strstr(name, ".SQ")) *p = '\0';
    if (char *p = std::strstr(name, ".DQK")) std::memcpy(p, ".DSK", 4);
    if (char *p = std::strstr(name, ".dqk")) std::memcpy(p, ".dsk", 4);
    return name;
}

int sq_squeeze(SqInstance *sq)
{
    int err = build_tree(sq);
    if (err) return err;
    char *derived = nullptr;
    const char *stored = sq->stored_name;
    if (!stored) {
        derived = sq_stored_name_for(sq->head.name ? sq->head.name : "");
        if (!derived) return TAV_ERR_OUT_OF_MEMORY;
        stored = derived;
    }
    err = write_file(sq, stored);
    std::free(derived);
    return err;
}

namespace {

void free_stored_name(SqInstance *sq)
{
    std::free(sq->stored_name);
    sq->stored_name = nullptr;
}

int sq_open(CompressInstance *self)
{
    SqInstance *sq = as_sq(self);
    if (!sq) return TAV_ERR_BAD_POINTER;
    // Cleared before anything can fail, because read_stored_name frees the old value and
    // comp_close_files closes whatever streams are not null.
    sq->stored_name = nullptr;
    sq->in = sq->out = nullptr;
    if (comp_open_source(self, &sq->in) != TAV_ERR_NONE) return TAV_ERR_DISC_REJECTED;

    uint8_t sig[2];
    if (std::fread(sig, 1, 2, sq->in) != 2 || std::memcmp(sig, kSignature, 2) != 0)
        return comp_close_files(&sq->in, &sq->out, TAV_ERR_DISC_REJECTED);

    // sq_unsqueeze reads the signature itself, so it has to start from the first byte again.
    std::rewind(sq->in);
    int err = comp_make_temp(self, &sq->out);
    if (!err) err = sq_unsqueeze(sq);
    err = comp_close_files(&sq->in, &sq->out, err);
    if (err) free_stored_name(sq);
    return err;
}

// Only settles the name to be stored; the squeezed file itself is written by sq_commit. The field
// must be null or heap text on entry, as it is freed first.
int sq_create(CompressInstance *self)
{
    SqInstance *sq = as_sq(self);
    if (!sq) return TAV_ERR_BAD_POINTER;
    free_stored_name(sq);
    sq->stored_name = sq_stored_name_for(self->name ? self->name : "");
    return sq->stored_name ? TAV_ERR_NONE : TAV_ERR_OUT_OF_MEMORY;
}

int sq_commit(CompressInstance *self)
{
    SqInstance *sq = as_sq(self);
    if (!sq) return TAV_ERR_BAD_POINTER;
    int err = TAV_ERR_NONE;
    if (!self->name || !self->tmpname) {
        err = TAV_ERR_BAD_POINTER;
    } else if (self->read_only) {
        err = TAV_ERR_READ_ONLY;  // the compressed file could only be read
    } else if (!(sq->in = tav_open_image(self->tmpname, "rb"))) {
        err = TAV_ERR_SYSTEM;
    } else {
        // The squeezed file is written from start to end: a FIFO or a
        // device takes it in place; a regular file is replaced once the
        // whole of it is written.
        TavRewrite *rw = nullptr;
        err = tav_rewrite_begin(&rw, self->name, "wb", 0);
        if (!err) {
            sq->out = tav_rewrite_stream(rw);
            err = sq_squeeze(sq);
            sq->out = nullptr;
            if (!err)
                err = tav_rewrite_commit(&rw);
            else
                tav_rewrite_abort(&rw);
        }
        err = comp_close_files(&sq->in, &sq->out, err);
    }
    free_stored_name(sq);
    return err;
}

// Has no streams to close, since sq_open and sq_commit close theirs before they return.
int sq_abort(CompressInstance *self)
{
    SqInstance *sq = as_sq(self);
    if (!sq) return TAV_ERR_BAD_POINTER;
    free_stored_name(sq);
    return TAV_ERR_NONE;
}

}  // namespace

const CompressClass comp_class_sq = {
    .inst_size = comp_instance_size<SqInstance>(),
    .name = "sq",
    .desc = "Squeeze (Huffman coding)",
    .open = sq_open,
    .create = sq_create,
    .commit = sq_commit,
    .abort = sq_abort,
};

}  // namespace tavrin
