/* A C99 program that makes an IMD image of a raw one through the installed
 * library's tav_convert, then opens the IMD image and compares every
 * sector with the raw image's bytes.
 *   consumer raw-image imd-image
 * Exit code 0 when the IMD image holds the raw image's sectors. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <tavrin/tavrin.h>

static int fail(const char *name, int err)
{
    fprintf(stderr, "%s: %s\n", name, tav_strerror(err));
    return 1;
}

static int convert(const char *raw, const char *imd)
{
    DriverInstance *in = NULL, *out = NULL;
    int err, close_err;

    err = tav_open(&in, raw, "raw", NULL);
    if (err != TAV_ERR_NONE)
        return fail(raw, err);
    err = tav_create(&out, imd, "imd", NULL);
    if (err != TAV_ERR_NONE) {
        tav_close(&in);
        return fail(imd, err);
    }
    err = tav_convert(NULL, in, out);
    if (err != TAV_ERR_NONE)
        fail("tav_convert", err);
    /* Closing the output writes it. */
    close_err = tav_close(&out);
    if (close_err != TAV_ERR_NONE && err == TAV_ERR_NONE)
        err = fail(imd, close_err);
    tav_close(&in);
    return err != TAV_ERR_NONE;
}

/* Compares the IMD disc's sectors, in logical order, with the raw file. */
static int compare(const char *raw, const char *imd)
{
    DriverInstance *disc = NULL;
    DiscGeometry g;
    unsigned char *want = NULL, *got = NULL;
    unsigned long total, logical;
    FILE *fp;
    int err, bad = 0;

    err = tav_open(&disc, imd, NULL, NULL);
    if (err != TAV_ERR_NONE)
        return fail(imd, err);
    if (strcmp(tav_driver_name(disc), "imd") != 0) {
        fprintf(stderr, "%s: opened as %s, not as IMD\n", imd, tav_driver_name(disc));
        tav_close(&disc);
        return 1;
    }
    err = tav_get_geometry(disc, &g);
    fp = fopen(raw, "rb");
    if (err == TAV_ERR_NONE && fp && g.secsize) {
        want = malloc(g.secsize);
        got = malloc(g.secsize);
    }
    if (err != TAV_ERR_NONE || !fp || !want || !got) {
        fprintf(stderr, "%s: cannot compare (%s)\n", imd, tav_strerror(err));
        bad = 1;
    } else {
        total = (unsigned long)g.cylinders * g.heads * g.sectors;
        for (logical = 0; logical < total && !bad; ++logical) {
            if (fread(want, 1, g.secsize, fp) != g.secsize) {
                fprintf(stderr, "%s: shorter than the IMD disc\n", raw);
                bad = 1;
            } else if ((err = tav_read_logical_sector(disc, &g, got, (uint32_t)logical))) {
                fprintf(stderr, "%s: sector %lu: %s\n", imd, logical, tav_strerror(err));
                bad = 1;
            } else if (memcmp(want, got, g.secsize) != 0) {
                fprintf(stderr, "%s: sector %lu differs from the raw image\n", imd, logical);
                bad = 1;
            }
        }
        if (!bad && fgetc(fp) != EOF) {
            fprintf(stderr, "%s: longer than the IMD disc\n", raw);
            bad = 1;
        }
        if (!bad)
            printf("convert: %lu sectors of %u bytes, raw to IMD and back\n", total, g.secsize);
    }
    free(want);
    free(got);
    if (fp)
        fclose(fp);
    tav_close(&disc);
    return bad;
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s raw-image imd-image\n", argv[0]);
        return 2;
    }
    if (convert(argv[1], argv[2]))
        return 1;
    return compare(argv[1], argv[2]);
}
