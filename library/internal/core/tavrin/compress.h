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

#include "tavrin/record_size.h"

namespace tavrin {

typedef struct CompressClass CompressClass;
typedef struct CompressInstance CompressInstance;

/* A method's class record; the operations it leaves out are null. */
struct CompressClass {
    size_t inst_size = 0;   /* bytes of the method's instance record */
    const char *name = nullptr;
    const char *desc = nullptr;
    int (*open)(CompressInstance *self) = nullptr;
    int (*create)(CompressInstance *self) = nullptr;
    int (*commit)(CompressInstance *self) = nullptr;
    int (*abort)(CompressInstance *self) = nullptr;
};

struct TavTemp;

struct CompressInstance {
    char *name;          /* the compressed file, as the caller gave it */
    char *tmpname;       /* the expanded temporary file, or null */
    uint16_t read_only;
    uint16_t created;    /* made by comp_create: its image comes from elsewhere */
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

/* The inst_size of the class record of a method whose instance record is
 * Inst, which begins with its CompressInstance head. */
template <typename Inst>
constexpr size_t comp_instance_size()
{
    return tav_headed_instance_size<Inst, CompressInstance>();
}
}  // namespace tavrin

#endif
