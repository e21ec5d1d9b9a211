#include "tavrin/driver.h"

namespace tavrin {

/* Detection order: a detecting open tries the classes from the top. */
const DriverClass *const tav_driver_list[] = {
    &tav_class_floppy,
    &tav_class_int25,
    &tav_class_gotek,
    &tav_class_gotek72,
    &tav_class_remote,
    &tav_class_dsk,
    &tav_class_edsk,
    &tav_class_apridisk,
    &tav_class_copyqm,
    &tav_class_tele,
    &tav_class_vorn,
    &tav_class_vornt,
    &tav_class_sap,
    &tav_class_qrst,
    &tav_class_imd,
    &tav_class_ydsk,
    &tav_class_raw,
    &tav_class_rawoo,
    &tav_class_rawob,
    &tav_class_myz80,
    &tav_class_simh,
    &tav_class_logical,
    &tav_class_jv3,
    &tav_class_dc42,
    &tav_class_cfi,
    nullptr,
};

/* The classes whose disc names need not name a file, with what they open. */
const DiscPathHook tav_path_hooks[] = {
    {&tav_class_floppy, tav_drive_path},
    {&tav_class_int25, tav_drive_path},
    {&tav_class_gotek, tav_gotek_path},
    {&tav_class_gotek72, tav_gotek_path},
    {&tav_class_remote, tav_remote_path},
    {nullptr, nullptr},
};

}  // namespace tavrin
