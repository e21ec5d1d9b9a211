// The CP/M parameter block and the FS:CP/M: options: one table names the
// options, in the order they are enumerated, with the field each stands for.
#include "tavrin/cpm.h"

#include <cstring>
#include <iterator>

#include "tavrin/driver.h"

namespace tavrin {

namespace {

// Maps option names to fields of a CpmParams through one table, so that name lookup, enumeration
// and bulk transfer share one list. Get and set find a single entry by name, while the two bulk
// functions walk the whole table against a driver instance. Values travel as signed 16-bit numbers
// but are held as unsigned fields, and writes from set and the bulk read go through one helper
// that applies the byte rule.
struct CpmOption {
    const char *name;
    uint16_t CpmParams::*field;
    bool byte;   // a byte wherever a disc records it
};

constexpr CpmOption kOptions[] = {
    {"FS:CP/M:BSH", &CpmParams::bsh, true},  {"FS:CP/M:BLM", &CpmParams::blm, true},
    {"FS:CP/M:EXM", &CpmParams::exm, true},  {"FS:CP/M:DSM", &CpmParams::dsm, false},
    {"FS:CP/M:DRM", &CpmParams::drm, false}, {"FS:CP/M:AL0", &CpmParams::al0, true},
    {"FS:CP/M:AL1", &CpmParams::al1, true},  {"FS:CP/M:CKS", &CpmParams::cks, false},
    {"FS:CP/M:OFF", &CpmParams::off, false},
};

// The match is exact and case-sensitive; a null name gives null, which get and set report as an
// unavailable feature.
const CpmOption *find(const char *name)
{
    if (!name) return nullptr;
    for (const CpmOption &o : kOptions)
        if (std::strcmp(o.name, name) == 0) return &o;
    return nullptr;
}

// Byte options keep the low eight bits: -1 becomes 0xFFFF and is stored as 0xFF, and 0x1234 as
// 0x34. Word options keep all sixteen.
void put(CpmParams &p, const CpmOption &o, int16_t value)
{
    const auto word = static_cast<uint16_t>(value);
    p.*o.field = o.byte ? static_cast<uint8_t>(word) : word;
}

}  // namespace

const char *tav_cpm_option_name(int index)
{
    if (index < 0 || index >= static_cast<int>(std::size(kOptions))) return nullptr;
    return kOptions[index].name;
}

int tav_cpm_option_get(const CpmParams *p, const char *name, int16_t *value)
{
    const CpmOption *o = find(name);
    if (!o) return TAV_ERR_FEATURE_NOT_AVAILABLE;
    if (value) *value = static_cast<int16_t>(p->*o->field);
    return TAV_ERR_NONE;
}

int tav_cpm_option_set(CpmParams *p, const char *name, int16_t value)
{
    const CpmOption *o = find(name);
    if (!o) return TAV_ERR_FEATURE_NOT_AVAILABLE;
    put(*p, *o, value);
    return TAV_ERR_NONE;
}

int tav_cpm_to_options(DriverInstance *inst, const CpmParams *p)
{
    int first = TAV_ERR_NONE;
    for (const CpmOption &o : kOptions) {
        const int err = tav_option_store(inst, o.name, static_cast<int16_t>(p->*o.field), 1);
        if (err && !first) first = err;
    }
    return first;
}

int tav_cpm_from_options(DriverInstance *inst, CpmParams *p)
{
    for (const CpmOption &o : kOptions) {
        int16_t value = 0;
        const int err = tav_option_get(inst, o.name, &value);
        if (err == TAV_ERR_OUT_OF_MEMORY) return err;
        if (err == TAV_ERR_NONE) put(*p, o, value);
    }
    return TAV_ERR_NONE;
}

}  // namespace tavrin
