/* The converter program: its settings, its option and its conversion run. */
#ifndef TAVRIN_TAVCONV_TAVCONV_H
#define TAVRIN_TAVCONV_TAVCONV_H

#include <cstdint>

/* The format id of no format chosen. */
constexpr uint8_t FORMAT_ID_NONE = 255;

/* What the command line asked for. */
struct ConvSettings {
    const char *input_type = nullptr;   /* null: detect */
    const char *output_type = "vorn";
    const char *input_comp = nullptr;   /* null: detect */
    const char *output_comp = nullptr;  /* null: none */
    uint8_t format_id = FORMAT_ID_NONE;
};

/* "-format <name>": the id of the named format (the name matched without
 * regard to case), FORMAT_ID_NONE when absent; ends the process with exit
 * code 1 when the name is missing or names no format. */
uint8_t get_format_option(const char *name, int &argc, char **argv);

/* Prints the usage text on standard error; returns the exit code 1. */
int tavconv_usage();

/* Converts the input image into the output image; returns the exit code. */
int run_conversion(const char *input, const char *output, const ConvSettings &settings);

#endif
