/* The compression layer as the disc handle calls it: detects a compressed
 * image, expands it into a temporary file and, where the method can,
 * compresses it back on close.  The core defines the records and calls
 * these operations; library/compress implements them.  Internal; not
 * installed. */
#ifndef TAVRIN_COMPRESS_H
#define TAVRIN_COMPRESS_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

namespace tavrin {

typedef struct CompressClass CompressClass;
typedef struct CompressInstance CompressInstance;

struct CompressClass {
    size_t inst_size;
    const char *name;
    const char *desc;
    int (*open)(CompressInstance *self);
    int (*create)(CompressInstance *self);
    int (*commit)(CompressInstance *self);
    int (*abort)(CompressInstance *self);
};

struct TavTemp;

struct CompressInstance {
    char *name;          /* the compressed file, as the caller gave it */
    char *tmpname;       /* the expanded temporary file, or null */
    uint16_t read_only;
    const CompressClass *cls;
    struct TavTemp *temp; /* the temporary file that tmpname reaches */
};

extern const CompressClass *const comp_class_list[];

int comp_open(CompressInstance **out, const char *file, const char *method);
int comp_create(CompressInstance **out, const char *file, const char *method);
int comp_commit(CompressInstance **inst);
int comp_abort(CompressInstance **inst);
int comp_type_enum(int index, const char **name);
const char *comp_get_name(const CompressInstance *inst);
const char *comp_get_desc(const CompressInstance *inst);

}  // namespace tavrin

#endif
