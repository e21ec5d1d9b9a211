// tavgotek: lists the disc images of a Gotek collection, one row per image
// number with the image's size and the filesystem name, OEM id, boot label
// and directory label that its filesystem holds.
//
// The collection is opened on its first image and each image is selected
// with the "GOTEK:PARTITION" option.  The geometry probe of an image leaves
// the filesystem options it found on the disc handle, and the label code
// decides the kind of filesystem from those options alone, so each image is
// listed through a freshly opened handle: what the probe of one image found
// never describes the next.
#include <cstdint>
#include <cstdio>
#include <new>
#include <string>

#include "labels.h"
#include "options.h"
#include "startup.h"
#include "progress.h"
#include "tavrin/helpers.h"
#include "tavrin/tavrin.h"

using namespace tavrin;

namespace {

constexpr char kProgramName[] = "TAVGOTEK";
constexpr char kPartitionOption[] = "GOTEK:PARTITION";
constexpr char kNoCompression[] = "none";
constexpr uint16_t kLabelSectorSize = 512;

struct ListSettings {
    uint16_t first = 0;
    uint16_t last = 999;
    const char *type = "gotek1440";
};

ListSettings settings;

int usage()
{
    std::fprintf(stderr,
                 "Syntax: \n      %s { options} dskimage \n\nOptions:\n"
                 "  -720        Device uses 720k (SFRM72-TU100K) disc images\n"
                 "  -first <n>  First image to list (default is 0)\n"
                 "  -last <n>   Last image to list (default is 999)\n",
                 kProgramName);
    std::fprintf(stderr, "eg: %s /dev/sdh1\n    %s -last 99 imagefile \n", kProgramName,
                 kProgramName);
    return 1;
}

// Replaces, in place, every character outside 0x20 to 0x7E by '.'.
void make_printable(char *text)
{
    for (; *text; ++text) {
        const unsigned char c = static_cast<unsigned char>(*text);
        if (c < 0x20 || c > 0x7E) *text = '.';
    }
}

// Closes the disc, keeping the system error that a message about an
// earlier failure may still have to quote.
void close_quietly(DriverInstance **disc)
{
    tavrin::ErrnoKeeper keep;
    tav_close(disc);
}

void report_error(const char *collection, int err)
{
    const char *text = tav_strerror(err);
    std::fflush(stdout);  // the rows so far come before the message
    std::fprintf(stderr, "%s: %s\n", collection, text);
}

// The size column: the image's size in kilobytes from its geometry, or
// nothing when the geometry is unknown.
void print_size(DriverInstance *disc, int geometry_result, const DiscGeometry &g)
{
    // A blank slot, or one whose first sector only ends in a zero byte, has
    // a geometry by the fallback guess: no size of its own.
    if (geometry_result != TAV_ERR_NONE || layout_is_guess(disc)) {
        std::fputs("\t", stdout);
        return;
    }
    const unsigned long long bytes = static_cast<unsigned long long>(g.sectors) * g.cylinders *
                                     g.heads * g.secsize;
    std::printf("%4lluK\t", bytes / 1024);
}

// The four label columns, when the image has 512-byte sectors and its
// labels can be read.
void print_labels(DriverInstance *disc, const DiscGeometry &g)
{
    if (g.secsize != kLabelSectorSize) return;
    char fsname[LABEL_FSNAME_SIZE];
    char oemid[LABEL_OEMID_SIZE];
    char bootlabel[LABEL_BOOT_SIZE];
    char dirlabel[LABEL_DIR_SIZE];
    if (get_disc_labels(disc, &g, oemid, fsname, bootlabel, dirlabel) != 0) return;
    make_printable(fsname);
    make_printable(oemid);
    make_printable(bootlabel);
    make_printable(dirlabel);
    std::printf("%-8.8s\t%-8.8s\t%-11.11s\t%-11.11s", fsname, oemid, bootlabel, dirlabel);
}

// Lists one collection: 0 when every image number was listed, 1 when the
// listing failed (after saying why on standard error).
int list_collection(const char *collection)
{
    tav_set_report_funcs(report_progress, report_progress_end);

    if (disc_is_standard_stream(collection)) return 1;
    std::string disc_name;
    try {
        disc_name = std::string(settings.type) + ":" + collection + ",0";
    } catch (const std::bad_alloc &) {
        std::fputs("Out of memory\n", stderr);
        return 1;
    }

    std::printf("%s:\n", collection);
    std::printf("    No.\tSize\tFilesystem\tOEM ID  \tBoot label\tLabel\n");

    DriverInstance *disc = nullptr;
    int err = tav_open(&disc, disc_name.c_str(), settings.type, kNoCompression);
    if (err != TAV_ERR_NONE) {
        report_error(collection, err);
        return 1;
    }

    // A 32-bit counter, so that a last image number of 65535 ends the loop.
    for (uint32_t image = settings.first; image <= settings.last; ++image) {
        if (image != settings.first) {
            err = tav_close(&disc);
            if (err == TAV_ERR_NONE)
                err = tav_open(&disc, disc_name.c_str(), settings.type, kNoCompression);
            if (err != TAV_ERR_NONE) {
                report_error(collection, err);
                return 1;
            }
        }
        err = tav_option_set(disc, kPartitionOption, static_cast<int16_t>(image));
        if (err != TAV_ERR_NONE) {
            report_error(collection, err);
            close_quietly(&disc);
            return 1;
        }
        std::printf("    %03u\t", static_cast<unsigned>(image));
        DiscGeometry g{};
        const int geometry_result = tav_get_geometry(disc, &g);
        print_size(disc, geometry_result, g);
        print_labels(disc, g);
        std::fputs("\n", stdout);
        if (output_failed()) {
            close_quietly(&disc);
            return 1;
        }
    }

    err = tav_close(&disc);
    if (err != TAV_ERR_NONE) {
        report_error(collection, err);
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    program_startup();
    if (handle_info_options(argc, argv) == 0) return program_finish(0);
    get_number_option(argc, argv, "-first", &settings.first);
    get_number_option(argc, argv, "-last", &settings.last);
    int at = find_option(argc, argv, "-720");
    if (at < 0) at = find_option(argc, argv, "--720");
    if (at >= 0) {
        remove_arg(argc, argv, at);
        settings.type = "gotek720";
    }
    if (argc < 2 || find_option(argc, argv, "--help") >= 0) return usage();
    reject_unknown_options(argc, argv);

    unsigned failures = 0;
    for (int i = 1; i < argc && !output_failed(); ++i) failures += list_collection(argv[i]);
    return program_finish(failure_exit_code(failures));
}
