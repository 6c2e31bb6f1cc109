#pragma once
// The 100-byte description of the receiver that senders receive in the
// discovery reply and the announce answer. The application fills it; the
// receiver core and the discovery responder keep its address and read it
// afresh for every answer, so later changes show in later answers.
//
// The layout is fixed byte by byte. Multi-byte numbers are stored
// little-endian (the byte order the record has always had in memory); the
// wire forms convert them to big-endian where the reply says so.
// Every access takes the record's own small lock, so the discovery thread
// may read while the application changes a field.
#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

class AnnounceRecord {
public:
    static constexpr size_t kSize = 100;
    using Bytes = std::array<uint8_t, kSize>;

    // Offsets and sizes of the fields.
    static constexpr size_t kOffValue0 = 0;         // 4, 32-bit
    static constexpr size_t kOffCommandPort = 4;    // 2, 16-bit
    static constexpr size_t kOffImagePort = 6;      // 2, 16-bit
    static constexpr size_t kOffPort3 = 8;          // 2, 16-bit
    static constexpr size_t kOffPort4 = 10;         // 2, 16-bit
    static constexpr size_t kOffName = 12;          // 40, NUL-terminated and padded
    static constexpr size_t kNameSize = 40;
    static constexpr size_t kOffModel = 52;         // 7, 6 characters and a NUL
    static constexpr size_t kModelSize = 7;
    static constexpr size_t kOffCapabilities = 59;  // 15 capability characters
    static constexpr size_t kCapabilityCount = 15;
    static constexpr size_t kOffValue74 = 74;
    static constexpr size_t kOffValue75 = 75;
    static constexpr size_t kOffNoLoginCode = 76;
    static constexpr size_t kOffReserved77 = 77;    // 16
    static constexpr size_t kReserved77Size = 16;
    static constexpr size_t kOffValue93 = 93;       // 4, copied as stored
    static constexpr size_t kValue93Size = 4;
    static constexpr size_t kOffValue97 = 97;       // 2, copied as stored
    static constexpr size_t kOffValue99 = 99;

    // Index of the media-playback capability character (offset 60).
    static constexpr size_t kCapMediaPlayback = 1;

    // A record with the default values of every field.
    AnnounceRecord();
    AnnounceRecord(const AnnounceRecord& other);
    AnnounceRecord& operator=(const AnnounceRecord& other);

    // Writes the default values into every field.
    void SetDefaults();
    // Copy of all 100 bytes, taken at once.
    Bytes Snapshot() const;
    // Replaces all 100 bytes.
    void Assign(const Bytes& bytes);

    uint8_t GetByte(size_t offset) const;
    void SetByte(size_t offset, uint8_t value);

    uint32_t GetValue0() const;
    void SetValue0(uint32_t v);
    uint16_t GetCommandPort() const;
    void SetCommandPort(uint16_t v);
    uint16_t GetImagePort() const;
    void SetImagePort(uint16_t v);
    uint16_t GetPort3() const;
    void SetPort3(uint16_t v);
    uint16_t GetPort4() const;
    void SetPort4(uint16_t v);

    // Text up to the first NUL. SetName keeps at most 39 bytes, SetModel 6;
    // the rest of the field is NUL.
    std::string GetName() const;
    void SetName(const std::string& name);
    std::string GetModel() const;
    void SetModel(const std::string& model);

    // index 0..14; out-of-range indexes read 0 and are not written.
    uint8_t GetCapability(size_t index) const;
    void SetCapability(size_t index, uint8_t value);

    uint8_t GetValue74() const { return GetByte(kOffValue74); }
    void SetValue74(uint8_t v) { SetByte(kOffValue74, v); }
    uint8_t GetValue75() const { return GetByte(kOffValue75); }
    void SetValue75(uint8_t v) { SetByte(kOffValue75, v); }
    uint8_t GetNoLoginCode() const { return GetByte(kOffNoLoginCode); }
    void SetNoLoginCode(uint8_t v) { SetByte(kOffNoLoginCode, v); }
    uint16_t GetValue97() const;
    void SetValue97(uint16_t v);
    uint8_t GetValue99() const { return GetByte(kOffValue99); }
    void SetValue99(uint8_t v) { SetByte(kOffValue99, v); }

    // Raw fields, copied as they are.
    void SetReserved77(const uint8_t* bytes16);
    void SetValue93(const uint8_t* bytes4);

private:
    void WriteText(size_t offset, size_t fieldSize, const std::string& text);
    std::string ReadText(size_t offset, size_t fieldSize) const;

    mutable std::mutex m_lock;
    Bytes m_bytes{};
};
