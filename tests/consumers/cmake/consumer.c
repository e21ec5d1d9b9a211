/* Lists the driver types of the library found with find_package(tavrin),
 * then opens the image named on the command line, if any. */
#include <stdio.h>

#include <tavrin/tavrin.h>

int main(int argc, char **argv)
{
    const char *name;
    DriverInstance *disc = NULL;
    int i, err;

    for (i = 0; tav_type_name(i, &name) == TAV_ERR_NONE; ++i)
        printf("%s\n", name);
    if (argc < 2)
        return i > 0 ? 0 : 1;
    err = tav_open(&disc, argv[1], NULL, NULL);
    if (err != TAV_ERR_NONE) {
        fprintf(stderr, "%s: %s\n", argv[1], tav_strerror(err));
        return 1;
    }
    printf("%s: %s\n", argv[1], tav_driver_desc(disc));
    return tav_close(&disc) == TAV_ERR_NONE ? 0 : 1;
}
