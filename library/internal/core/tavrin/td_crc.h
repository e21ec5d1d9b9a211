/* The Teledisk CRC-16: polynomial 0xA097, initial value 0, bits taken most
 * significant first, no reflection and no final XOR.  Used by the Teledisk
 * driver and by Teledisk advanced compression. */
#ifndef TAVRIN_TD_CRC_H
#define TAVRIN_TD_CRC_H

#include <stddef.h>
#include <stdint.h>

namespace tavrin {

uint16_t td_crc16(const void *data, size_t length);

}  // namespace tavrin

#endif
