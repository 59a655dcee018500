#include "zarun/scales/utils/ImageOperations.h"

#include <memory>
#include <algorithm>
#include <cstdint>
#include <string>

#include <opencv2/imgproc.hpp>

namespace halvern_sdk::utils {

RESULT overlayMask(const cv::Mat& image, const cv::Mat& mask, cv::Mat& out)
{
    try {
        const cv::Mat& src = image;
        CV_Assert(src.depth() == CV_8U && src.size() == mask.size() && !src.empty());
        cv::Mat weights = mask;
        if (mask.channels() == 1 && src.channels() == 3) {
            cv::cvtColor(mask, weights, cv::COLOR_GRAY2BGR);
        }
        cv::Mat result;
        cv::multiply(src, weights, result, 1.0 / 255.0, src.type());
        out = result;
    } catch (const cv::Exception& e) {
        ZARUN_REPORT_ERROR(e.err.empty() ? std::string(e.what()) : e.err);
        return RESULT_FAILURE;
    }
    return RESULT_OK;
}

void drawStereoMatches(const cv::Mat& master, const cv::Mat& slave, const data_abstraction::ICandidates3D* list,
                       cv::Mat& out)
{
    if (slave.empty() || list == nullptr) return;
    if (master.size() != slave.size() || master.type() != slave.type() || master.channels() != 3) return;
    static const cv::Scalar kColours[8] = {{0, 0, 255},   {0, 102, 255},   {0, 204, 255},  {0, 255, 0},
                                           {255, 0, 0},   {0, 0, 0},       {255, 255, 255}, {128, 128, 128}};
    cv::Mat canvas = cv::Mat::zeros(master.rows, 2 * master.cols, CV_MAKETYPE(master.depth(), 3));
    master.copyTo(canvas(cv::Rect(0, 0, master.cols, master.rows)));
    slave.copyTo(canvas(cv::Rect(master.cols, 0, master.cols, master.rows)));
    std::unique_ptr<data_abstraction::ICandidatesIterator<data_abstraction::Candidate3D>> it(list->createIterator());
    int k = 0;
    if (it) {
        for (const data_abstraction::Candidate3D* c = it->first(); !it->isDone(); c = it->next()) {
            const int u = static_cast<int>(c->u), v = static_cast<int>(c->v), d = static_cast<int>(c->d);
            cv::line(canvas, {u, v}, {u - d + master.cols, v}, kColours[k], 1, cv::LINE_8);
            k = (k + 1) % 8;
        }
    }
    out = canvas;
}

RESULT getFrameImages(const data_abstraction::ZarunFrame& frame, cv::Mat& master, cv::Mat& slave, bool copy)
{
    if (frame.image[1] == nullptr) return RESULT_NO_IMAGE;
    // A header larger than its buffer would read past it.
    const uint64_t bytes = static_cast<uint64_t>(std::max(frame.rows, 0)) * std::max(frame.cols, 0) * 3;
    if (bytes == 0 || frame.size[1] < bytes || (frame.image[0] && frame.size[0] < bytes)) return RESULT_NO_IMAGE;
    master = frame.image[0] ? cv::Mat(frame.rows, frame.cols, CV_8UC3, frame.image[0]) : cv::Mat();
    slave = cv::Mat(frame.rows, frame.cols, CV_8UC3, frame.image[1]);
    if (copy) {
        master = master.clone();
        slave = slave.clone();
    }
    return RESULT_OK;
}

} // namespace halvern_sdk::utils
