// Command-line option routines shared by the four programs: typed options
// taken out of the argument vector, warnings for ignored options, the
// unknown-option check, the information listings, the comment text and the
// guess of a driver type from an image name.
#include "options.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

#include <strings.h>

#include "tavrin/tavrin.h"

namespace {

constexpr char kEndOfOptions[] = "--";
constexpr size_t kCommentInitial = 1024;
constexpr int kCommentPiece = 80;  // characters read per line or piece of one
constexpr uint8_t kFormatIdNone = 255;

bool same_text(const char *a, const char *b)
{
    return strcasecmp(a, b) == 0;
}

[[noreturn]] void syntax_exit()
{
    std::exit(1);
}

// Takes the option and its value out of the vector: the index of the value
// (at the option's old place), or -1 when the option is absent.  A missing
// value is left to the caller, which knows its message.
int take_option(int &argc, char **argv, const char *name)
{
    int at = find_option(argc, argv, name);
    if (at < 0) return -1;
    remove_arg(argc, argv, at);
    return at;
}

bool has_value(int argc, int at)
{
    return at < argc;
}

// The comment buffer: one process-wide text whose capacity starts at 1024
// bytes and doubles until the text and its NUL fit.  It is never freed.
struct CommentBuffer {
    std::string text;
    size_t capacity = 0;  // 0: not created yet
};

CommentBuffer &comment_buffer()
{
    static CommentBuffer buffer;
    return buffer;
}

[[noreturn]] void comment_out_of_memory()
{
    std::fputs("Out of memory entering comment", stderr);
    std::exit(1);
}

const char *comment_text()
{
    CommentBuffer &buffer = comment_buffer();
    return buffer.capacity ? buffer.text.c_str() : nullptr;
}

// Reads pieces of at most 80 characters from fp and appends them until end
// of input or, when stop_at_dot, a line that is exactly ".".  prompt (may be
// null) is printed and flushed before each piece.  Answers whether anything
// was appended.
bool read_comment_lines(FILE *fp, const char *prompt, bool stop_at_dot)
{
    char piece[kCommentPiece + 1];
    bool appended = false;
    for (;;) {
        if (prompt) {
            std::fputs(prompt, stdout);
            std::fflush(stdout);
        }
        if (!std::fgets(piece, sizeof piece, fp)) break;
        if (stop_at_dot && (std::strcmp(piece, ".") == 0 || std::strcmp(piece, ".\n") == 0))
            break;
        append_comment(piece);
        appended = true;
    }
    return appended;
}

// Image-name prefixes that name a drive, a Gotek slot or a remote disc.
struct PrefixRule {
    const char *prefix;
    const char *type;
};

constexpr PrefixRule kPrefixRules[] = {
    {"gotek:", "gotek1440"},   {"gotek144:", "gotek1440"}, {"gotek1440:", "gotek1440"},
    {"gotek72:", "gotek720"},  {"gotek720:", "gotek720"},  {"fork:", "remote"},
    {"serial:", "remote"},
};

struct ExtensionRule {
    const char *extension;
    const char *type;
};

constexpr ExtensionRule kExtensionRules[] = {
    {"td0", "tele"},      {"cqm", "copyqm"},          {"vorn", "vorn"},  {"cfi", "cfi"},
    {"ufi", "rawalt"},    {"floppyimage", "rawalt"},  {"vfd", "rawalt"}, {"ssd", "rawalt"},
    {"dsd", "rawalt"},    {"imd", "imd"},
};

constexpr char kDefaultType[] = "dsk";

// Prints one "   name       : description" line of a listing.
void print_listing_line(const char *name, const char *desc)
{
    std::printf("   %-10.10s : %s\n", name ? name : "", desc ? desc : "");
}

}  // namespace

void remove_arg(int &argc, char **argv, int index)
{
    if (index < 0 || index >= argc) return;
    --argc;
    for (int i = index; i < argc; ++i) argv[i] = argv[i + 1];
    argv[argc] = nullptr;
}

int find_option(int argc, char **argv, const char *name)
{
    for (int i = 1; i < argc; ++i) {
        if (same_text(argv[i], kEndOfOptions)) return -1;
        if (same_text(argv[i], name)) return i;
    }
    return -1;
}

void get_number_option(int &argc, char **argv, const char *name, uint16_t *value)
{
    int at = take_option(argc, argv, name);
    if (at < 0) return;
    const char *text = has_value(argc, at) ? argv[at] : nullptr;
    if (!text || *text < '0' || *text > '9') {
        std::fprintf(stderr, "Syntax error: %s must be followed by a number\n", name);
        syntax_exit();
    }
    // The leading digits, kept as a 16-bit number (wrapping as the
    // conversion to 16 bits would, without an overflowing int on the way).
    uint16_t number = 0;
    for (; *text >= '0' && *text <= '9'; ++text)
        number = static_cast<uint16_t>(number * 10u + static_cast<unsigned>(*text - '0'));
    remove_arg(argc, argv, at);
    if (value) *value = number;
}

char *get_name_option(int &argc, char **argv, const char *name)
{
    int at = take_option(argc, argv, name);
    if (at < 0) return nullptr;
    if (!has_value(argc, at)) {
        std::fprintf(stderr, "Syntax error: '%s' must be followed by a name.\n", name);
        syntax_exit();
    }
    char *copy = tav_strdup(argv[at]);
    if (!copy) {
        std::fputs("Out of memory\n", stderr);
        std::exit(1);
    }
    remove_arg(argc, argv, at);
    return copy;
}

int get_side_option(int &argc, char **argv, const char *name)
{
    int at = take_option(argc, argv, name);
    if (at < 0) return -1;
    if (!has_value(argc, at) || (argv[at][0] != '0' && argv[at][0] != '1')) {
        std::fprintf(stderr, "Syntax error: use '%s 0' or '%s 1'\n", name, name);
        syntax_exit();
    }
    int side = argv[at][0] - '0';
    remove_arg(argc, argv, at);
    return side;
}

int get_nonzero_option(int &argc, char **argv, const char *name)
{
    int at = take_option(argc, argv, name);
    if (at < 0) return 1;
    long value = 0;
    if (has_value(argc, at)) {
        // As atoi reads it, but held within int instead of overflowing.
        value = std::strtol(argv[at], nullptr, 10);
        value = std::clamp<long>(value, std::numeric_limits<int>::min(),
                                 std::numeric_limits<int>::max());
    }
    if (value == 0) {
        std::fprintf(stderr, "Syntax error: use '%s nnn' where nnn is nonzero\n", name);
        syntax_exit();
    }
    remove_arg(argc, argv, at);
    return static_cast<int>(value);
}

const char *get_type_option(int &argc, char **argv, const char *name)
{
    int at = take_option(argc, argv, name);
    if (at < 0) return nullptr;
    if (!has_value(argc, at)) {
        std::fprintf(stderr, "Syntax error: use '%s <type>'\n", name);
        syntax_exit();
    }
    const char *type = argv[at];
    remove_arg(argc, argv, at);
    return same_text(type, "auto") ? nullptr : type;
}

int get_flag_option(int &argc, char **argv, const char *name)
{
    return take_option(argc, argv, name) < 0 ? 0 : 1;
}

const char *get_comment_option(int &argc, char **argv, const char *name)
{
    int at = take_option(argc, argv, name);
    if (at < 0) return nullptr;
    if (!has_value(argc, at)) return read_comment_stdin();
    const char *value = argv[at];
    remove_arg(argc, argv, at);
    if (value[0] != '@') {
        append_comment(value);
        return comment_text();
    }
    if (value[1] == '-') return read_comment_stdin();
    return read_comment_file(value + 1);
}

int ignore_option(int &argc, char **argv, const char *name, int words)
{
    int at = find_option(argc, argv, name);
    if (at < 0) return 0;
    std::fputs("Warning: option '", stderr);
    for (int removed = 0; removed < words && at < argc; ++removed) {
        std::fprintf(stderr, "%s ", argv[at]);
        remove_arg(argc, argv, at);
    }
    std::fputs("\b' ignored.\n", stderr);
    return 1;
}

void reject_unknown_options(int &argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        if (same_text(argv[i], kEndOfOptions)) {
            remove_arg(argc, argv, i);
            return;
        }
        if (argv[i][0] == '-') {
            std::fprintf(stderr, "Unknown option: %s\n", argv[i]);
            syntax_exit();
        }
    }
}

int handle_info_options(int argc, char **argv)
{
    struct InfoOption {
        const char *long_name;
        const char *short_name;
        int (*show)();
    };
    static constexpr InfoOption kInfoOptions[] = {
        {"--version", "-version", show_version},
        {"--formats", "-formats", show_formats},
        {"--types", "-types", show_types},
    };
    for (const InfoOption &option : kInfoOptions) {
        if (find_option(argc, argv, option.long_name) >= 0 ||
            find_option(argc, argv, option.short_name) >= 0)
            return option.show();
    }
    return -1;
}

int show_version()
{
    std::printf("tavrin version %s\n", TAV_VERSION_TEXT);
    return 0;
}

int show_formats()
{
    std::printf("Disk formats supported:\n\n");
    // Format ids are 8-bit, and 255 means "no format".
    for (unsigned id = 0; id < kFormatIdNone; ++id) {
        const char *name = nullptr;
        const char *desc = nullptr;
        if (tav_get_format(static_cast<int>(id), nullptr, &name, &desc) != TAV_ERR_NONE) break;
        print_listing_line(name, desc);
    }
    return 0;
}

int show_types()
{
    std::printf("Disk image types supported:\n\n");
    for (int index = 0;; ++index) {
        const char *name = nullptr;
        const char *desc = nullptr;
        if (tav_type_name(index, &name) != TAV_ERR_NONE) break;
        tav_type_desc(index, &desc);
        print_listing_line(name, desc);
    }
    return 0;
}

void append_comment(const char *text)
{
    if (!text) text = "";
    CommentBuffer &buffer = comment_buffer();
    try {
        size_t needed = buffer.text.size() + std::strlen(text) + 1;
        size_t capacity = buffer.capacity ? buffer.capacity : kCommentInitial;
        // The capacity is a size_t, so doubling never wraps the way a 16-bit
        // count would; it stops short of overflowing size_t itself.
        while (capacity < needed) {
            if (capacity > SIZE_MAX / 2) comment_out_of_memory();
            capacity *= 2;
        }
        if (capacity != buffer.capacity) {
            buffer.text.reserve(capacity);
            buffer.capacity = capacity;
        }
        buffer.text += text;
    } catch (const std::bad_alloc &) {
        comment_out_of_memory();
    } catch (const std::length_error &) {
        comment_out_of_memory();
    }
}

const char *read_comment_stdin()
{
    std::fputs("Enter the comment. Use a dot on a line by itself to mark the end.\n", stdout);
    return read_comment_lines(stdin, ":", true) ? comment_text() : nullptr;
}

const char *read_comment_file(const char *name)
{
    FILE *fp = std::fopen(name, "r");
    if (!fp) {
        std::perror(name);
        std::exit(1);
    }
    bool appended = read_comment_lines(fp, nullptr, false);
    std::fclose(fp);
    return appended ? comment_text() : nullptr;
}

const char *guess_driver_type(const char *name)
{
    std::string_view image(name ? name : "");
    for (const PrefixRule &rule : kPrefixRules) {
        if (image.starts_with(rule.prefix)) return rule.type;
    }
    if (image.size() == 2 && image[1] == ':') return "floppy";
    size_t dot = image.rfind('.');
    if (dot == std::string_view::npos) return kDefaultType;
    std::string extension(image.substr(dot + 1));
    for (const ExtensionRule &rule : kExtensionRules) {
        if (same_text(extension.c_str(), rule.extension)) return rule.type;
    }
    return kDefaultType;
}

int failure_exit_code(unsigned failures)
{
    constexpr unsigned kLargestExitCode = 255;
    return failures > kLargestExitCode ? static_cast<int>(kLargestExitCode)
                                       : static_cast<int>(failures);
}
