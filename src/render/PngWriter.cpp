/*
 * Encodes a B, G, R, X picture as a PNG held in memory, and writes it to disk through a temporary
 * file. Each row is converted to R, G, B behind a filter byte, the rows are deflated with zlib,
 * and the result is wrapped in IHDR, IDAT and IEND chunks.
 */
#include "render/PngWriter.h"

#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <unistd.h>

#include "common/Wire.h"

namespace {

// Each chunk is a big-endian length, the four-letter type, the data, and a CRC-32 computed over
// the type and data but not the length.
void Chunk(std::vector<uint8_t>& out, const char type[4], const uint8_t* data, size_t len) {
    uint8_t head[8];
    wire::PutBE32(head, uint32_t(len));
    for (int i = 0; i < 4; ++i) head[4 + i] = uint8_t(type[i]);
    out.insert(out.end(), head, head + 8);
    out.insert(out.end(), data, data + len);
    uLong crc = crc32(0, head + 4, 4);
    if (len > 0) crc = crc32(crc, data, uInt(len));
    uint8_t tail[4];
    wire::PutBE32(tail, uint32_t(crc));
    out.insert(out.end(), tail, tail + 4);
}

}  // namespace

std::vector<uint8_t> PngWriter::Encode(const uint8_t* bgrx, int width, int height, int pitch) {
    std::vector<uint8_t> out;
    if (bgrx == nullptr || width <= 0 || height <= 0) return out;
    // Each row has three bytes per pixel plus a leading filter byte; for example, width 1024 gives
    // 3073 bytes.
    const size_t rowLen = size_t(width) * 3 + 1;
    std::vector<uint8_t> raw(rowLen * height);
    for (int y = 0; y < height; ++y) {
        uint8_t* d = raw.data() + rowLen * y;
        const uint8_t* s = bgrx + size_t(y) * pitch;
        *d++ = 0;  // filter: none
        for (int x = 0; x < width; ++x, s += 4) {
            *d++ = s[2];
            *d++ = s[1];
            *d++ = s[0];
        }
    }
    // compressBound is the worst-case output size; compress2 then replaces zlen with the size
    // actually produced.
    uLongf zlen = compressBound(uLong(raw.size()));
    std::vector<uint8_t> z(zlen);
    if (compress2(z.data(), &zlen, raw.data(), uLong(raw.size()), Z_BEST_SPEED) != Z_OK) return out;

    static const uint8_t kSig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    out.assign(kSig, kSig + 8);
    uint8_t ihdr[13];
    wire::PutBE32(ihdr, uint32_t(width));
    wire::PutBE32(ihdr + 4, uint32_t(height));
    ihdr[8] = 8;   // bits per channel
    ihdr[9] = 2;   // RGB
    ihdr[10] = 0;  // deflate
    ihdr[11] = 0;  // adaptive filtering
    ihdr[12] = 0;  // no interlace
    Chunk(out, "IHDR", ihdr, sizeof ihdr);
    Chunk(out, "IDAT", z.data(), zlen);
    Chunk(out, "IEND", nullptr, 0);
    return out;
}

int PngWriter::Write(const std::string& path, const uint8_t* bgrx, int width, int height, int pitch) {
    std::vector<uint8_t> png = Encode(bgrx, width, height, pitch);
    if (png.empty()) return -EINVAL;
    std::string tmp = path + ".tmp";
    // The temporary name sits beside the target, so the rename stays on one file system.
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (f == nullptr) return -errno;
    bool ok = std::fwrite(png.data(), 1, png.size(), f) == png.size();
    // fclose is always called, and a failure to flush on close also counts as a failed write.
    ok = (std::fclose(f) == 0) && ok;
    if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        // errno may not be set by a short fwrite, so EIO is used in that case.
        int err = errno != 0 ? errno : EIO;
        ::unlink(tmp.c_str());
        return -err;
    }
    return 0;
}
