// Reader of the VORN text form: a text file turned into the blocks of a
// disc-image block store.
//
// The text is a series of logical lines:
//   [Section]        a heading; the rest of its line is ignored
//   key = value      a key of the current section; other lines are ignored
// Outside quotes blanks and tabs are dropped, letters fold to lower case and
// ";" or "#" starts a comment to the line end.  A value in braces, {41 42},
// is hexadecimal data and may run over many lines (a comment inside it ends
// at its line end); a value in quotes, "text", is the text's bytes, with the
// escapes \" \\ \n \r \t.  Numbers are decimal or "0x" hexadecimal.
//
// [VORN] comes first.  [Track] collects a track whose [Sector] sections
// follow it; the track is stored when the next section other than [Sector]
// starts, or at the end, and only when its cylinder and head were given.
// [Geometry], [DPB], [Comment], [Creator] and [Block] (Type= then Data=)
// hold the keyed blocks; geometry and parameters are stored at the end, so
// the last such section wins.  Unknown sections and keys are ignored.
//
// Everything read is bounded: a logical line by kMaxLine, decoded data by
// what one block holds, numbers by 16 bits, track positions by what a track
// key names and the sectors of a track by what one track block holds.
#include "textform_reader.h"
#include "tavrin/boundary.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

namespace {

// Bounds of what is read.
constexpr size_t kMaxLine = 0x40000;          // far above the longest line written
constexpr size_t kMaxData = 0xFFFF;           // one block's data
constexpr int32_t kMaxNumber = 0xFFFF;
constexpr int32_t kMaxCylinder = 0x7FFF;      // a track key's cylinder reads back signed
constexpr int32_t kMaxHead = 0x7F;            // and its head as a signed byte
constexpr size_t kTrackHeaderBytes = 12;      // long track block layout
constexpr size_t kSectorEntryBytes = 18;
constexpr size_t kMaxSectors = (0xFFFF - kTrackHeaderBytes) / kSectorEntryBytes;
constexpr size_t kInputChunk = 0x10000;

// Number values.
constexpr int32_t kNotANumber = -1;           // also every value with a minus sign
constexpr int32_t kTooLarge = kMaxNumber + 1;

constexpr uint8_t kGcrFirst = 0x10;
constexpr uint32_t kMaxGcrVariant = 0x1F;     // "gcr_mac_N": 0x10 + N up to 0x2F
constexpr std::string_view kGcrVariantPrefix = "gcr_mac_";

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr char kUnsetType[4] = {'?', '?', '?', '?'};

// Messages.  Those with %s take the offending value.
constexpr char kMsgHeading[] = "File does not start with [VORN] heading.";
constexpr char kMsgSectorWithoutTrack[] = "[Sector] block with no preceding [Track].";
constexpr char kMsgDataWithoutType[] = "[Block] has Data= but no preceding Type=";
constexpr char kMsgTrackRate[] = "Unexpected value '%s' for data rate";
constexpr char kMsgRecMode[] = "Unexpected value '%s' for recording mode";
constexpr char kMsgGeometryRate[] = "Unexpected value '%s' for data rate in [Geometry]";
constexpr char kMsgSides[] = "Unknown Sides in [Geometry]: '%s'\n";
constexpr char kMsgRange[] = "Value '%s' out of range for %s";
constexpr char kMsgLineTooLong[] = "Line longer than 262144 characters";
constexpr char kMsgUnclosedBrace[] = "Value opened with '{' has no closing '}'";
constexpr char kMsgDataTooLong[] = "Data longer than 65535 bytes";
constexpr char kMsgTooManySectors[] = "Too many [Sector] blocks in one [Track]";
constexpr char kMsgBlockType[] = "[Block] Type= may not name a track or be all zero";

// Messages built with a value; valid until the next parse.
constexpr size_t kMessageSize = 160;
constexpr size_t kMessageValue = 96;          // longest part of a value that is quoted
char g_message[kMessageSize];

constexpr bool is_hex_digit(int c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

constexpr int hex_value(int c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

constexpr bool is_digit(int c) { return c >= '0' && c <= '9'; }

struct HexTable {
    int8_t value[256];
};
constexpr HexTable make_hex_table()
{
    HexTable t{};
    for (int c = 0; c < 256; ++c) t.value[c] = int8_t(is_hex_digit(c) ? hex_value(c) : -1);
    return t;
}
constexpr HexTable kHexTable = make_hex_table();
constexpr const int8_t *kHexValues = kHexTable.value;

// Character classes of the lexer, one table for each of its states.
enum CharClass : uint8_t {
    kKeep,        // goes into the line (folded to lower case outside quotes)
    kBlank,       // blank or tab: dropped (outside quotes)
    kDrop,        // inside braces: any other character, dropped
    kLineEnd,     // carriage return or line feed
    kComment,     // ";" or "#" outside quotes
    kOpenBrace,
    kQuote,
    kBackslash,   // inside quotes
    kCloseBrace,  // inside braces
    kEquals,      // inside braces: a key line, so the brace was never closed
    kBracket,     // inside braces: a heading when it starts a line
};

struct ClassTable {
    uint8_t cls[256];
    char out[256];   // the character as it goes into the line
};

constexpr ClassTable make_table(int state)
{
    ClassTable t{};
    for (int c = 0; c < 256; ++c) {
        t.out[c] = char(c);
        uint8_t k = kKeep;
        if (c == '\r' || c == '\n') {
            k = kLineEnd;
        } else if (state == 1) {              // inside quotes
            if (c == '"') k = kQuote;
            else if (c == '\\') k = kBackslash;
        } else if (state == 2) {              // inside braces
            if (c == ' ' || c == '\t') k = kBlank;
            else if (c == '}') k = kCloseBrace;
            else if (c == ';' || c == '#') k = kComment;
            else if (c == '=') k = kEquals;
            else if (c == '[') k = kBracket;
            else if (!is_hex_digit(c)) k = kDrop;
            if (c >= 'A' && c <= 'F') t.out[c] = char(c - 'A' + 'a');
        } else {                              // outside quotes and braces
            if (c == ' ' || c == '\t') k = kBlank;
            else if (c == ';' || c == '#') k = kComment;
            else if (c == '{') k = kOpenBrace;
            else if (c == '"') k = kQuote;
            if (c >= 'A' && c <= 'Z') t.out[c] = char(c - 'A' + 'a');
        }
        t.cls[c] = k;
    }
    return t;
}

constexpr ClassTable kPlainTable = make_table(0);
constexpr ClassTable kQuotedTable = make_table(1);
constexpr ClassTable kBracedTable = make_table(2);

// Input in large blocks, which the lexer scans in place.
class Input {
public:
    explicit Input(FILE *fp) : fp_(fp), buf_(new char[kInputChunk]) {}

    // Makes sure at least one byte is buffered; false at the end of the
    // input (or on a read failure).
    bool ready()
    {
        if (pos_ < len_) return true;
        if (done_) return false;
        len_ = std::fread(buf_.get(), 1, kInputChunk, fp_);
        pos_ = 0;
        if (len_ == 0) {
            done_ = true;
            failed_ = std::ferror(fp_) != 0;
            return false;
        }
        return true;
    }
    const unsigned char *begin() const
    {
        return reinterpret_cast<const unsigned char *>(buf_.get()) + pos_;
    }
    const unsigned char *end() const
    {
        return reinterpret_cast<const unsigned char *>(buf_.get()) + len_;
    }
    void skip_to(const unsigned char *p) { pos_ = size_t(p - reinterpret_cast<const unsigned char *>(buf_.get())); }
    int get() { return ready() ? static_cast<unsigned char>(buf_[pos_++]) : EOF; }
    // Gives back the character the last get() returned.
    void unget() { --pos_; }
    bool failed() const { return failed_; }

private:
    FILE *fp_;
    std::unique_ptr<char[]> buf_;
    size_t pos_ = 0, len_ = 0;
    bool done_ = false, failed_ = false;
};

// The text of a logical line, written in runs.
class LineText {
public:
    void clear() { size_ = 0; }
    size_t size() const { return size_; }
    std::string_view view() const { return {data_.get(), size_}; }
    // Room for n more characters, written from the pointer returned and
    // ended with commit().
    char *room(size_t n)
    {
        if (size_ + n > cap_) grow(size_ + n);
        return data_.get() + size_;
    }
    void commit(const char *end) { size_ = size_t(end - data_.get()); }
    void push(char c) { *room(1) = c, ++size_; }

private:
    void grow(size_t need)
    {
        size_t cap = std::max({need, cap_ * 2, size_t(256)});
        std::unique_ptr<char[]> d(new char[cap]);
        if (size_) std::memcpy(d.get(), data_.get(), size_);
        data_ = std::move(d);
        cap_ = cap;
    }
    std::unique_ptr<char[]> data_;
    size_t size_ = 0, cap_ = 0;
};

// One logical line, split.
struct VorntLine {
    LineText text;
    bool eof = false;                 // the input is exhausted
    bool is_section = false;
    bool is_key = false;
    std::string_view section, key, value;
    int32_t number = kNotANumber;
    bool has_data = false;            // a braced or quoted value of key data or type
    std::vector<uint8_t> data;
};

// The track being collected.
struct VorntTrack {
    int32_t cylinder = -1;
    int32_t head = -1;
    uint8_t rate = 0, mode = 0, gap3 = 0, filler = 0;
    uint16_t total_length = 0;
    uint16_t rate_kbps = 0;
    std::vector<SectorEntry> sectors;
};

enum class State { Start, Ignore, Track, Sector, Dpb, Geometry, Comment, Creator, Block };

struct RateName {
    std::string_view name;
    uint8_t value;
};

constexpr RateName kTrackRates[] = {
    {"sd", TRACK_RATE_SD}, {"hd", TRACK_RATE_HD}, {"ed", TRACK_RATE_ED},
    {"unknown", TRACK_RATE_UNKNOWN},
};
constexpr RateName kTrackModes[] = {
    {"unknown", TRACK_MODE_UNKNOWN}, {"fm", TRACK_MODE_FM},         {"mfm", TRACK_MODE_MFM},
    {"gcr_mac", RECMODE_GCR_MAC},    {"gcr_prodos", RECMODE_GCR_PRODOS},
    {"gcr_lisa", RECMODE_GCR_LISA},
};
constexpr RateName kGeometryRates[] = {
    {"sd", RATE_SD}, {"dd", RATE_DD}, {"hd", RATE_HD}, {"ed", RATE_ED},
};
constexpr RateName kGeometryModes[] = {
    {"mfm", RECMODE_MFM},          {"fm", RECMODE_FM},
    {"gcr_mac", RECMODE_GCR_MAC},  {"gcr_prodos", RECMODE_GCR_PRODOS},
    {"gcr_lisa", RECMODE_GCR_LISA},
};
constexpr RateName kSides[] = {
    {"alt", SIDES_ALT}, {"outback", SIDES_OUTBACK}, {"outout", SIDES_OUTOUT},
    {"extsurface", SIDES_EXTSURFACE},
};

template <size_t N>
bool lookup(const RateName (&table)[N], std::string_view name, uint8_t &value)
{
    for (const RateName &r : table)
        if (r.name == name) {
            value = r.value;
            return true;
        }
    return false;
}

// A recording mode by name, or "gcr_mac_" and a decimal variant number.
template <size_t N>
bool lookup_mode(const RateName (&table)[N], std::string_view name, uint8_t &value)
{
    if (lookup(table, name, value)) return true;
    if (name.substr(0, kGcrVariantPrefix.size()) != kGcrVariantPrefix) return false;
    std::string_view digits = name.substr(kGcrVariantPrefix.size());
    if (digits.empty()) return false;
    uint32_t n = 0;
    for (char c : digits) {
        if (!is_digit(c)) return false;
        n = n * 10 + uint32_t(c - '0');
        if (n > kMaxGcrVariant) return false;
    }
    value = uint8_t(kGcrFirst + n);
    return true;
}

// The numeric value of a value text: "0x" hexadecimal, decimal, or -1.
int32_t parse_number(std::string_view v)
{
    size_t i = 0;
    int base = 10;
    if (v.size() >= 2 && v[0] == '0' && v[1] == 'x') {
        base = 16;
        i = 2;
    } else if (v.empty() || !is_digit(v[0])) {
        return kNotANumber;
    }
    int32_t n = 0;
    for (; i < v.size(); ++i) {
        const char c = v[i];
        if (base == 16 ? !is_hex_digit(c) : !is_digit(c)) break;
        n = n * base + hex_value(c);
        if (n > kMaxNumber) return kTooLarge;
    }
    return n;
}

class Parser {
public:
    Parser(FILE *fp, BlockStore *store) : in_(fp), store_(store) {}

    int run();
    const char *message() const { return message_; }

private:
    int vornt_read_line();
    int vornt_parse_line();
    int decode_data();
    int apply_section();
    int apply_key();
    int vornt_set_track_field();
    int vornt_set_sector_field();
    int vornt_set_geometry_field();
    int vornt_set_dpb_field();
    int put_keyed(const char key[4]);
    int vornt_track_store();

    int fail(int code, const char *text)
    {
        message_ = text;
        return code;
    }
    int fail_value(const char *format, std::string_view value, const char *what = "")
    {
        std::string v(value.substr(0, kMessageValue));
        if (value.size() > kMessageValue) v += "...";
        std::snprintf(g_message, sizeof g_message, format, v.c_str(), what);
        message_ = g_message;
        return TAV_ERR_IMAGE_CORRUPT;
    }
    // The value as a 16-bit number (a value that is not a number, or has a
    // minus sign, counts as -1 and so sets every bit).
    int number16(uint16_t &field)
    {
        if (line_.number > kMaxNumber) return fail_value(kMsgRange, line_.value, key_text());
        field = uint16_t(line_.number);
        return TAV_ERR_NONE;
    }
    // The low byte of the value.
    template <typename Field>
    int number8(Field &field)
    {
        uint16_t v = 0;
        int err = number16(v);
        if (!err) field = uint8_t(v);
        return err;
    }
    int position(int32_t &field, int32_t max)
    {
        if (line_.number > max) return fail_value(kMsgRange, line_.value, key_text());
        field = line_.number;
        return TAV_ERR_NONE;
    }
    const char *key_text()
    {
        key_copy_.assign(line_.key.substr(0, kMessageValue));
        return key_copy_.c_str();
    }

    Input in_;
    BlockStore *store_;
    VorntLine line_;
    VorntTrack track_;
    State state_ = State::Start;
    DiscGeometry geometry_{};
    bool geometry_seen_ = false;
    CpmParams dpb_{};
    bool dpb_seen_ = false;
    char type_[4] = {};
    bool type_seen_ = false;
    const char *message_ = nullptr;
    std::string key_copy_;
};

// The lexer: one logical line into line_.text.  It scans the input buffer
// in runs: a run of characters that go into the line (or, inside braces,
// of hexadecimal digits and the blanks between them) is taken in one
// sweep, and a comment is passed over to its line end at once.
int Parser::vornt_read_line()
{
    LineText &out = line_.text;
    out.clear();
    bool quotes = false, braces = false, comment = false;
    bool line_start = true;   // only blanks so far on this physical line (inside braces)
    // Input taken in one sweep, so that a line never outgrows its bound.
    constexpr size_t kSweep = 4096;
    for (;;) {
        if (out.size() >= kMaxLine) return fail(TAV_ERR_IMAGE_CORRUPT, kMsgLineTooLong);
        if (!in_.ready()) {
            line_.eof = true;
            if (in_.failed()) return TAV_ERR_SYSTEM;
            if (braces) return fail(TAV_ERR_IMAGE_CORRUPT, kMsgUnclosedBrace);
            return TAV_ERR_NONE;
        }
        const unsigned char *p = in_.begin();
        const unsigned char *end =
            p + std::min({size_t(in_.end() - p), kMaxLine - out.size(), kSweep});
        if (comment) {
            const auto *nl = static_cast<const unsigned char *>(std::memchr(p, '\n', size_t(end - p)));
            if (!nl) {
                in_.skip_to(end);
                continue;
            }
            in_.skip_to(nl + 1);
            comment = false;
            if (!braces) return TAV_ERR_NONE;
            line_start = true;
            continue;
        }
        char *o = out.room(size_t(end - p));
        const ClassTable &t = braces ? kBracedTable : quotes ? kQuotedTable : kPlainTable;
        uint8_t k = kKeep;
        if (braces) {
            // Digits go into the line and blanks are dropped (each
            // character is stored, the line only grows by the digits);
            // anything else ends the run.
            const char *from = o;
            for (; p < end; ++p) {
                k = t.cls[*p];
                if (k > kBlank) break;
                *o = t.out[*p];
                o += k == kKeep;
            }
            if (o != from) line_start = false;
        } else {
            for (; p < end && (k = t.cls[*p]) == kKeep; ++p) *o++ = t.out[*p];
        }
        out.commit(o);
        if (p == end) {
            in_.skip_to(p);
            continue;
        }
        // p is a character that changes the state.
        in_.skip_to(p + 1);
        if (braces) {
            switch (k) {
            case kCloseBrace:
                braces = false;
                out.push('}');
                break;
            case kComment: comment = true; break;
            case kLineEnd: line_start = true; break;
            case kEquals:
                // A key line met inside braces: the brace was never closed,
                // and the rest of the file must not vanish.
                return fail(TAV_ERR_IMAGE_CORRUPT, kMsgUnclosedBrace);
            case kBracket:
                if (line_start) return fail(TAV_ERR_IMAGE_CORRUPT, kMsgUnclosedBrace);
                line_start = false;
                break;
            case kDrop: line_start = false; break;
            }
            continue;
        }
        if (quotes) {
            if (k == kLineEnd) return TAV_ERR_NONE;
            if (k == kQuote) {
                quotes = false;
                out.push('"');
                continue;
            }
            int next = in_.get();   // after a backslash
            switch (next) {
            case '"': out.push('"'); break;
            case '\\': out.push('\\'); break;
            case 'n': case 'N': out.push('\n'); break;
            case 'r': case 'R': out.push('\r'); break;
            case 't': case 'T': out.push('\t'); break;
            default:
                // Not an escape: the backslash stays and the character is
                // read as any other.
                out.push('\\');
                if (next != EOF) in_.unget();
                break;
            }
            continue;
        }
        switch (k) {
        case kBlank: break;
        case kLineEnd: return TAV_ERR_NONE;
        case kComment: comment = true; break;
        case kOpenBrace:
            braces = true;
            line_start = false;
            out.push('{');
            break;
        case kQuote:
            quotes = true;
            out.push('"');
            break;
        }
    }
}

// Decodes a braced or quoted value of the keys data and type.
int Parser::decode_data()
{
    std::vector<uint8_t> &d = line_.data;
    d.clear();
    std::string_view v = line_.value;
    if (v.empty() || (v[0] != '{' && v[0] != '"')) return TAV_ERR_NONE;
    line_.has_data = true;
    const char close = v[0] == '{' ? '}' : '"';
    size_t end = v.rfind(close);
    if (end == std::string_view::npos || end == 0) end = v.size();
    v = v.substr(1, end - 1);
    if (close == '"') {
        if (v.size() > kMaxData) return fail(TAV_ERR_IMAGE_CORRUPT, kMsgDataTooLong);
        d.assign(v.begin(), v.end());
        return TAV_ERR_NONE;
    }
    // One byte per pair of digits; anything else between the braces is
    // passed over, and a lone last digit is dropped.
    d.resize(std::min(v.size() / 2, kMaxData));
    uint8_t *o = d.data();
    size_t n = 0;
    const auto *c = reinterpret_cast<const unsigned char *>(v.data());
    const size_t len = v.size();
    int high = -1;
    for (size_t i = 0; i < len;) {
        // Two digits in a row make a byte (the usual case).
        if (high < 0 && i + 1 < len) {
            const int a = kHexValues[c[i]], b = kHexValues[c[i + 1]];
            if ((a | b) >= 0) {
                if (n == kMaxData) return fail(TAV_ERR_IMAGE_CORRUPT, kMsgDataTooLong);
                o[n++] = uint8_t(a << 4 | b);
                i += 2;
                continue;
            }
        }
        const int digit = kHexValues[c[i++]];
        if (digit < 0) continue;
        if (high < 0) {
            high = digit;
            continue;
        }
        if (n == kMaxData) return fail(TAV_ERR_IMAGE_CORRUPT, kMsgDataTooLong);
        o[n++] = uint8_t(high << 4 | digit);
        high = -1;
    }
    d.resize(n);
    return TAV_ERR_NONE;
}

// Reads one logical line and splits it into a section, or a key and value.
int Parser::vornt_parse_line()
{
    VorntLine &l = line_;
    l.is_section = l.is_key = l.has_data = false;
    l.section = l.key = l.value = {};
    l.number = kNotANumber;
    int err = vornt_read_line();
    if (err) return err;
    std::string_view t = l.text.view();
    if (t.substr(0, kByteOrderMark.size()) == kByteOrderMark) t.remove_prefix(kByteOrderMark.size());
    if (t.empty()) return TAV_ERR_NONE;
    if (t[0] == '[') {
        size_t close = t.find(']');
        if (close != std::string_view::npos) {
            l.is_section = true;
            l.section = t.substr(1, close - 1);
            return TAV_ERR_NONE;
        }
    }
    size_t eq = t.find('=');
    if (eq == std::string_view::npos) return TAV_ERR_NONE;
    l.is_key = true;
    l.key = t.substr(0, eq);
    l.value = t.substr(eq + 1);
    l.number = parse_number(l.value);
    if (l.key == "data" || l.key == "type") return decode_data();
    return TAV_ERR_NONE;
}

int Parser::vornt_track_store()
{
    int err = TAV_ERR_NONE;
    VorntTrack &t = track_;
    if (t.cylinder >= 0 && t.head >= 0) {
        TrackHeader *h = vstore_alloc_track_header(uint16_t(t.sectors.size()));
        if (!h) {
            err = TAV_ERR_OUT_OF_MEMORY;
        } else {
            h->rate = t.rate;
            h->mode = t.mode;
            h->gap3 = t.gap3;
            h->filler = t.filler;
            h->total_length = t.total_length;
            h->rate_kbps = t.rate_kbps;
            for (size_t i = 0; i < t.sectors.size(); ++i) h->sectors[i] = t.sectors[i];
            err = vstore_put_track_header(store_, h, uint16_t(t.cylinder), uint16_t(t.head));
            std::free(h);
        }
    } else {
        // Dropped with its sectors: their data goes too.
        for (const SectorEntry &e : t.sectors)
            if (e.data_offset && !err) err = vstore_delete_block(store_, e.data_offset);
    }
    track_ = VorntTrack{};
    return err;
}

int Parser::apply_section()
{
    const std::string_view name = line_.section;
    if (state_ == State::Start) {
        if (name != "vorn") return fail(TAV_ERR_DISC_REJECTED, kMsgHeading);
        state_ = State::Ignore;
        return TAV_ERR_NONE;
    }
    if (name == "sector") {
        if (state_ != State::Track && state_ != State::Sector)
            return fail(TAV_ERR_IMAGE_CORRUPT, kMsgSectorWithoutTrack);
        if (track_.sectors.size() >= kMaxSectors)
            return fail(TAV_ERR_IMAGE_CORRUPT, kMsgTooManySectors);
        SectorEntry e{};
        e.id_cylinder = uint8_t(track_.cylinder);
        e.id_head = uint8_t(track_.head);
        e.filler = track_.filler;
        track_.sectors.push_back(e);
        state_ = State::Sector;
        return TAV_ERR_NONE;
    }
    int err = vornt_track_store();
    if (err) return err;
    if (name == "track") {
        state_ = State::Track;
    } else if (name == "comment") {
        state_ = State::Comment;
    } else if (name == "creator") {
        state_ = State::Creator;
    } else if (name == "block") {
        state_ = State::Block;
        std::memcpy(type_, kUnsetType, sizeof type_);
        type_seen_ = false;
    } else if (name == "dpb") {
        state_ = State::Dpb;
        dpb_ = CpmParams{};
        dpb_seen_ = true;
    } else if (name == "geometry") {
        state_ = State::Geometry;
        geometry_ = DiscGeometry{};
        geometry_seen_ = true;
    } else {
        state_ = State::Ignore;
    }
    return TAV_ERR_NONE;
}

int Parser::vornt_set_track_field()
{
    const std::string_view k = line_.key;
    VorntTrack &t = track_;
    if (k == "cylinder") return position(t.cylinder, kMaxCylinder);
    if (k == "head") return position(t.head, kMaxHead);
    if (k == "gap3") return number8(t.gap3);
    if (k == "filler") return number8(t.filler);
    if (k == "totallength") return number16(t.total_length);
    if (k == "dataratekbps") return number16(t.rate_kbps);
    if (k == "datarate") {
        if (!lookup(kTrackRates, line_.value, t.rate)) return fail_value(kMsgTrackRate, line_.value);
    } else if (k == "recmode") {
        if (!lookup_mode(kTrackModes, line_.value, t.mode))
            return fail_value(kMsgRecMode, line_.value);
    }
    return TAV_ERR_NONE;
}

int Parser::vornt_set_sector_field()
{
    const std::string_view k = line_.key;
    SectorEntry &e = track_.sectors.back();
    if (k == "id.cylinder") return number8(e.id_cylinder);
    if (k == "id.head") return number8(e.id_head);
    if (k == "id.sector") return number8(e.id_sector);
    if (k == "id.psh") return number8(e.size_code);
    if (k == "status1") return number8(e.status1);
    if (k == "status2") return number8(e.status2);
    if (k == "copies") return number8(e.copies);
    if (k == "filler") return number8(e.filler);
    if (k == "datalen") return number16(e.data_length);
    if (k == "trailbytes") return number16(e.trailing);
    if (k == "offset") return number16(e.offset_info);
    if (k == "data" && line_.has_data) {
        char key[4];
        vstore_sector_key(key, uint16_t(track_.cylinder), uint16_t(track_.head), e.id_sector);
        return vstore_put_block(store_, &e.data_offset, key, line_.data.data(),
                                uint16_t(line_.data.size()));
    }
    return TAV_ERR_NONE;
}

int Parser::vornt_set_geometry_field()
{
    const std::string_view k = line_.key;
    const std::string_view v = line_.value;
    DiscGeometry &g = geometry_;
    if (k == "sides") {
        if (!lookup(kSides, v, g.sidedness)) return fail_value(kMsgSides, v);
    } else if (k == "cylinders") {
        return number16(g.cylinders);
    } else if (k == "heads") {
        return number16(g.heads);
    } else if (k == "sectors") {
        return number16(g.sectors);
    } else if (k == "secbase") {
        return number16(g.secbase);
    } else if (k == "secsize") {
        return number16(g.secsize);
    } else if (k == "rwgap") {
        return number8(g.rwgap);
    } else if (k == "fmtgap") {
        return number8(g.fmtgap);
    } else if (k == "datarate") {
        if (!lookup(kGeometryRates, v, g.datarate)) return fail_value(kMsgGeometryRate, v);
    } else if (k == "recmode") {
        uint8_t mode;
        if (!lookup_mode(kGeometryModes, v, mode)) return fail_value(kMsgRecMode, v);
        g.recmode = uint16_t((g.recmode & ~RECMODE_MASK) | mode);
    } else if (k == "complement") {
        if (!v.empty() && v[0] == 'y')
            g.recmode |= RECMODE_COMPLEMENT;
        else
            g.recmode &= uint16_t(~RECMODE_COMPLEMENT);
    } else if (k == "multitrack") {
        g.nomulti = !v.empty() && v[0] == 'n';
    } else if (k == "skipdeleted") {
        g.noskip = !v.empty() && v[0] == 'n';
    }
    return TAV_ERR_NONE;
}

int Parser::vornt_set_dpb_field()
{
    const std::string_view k = line_.key;
    CpmParams &p = dpb_;
    if (k == "spt") return number16(p.spt);
    if (k == "dsm") return number16(p.dsm);
    if (k == "drm") return number16(p.drm);
    if (k == "cks") return number16(p.cks);
    if (k == "off") return number16(p.off);
    if (k == "bsh") return number8(p.bsh);
    if (k == "blm") return number8(p.blm);
    if (k == "exm") return number8(p.exm);
    if (k == "al0") return number8(p.al0);
    if (k == "al1") return number8(p.al1);
    if (k == "psh") return number8(p.psh);
    if (k == "phm") return number8(p.phm);
    return TAV_ERR_NONE;
}

// The Data= key of a comment, creator or block section; a value that is
// neither braced nor quoted removes the block.
int Parser::put_keyed(const char key[4])
{
    if (!line_.has_data) return vstore_put_keyed_block(store_, key, nullptr, 0);
    return vstore_put_keyed_block(store_, key, line_.data.data(), uint16_t(line_.data.size()));
}

int Parser::apply_key()
{
    const std::string_view k = line_.key;
    switch (state_) {
    case State::Start: return fail(TAV_ERR_IMAGE_CORRUPT, kMsgHeading);
    case State::Ignore: return TAV_ERR_NONE;
    case State::Track: return vornt_set_track_field();
    case State::Sector: return vornt_set_sector_field();
    case State::Geometry: return vornt_set_geometry_field();
    case State::Dpb: return vornt_set_dpb_field();
    case State::Comment: return k == "data" ? put_keyed(VSTORE_KEY_COMMENT) : TAV_ERR_NONE;
    case State::Creator: return k == "data" ? put_keyed(VSTORE_KEY_CREATOR) : TAV_ERR_NONE;
    case State::Block:
        if (k == "type") {
            type_seen_ = true;
            if (!line_.data.empty())
                std::memcpy(type_, line_.data.data(), std::min<size_t>(line_.data.size(), 4));
        } else if (k == "data") {
            if (!type_seen_) return fail(TAV_ERR_IMAGE_CORRUPT, kMsgDataWithoutType);
            // A track key would bring in a track block the text never
            // described; the empty key marks a free directory slot.
            if (type_[0] == 'T' || std::memcmp(type_, VSTORE_TYPE_FREE, 4) == 0)
                return fail(TAV_ERR_IMAGE_CORRUPT, kMsgBlockType);
            return put_keyed(type_);
        }
        return TAV_ERR_NONE;
    }
    return TAV_ERR_NONE;
}

int Parser::run()
{
    do {
        int err = vornt_parse_line();
        if (err) return err;
        if (line_.is_section)
            err = apply_section();
        else if (line_.is_key)
            err = apply_key();
        if (err) return err;
    } while (!line_.eof);

    int err = vornt_track_store();
    if (!err && geometry_seen_) err = vstore_put_geometry(store_, &geometry_);
    if (!err && dpb_seen_) err = vstore_put_dpb(store_, &dpb_);
    return err;
}

}  // namespace

int vornt_parse(FILE *fp, BlockStore *store, const char **message)
{
    if (message) *message = nullptr;
    if (!fp || !store) return TAV_ERR_BAD_POINTER;
    return tavrin::guard([&]() -> int {
        Parser parser(fp, store);
        int err = parser.run();
        if (err && message) *message = parser.message();
        return err;
    });
}

}  // namespace tavrin
