// tavlabel: shows the labels of one disc (filesystem name, OEM id, boot
// sector label and directory label) or, with label options, sets them.
//
// Options are taken out of the command line one routine after another; no
// check for unknown options follows, so the first word left is the image
// name whatever it looks like, and the words after it are not used.
#include <cstdio>
#include <cstdlib>

#include "labels.h"
#include "options.h"
#include "startup.h"
#include "tavrin/helpers.h"
#include "tavrin/tavrin.h"

using namespace tavrin;

namespace {

constexpr char kProgramName[] = "TAVLABEL";

// Options of the other programs, each taken with its value and ignored.
constexpr const char *kIgnoredOptions[] = {"-itype", "-iside", "-icomp",
                                           "-otype", "-oside", "-ocomp"};

int usage()
{
    std::fprintf(stderr,
                 "Syntax: \n      %s { options } dskimage\n\nOptions are:\n"
                 "    -oemid <text>     : Set OEM identifier\n"
                 "    -fsid <text>      : Set filesystem ID\n"
                 "    -label <text>     : Set disk label in boot sector and root directory\n"
                 "    -bootlabel <text> : Set disk label in boot sector only\n"
                 "    -dirlabel <text>  : Set disk label in root directory only\n",
                 kProgramName);
    std::fputs("\nDefault type is autodetect.\n\n", stderr);
    std::fprintf(stderr, "eg: %s myfile.DSK\n    %s -label 'Boot floppy' myfile.DSK \n",
                 kProgramName, kProgramName);
    return 1;
}

struct RunSettings {
    const char *type = nullptr;  // null: detect
    const char *comp = nullptr;  // null: detect
    int side = -1;               // -1: both sides
};

int show_labels(DriverInstance *disc, const DiscGeometry *g)
{
    char oemid[LABEL_OEMID_SIZE], fsname[LABEL_FSNAME_SIZE];
    char boot[LABEL_BOOT_SIZE], dir[LABEL_DIR_SIZE];
    int rc = get_disc_labels(disc, g, oemid, fsname, boot, dir);
    if (rc < 0) return rc;
    std::printf("Filesystem:       %s\n", fsname);
    std::printf("OEM ID:           %s\n", oemid);
    std::printf("Bootsector label: %s\n", boot);
    std::printf("Disk label:       %s\n", dir);
    return rc;
}

int run(const char *name, const RunSettings &settings, const LabelTexts &labels)
{
    if (disc_is_standard_stream(name, settings.type)) return 1;
    DriverInstance *disc = nullptr;
    DiscGeometry g{};
    int rc = tav_open(&disc, name, settings.type, settings.comp);
    if (rc == TAV_ERR_NONE && settings.side >= 0)
        rc = tav_set_forced_head(disc, static_cast<int16_t>(settings.side));
    if (rc == TAV_ERR_NONE) rc = tav_get_geometry(disc, &g);
    if (rc == TAV_ERR_NONE) {
        if (labels.any())
            rc = set_disc_labels(disc, &g, labels.oemid.get(), labels.fsname.get(),
                                 labels.boot.get(), labels.dir.get());
        else
            rc = show_labels(disc, &g);
    }
    if (disc) {
        // A failed close loses what was written, so it is reported unless
        // an earlier failure already is; the text of a system error that
        // came first must survive the clean-up.
        if (rc < 0) {
            tavrin::ErrnoKeeper keep;
            tav_close(&disc);
        } else if (int close_rc = tav_close(&disc); close_rc < 0) {
            rc = close_rc;
        }
    }
    if (rc < 0) {
        if (const char *why = label_refusal_reason(); why && rc == TAV_ERR_DISC_UNSUITABLE)
            std::fprintf(stderr, "%s\n", why);
        std::fputs("Failed to get / set drive labels. Possibly the disc or file does not "
                   "contain a\nfilesystem that Tavrin recognises.\n",
                   stderr);
        std::fprintf(stderr, "%s\n", tav_strerror(rc));
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    program_startup();
    if (handle_info_options(argc, argv) == 0) return program_finish(0);
    if (argc < 2) return usage();

    for (const char *option : kIgnoredOptions) ignore_option(argc, argv, option, 2);
    RunSettings settings;
    settings.type = get_type_option(argc, argv, "-type");
    settings.comp = get_type_option(argc, argv, "-comp");
    settings.side = get_side_option(argc, argv, "-side");
    if (find_option(argc, argv, "--help") >= 0) return usage();

    LabelTexts labels;
    get_label_options(argc, argv, labels);
    if (argc < 2) return usage();
    return program_finish(run(argv[1], settings, labels));
}
