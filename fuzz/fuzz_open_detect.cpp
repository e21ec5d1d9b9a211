// The whole open of an image whose type and compression are both detected:
// the compression layer offers the file to each method, and the driver that
// takes the expanded file is found by trying the drivers in turn.  The rest
// of the input is wrapped as the first byte chooses (bits 0-1):
//   0  as it is
//   1  squeezed (the layer's own method, so a changed disc is squeezed
//      again at close)
//   2  in Teledisk advanced compression, behind a valid "td" header: the
//      expansion feeds the Teledisk driver
//   3  in QRST version 5, behind a QRST header of the capacity bits 2-4
//      give: the expansion feeds the QRST driver
// Bit 5 asks for a changed disc (a comment set before the close) where the
// compression can write, so that the write-back and the recompression run
// too.  Every disc is opened with
// the structure dump and without it; whatever opens is read and exported.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tavrin/td_crc.h"
#include "../tests/support/implode_encoder.h"
#include "../tests/support/lzhuf_encoder.h"
#include "fuzz_common.h"
#include "tavrin/core/bytes.h"
#include "tavrin/compress.h"
#include "tavrin/tavrin.h"
#include "tavrin/tempfile.h"

using namespace tavrin;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kMaxInput = 128 * 1024;

// The file at path replaced by the bytes; false when it could not be written.
bool write_bytes(const char *path, const Bytes &bytes)
{
    FILE *fp = std::fopen(path, "wb");
    bool ok = fp && (bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), fp) == bytes.size());
    if (fp && std::fclose(fp) != 0) ok = false;
    return ok;
}

// A squeezed file holding the bytes, written through the method itself.
// False when it could not be made.
bool write_squeezed(const char *path, const Bytes &plain)
{
    CompressInstance *ci = nullptr;
    if (comp_create(&ci, path, "sq") != TAV_ERR_NONE) return false;
    if (!write_bytes(ci->tmpname, plain)) {
        comp_abort(&ci);
        return false;
    }
    return comp_commit(&ci) == TAV_ERR_NONE;
}

Bytes advanced_teledisk(const Bytes &body)
{
    // Volume 0, a check byte, version 21, data rate, drive type, stepping,
    // DOS mode, sides: what the rest of the Teledisk header holds.
    const uint8_t header_tail[8] = {0x00, 0x5A, 21, 0x00, 0x03, 0x00, 0x00, 0x02};
    return comptest::LzhufEncoder::teledisk_file(body, header_tail);
}

Bytes qrst5(uint8_t capacity, const Bytes &tracks)
{
    Bytes file(821, 0);
    std::memcpy(file.data(), "QRST", 4);
    file[6] = 0x80;
    file[7] = 0x3F;
    file[12] = capacity;
    file[13] = file[14] = 1;
    file[795] = 2;                    // the mark of a version 5 file
    vstore_put_le32(821, &file[797]); // the compressed stream follows
    Bytes stream = implodetest::ImplodeEncoder::encode(tracks, capacity & 1, 4 + capacity % 3);
    file.insert(file.end(), stream.begin(), stream.end());
    return file;
}

void open_and_use(const char *name, bool change)
{
    fuzz_common::for_each_export(
        name, nullptr, {static_cast<const char *>(nullptr)},
        [change](DriverInstance *disc, BlockStore *store) {
            fuzz_common::read_everything(disc, store);
            // Teledisk advanced compression and QRST version 5 cannot write:
            // a disc changed through them is refused at close and kept in
            // its temporary file, which the message names.  Change the others.
            const char *method = tav_comp_name(disc);
            if (change && (!method || std::strcmp(method, "sq") == 0))
                tav_set_comment(disc, "changed by the fuzzer");
        });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_common::NoTempLeft no_temp_left;
    if (size < 1 || size > kMaxInput) return 0;
    const uint8_t mode = data[0];
    const Bytes rest(data + 1, data + size);

    char *name = nullptr;
    if (tav_make_temp("TV", "wb", &name, nullptr) != TAV_ERR_NONE) return 0;
    bool made = true;
    Bytes file;
    switch (mode & 3) {
    case 0: file = rest; break;
    case 1: made = write_squeezed(name, rest); break;
    case 2: file = advanced_teledisk(rest); break;
    case 3: file = qrst5(static_cast<uint8_t>(1 + (mode >> 2 & 7) % 7), rest); break;
    }
    if (made && (mode & 3) != 1) made = write_bytes(name, file);
    if (made) open_and_use(name, (mode & 0x20) != 0);
    std::remove(name);
    std::free(name);
    return 0;
}
