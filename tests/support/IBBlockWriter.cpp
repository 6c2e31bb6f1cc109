/*
 * Builds test byte blocks: a 46-byte big-endian header, then the payload, then an optional 42-byte
 * trailer, plus separate 12-byte ack and 32-byte sender-id records. Public fields let a test
 * produce malformed blocks: checksumError shifts the stored sum, and cmpLenOverride replaces the
 * real payload length.
 */
#include "IBBlockWriter.h"

#include <algorithm>

#include "common/Wire.h"

std::string IBBlockWriter::Header() const {
    uint8_t h[46] = {};
    std::copy_n("ZELVOIB", 7, h);
    // Bytes 7 and 9 stay zero.
    h[8] = uint8_t(codec);
    wire::PutBE32(h + 10, delay);
    wire::PutBE16(h + 14, uint16_t(left));
    wire::PutBE16(h + 16, uint16_t(top));
    wire::PutBE16(h + 18, uint16_t(right));
    wire::PutBE16(h + 20, uint16_t(bottom));
    wire::PutBE32(h + 22, aux);
    // The coordinates are stored as 16 bits but summed as sign-extended 32-bit values, wrapping
    // modulo 2^32. For example, left −1 (written as FF FF) adds 0xFFFFFFFF, so with top 1 and
    // everything else 0 the sum is 0. A non-zero checksumError makes the sum disagree with the
    // fields.
    uint32_t sum = uint32_t(int32_t(left)) + uint32_t(int32_t(top)) + uint32_t(int32_t(right)) +
                   uint32_t(int32_t(bottom)) + aux + uint32_t(checksumError);
    wire::PutBE32(h + 26, sum);
    // A negative override means the real payload length is used.
    wire::PutBE32(h + 34, cmpLenOverride >= 0 ? uint32_t(cmpLenOverride) : uint32_t(payload.size()));
    // At most 4 mark bytes are copied; a shorter mark leaves zeros.
    for (size_t i = 0; i < 4 && i < tailMark.size(); ++i) h[38 + i] = uint8_t(tailMark[i]);
    wire::PutBE32(h + 42, version);
    return std::string(reinterpret_cast<char*>(h), sizeof h);
}

std::string IBBlockWriter::Trailer() const {
    uint8_t t[42] = {};
    wire::PutBE32(t, sn);
    // Byte 4 stays zero between sn and fsn.
    wire::PutBE16(t + 5, fsn);
    wire::PutBE16(t + 7, ftot);
    // Up to 6 tail bytes fill positions 36 to 41.
    for (size_t i = 0; i < 6 && i < tail.size(); ++i) t[36 + i] = uint8_t(tail[i]);
    return std::string(reinterpret_cast<char*>(t), sizeof t);
}

std::string IBBlockWriter::Bytes() const {
    std::string out = Header() + payload;
    if (trailer) out += Trailer();
    return out;
}

std::string IBBlockWriter::Ack(uint32_t sn) {
    // Eight fixed bytes are followed by sn in big-endian.
    uint8_t a[12] = {'w', 'p', 'p', 'i', 'b', 0, 0, 0x10};
    wire::PutBE32(a + 8, sn);
    return std::string(reinterpret_cast<char*>(a), sizeof a);
}

std::string IBBlockWriter::SenderId(int32_t pk) {
    uint8_t r[32] = {};
    std::copy_n("SenderId", 8, r);
    // Unlike the other fields, pk is written little-endian; bytes 12 to 31 stay zero.
    wire::PutLE32(r + 8, uint32_t(pk));
    return std::string(reinterpret_cast<char*>(r), sizeof r);
}
