// What the image drivers share as they load a file into a store: the gap 3
// of a track whose file records none and the way a sector just read is kept.
#include <cstring>

#include "store_internal.h"

namespace tavrin {

uint8_t vstore_format_gap3(uint16_t sectors)
{
    if (sectors < 9) return 80;
    return sectors == 9 ? 82 : 23;
}

int vstore_keep_sector(BlockStore *store, SectorEntry *entry, uint16_t cylinder,
                                  uint16_t head, const void *data, uint16_t length,
                                  uint16_t trailing)
{
    if (!store || !entry || (!data && (length || trailing))) return TAV_ERR_BAD_POINTER;
    const uint32_t stored = uint32_t{length} + trailing;
    if (stored == 0) return TAV_ERR_NONE;
    if (stored > tavrin::store::kMaxBlockData) return TAV_ERR_BAD_PARAMETER;
    const auto *bytes = static_cast<const uint8_t *>(data);
    // An uneven sector, or one with bytes behind it, keeps its bytes.
    if (trailing || (length > 1 && std::memcmp(bytes, bytes + 1, length - 1u) != 0)) {
        char key[4];
        vstore_sector_key(key, cylinder, head, entry->id_sector);
        uint32_t offset = 0;
        int err = vstore_add_block(store, &offset, key, bytes, static_cast<uint16_t>(stored));
        if (err) return err;
        entry->copies = 1;
        entry->data_offset = offset;
        entry->trailing = trailing;
        return TAV_ERR_NONE;
    }
    entry->copies = 0;
    entry->data_offset = 0;
    entry->filler = bytes[0];
    return TAV_ERR_NONE;
}

}  // namespace tavrin
