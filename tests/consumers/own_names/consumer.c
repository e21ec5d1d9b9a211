/* A C99 program with functions of its own under names that the library
 * uses inside (cfg_load, explode, crc16_update).  It links against the
 * installed library, static or shared, opens a disc, reads a sector and a
 * format of the configuration file that TAVRIN names, and checks that the
 * library never called one of the program's functions: the library's own
 * configuration loader must have read the file.
 *   consumer image format-name
 * Exit code 0 when all of that holds. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <tavrin/tavrin.h>

static const char *called_back;

int cfg_load(void)
{
    called_back = "cfg_load";
    return 0;
}

int explode(void)
{
    called_back = "explode";
    return 0;
}

void crc16_update(unsigned char byte)
{
    (void)byte;
    called_back = "crc16_update";
}

/* The number of the user format of that name, or -1. */
static int user_format(const char *wanted)
{
    const char *name;
    int number;

    for (number = 32; number < 128; ++number) {
        if (tav_get_format(number, NULL, &name, NULL) != TAV_ERR_NONE)
            return -1;
        if (strcmp(name, wanted) == 0)
            return number;
    }
    return -1;
}

int main(int argc, char **argv)
{
    DriverInstance *disc = NULL;
    DiscGeometry g;
    unsigned char *sector;
    int err, close_err;

    if (argc != 3) {
        fprintf(stderr, "usage: %s image format-name\n", argv[0]);
        return 2;
    }
    err = tav_open(&disc, argv[1], NULL, NULL);
    if (err != TAV_ERR_NONE) {
        fprintf(stderr, "%s: %s\n", argv[1], tav_strerror(err));
        return 1;
    }
    err = tav_get_geometry(disc, &g);
    if (err == TAV_ERR_NONE) {
        sector = malloc(g.secsize);
        err = sector ? tav_read_logical_sector(disc, &g, sector, 0) : TAV_ERR_OUT_OF_MEMORY;
        free(sector);
    }
    if (err != TAV_ERR_NONE)
        fprintf(stderr, "%s: %s\n", argv[1], tav_strerror(err));
    close_err = tav_close(&disc);
    if (close_err != TAV_ERR_NONE) {
        fprintf(stderr, "%s: %s\n", argv[1], tav_strerror(close_err));
        err = close_err;
    }
    if (called_back) {
        fprintf(stderr, "the library called this program's own %s\n", called_back);
        return 1;
    }
    if (user_format(argv[2]) < 0) {
        fprintf(stderr, "the format %s of the configuration file was not read\n", argv[2]);
        return 1;
    }
    if (err != TAV_ERR_NONE)
        return 1;
    printf("own names: the library kept to its own cfg_load, explode and crc16_update\n");
    return 0;
}
