/* A C99 program on the installed library, built with pkg-config: opens a
 * FAT disc image, asks for its geometry, reads its boot sector and closes
 * it again.  Exit code 0 when all of that works. */
#include <stdio.h>
#include <stdlib.h>

#include <tavrin/disc.h>
#include <tavrin/errors.h>
#include <tavrin/export.h>
#include <tavrin/geometry.h>
#include <tavrin/report.h>
#include <tavrin/tavrin.h>
#include <tavrin/text.h>
#include <tavrin/version.h>

int main(int argc, char **argv)
{
    DriverInstance *disc = NULL;
    DiscGeometry g;
    unsigned char *boot;
    int err;

    if (argc != 2) {
        fprintf(stderr, "usage: %s image\n", argv[0]);
        return 2;
    }
    err = tav_open(&disc, argv[1], NULL, NULL);
    if (err != TAV_ERR_NONE) {
        fprintf(stderr, "%s: %s\n", argv[1], tav_strerror(err));
        return 1;
    }
    err = tav_get_geometry(disc, &g);
    if (err == TAV_ERR_NONE) {
        boot = malloc(g.secsize);
        err = boot ? tav_read_logical_sector(disc, &g, boot, 0) : TAV_ERR_OUT_OF_MEMORY;
        if (err == TAV_ERR_NONE && tav_probe_dos_boot(&g, boot) != TAV_ERR_NONE)
            err = TAV_ERR_BAD_FORMAT;
        free(boot);
    }
    if (err == TAV_ERR_NONE)
        printf("tavrin %s: %s, %u cylinders, %u heads, %u sectors of %u bytes\n", TAVRIN_VERSION,
               tav_driver_name(disc), g.cylinders, g.heads, g.sectors, g.secsize);
    else
        fprintf(stderr, "%s: %s\n", argv[1], tav_strerror(err));
    if (tav_close(&disc) != TAV_ERR_NONE && err == TAV_ERR_NONE)
        err = TAV_ERR_SYSTEM;
    return err == TAV_ERR_NONE ? 0 : 1;
}
