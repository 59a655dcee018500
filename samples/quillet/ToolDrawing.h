#pragma once
// The tool's drawings on the display image: blending, the status bar, the
// target tiles' screen rectangle and positions.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "data_abstraction/Candidates.h"
#include "data_abstraction/ErrorReport.h"

namespace halvern_sdk::quillet {

class EngineCalls;

inline const cv::Scalar kGreen(0, 255, 0);
inline const cv::Scalar kBlue(255, 0, 0);
inline const cv::Scalar kBlack(0, 0, 0);
inline const cv::Scalar kWhite(255, 255, 255);
inline const cv::Scalar kGrey(128, 128, 128);

// dst = dst * dstWeight + src * srcWeight over the part of `src` placed at
// `topLeft` that falls inside `dst`, per channel in single precision; the sum
// saturates at 0 and 255 (a bright pixel never wraps to a dark one).
void blendRect(cv::Mat& dst, const cv::Mat& src, cv::Point topLeft, float dstWeight, float srcWeight);

// A text in the tool's font (Hershey complex small, thickness 1, anti-aliased).
void drawText(cv::Mat& image, const std::string& text, cv::Point origin, double scale,
              const cv::Scalar& colour);

// The status bar for a pipeline state; states 0 and 2 first black out the
// middle of the image (`rows` x `cols` being the camera image's size).
void drawStatus(cv::Mat& display, int32_t state, int rows, int cols);

// The screen rectangle of the zone's x and y ranges at depth `depth`, from
// the inner two of the four projected corners.
RESULT computeRoiScreenRect(EngineCalls& engine, const data_abstraction::PhysicalROI& zone, float depth,
                            cv::Rect& rect);

// Draws 16 tile positions around `roi` inside a cols x rows image, each new
// one away from the last by more than the spacing; the random generator is
// reseeded from `ticks` before every attempt; a list that finds no room for
// its next position in 2000 attempts starts over. -1 with a message for a
// list that is not empty, or when `maxAttempts` attempts did not place all 16.
RESULT generateTilePositions(int cols, int rows, const cv::Rect& roi, std::vector<cv::Point>& positions,
                             const std::function<int64_t()>& ticks, int maxAttempts = 100000);

// The generator's draw of an integer in [a, b); an empty range gives a.
int uniformOrLower(cv::RNG& rng, int a, int b);

} // namespace halvern_sdk::quillet
