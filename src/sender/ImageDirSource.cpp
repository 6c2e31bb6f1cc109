#include "sender/ImageDirSource.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "common/ErrorCodes.h"

namespace fs = std::filesystem;

namespace {

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool IsJpegName(const std::string& path) {
    std::string e = Lower(fs::path(path).extension().string());
    return e == ".jpg" || e == ".jpeg";
}

// Width, height and colour space of a JPEG from its header; false when it is none.
bool JpegInfo(const std::vector<uint8_t>& data, int& w, int& h, int& colorspace) {
    tjhandle t = tjInitDecompress();
    if (t == nullptr) return false;
    int sub = 0;
    bool ok = tjDecompressHeader3(t, data.data(), static_cast<unsigned long>(data.size()), &w, &h, &sub,
                                  &colorspace) == 0;
    tjDestroy(t);
    return ok;
}

}  // namespace

std::vector<std::string> ImageDirSource::ListImages(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        std::string e = Lower(it->path().extension().string());
        if (e == ".jpg" || e == ".jpeg" || e == ".png") out.push_back(it->path().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string ImageDirSource::Describe() const {
    char t[64];
    std::snprintf(t, sizeof t, "%zu images %dx%d from ", m_frames.size(), m_width, m_height);
    return t + m_dir;
}

int32_t ImageDirSource::Load(const std::string& path, bool first, int width, int height) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return SetError(zverr::kFileNotFound, path);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    int w = 0, h = 0, cs = -1;
    const bool jpeg = IsJpegName(path) && JpegInfo(data, w, h, cs);
    if (first && (width <= 0 || height <= 0)) {
        if (!jpeg) {
            cv::Mat probe = cv::imdecode(data, cv::IMREAD_COLOR);
            if (probe.empty()) return SetError(zverr::kOpenJpegFileFailed, path);
            w = probe.cols;
            h = probe.rows;
        }
        m_width = std::clamp(w, 16, 8192);
        m_height = std::clamp(h, 16, 8192);
    }
    // A plain colour JPEG of the frame size goes out unchanged.
    if (jpeg && w == m_width && h == m_height && (cs == TJCS_YCbCr || cs == TJCS_GRAY || cs == TJCS_RGB)) {
        m_frames.push_back(std::move(data));
        return 0;
    }
    cv::Mat img = cv::imdecode(data, cv::IMREAD_COLOR);
    if (img.empty()) return SetError(zverr::kOpenJpegFileFailed, path);
    if (img.cols != m_width || img.rows != m_height) {
        cv::Mat scaled;
        cv::resize(img, scaled, cv::Size(m_width, m_height), 0, 0, cv::INTER_AREA);
        img = scaled;
    }
    if (!img.isContinuous()) img = img.clone();
    std::vector<uint8_t> out;
    int32_t n = m_encoder.Encode(img.data, img.cols, static_cast<int>(img.step[0]), img.rows, JpegEncoder::Pixels::BGR,
                                 m_quality, out);
    if (n < 0) {
        CopyError(m_encoder);
        return n;
    }
    out.resize(static_cast<size_t>(n));
    m_frames.push_back(std::move(out));
    return 0;
}

int32_t ImageDirSource::Open(int width, int height, int, int) {
    m_frames.clear();
    m_next = 0;
    std::error_code ec;
    if (!fs::is_directory(m_dir, ec)) return SetError(zverr::kFileNotFound, m_dir);
    std::vector<std::string> files = ListImages(m_dir);
    if (files.empty()) return SetError(zverr::kFileNotFound, m_dir + "/*.jpg|*.jpeg|*.png");
    m_width = width;
    m_height = height;
    for (size_t i = 0; i < files.size(); ++i) {
        int32_t r = Load(files[i], i == 0, width, height);
        if (r < 0) return r;
    }
    return SetError(0);
}

int32_t ImageDirSource::NextFrame(std::vector<Rect>& rects) {
    rects.clear();
    if (m_frames.empty()) return SetError(zverr::kFileNotFound, m_dir);
    const std::vector<uint8_t>& f = m_frames[m_next];
    m_next = (m_next + 1) % m_frames.size();
    rects.push_back(Rect{0, 0, m_width, m_height, f.data(), f.size()});
    return 0;
}
