/* Disc labels: the OEM id, filesystem name, boot-sector label and directory
 * label of a disc's filesystem, read and written through the library's
 * logical sector operations.
 *
 * The kind of filesystem (FAT with a DOS or Apricot boot sector, CP/M with
 * a CP/M 3 directory label, Acorn DFS, Macintosh MFS or HFS) is learnt only
 * from the "FS:" options that the geometry query publishes, so a caller asks
 * for the disc's geometry with tav_get_geometry first and passes it here. */
#ifndef TAVRIN_PROGRAMS_LABELS_H
#define TAVRIN_PROGRAMS_LABELS_H

#include <cstdint>
#include <ctime>

#include "tavrin/helpers.h"
#include "tavrin/tavrin.h"

/* Room the callers of get_disc_labels give each text, NUL included. */
constexpr int LABEL_OEMID_SIZE = 9;
constexpr int LABEL_FSNAME_SIZE = 9;
constexpr int LABEL_BOOT_SIZE = 30;
constexpr int LABEL_DIR_SIZE = 30;

/* Modes of fat_dir_label and cpm_dir_label. */
enum DirLabelMode {
    DIR_LABEL_READ = 0,     /* read the label into the text */
    DIR_LABEL_REPLACE = 1,  /* replace an existing label */
    DIR_LABEL_CREATE = 2,   /* create a label in a free entry */
};

/* The label texts to set, each null when not given. */
struct LabelTexts {
    tavrin::MallocPtr<char> oemid, fsname, boot, dir;
    bool any() const { return oemid || fsname || boot || dir; }
};

/* Takes "-oemid", "-fsid", "-dirlabel", "-bootlabel" and then "-label" out
 * of the argument vector, each value into its text.  "-label" sets both
 * the boot and the directory label (two copies), replacing what
 * "-bootlabel" and "-dirlabel" gave.  An absent option leaves its text as
 * it was. */
void get_label_options(int &argc, char **argv, LabelTexts &texts);

/* Reads the labels into the outputs that are not null (LABEL_*_SIZE bytes
 * each); each is first set to the empty text.  0 when labels were found,
 * 1 when a FAT or CP/M disc gave none, or an error code (a read error of
 * the disc included). */
int get_disc_labels(DriverInstance *disc, const DiscGeometry *g, char *oemid, char *fsname,
                    char *bootlabel, char *dirlabel);

/* Writes the texts that are not null; null keeps the disc's value.  0 or 1
 * (nothing needed writing to a directory) on success.  A text that the
 * disc's filesystem has no place for, a disc whose filesystem is not
 * recognised and a directory without room for a new label give
 * TAV_ERR_DISC_UNSUITABLE with nothing written.  The boot and directory
 * label given as one text (the "-label" option) need only one place.
 * Read and write errors of the disc are passed up. */
int set_disc_labels(DriverInstance *disc, const DiscGeometry *g, const char *oemid,
                    const char *fsname, const char *bootlabel, const char *dirlabel);

/* Whether the last geometry query found the disc's layout, and the CP/M
 * parameters it published, only by the fallback guess (a blank first
 * sector, or a CP/M-86 format byte of 0x00): no filesystem of its own
 * describes it, and no label is written by it. */
bool layout_is_guess(const DriverInstance *disc);

/* Why the last set_disc_labels gave TAV_ERR_DISC_UNSUITABLE: one sentence
 * naming the reason (a full directory, no extended boot signature, no
 * place for a text on this filesystem, no CP/M directory found), or null
 * when the last call refused nothing. */
const char *label_refusal_reason();

/* The volume-label entry of a FAT root directory, and the label entry of a
 * CP/M 3 directory.  In DIR_LABEL_READ the label is stored into the text
 * (room for 12 bytes for FAT, 13 for CP/M); the other modes write it.
 * 0 done, 1 no such entry (for CP/M also when DRM, DSM or AL0 is zero), or
 * an error code; a filesystem option that cannot be read gives its error.
 * A CP/M label is taken only from a directory whose every entry can be one
 * (first byte 0x00 to 0x21, or 0xE5) and only from an entry that says it is
 * a label and has a printable name; it is written only into such a
 * directory, and not when the disc's layout is only guessed: those give
 * TAV_ERR_DISC_UNSUITABLE with nothing written. */
int fat_dir_label(DriverInstance *disc, const DiscGeometry *g, char *label, int mode);
int cpm_dir_label(DriverInstance *disc, const DiscGeometry *g, char *label, int mode);

/* A CP/M date stamp for a time in seconds since 1 January 1970: the day
 * number (1 is 1 January 1978) low byte first, then hour and minute as two
 * BCD digits each. */
void cpm_datestamp(std::time_t seconds, uint8_t stamp[4]);

#endif
