#pragma once
// The JPEG and PNG files of a directory, in name order, looping. All files are
// loaded and compressed once at Open; a JPEG of the frame size is sent as it
// is, everything else is decoded, scaled to the frame and compressed again.
#include <cstdint>
#include <string>
#include <vector>

#include "sender/FrameSource.h"
#include "sender/JpegEncoder.h"

class ImageDirSource : public FrameSource {
public:
    ImageDirSource(std::string dir, int quality) : m_dir(std::move(dir)), m_quality(quality) {}

    // The frame size is width x height when given, else the first file's.
    int32_t Open(int width, int height, int hintWidth, int hintHeight) override;
    int Width() const override { return m_width; }
    int Height() const override { return m_height; }
    int32_t NextFrame(std::vector<Rect>& rects) override;
    std::string Describe() const override;

    // The picture files of dir in name order (.jpg, .jpeg, .png, any case).
    static std::vector<std::string> ListImages(const std::string& dir);
    size_t Count() const { return m_frames.size(); }

private:
    int32_t Load(const std::string& path, bool first, int width, int height);

    std::string m_dir;
    int m_quality;
    int m_width = 0, m_height = 0;
    size_t m_next = 0;
    std::vector<std::vector<uint8_t>> m_frames;
    JpegEncoder m_encoder;
};
