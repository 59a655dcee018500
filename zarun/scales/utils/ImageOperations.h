#pragma once
// Free image operations of the utilities that the stages and their debug
// views share.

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

} // namespace halvern_sdk::utils
