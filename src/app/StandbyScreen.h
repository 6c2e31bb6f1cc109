#pragma once
// The picture the receiver shows while nobody projects: the background picture
// (or a plain canvas) with the version, the receiver's addresses, the exit hint
// and, when logins need a code, that code. Drawn with OpenCV, handed to the
// render library as one JPEG for the whole screen.
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

class StandbyScreen {
public:
    static constexpr const char* kDefaultBackground = "Kestrova_receiver_bg_win.png";
    // Canvas size when there is no picture.
    static constexpr int kDefaultWidth = 1024;
    static constexpr int kDefaultHeight = 768;
    static constexpr int kFontFace = 3;  // Hershey complex
    static constexpr double kFontScale = 1.0;
    static constexpr int kThickness = 2;
    static constexpr int kLineType = 8;
    static const cv::Scalar kTextColour;   // blue, green, red 90
    static const cv::Scalar kPlainColour;  // beneath the texts when there is no picture

    struct TextLine {
        std::string text;
        cv::Point origin;  // baseline start
    };

    // Loads the picture (unchanged) from path; a missing or unreadable file
    // leaves the plain 1024 x 768 canvas.
    explicit StandbyScreen(const std::string& backgroundPath = kDefaultBackground);

    bool HasBackground() const { return !m_background.empty(); }

    // The texts and where they go on a width x height canvas. loginCode is shown
    // on its own line when not empty.
    static std::vector<TextLine> Layout(int width, int height, const std::vector<std::string>& addresses,
                                        const std::string& loginCode);

    // Draws the canvas afresh: picture (or plain background), then the texts.
    const cv::Mat& Draw(const std::vector<std::string>& addresses, const std::string& loginCode);
    // Brings the canvas into the output image of the given size: copied when
    // the sizes are equal, resized bilinearly otherwise.
    const cv::Mat& Compose(int width, int height);
    // The output image as JPEG; false when encoding failed.
    bool EncodeJpeg(std::vector<uint8_t>* jpeg) const;

    // Draw, Compose at the render library's whole-screen frame size, then
    // Decode and Render it as one JPEG block. Returns Render's result, or a
    // negative value when there is no frame size, encoding failed or Decode failed.
    int32_t Show(const std::vector<std::string>& addresses, const std::string& loginCode);

    const cv::Mat& Canvas() const { return m_canvas; }
    const cv::Mat& Output() const { return m_output; }

private:
    cv::Mat m_background;  // 8-bit, 3 channels, or empty
    cv::Mat m_canvas;
    cv::Mat m_output;
};
