#include "app/StandbyScreen.h"

#include <unistd.h>

#include <cstdio>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "common/Version.h"
#include "receiver/render/FrameBuf.h"

const cv::Scalar StandbyScreen::kTextColour(90, 90, 90);
// Without the picture the canvas is a plain light grey: the dark grey texts
// keep a contrast of about 6:1 on it, so they read well from across a room.
const cv::Scalar StandbyScreen::kPlainColour(240, 240, 240);

namespace {

// The picture must be 8-bit BGR for the canvas; other layouts a PNG may have
// (alpha, grey, 16-bit) are converted instead of being drawn on wrongly.
cv::Mat ToBgr8(const cv::Mat& in) {
    if (in.empty()) return in;
    cv::Mat img = in;
    if (img.depth() != CV_8U) {
        cv::Mat converted;
        img.convertTo(converted, CV_8U, img.depth() == CV_16U ? 1.0 / 257.0 : 1.0);
        img = converted;
    }
    cv::Mat bgr;
    switch (img.channels()) {
        case 3: return img;
        case 4: cv::cvtColor(img, bgr, cv::COLOR_BGRA2BGR); return bgr;
        case 1: cv::cvtColor(img, bgr, cv::COLOR_GRAY2BGR); return bgr;
        default: return cv::Mat();
    }
}

// Products are formed in integers before the division, fractions truncated.
int Row(int units, int height) { return static_cast<int>(static_cast<long long>(units) * height / 768.0); }

}  // namespace

StandbyScreen::StandbyScreen(const std::string& backgroundPath) {
    // A missing picture is normal; asking OpenCV for it anyway would put a
    // warning on standard error, where only the diagnostic log belongs.
    if (!backgroundPath.empty() && access(backgroundPath.c_str(), R_OK) == 0)
        m_background = ToBgr8(cv::imread(backgroundPath, cv::IMREAD_UNCHANGED));
    if (HasBackground())
        m_canvas.create(m_background.rows, m_background.cols, CV_8UC3);
    else
        m_canvas.create(kDefaultHeight, kDefaultWidth, CV_8UC3);
    m_canvas.setTo(kPlainColour);
    m_output.create(m_canvas.rows, m_canvas.cols, CV_8UC3);
}

std::vector<StandbyScreen::TextLine> StandbyScreen::Layout(int width, int height,
                                                           const std::vector<std::string>& addresses,
                                                           const std::string& loginCode) {
    const int left = static_cast<int>(width * 0.17578125);
    const int right = static_cast<int>(width * 0.556640625);
    const int n = static_cast<int>(addresses.size());
    char text[1024];
    std::vector<TextLine> lines;
    std::snprintf(text, sizeof text, "Kestrova Receiver version: %s", KESTROVA_VERSION);
    lines.push_back({text, {left, Row(480, height)}});
    lines.push_back({"Waiting Connection At:", {left, Row(515, height)}});
    for (int i = 0; i < n; ++i) lines.push_back({addresses[i], {right, Row(515 + 26 * i, height)}});
    std::snprintf(text, sizeof text, "Press '%s' to exit.", "ALT+F4");
    lines.push_back({text, {left, Row(560 + 26 * n, height)}});
    if (!loginCode.empty()) {
        // Its own line under the hint, as far below it as the label is below the version.
        std::snprintf(text, sizeof text, "Login Code: %s", loginCode.c_str());
        lines.push_back({text, {left, Row(595 + 26 * n, height)}});
    }
    return lines;
}

const cv::Mat& StandbyScreen::Draw(const std::vector<std::string>& addresses, const std::string& loginCode) {
    // Repainted in full each time so texts of an earlier call (other addresses) never remain.
    if (HasBackground())
        m_background.copyTo(m_canvas);
    else
        m_canvas.setTo(kPlainColour);
    for (const TextLine& line : Layout(m_canvas.cols, m_canvas.rows, addresses, loginCode))
        cv::putText(m_canvas, line.text, line.origin, kFontFace, kFontScale, kTextColour, kThickness, kLineType);
    return m_canvas;
}

const cv::Mat& StandbyScreen::Compose(int width, int height) {
    if (m_output.cols != width || m_output.rows != height) m_output.create(height, width, CV_8UC3);
    if (m_canvas.size() == m_output.size())
        m_canvas.copyTo(m_output);
    else
        cv::resize(m_canvas, m_output, m_output.size(), 0, 0, cv::INTER_LINEAR);
    return m_output;
}

bool StandbyScreen::EncodeJpeg(std::vector<uint8_t>* jpeg) const {
    jpeg->clear();
    if (m_output.empty()) return false;
    try {
        return cv::imencode(".jpg", m_output, *jpeg) && !jpeg->empty();
    } catch (const cv::Exception&) {
        return false;
    }
}

int32_t StandbyScreen::Show(const std::vector<std::string>& addresses, const std::string& loginCode) {
    // The standby picture covers the whole screen, whatever area the calling
    // thread works on otherwise.
    const uint8_t previousArea = FrameBuf::SelectedArea();
    FrameBuf::SelectArea(FrameBuf::kWholeScreen);
    const int width = FrameBuf::GetWidth();
    const int height = FrameBuf::GetHeight();
    int32_t result = -1;
    std::vector<uint8_t> jpeg;
    Draw(addresses, loginCode);
    if (width > 0 && height > 0) {
        Compose(width, height);
        if (EncodeJpeg(&jpeg)) {
            const auto r = static_cast<uint16_t>(width - 1);
            const auto b = static_cast<uint16_t>(height - 1);
            const int32_t decoded = FrameBuf::Decode(0, 0, r, b, static_cast<uint32_t>(jpeg.size()), jpeg.data(),
                                                     true, FrameBuf::kCodecJpeg);
            const int32_t rendered = FrameBuf::Render(0, 0, r, b, 0, nullptr, true, FrameBuf::kCodecJpeg);
            result = decoded < 0 ? decoded : rendered;
        }
    }
    FrameBuf::SelectArea(previousArea);
    return result;
}
