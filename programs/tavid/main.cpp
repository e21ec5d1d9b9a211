// tavid: prints the diagnostic parse of image files.  Each file is opened
// with a line printer as the open's dump callback, so that the driver that
// accepts it prints every header and record it reads; the program itself
// only opens and closes the files and counts the ones that fail.
#include <cstdio>

#include "options.h"
#include "startup.h"
#include "progress.h"
#include "tavrin/helpers.h"
#include "tavrin/tavrin.h"

using namespace tavrin;

namespace {

constexpr char kProgramName[] = "TAVID";

// Options of the other programs that tavid takes with their value and
// ignores.
constexpr const char *kIgnoredOptions[] = {"-itype", "-iside", "-icomp",
                                           "-otype", "-oside", "-ocomp"};
constexpr int kIgnoredWords = 2;

int usage()
{
    std::fprintf(stderr,
                 "Syntax: \n      %s { options} dskimage \n\nOptions:\n"
                 "  -type <type>       Type of disk image file to read.\n"
                 "                     '%s -types' lists valid types.\n",
                 kProgramName, kProgramName);
    std::fputs("\nDefault type is autodetect.\n\n", stderr);
    std::fprintf(stderr, "eg: %s myfile.DSK\n    %s -type jv3 data.jv3\n", kProgramName,
                 kProgramName);
    return 1;
}

// Opens, parses and closes one file: 0 when it parsed, 1 when it failed
// (after saying why on standard error).
int parse_image_file(const char *name, const char *type, const char *comp)
{
    reset_diag_lines();
    tav_set_report_funcs(report_progress, report_progress_end);

    if (disc_is_standard_stream(name, type)) return 1;
    DriverInstance *disc = nullptr;
    int err = tav_open_ex(&disc, name, type, comp, print_diag_line, open_attempt_noop);
    if (err == TAV_ERR_NONE) {
        // The library's line that names the compression is not the driver's.
        const uint32_t library_lines = tav_comp_name(disc) ? 1 : 0;
        if (diag_lines_printed() <= library_lines)
            std::fprintf(stderr, "Driver [%s] does not support diagnostic parsing.\n",
                         tav_driver_desc(disc));
        err = tav_close(&disc);
    } else {
        // Nothing is open; the close only tidies up and must not change the
        // system error that the message may quote.
        tavrin::ErrnoKeeper keep;
        tav_close(&disc);
    }
    if (err != TAV_ERR_NONE) {
        const char *text = tav_strerror(err);
        std::fflush(stdout);  // the dump so far comes before the message
        std::fprintf(stderr, "%s: %s\n", name, text);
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

    for (const char *option : kIgnoredOptions) ignore_option(argc, argv, option, kIgnoredWords);
    const char *type = get_type_option(argc, argv, "-type");
    const char *comp = get_type_option(argc, argv, "-comp");
    if (find_option(argc, argv, "--help") >= 0) return usage();
    reject_unknown_options(argc, argv);

    unsigned failures = 0;
    // Once standard output fails, the files left are not parsed.
    for (int i = 1; i < argc && !output_failed(); ++i)
        failures += parse_image_file(argv[i], type, comp);
    return program_finish(failure_exit_code(failures));
}
