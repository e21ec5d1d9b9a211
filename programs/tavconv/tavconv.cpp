// The converter program's conversion run: open the input, create the
// output, copy the whole disc with tav_convert, close both.  Progress goes
// to standard output; an error is reported with the stage it was reached in.
#include "tavconv.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <strings.h>

#include "options.h"
#include "output_staging.h"
#include "progress.h"
#include "startup.h"
#include "tavrin/helpers.h"
#include "tavrin/tavrin.h"

using namespace tavrin;

namespace {

constexpr char kProgramName[] = "TAVCONV";
constexpr char kLineClear[] = "\r                                     \r";

constexpr char kStageOpening[] = "Opening";
constexpr char kStageConverting[] = "Converting";
constexpr char kStageFinalizing[] = "Finalizing";

constexpr char kSameFileText[] = "Input and output are the same file.";

constexpr char kNeedsFormatText[] =
    "This conversion requires the format to be specified manually with the\n"
    "-format option.\n";
constexpr char kNotSupportedText[] =
    "This program can only convert disc image files, not other drive types such\n"
    "as real floppy drives, remote drives or HOSTDIR directories. Additionally, \n"
    "some image file formats (such as DSK) do not yet have a conversion routine.\n"
    "To convert an unsupported file type, you will need to use tavtrans to do a\n"
    "sector-by-sector copy.\n";

// The progress pair of the conversion: on standard output, and only when
// that is a terminal (a log keeps the driver lines only).
void report_to_stdout(const char *message)
{
    show_progress(stdout, message);
}

void report_end_to_stdout()
{
    clear_progress(stdout);
}

// Blanks what a progress line left on a terminal.
void clear_line()
{
    if (progress_shown_on(stdout)) std::fputs(kLineClear, stdout);
}

// The first failure of a run, with the errno that came with it, so that
// the clean-up that follows cannot change the text of a system error.
using Failure = tavrin::FirstFailure;

void close_if_open(DriverInstance *&disc, Failure *failure)
{
    if (!disc) return;
    int err = tav_close(&disc);
    if (failure) failure->note(err);
}

}  // namespace

uint8_t get_format_option(const char *name, int &argc, char **argv)
{
    int at = find_option(argc, argv, name);
    if (at < 0) return FORMAT_ID_NONE;
    remove_arg(argc, argv, at);
    if (at >= argc) {
        std::fprintf(stderr, "Syntax error: use '%s <format>'\n", name);
        std::exit(1);
    }
    const char *wanted = argv[at];
    remove_arg(argc, argv, at);
    for (unsigned id = 0; id < FORMAT_ID_NONE; ++id) {
        const char *format_name = nullptr;
        if (tav_get_format(static_cast<int>(id), nullptr, &format_name, nullptr) != TAV_ERR_NONE)
            break;
        if (format_name && strcasecmp(format_name, wanted) == 0) return static_cast<uint8_t>(id);
    }
    std::fprintf(stderr, "Format name %s not recognised.\n", wanted);
    std::exit(1);
}

int tavconv_usage()
{
    std::fprintf(stderr, "Syntax: \n      %s {options} in-image out-image\n", kProgramName);
    std::fprintf(stderr,
                 "\nOptions are:\n"
                 "-itype <type>   type of input disc image\n"
                 "-otype <type>   type of output disc image\n"
                 "                '%s -types' lists valid types.\n"
                 "-format         Force a specified format name\n"
                 "                '%s -formats' lists valid formats.\n",
                 kProgramName, kProgramName);
    std::fputs("\nDefault in-image type is autodetect.\nDefault out-image type is VORN.\n\n",
               stderr);
    std::fprintf(stderr, "eg: %s diag800b._01 diag800b.vorn\n    %s -otype raw diag800b._01 diag800b.ufi\n",
                 kProgramName, kProgramName);
    return 1;
}

int run_conversion(const char *input, const char *output, const ConvSettings &settings)
{
    const char *stage = kStageOpening;
    tav_set_report_funcs(report_to_stdout, report_end_to_stdout);

    Failure failure;
    DriverInstance *in = nullptr;
    DriverInstance *out = nullptr;
    OutputStaging staging;

    // Neither disc may be the file that standard output or error goes to.
    if (disc_is_standard_stream(input, settings.input_type) ||
        disc_is_standard_stream(output, settings.output_type))
        return 1;
    failure.note(tav_open(&in, input, settings.input_type, settings.input_comp));
    // Writing the file the input is read from (or the very slot of a
    // collection) would destroy it before it is read: the output is not
    // even created.
    const bool onto_input =
        !failure.failed() &&
        same_file(input, settings.input_type, output, settings.output_type);
    if (!failure.failed() && !onto_input) {
        // A compressed output is already safe: the compression layer writes
        // the named file only when a changed disc closes successfully, and
        // then through a rewrite that keeps what was there until the new
        // file is complete.  Staging it would also put the staged file's
        // name into the name that Squeeze records.
        if (settings.output_comp && std::strcmp(settings.output_comp, "none") != 0)
            staging.direct(output);
        else
            failure.note(staging.begin(output, settings.output_type));
    }
    if (!failure.failed() && !onto_input) {
        const int err = staging.create(&out, settings.output_type, settings.output_comp);
        failure.note(err);
        if (!failure.failed()) staging.created();
        // Its first bytes may not have fitted in the temporary directory.
        if (err == TAV_ERR_SYSTEM) staging.report_failure();
    }

    std::printf("Input driver: %s\nOutput driver:%s\n", tav_driver_desc(in), tav_driver_desc(out));
    if (onto_input) {
        close_if_open(in, nullptr);
        std::fflush(stdout);
        std::fprintf(stderr, "\n%s: %s\n", stage, kSameFileText);
        return 1;
    }

    DiscGeometry format{};
    const DiscGeometry *geometry = nullptr;
    if (settings.format_id != FORMAT_ID_NONE && !failure.failed()) {
        failure.note(tav_get_format(settings.format_id, &format, nullptr, nullptr));
        if (!failure.failed()) geometry = &format;
    }

    if (!failure.failed()) {
        stage = kStageConverting;
        int err = tav_convert(geometry, in, out);
        const char *own_text = nullptr;
        if (err == TAV_ERR_BAD_FORMAT && settings.format_id == FORMAT_ID_NONE)
            own_text = kNeedsFormatText;
        else if (err == TAV_ERR_NOT_SUPPORTED)
            own_text = kNotSupportedText;
        if (own_text) {
            clear_line();
            close_if_open(in, nullptr);
            close_if_open(out, nullptr);
            staging.abort();
            std::fputs(own_text, stderr);
            return 1;
        }
        failure.note(err);
        // A driver that writes its sectors as they come may have filled the
        // temporary directory that holds the staged output.
        if (err == TAV_ERR_SYSTEM) staging.report_failure();
    }
    if (!failure.failed()) stage = kStageFinalizing;

    clear_line();
    close_if_open(out, &failure);
    close_if_open(in, &failure);
    // The output takes the place of an existing file only after everything
    // has succeeded; otherwise the staged file goes and the old one stays.
    if (!failure.failed())
        failure.note(staging.commit());
    else
        staging.abort();

    if (failure.failed()) {
        std::fflush(stdout);
        std::fprintf(stderr, "\n%s: %s\n", stage, tav_strerror(failure.result()));
        return 1;
    }
    return 0;
}
