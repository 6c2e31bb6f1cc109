/*
 * Keeps the fixed-layout record as one 100-byte array guarded by a mutex. Each getter and setter
 * holds the lock for its own field only, and whole-record copies go through Snapshot and Assign.
 * Multi-byte numbers pass through the little-endian wire helpers, and text goes through bounded
 * write and read helpers.
 */
#include "receiver/AnnounceRecord.h"

#include <algorithm>
#include <cstring>

#include "common/Wire.h"

AnnounceRecord::AnnounceRecord() { SetDefaults(); }

// The mutex is not copied; the new record gets its own, and the bytes come from a snapshot taken
// under the source's lock.
AnnounceRecord::AnnounceRecord(const AnnounceRecord& other) : m_bytes(other.Snapshot()) {}

AnnounceRecord& AnnounceRecord::operator=(const AnnounceRecord& other) {
    // Snapshot releases the source's lock before Assign takes this one, so no thread holds two
    // record locks at once.
    if (this != &other) Assign(other.Snapshot());
    return *this;
}

void AnnounceRecord::SetDefaults() {
    static constexpr uint8_t kCaps[kCapabilityCount] = {'1', '0', '0', '1', '0', '0', '0', '0',
                                                        '1', '1', '0', '0', '0', '0', '0'};
    // The defaults are built in a zeroed local array and assigned in one step, so a concurrent
    // reader sees either the old bytes or all the defaults. The zeroing also supplies the NUL
    // after the name and after the model.
    Bytes b{};
    wire::PutLE32(&b[kOffValue0], 0);
    wire::PutLE16(&b[kOffCommandPort], 443);
    wire::PutLE16(&b[kOffImagePort], 445);
    wire::PutLE16(&b[kOffPort3], 1041);
    wire::PutLE16(&b[kOffPort4], 9996);
    static constexpr char kName[] = "Kestrova Receiver";
    // Copies 17 bytes without the literal's NUL; the field's other 23 bytes stay zero.
    std::memcpy(&b[kOffName], kName, sizeof(kName) - 1);
    static constexpr char kModel[] = "VRX220";
    std::memcpy(&b[kOffModel], kModel, sizeof(kModel) - 1);
    std::memcpy(&b[kOffCapabilities], kCaps, kCapabilityCount);
    b[kOffValue74] = 1;
    b[kOffValue75] = 0x22;
    b[kOffNoLoginCode] = 1;
    b[kOffValue99] = '0';
    Assign(b);
}

AnnounceRecord::Bytes AnnounceRecord::Snapshot() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_bytes;
}

void AnnounceRecord::Assign(const Bytes& bytes) {
    std::lock_guard<std::mutex> g(m_lock);
    m_bytes = bytes;
}

uint8_t AnnounceRecord::GetByte(size_t offset) const {
    // Out-of-range offsets read 0, or are ignored by SetByte, without taking the lock.
    if (offset >= kSize) return 0;
    std::lock_guard<std::mutex> g(m_lock);
    return m_bytes[offset];
}

void AnnounceRecord::SetByte(size_t offset, uint8_t value) {
    if (offset >= kSize) return;
    std::lock_guard<std::mutex> g(m_lock);
    m_bytes[offset] = value;
}

uint32_t AnnounceRecord::GetValue0() const {
    std::lock_guard<std::mutex> g(m_lock);
    return wire::GetLE32(&m_bytes[kOffValue0]);
}
void AnnounceRecord::SetValue0(uint32_t v) {
    std::lock_guard<std::mutex> g(m_lock);
    wire::PutLE32(&m_bytes[kOffValue0], v);
}

#define KV_ANNOUNCE_U16(Name, Offset)                       \
    uint16_t AnnounceRecord::Get##Name() const {            \
        std::lock_guard<std::mutex> g(m_lock);              \
        return wire::GetLE16(&m_bytes[Offset]);             \
    }                                                       \
    void AnnounceRecord::Set##Name(uint16_t v) {            \
        std::lock_guard<std::mutex> g(m_lock);              \
        wire::PutLE16(&m_bytes[Offset], v);                 \
    }
// Each line defines a locked getter and setter for a little-endian 16-bit field.
KV_ANNOUNCE_U16(CommandPort, kOffCommandPort)
KV_ANNOUNCE_U16(ImagePort, kOffImagePort)
KV_ANNOUNCE_U16(Port3, kOffPort3)
KV_ANNOUNCE_U16(Port4, kOffPort4)
KV_ANNOUNCE_U16(Value97, kOffValue97)
#undef KV_ANNOUNCE_U16

void AnnounceRecord::WriteText(size_t offset, size_t fieldSize, const std::string& text) {
    // fieldSize must be at least 1. One byte is kept for a NUL: a 50-byte name keeps 39 bytes, and
    // offset 51 onward stays zero. Clearing and copying under one lock keeps a reader from seeing
    // old and new text mixed.
    size_t n = std::min(text.size(), fieldSize - 1);
    std::lock_guard<std::mutex> g(m_lock);
    std::memset(&m_bytes[offset], 0, fieldSize);
    std::memcpy(&m_bytes[offset], text.data(), n);
}

std::string AnnounceRecord::ReadText(size_t offset, size_t fieldSize) const {
    std::lock_guard<std::mutex> g(m_lock);
    const char* p = reinterpret_cast<const char*>(&m_bytes[offset]);
    // strnlen bounds the read to the field, so a field with no NUL, which SetByte or Assign can
    // produce, yields fieldSize characters and does not run into the next field.
    return std::string(p, strnlen(p, fieldSize));
}

std::string AnnounceRecord::GetName() const { return ReadText(kOffName, kNameSize); }
void AnnounceRecord::SetName(const std::string& name) { WriteText(kOffName, kNameSize, name); }
std::string AnnounceRecord::GetModel() const { return ReadText(kOffModel, kModelSize); }
void AnnounceRecord::SetModel(const std::string& model) { WriteText(kOffModel, kModelSize, model); }

uint8_t AnnounceRecord::GetCapability(size_t index) const {
    // For example, index 3 reads offset 62.
    return index < kCapabilityCount ? GetByte(kOffCapabilities + index) : 0;
}
void AnnounceRecord::SetCapability(size_t index, uint8_t value) {
    if (index < kCapabilityCount) SetByte(kOffCapabilities + index, value);
}

// The caller must supply at least 16 readable bytes.
void AnnounceRecord::SetReserved77(const uint8_t* bytes16) {
    std::lock_guard<std::mutex> g(m_lock);
    std::memcpy(&m_bytes[kOffReserved77], bytes16, kReserved77Size);
}
void AnnounceRecord::SetValue93(const uint8_t* bytes4) {
    std::lock_guard<std::mutex> g(m_lock);
    std::memcpy(&m_bytes[kOffValue93], bytes4, kValue93Size);
}
