// QRST version 5 compression ("qrst5"): the expander is not built yet, so
// this method recognises no file and detection goes on with the drivers.
// Like Teledisk advanced compression it cannot write.
#include "layer.h"

#include "tavrin/errors.h"

namespace {

bool is_qrst5(const CompressInstance *self)
{
    return self && self->cls == &comp_class_qrst5;
}

int qrst5_open(CompressInstance *self)
{
    return is_qrst5(self) ? TAV_ERR_DISC_REJECTED : TAV_ERR_BAD_POINTER;
}

int qrst5_create(CompressInstance *self)
{
    return is_qrst5(self) ? TAV_ERR_READ_ONLY : TAV_ERR_BAD_POINTER;
}

int qrst5_commit(CompressInstance *self)
{
    return is_qrst5(self) ? TAV_ERR_READ_ONLY : TAV_ERR_BAD_POINTER;
}

int qrst5_abort(CompressInstance *self)
{
    return is_qrst5(self) ? TAV_ERR_NONE : TAV_ERR_BAD_POINTER;
}

}  // namespace

extern "C" const CompressClass comp_class_qrst5 = {
    sizeof(CompressInstance), "qrst5", "QRST (v5) compression",
    qrst5_open, qrst5_create, qrst5_commit, qrst5_abort,
};
