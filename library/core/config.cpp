/* Configuration files: user disc formats read from "tavrinrc" in the
 * directory that TAVRIN names, then from ".tavrinrc" in the directory that
 * HOME names, each at most once per process.
 *
 * Syntax, line by line (lines are read in pieces of at most 159
 * characters; the rest of a longer line is a line of its own):
 *   - a line is cut at its first ";", then its first "#", then its line end;
 *   - "[name]" starts a section (the "]" may be missing); "[-..." starts a
 *     section that is skipped with all its lines;
 *   - "key = value" inside a section; the key is cut at its first blank and
 *     compared without regard to case; the value starts after the leading
 *     blanks and keeps its trailing ones;
 *   - a section starts from format 0's geometry and an empty description.
 * Each section becomes a user format at the head of the list, so the
 * section read last is format 32.  Numbers too big for their field are
 * ignored like any other malformed setting. */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>

#include "config_internal.h"
#include "tavrin/boundary.h"
#include "tavrin/errors.h"
#include "tavrin/geometry.h"
#include "tavrin/helpers.h"

namespace tavrin {

namespace {

constexpr size_t PIECE_SIZE = 160;       /* 159 characters and the NUL */
constexpr size_t DESC_MAX = PIECE_SIZE - 1;

FormatEntry *user_formats = nullptr;
int cfg_stage = 0;   /* 0: nothing read; 1: TAVRIN file dealt with; 2: both */

using tavrin::FilePtr;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

void cut_line(char *line)
{
    line[std::strcspn(line, ";")] = '\0';
    line[std::strcspn(line, "#")] = '\0';
    line[std::strcspn(line, "\r\n")] = '\0';
}

bool equals_nocase(const char *a, const char *b)
{
    for (; *a && *b; ++a, ++b)
        if (std::tolower(static_cast<unsigned char>(*a)) !=
            std::tolower(static_cast<unsigned char>(*b)))
            return false;
    return *a == *b;
}

/* Decimal digits from the start of text; the value wraps modulo 2^32 and
 * *overflow tells whether it passed max. */
uint32_t read_number(const char *text, uint32_t max, bool *overflow)
{
    uint32_t value = 0;
    *overflow = false;
    for (; *text >= '0' && *text <= '9'; ++text) {
        uint64_t next = static_cast<uint64_t>(value) * 10 + static_cast<uint32_t>(*text - '0');
        if (next > max) *overflow = true;
        value = static_cast<uint32_t>(next);
    }
    return value;
}

/* A field of 16 bits: the number, or false when it does not fit. */
bool read_u16(const char *text, uint16_t *out)
{
    bool overflow;
    uint32_t v = read_number(text, 0xFFFF, &overflow);
    if (overflow) return false;
    *out = static_cast<uint16_t>(v);
    return true;
}

uint8_t read_low8(const char *text)
{
    bool overflow;
    return static_cast<uint8_t>(read_number(text, UINT32_MAX, &overflow));
}

struct WordValue {
    const char *word;
    int value;
};

constexpr WordValue sides_words[] = {
    {"alt", SIDES_ALT}, {"outback", SIDES_OUTBACK}, {"outout", SIDES_OUTOUT},
    {"extsurface", SIDES_EXTSURFACE}};
constexpr WordValue rate_words[] = {
    {"hd", RATE_HD}, {"dd", RATE_DD}, {"sd", RATE_SD}, {"ed", RATE_ED}};
constexpr WordValue recmode_words[] = {
    {"fm", RECMODE_FM}, {"mfm", RECMODE_MFM}, {"gcr_mac", RECMODE_GCR_MAC},
    {"gcr_prodos", RECMODE_GCR_PRODOS}, {"gcr_lisa", RECMODE_GCR_LISA}};
constexpr WordValue yes_no[] = {{"y", 1}, {"n", 0}};

template <size_t N>
bool find_word(const WordValue (&words)[N], const std::string &value, int *out)
{
    for (const WordValue &w : words)
        if (value == w.word) {
            *out = w.value;
            return true;
        }
    return false;
}

constexpr char GCR_MAC_PREFIX[] = "gcr_mac_";

/* Applies one setting line of a section. */
void cfg_parse_line(const char *line, DiscGeometry *g, char *desc)
{
    const char *eq = std::strchr(line, '=');
    if (!eq) return;
    std::string key(line, eq);
    size_t blank = key.find_first_of(" \t");
    if (blank != std::string::npos) key.resize(blank);
    const char *value = eq + 1;
    while (is_blank(*value)) ++value;
    std::string word(value);
    for (char &c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

    const char *k = key.c_str();
    int w;
    uint16_t n;
    if (equals_nocase(k, "description")) {
        std::strncpy(desc, value, DESC_MAX);
        desc[DESC_MAX] = '\0';
    } else if (equals_nocase(k, "sidedness") || equals_nocase(k, "sides")) {
        if (find_word(sides_words, word, &w)) g->sidedness = static_cast<uint8_t>(w);
    } else if (equals_nocase(k, "cylinders")) {
        if (read_u16(value, &n) && n) g->cylinders = n;
    } else if (equals_nocase(k, "heads")) {
        if (read_u16(value, &n) && n) g->heads = n;
    } else if (equals_nocase(k, "sectors")) {
        if (read_u16(value, &n) && n) g->sectors = n;
    } else if (equals_nocase(k, "secsize")) {
        if (read_u16(value, &n) && n) g->secsize = n;
    } else if (equals_nocase(k, "secbase")) {
        if (read_u16(value, &n)) g->secbase = n;
    } else if (equals_nocase(k, "datarate")) {
        if (find_word(rate_words, word, &w)) g->datarate = static_cast<uint8_t>(w);
    } else if (equals_nocase(k, "rwgap")) {
        if (uint8_t v = read_low8(value)) g->rwgap = v;
    } else if (equals_nocase(k, "fmtgap")) {
        if (uint8_t v = read_low8(value)) g->fmtgap = v;
    } else if (equals_nocase(k, "fm")) {
        if (find_word(yes_no, word, &w))
            g->recmode = static_cast<uint16_t>((g->recmode & ~RECMODE_MASK) |
                                               (w ? RECMODE_FM : RECMODE_MFM));
    } else if (equals_nocase(k, "recmode")) {
        int mode = -1;
        if (find_word(recmode_words, word, &w)) {
            mode = w;
        } else if (word.compare(0, sizeof GCR_MAC_PREFIX - 1, GCR_MAC_PREFIX) == 0) {
            bool overflow;
            uint32_t v = read_number(word.c_str() + sizeof GCR_MAC_PREFIX - 1, UINT32_MAX,
                                     &overflow);
            mode = RECMODE_GCR_BASE + static_cast<int>(v & 0x1F);
        }
        if (mode >= 0)
            g->recmode = static_cast<uint16_t>((g->recmode & ~RECMODE_MASK) | mode);
    } else if (equals_nocase(k, "complement")) {
        if (find_word(yes_no, word, &w))
            g->recmode = static_cast<uint16_t>(w ? (g->recmode | RECMODE_COMPLEMENT)
                                                 : (g->recmode & ~RECMODE_COMPLEMENT));
    } else if (equals_nocase(k, "multitrack")) {
        if (find_word(yes_no, word, &w)) g->nomulti = w ? 0 : 1;
    } else if (equals_nocase(k, "skipdeleted")) {
        if (find_word(yes_no, word, &w)) g->noskip = w ? 0 : 1;
    }
}

/* Puts a copy of one section at the head of the user formats, in one heap
 * block: the entry, then its name, then its description. */
int cfg_add_format(const char *name, const DiscGeometry &g, const char *desc)
{
    size_t name_len = std::strlen(name), desc_len = std::strlen(desc);
    auto *entry = static_cast<FormatEntry *>(
        std::malloc(sizeof(FormatEntry) + name_len + 1 + desc_len + 1));
    if (!entry) return TAV_ERR_OUT_OF_MEMORY;
    char *text = reinterpret_cast<char *>(entry + 1);
    std::memcpy(text, name, name_len + 1);
    std::memcpy(text + name_len + 1, desc, desc_len + 1);
    entry->name = text;
    entry->geometry = g;
    entry->desc = text + name_len + 1;
    entry->next = user_formats;
    user_formats = entry;
    return TAV_ERR_NONE;
}

/* The directory a variable names, with a "/" appended unless it ends in
 * one; false when the variable is not set. */
bool cfg_dir(const char *variable, std::string *dir)
{
    const char *value = std::getenv(variable);
    if (!value) return false;
    dir->assign(value);
    if (dir->empty() || dir->back() != '/') dir->push_back('/');
    return true;
}

int cfg_read_named(const char *variable, const char *file_name)
{
    std::string path;
    if (!cfg_dir(variable, &path)) return TAV_ERR_NONE;
    path += file_name;
    // Only a regular file is read: a FIFO, a device or a directory of that
    // name would hold no settings, and a FIFO would wait for ever for a
    // writer or for its end.  The open does not wait for a writer (and the
    // flag changes nothing for a regular file).
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return TAV_ERR_NONE;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        tav_message("Configuration file %s is not a regular file: not read.\n", path.c_str());
        return TAV_ERR_NONE;
    }
    FilePtr fp(::fdopen(fd, "r"));
    if (!fp) {
        ::close(fd);
        return TAV_ERR_NONE;
    }
    // A file is taken whole or not at all: after a failure the formats it
    // gave so far go again, so that reading it anew cannot add them twice
    // (the numbers of the formats follow the list).
    FormatEntry *before = user_formats;
    int rc = tavrin::guard([&] { return tavrin::cfg_read_file(fp.get()); });
    while (rc && user_formats != before) {
        FormatEntry *next = user_formats->next;
        std::free(user_formats);
        user_formats = next;
    }
    return rc;
}

} // namespace

const FormatEntry *cfg_user_formats() { return user_formats; }

int cfg_read_file(std::FILE *stream)
{
    char line[PIECE_SIZE];
    char name[PIECE_SIZE];
    char desc[DESC_MAX + 1];
    DiscGeometry g{};
    bool in_section = false;

    while (std::fgets(line, sizeof line, stream)) {
        cut_line(line);
        if (line[0] == '[') {
            if (in_section) {
                in_section = false;
                if (int rc = cfg_add_format(name, g, desc)) return rc;
            }
            if (line[1] == '-') continue;   /* a skipped section */
            size_t len = std::strcspn(line + 1, "]");
            std::memcpy(name, line + 1, len);
            name[len] = '\0';
            g = tav_format_table[FMT_PCW180].geometry;
            desc[0] = '\0';
            in_section = true;
        } else if (in_section) {
            cfg_parse_line(line, &g, desc);
        }
    }
    return in_section ? cfg_add_format(name, g, desc) : TAV_ERR_NONE;
}

void cfg_reset()
{
    while (user_formats) {
        FormatEntry *next = user_formats->next;
        std::free(user_formats);
        user_formats = next;
    }
    cfg_stage = 0;
}

int cfg_load(void)
{
    return tavrin::guard([&]() -> int {
        if (cfg_stage == 0) {
            if (int rc = cfg_read_named("TAVRIN", "tavrinrc")) return rc;
            cfg_stage = 1;
        }
        if (cfg_stage == 1) {
            if (int rc = cfg_read_named("HOME", ".tavrinrc")) return rc;
            cfg_stage = 2;
        }
        return TAV_ERR_NONE;
    });
}

namespace {

const char *word_for(const WordValue *words, size_t count, int value)
{
    for (size_t i = 0; i < count; ++i)
        if (words[i].value == value) return words[i].word;
    return nullptr;
}

} // namespace

int tav_write_format_cfg(FILE *stream, const DiscGeometry *g, const char *desc)
{
    return tavrin::guard([&]() -> int {
        if (!stream || !g) return TAV_ERR_BAD_POINTER;
        static const char *const sides_out[] = {"alt", "outback", "outout", "extsurface"};
        static const char *const rate_out[] = {"HD", "DD", "SD", "ED"};

        /* A description is one line: text past a line end would be read back
         * as settings of its own. */
        if (desc)
            std::fprintf(stream, "description=%.*s\n", static_cast<int>(std::strcspn(desc, "\r\n")),
                         desc);
        if (g->sidedness < 4) std::fprintf(stream, "sides=%s\n", sides_out[g->sidedness]);
        std::fprintf(stream, "cylinders=%d\n", g->cylinders);
        std::fprintf(stream, "heads=%d\n", g->heads);
        std::fprintf(stream, "sectors=%d\n", g->sectors);
        std::fprintf(stream, "secbase=%d\n", g->secbase);
        std::fprintf(stream, "secsize=%ld\n", static_cast<long>(g->secsize));
        if (g->datarate < 4) std::fprintf(stream, "datarate=%s\n", rate_out[g->datarate]);
        std::fprintf(stream, "rwgap=%d\n", g->rwgap);
        std::fprintf(stream, "fmtgap=%d\n", g->fmtgap);

        const int mode = g->recmode & RECMODE_MASK;
        const char *mode_word = word_for(recmode_words, std::size(recmode_words), mode);
        if (mode_word) {
            std::string upper(mode_word);
            for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            std::fprintf(stream, "recmode=%s\n", upper.c_str());
        } else if (mode >= 0x10 && mode <= 0x2F) {
            std::fprintf(stream, "recmode=GCR_MAC_%d\n", mode - RECMODE_GCR_BASE);
        }
        std::fprintf(stream, "complement=%c\n", (g->recmode & RECMODE_COMPLEMENT) ? 'Y' : 'N');
        std::fprintf(stream, "multitrack=%c\n", g->nomulti == 0 ? 'Y' : 'N');
        std::fprintf(stream, "skipdeleted=%c\n", g->noskip == 0 ? 'Y' : 'N');
        return TAV_ERR_NONE;
    });
}

}  // namespace tavrin
