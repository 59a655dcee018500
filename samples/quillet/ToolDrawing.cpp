/*
 * Draws the tool's overlays on 8-bit three-channel images and places the target tiles.
 * `drawStatus` builds on `blendRect` and `drawText`: it blacks out a centred panel in states 0 and
 * 2, then lays a translucent grey bar with the state's word. `computeRoiScreenRect` asks the
 * engine to project the zone's four corners and keeps the inner rectangle. `generateTilePositions`
 * uses that rectangle's size for its ranges and spacing, and draws each coordinate with
 * `uniformOrLower`.
 */
#include "samples/quillet/ToolDrawing.h"

#include <algorithm>
#include <cmath>
#include <iostream>

#include <opencv2/imgproc.hpp>

#include "samples/quillet/EngineCalls.h"

namespace halvern_sdk::quillet {

void blendRect(cv::Mat& dst, const cv::Mat& src, cv::Point topLeft, float dstWeight, float srcWeight)
{
    // Any other type, or an empty image, leaves `dst` untouched without a report.
    if (dst.empty() || src.empty() || dst.type() != CV_8UC3 || src.type() != CV_8UC3)
        return;
    // Clipping against `dst` lets `src` hang off any edge: src 10 wide at x = -5 gives inside.x 0,
    // width 5, and the source columns start at inside.x - topLeft.x = 5.
    const cv::Rect inside = cv::Rect(topLeft, src.size()) & cv::Rect(0, 0, dst.cols, dst.rows);
    if (inside.empty())
        return;
    for (int r = inside.y; r < inside.y + inside.height; ++r) {
        auto* d = dst.ptr<uint8_t>(r) + 3 * inside.x;
        const auto* s = src.ptr<uint8_t>(r - topLeft.y) + 3 * (inside.x - topLeft.x);
        for (int k = 0; k < 3 * inside.width; ++k) {
            const float v = static_cast<float>(d[k]) * dstWeight + static_cast<float>(s[k]) * srcWeight;
            // Weights above one can overshoot: 200 * 0.3 + 250 * 0.9 = 285 is clamped to 255
            // before the cast.
            d[k] = static_cast<uint8_t>(std::clamp(static_cast<int>(v), 0, 255));
        }
    }
}

void drawText(cv::Mat& image, const std::string& text, cv::Point origin, double scale, const cv::Scalar& colour)
{
    cv::putText(image, text, origin, cv::FONT_HERSHEY_COMPLEX_SMALL, scale, colour, 1, cv::LINE_AA);
}

void drawStatus(cv::Mat& display, int32_t state, int rows, int cols)
{
    // With 480 x 640 the panel is 384 x 512 at (64, 48), keeping 10% of the image on each side;
    // weights 0 and 1 replace those pixels with black.
    if (state == 0 || state == 2) {
        const double outer = 1.0 - 0.8;
        const double margin = 1.0 - 0.9;
        const int panelRows = static_cast<int>(rows - rows * outer);
        const int panelCols = static_cast<int>(cols - cols * outer);
        const int y = static_cast<int>(rows * margin);
        const int x = cols - static_cast<int>(cols * margin) - panelCols;
        if (panelRows > 0 && panelCols > 0)
            blendRect(display, cv::Mat(panelRows, panelCols, CV_8UC3, kBlack), {x, y}, 0.0f, 1.0f);
    }
    const char* word = nullptr;
    cv::Scalar colour;
    switch (state) {
    case 0: word = "listening"; colour = kBlue; break;
    case 2: word = "waking up"; colour = kBlack; break;
    case -1: word = "waiting"; colour = kWhite; break;
    case 1: word = "tracking"; colour = kGreen; break;
    // Unknown states draw nothing.
    default: return;
    }
    // The bar spans rows 140 to 170, so the text baseline at 162 sits inside it; the grey shows at
    // 70% over the image.
    blendRect(display, cv::Mat(30, 310, CV_8UC3, kGrey), {10, 140}, 0.3f, 0.7f);
    drawText(display, "status: ", {25, 162}, 1.0, kGreen);
    drawText(display, word, {155, 162}, 1.0, colour);
}

RESULT computeRoiScreenRect(EngineCalls& engine, const data_abstraction::PhysicalROI& zone, float depth,
                            cv::Rect& rect)
{
    const auto& box = zone.box3D;
    const float xs[4] = {box.xRange.first, box.xRange.second, box.xRange.first, box.xRange.second};
    const float ys[4] = {box.yRange.first, box.yRange.first, box.yRange.second, box.yRange.second};
    float cols[4];
    float rows[4];
    for (int i = 0; i < 4; ++i) {
        float disparity = 0.0f;
        // Note the order: row then column. The first corner that fails returns the engine's result
        // and leaves `rect` as it was.
        const RESULT r = engine.to2D(xs[i], ys[i], depth, rows[i], cols[i], disparity);
        if (r != RESULT_OK)
            return r;
    }
    // The axes are sorted apart, so the second and third values give the inner edges: columns 100,
    // 296, 104, 300 sort to 100, 104, 296, 300, and the width is 296 - 104 = 192.
    std::sort(cols, cols + 4);
    std::sort(rows, rows + 4);
    const int u2 = static_cast<int>(std::lround(cols[1]));
    const int u3 = static_cast<int>(std::lround(cols[2]));
    const int v2 = static_cast<int>(std::lround(rows[1]));
    const int v3 = static_cast<int>(std::lround(rows[2]));
    rect = cv::Rect(u2, v2, u3 - u2, v3 - v2);
    return RESULT_OK;
}

int uniformOrLower(cv::RNG& rng, int a, int b)
{
    // An inverted range such as a = 300, b = 200 yields 300 without touching the generator.
    return b <= a ? a : rng.uniform(a, b);
}

RESULT generateTilePositions(int cols, int rows, const cv::Rect& roi, std::vector<cv::Point>& positions,
                             const std::function<int64_t()>& ticks, int maxAttempts)
{
    if (!positions.empty()) {
        std::cout << "Pass an empty vector of tuples to fill up the ROI top left corners" << std::endl;
        return RESULT_FAILURE;
    }
    // A 100 x 80 zone gives dx 125, dy 100 and spacing 100.
    const int dx = static_cast<int>(1.25 * roi.width);
    const int dy = static_cast<int>(1.25 * roi.height);
    const int spacing = std::min(dx, dy);
    // When the ranges are not much wider than the spacing, a position in
    // their middle leaves no room for the next one (a zone of 200 x 180 mm at
    // 42 cm does that to a 640 x 480 image in about two runs of five): such a
    // list is started over instead of waiting out every attempt left.
    constexpr int kAttemptsWithoutPlacement = 2000;
    int lastPlaced = 0;
    for (int attempt = 0; attempt < maxAttempts && positions.size() < 16; ++attempt) {
        // An empty list accepts any point, so only a list that has placed some can stall.
        if (!positions.empty() && attempt - lastPlaced >= kAttemptsWithoutPlacement) {
            positions.clear();
            lastPlaced = attempt;
        }
        const int64_t t = ticks();
        // Ticks that repeat between attempts redraw the same point, which the duplicate check then
        // rejects; a zero tick gets a fixed nonzero seed.
        cv::RNG rng(t == 0 ? 0xFFFFFFFFu : static_cast<uint64_t>(t));
        // The upper bound keeps x at most cols - dx: cols 640, roi.x 270, dx 125 gives [145, 395).
        const int x = uniformOrLower(rng, std::max(roi.x - dx, 0), std::min(roi.x + dx, cols - dx));
        const int y = uniformOrLower(rng, std::max(roi.y - dy, 0), std::min(roi.y + dy, rows - dy));
        const cv::Point p(x, y);
        if (!positions.empty()) {
            const cv::Point last = positions.back();
            if (std::find(positions.begin(), positions.end(), p) != positions.end())
                continue;
            // A point is rejected only when near on both axes, and only the last position is
            // compared, not the earlier ones.
            if (std::abs(x - last.x) <= spacing && std::abs(y - last.y) <= spacing)
                continue;
        }
        positions.push_back(p);
        lastPlaced = attempt;
    }
    if (positions.size() < 16) {
        std::cout << "Could not place the target tiles around the interaction zone" << std::endl;
        return RESULT_FAILURE;
    }
    return RESULT_OK;
}

} // namespace halvern_sdk::quillet
