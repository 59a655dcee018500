#pragma once
// Free image operations of the utilities that the stages and their debug
// views share.

#include <vector>

#include <opencv2/core.hpp>

#include "data_abstraction/CandidateContainers.h"
#include "data_abstraction/ErrorReport.h"
#include "data_abstraction/FrameRecords.h"

namespace halvern_sdk::utils {

// out = image x mask / 255 per element, saturated to 8 bits; a one-channel
// mask over a three-channel image is expanded to three channels first, so a
// 0/255 mask keeps the image under 255 and blacks out the rest. The image
// must be 8-bit, non-empty and of the mask's size: otherwise the condition is
// reported and the result is -1 with `out` unchanged. Stateless.
RESULT overlayMask(const cv::Mat& image, const cv::Mat& mask, cv::Mat& out);

// A three-channel `src` gives `dst` = 255 where its grey value is above 0
// and 0 elsewhere; any other `src` is copied into `dst` unchanged. An empty
// `src` raises the library's assertion error ("!src.empty()"). Stateless.
void makeSingleChannel(const cv::Mat& src, cv::Mat& dst);

// Clears `values` and appends, byte by byte (all channels, row after row),
// every byte of `src` whose byte in `mask` is not 0. An empty `mask` is first
// made the size and type of `src` with every element 1 (all bytes taken). A
// mask of another size or type raises the library's assertion error
// ("mask.size()==src.size() && mask.type() == src.type()"). Stateless.
RESULT matToVector(const cv::Mat& src, std::vector<uchar>& values, cv::Mat& mask);

// Master and slave side by side in `out` (master rows x twice its columns,
// three channels of the master's depth) with one line per candidate from
// (u, v) to (u - d + master columns, v), truncated, cycling through eight
// colours. Nothing is drawn and `out` stays as it is when the slave has no
// pixels, the list is null, or the two images differ in size or type (the
// pair could not be laid side by side). Stateless.
void drawStereoMatches(const cv::Mat& master, const cv::Mat& slave, const data_abstraction::ICandidates3D* list,
                       cv::Mat& out);

// Master and slave images of `frame` as rows x cols CV_8UC3 headers over its
// buffers, or deep copies when `copy` is set. RESULT_NO_IMAGE (no report)
// when the frame has no slave buffer, no pixels or buffers
// smaller than rows x cols x 3. Stateless.
RESULT getFrameImages(const data_abstraction::ZarunFrame& frame, cv::Mat& master, cv::Mat& slave, bool copy);

// The two masked views of a stereo pair in one image of `a`'s size and type:
// each input's bounding box of non-zero pixels (any channel) keeps its rows;
// `a`'s box is moved to the left edge, `b`'s to the right edge, and `b`
// overwrites `a` where they overlap; everything else is 0. -1 when either
// input has no non-zero pixel; -1 with a report when the inputs are empty or
// differ in size or type. `dst` is replaced only on success. Stateless.
RESULT joinMaskedImgs(const cv::Mat& a, const cv::Mat& b, cv::Mat& dst);

// Copies `src` into `dst` and quarters (shifts right by 2 bits) every byte
// whose mask byte is 0; a one-channel mask over a three-channel source is
// expanded first. A source that is not 8-bit three-channel or not of the
// mask's size raises the library's assertion error
// ("src.depth() == CV_8U && src.channels()==3 && src.size() == mask.size()").
// Stateless.
RESULT overlayShade(const cv::Mat& src, const cv::Mat& mask, cv::Mat& dst);

// An elliptical kernel of `size` turned by `angleDegrees` (counter-clockwise)
// inside a zero border of its larger side, cut to the box of its first
// contour grown by one pixel. Stateless.
cv::Mat rotateAndCrop(const cv::Size& size, double angleDegrees);

// The content of `rect` upright and scaled by `scale` into `dst` of
// round(scale x width) x round(scale x height) pixels (nearest neighbour,
// zero border). A library error is reported and gives -1. Stateless.
RESULT rectifyRotatedRect(const cv::Mat& src, const cv::RotatedRect& rect, cv::Mat& dst, float scale);

// The saturated sum of the absolute horizontal and vertical Scharr
// derivatives (scale 0.1, replicated border) of the third channel of a
// three-channel image, the two derivatives computed side by side.
// -1 with a report for a source with fewer than three channels. Stateless.
RESULT computeScharrGradients(const cv::Mat& src, cv::Mat& dst);
// The same sum for one 8-bit channel. Stateless.
void scharrMagnitude(const cv::Mat& channel, cv::Mat& dst);

// Repeatedly takes the smallest cost below 1e10 (first in row-major order
// among equals), assigns its row to its column and marks both used with
// 1e10. `assignment` gets one float per row: the column, or -1. `cost`
// (single-channel float) is consumed. Stateless.
RESULT greedyAssignment(cv::Mat& cost, cv::Mat& assignment);

// A filled circle of `radius` per candidate at its rounded (u, v); nothing
// for an empty image, a null list or a radius below 1. Stateless.
void drawCandidatePoints(cv::Mat& image, const data_abstraction::ICandidates3D* list, const cv::Scalar& colour,
                         int radius);

// A filled circle of radius 3 at the truncated (u, v) of every selected
// tracker candidate; nothing for an empty image or a null list. Stateless.
void drawSelectedTrackerCandidates(cv::Mat& image, const data_abstraction::ITrackerCandidates* list,
                                   const cv::Scalar& colour);

} // namespace halvern_sdk::utils
