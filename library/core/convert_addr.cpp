// Conversions between physical addresses (cylinder, head, sector) and
// logical track and sector numbers under the four sidedness rules, and the
// sector size codes.
//
// Products are formed in 64 bits and every result is checked to fit its
// field, so a geometry read from a file can never make them wrap.  Under
// extended-surface sidedness the sector numbers are the recorded ones: the
// sectors of head h are secbase + h * sectors ... secbase + (h + 1) * sectors - 1.
#include <cstdint>

#include "tavrin/errors.h"
#include "tavrin/geometry.h"

namespace tavrin {

namespace {

constexpr uint8_t kMaxSidedness = SIDES_EXTSURFACE;

// Shared checks of every conversion; heads must not be 0.
int check_geometry(const DiscGeometry *g)
{
    if (!g) return TAV_ERR_BAD_POINTER;
    if (g->heads == 0) return TAV_ERR_DIVISION_BY_ZERO;
    if (g->sidedness > kMaxSidedness) return TAV_ERR_BAD_PARAMETER;
    if (g->sidedness == SIDES_OUTBACK && g->heads > 2) return TAV_ERR_BAD_PARAMETER;
    return TAV_ERR_NONE;
}

uint64_t track_count(const DiscGeometry *g)
{
    return uint64_t{g->cylinders} * g->heads;
}

// (cylinder, head) to logical track; the geometry is already checked.
int to_track(const DiscGeometry *g, uint16_t cylinder, uint16_t head, uint32_t *track)
{
    if (head >= g->heads || cylinder >= g->cylinders) return TAV_ERR_BAD_PARAMETER;
    switch (g->sidedness) {
    case SIDES_OUTBACK:
        *track = head == 0 ? cylinder : 2u * g->cylinders - 1u - cylinder;
        break;
    case SIDES_OUTOUT:
        *track = uint32_t{head} * g->cylinders + cylinder;
        break;
    default:  // SIDES_ALT, SIDES_EXTSURFACE
        *track = uint32_t{cylinder} * g->heads + head;
        break;
    }
    return TAV_ERR_NONE;
}

// Logical track to (cylinder, head); the geometry is already checked.
int from_track(const DiscGeometry *g, uint32_t track, uint16_t *cylinder, uint16_t *head)
{
    if (track >= track_count(g)) return TAV_ERR_BAD_PARAMETER;
    uint32_t c, h;
    switch (g->sidedness) {
    case SIDES_OUTBACK:
        if (track < g->cylinders) {
            c = track;
            h = 0;
        } else {
            c = 2u * g->cylinders - 1u - track;
            h = 1;
        }
        break;
    case SIDES_OUTOUT:
        c = track % g->cylinders;
        h = track / g->cylinders;
        break;
    default:
        c = track / g->heads;
        h = track % g->heads;
        break;
    }
    if (cylinder) *cylinder = static_cast<uint16_t>(c);
    if (head) *head = static_cast<uint16_t>(h);
    return TAV_ERR_NONE;
}

// First sector number of head's track as recorded in its IDs.
uint32_t first_sector(const DiscGeometry *g, uint16_t head)
{
    uint32_t first = g->secbase;
    if (g->sidedness == SIDES_EXTSURFACE) first += uint32_t{head} * g->sectors;
    return first;
}

}  // namespace

extern "C" TAV_EXPORT int tav_track_to_logical(const DiscGeometry *g, uint16_t cylinder, uint16_t head,
                                    uint16_t *track)
{
    int err = check_geometry(g);
    if (err != TAV_ERR_NONE) return err;
    uint32_t t;
    err = to_track(g, cylinder, head, &t);
    if (err != TAV_ERR_NONE) return err;
    if (t > UINT16_MAX) return TAV_ERR_BAD_PARAMETER;
    if (track) *track = static_cast<uint16_t>(t);
    return TAV_ERR_NONE;
}

extern "C" TAV_EXPORT int tav_logical_to_track(const DiscGeometry *g, uint16_t track, uint16_t *cylinder,
                                    uint16_t *head)
{
    int err = check_geometry(g);
    if (err != TAV_ERR_NONE) return err;
    return from_track(g, track, cylinder, head);
}

extern "C" TAV_EXPORT int tav_sector_to_logical(const DiscGeometry *g, uint16_t cylinder, uint16_t head,
                                     uint16_t sector, uint32_t *logical)
{
    int err = check_geometry(g);
    if (err != TAV_ERR_NONE) return err;
    uint32_t track;
    err = to_track(g, cylinder, head, &track);
    if (err != TAV_ERR_NONE) return err;
    uint32_t first = first_sector(g, head);
    if (sector < first || sector >= uint64_t{first} + g->sectors) return TAV_ERR_BAD_POINTER;
    uint64_t result = uint64_t{track} * g->sectors + (sector - first);
    if (result > UINT32_MAX) return TAV_ERR_BAD_PARAMETER;
    if (logical) *logical = static_cast<uint32_t>(result);
    return TAV_ERR_NONE;
}

extern "C" TAV_EXPORT int tav_logical_to_sector(const DiscGeometry *g, uint32_t logical, uint16_t *cylinder,
                                     uint16_t *head, uint16_t *sector)
{
    if (!g) return TAV_ERR_BAD_POINTER;
    if (g->sectors == 0 || g->heads == 0) return TAV_ERR_DIVISION_BY_ZERO;
    int err = check_geometry(g);
    if (err != TAV_ERR_NONE) return err;
    if (logical >= track_count(g) * g->sectors) return TAV_ERR_BAD_PARAMETER;

    uint16_t c, h;
    err = from_track(g, logical / g->sectors, &c, &h);
    if (err != TAV_ERR_NONE) return err;
    uint32_t s = first_sector(g, h) + logical % g->sectors;
    if (s > UINT16_MAX) return TAV_ERR_BAD_PARAMETER;
    if (sector) *sector = static_cast<uint16_t>(s);
    if (cylinder) *cylinder = c;
    if (head) *head = h;
    return TAV_ERR_NONE;
}

extern "C" TAV_EXPORT uint16_t tav_recorded_head(const DiscGeometry *g, uint16_t head)
{
    if (g && g->sidedness == SIDES_EXTSURFACE) return 0;
    return head;
}

extern "C" TAV_EXPORT uint16_t tav_recorded_sector(const DiscGeometry *g, uint16_t head, uint16_t sector)
{
    if (g && g->sidedness == SIDES_EXTSURFACE)
        return static_cast<uint16_t>(sector + uint32_t{head} * g->sectors);
    return sector;
}

extern "C" TAV_EXPORT uint8_t tav_size_to_psh(uint16_t size)
{
    uint8_t psh = 0;
    for (unsigned s = size; s > 128; s = (s + 1) / 2) ++psh;
    return psh;
}

extern "C" TAV_EXPORT uint16_t tav_psh_to_size(uint8_t psh)
{
    constexpr uint8_t kLargestCode = 7;
    if (psh > kLargestCode) return 0x8000;
    return static_cast<uint16_t>(128u << psh);
}

}  // namespace tavrin
