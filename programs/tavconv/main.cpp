// tavconv: converts one disc image into another format.
#include "options.h"
#include "startup.h"
#include "tavconv.h"

int main(int argc, char **argv)
{
    program_startup();
    if (handle_info_options(argc, argv) == 0) return program_finish(0);
    if (argc < 3 || find_option(argc, argv, "--help") >= 0) return tavconv_usage();

    ignore_option(argc, argv, "-type", 2);
    ignore_option(argc, argv, "-comp", 2);

    ConvSettings settings;
    settings.input_type = get_type_option(argc, argv, "-itype");
    if (const char *type = get_type_option(argc, argv, "-otype")) settings.output_type = type;
    settings.input_comp = get_type_option(argc, argv, "-icomp");
    settings.output_comp = get_type_option(argc, argv, "-ocomp");
    settings.format_id = get_format_option("-format", argc, argv);
    reject_unknown_options(argc, argv);

    if (argc < 3) return tavconv_usage();
    return program_finish(run_conversion(argv[1], argv[2], settings));
}
