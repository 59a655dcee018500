/*
 * Holds stateless OpenCV helpers that the pipeline's stages use for masks, stereo frames,
 * gradients, kernels and debug drawing. Each function reads only its arguments and writes only its
 * output parameters or its returned matrix, so they can be called in any order and from several
 * threads on distinct data. Most of them write to a local matrix and assign it to the output at
 * the end, so a failure part way through leaves the output as it was. Failures are reported
 * through ZARUN_REPORT_ERROR with a RESULT code, or raised as the library's assertion error where
 * a function does not catch it.
 */
#include "zarun/scales/utils/ImageOperations.h"

#include <memory>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "platform/threading/ParallelInvoke.h"

namespace halvern_sdk::utils {

RESULT overlayMask(const cv::Mat& image, const cv::Mat& mask, cv::Mat& out)
{
    // The try block also catches the CV_Assert below, so a bad input becomes a report and
    // RESULT_FAILURE rather than an exception leaving the function.
    try {
        const cv::Mat& src = image;
        CV_Assert(src.depth() == CV_8U && src.size() == mask.size() && !src.empty());
        cv::Mat weights = mask;
        if (mask.channels() == 1 && src.channels() == 3) {
            cv::cvtColor(mask, weights, cv::COLOR_GRAY2BGR);
        }
        cv::Mat result;
        // The scale 1/255 turns the mask into a weight per element: image 200 under mask 255 gives
        // 200, under mask 128 gives 200 x 128 / 255 = 100.4, stored as 100.
        cv::multiply(src, weights, result, 1.0 / 255.0, src.type());
        out = result;
    } catch (const cv::Exception& e) {
        ZARUN_REPORT_ERROR(e.err.empty() ? std::string(e.what()) : e.err);
        return RESULT_FAILURE;
    }
    return RESULT_OK;
}

void makeSingleChannel(const cv::Mat& src, cv::Mat& dst)
{
    CV_Assert(!src.empty());
    if (src.channels() == 3) {
        cv::Mat grey;
        cv::cvtColor(src, grey, cv::COLOR_BGR2GRAY);
        // Threshold 0 with THRESH_BINARY sends every grey value of 1 or more to 255, so any pixel
        // with a non-zero grey value becomes foreground.
        cv::threshold(grey, dst, 0, 255, cv::THRESH_BINARY);
    } else {
        src.copyTo(dst);
    }
}

RESULT matToVector(const cv::Mat& src, std::vector<uchar>& values, cv::Mat& mask)
{
    // A mask of ones rather than 255 is enough, because the loop below only asks whether each mask
    // byte is non-zero.
    if (mask.empty()) mask = cv::Mat(src.size(), src.type(), cv::Scalar::all(1));
    CV_Assert(mask.size()==src.size() && mask.type() == src.type());
    values.clear();
    // Equal types make mask and source byte-aligned, so one byte index serves both; for example, a
    // 2 x 4 CV_8UC3 image has 12 bytes per row.
    const size_t rowBytes = static_cast<size_t>(src.cols) * src.elemSize();
    for (int r = 0; r < src.rows; ++r) {
        const uchar* s = src.ptr<uchar>(r);
        const uchar* m = mask.ptr<uchar>(r);
        for (size_t i = 0; i < rowBytes; ++i) {
            if (m[i] != 0) values.push_back(s[i]);
        }
    }
    return RESULT_OK;
}

void drawStereoMatches(const cv::Mat& master, const cv::Mat& slave, const data_abstraction::ICandidates3D* list,
                       cv::Mat& out)
{
    if (slave.empty() || list == nullptr) return;
    if (master.size() != slave.size() || master.type() != slave.type() || master.channels() != 3) return;
    // The colour table has eight entries, and k wraps modulo 8 below, so the ninth candidate
    // reuses the first colour.
    static const cv::Scalar kColours[8] = {{0, 0, 255},   {0, 102, 255},   {0, 204, 255},  {0, 255, 0},
                                           {255, 0, 0},   {0, 0, 0},       {255, 255, 255}, {128, 128, 128}};
    // The canvas is twice the master's width: the master fills columns 0..cols-1 and the slave
    // fills cols..2cols-1.
    cv::Mat canvas = cv::Mat::zeros(master.rows, 2 * master.cols, CV_MAKETYPE(master.depth(), 3));
    master.copyTo(canvas(cv::Rect(0, 0, master.cols, master.rows)));
    slave.copyTo(canvas(cv::Rect(master.cols, 0, master.cols, master.rows)));
    std::unique_ptr<data_abstraction::ICandidatesIterator<data_abstraction::Candidate3D>> it(list->createIterator());
    int k = 0;
    if (it) {
        for (const data_abstraction::Candidate3D* c = it->first(); !it->isDone(); c = it->next()) {
            const int u = static_cast<int>(c->u), v = static_cast<int>(c->v), d = static_cast<int>(c->d);
            // The end point is the matching slave pixel, shifted into the right half. With cols
            // 640, u 300 and d 20, the line runs from x 300 to x 920, which is column 280 of the
            // slave.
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
    // A missing master buffer is allowed and yields an empty master matrix; only the slave buffer
    // is mandatory.
    if (bytes == 0 || frame.size[1] < bytes || (frame.image[0] && frame.size[0] < bytes)) return RESULT_NO_IMAGE;
    master = frame.image[0] ? cv::Mat(frame.rows, frame.cols, CV_8UC3, frame.image[0]) : cv::Mat();
    slave = cv::Mat(frame.rows, frame.cols, CV_8UC3, frame.image[1]);
    // Without a copy, the matrices alias the frame's buffers and are only valid while those
    // buffers live.
    if (copy) {
        master = master.clone();
        slave = slave.clone();
    }
    return RESULT_OK;
}

namespace {

// The bounding box of the pixels with a non-zero channel; empty when none.
cv::Rect nonZeroBox(const cv::Mat& image)
{
    cv::Mat any;
    if (image.channels() == 1) {
        any = image;
    } else {
        // Viewing the image as one row per pixel with one column per channel lets REDUCE_MAX along
        // dimension 1 give each pixel's largest channel. The result is reshaped back to rows x
        // cols, because findNonZero needs a single channel.
        cv::Mat flat = image.reshape(1, image.rows * image.cols);
        cv::reduce(flat, any, 1, cv::REDUCE_MAX);
        any = any.reshape(1, image.rows);
    }
    std::vector<cv::Point> points;
    cv::findNonZero(any, points);
    return points.empty() ? cv::Rect() : cv::boundingRect(points);
}

} // namespace

RESULT joinMaskedImgs(const cv::Mat& a, const cv::Mat& b, cv::Mat& dst)
{
    if (a.empty() || b.empty() || a.size() != b.size() || a.type() != b.type()) {
        ZARUN_REPORT_ERROR("The masked images to join must be non-empty and of one size and type");
        return RESULT_FAILURE;
    }
    try {
        const cv::Rect boxA = nonZeroBox(a);
        const cv::Rect boxB = nonZeroBox(b);
        if (boxA.empty() || boxB.empty()) return RESULT_FAILURE;
        cv::Mat joined = cv::Mat::zeros(a.size(), a.type());
        // Both boxes keep their y offset. Box A is placed at x 0, and box B is placed at x cols -
        // width, so with cols 640 and a width of 100 it starts at 540. B is copied second and so
        // wins where the two overlap.
        a(boxA).copyTo(joined(cv::Rect(0, boxA.y, boxA.width, boxA.height)));
        b(boxB).copyTo(joined(cv::Rect(a.cols - boxB.width, boxB.y, boxB.width, boxB.height)));
        dst = joined;
    } catch (const cv::Exception& e) {
        ZARUN_REPORT_ERROR(std::string("opencv exception: ") + e.what());
        return RESULT_FAILURE;
    }
    return RESULT_OK;
}

RESULT overlayShade(const cv::Mat& src, const cv::Mat& mask, cv::Mat& dst)
{
    CV_Assert(src.depth() == CV_8U && src.channels()==3 && src.size() == mask.size());
    cv::Mat weights = mask;
    if (mask.channels() == 1)
        cv::cvtColor(mask, weights, cv::COLOR_GRAY2BGR);
    cv::Mat result = src.clone();
    for (int r = 0; r < result.rows; ++r) {
        uchar* out = result.ptr<uchar>(r);
        const uchar* m = weights.ptr<uchar>(r);
        // The loop covers cols x 3 bytes per row of both result and weights, so it relies on the
        // mask having been made three-channel. A masked-out byte of 200 becomes 50.
        for (int k = 0; k < result.cols * 3; ++k)
            if (m[k] == 0)
                out[k] = static_cast<uchar>(out[k] >> 2);
    }
    dst = result;
    return RESULT_OK;
}

cv::Mat rotateAndCrop(const cv::Size& size, double angleDegrees)
{
    const cv::Mat ellipse = cv::getStructuringElement(cv::MORPH_ELLIPSE, size);
    // Padding by the larger side keeps the whole ellipse inside the image for any angle. A 5 x 3
    // kernel gets a 5-pixel border and becomes 15 x 13.
    const int pad = std::max(size.width, size.height);
    cv::Mat padded;
    cv::copyMakeBorder(ellipse, padded, pad, pad, pad, pad, cv::BORDER_CONSTANT, cv::Scalar(0));
    const cv::Point2f centre(static_cast<float>(padded.cols) / 2.0f, static_cast<float>(padded.rows) / 2.0f);
    cv::Mat rotated;
    cv::warpAffine(padded, rotated, cv::getRotationMatrix2D(centre, angleDegrees, 1.0), padded.size(),
                   cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
    std::vector<std::vector<cv::Point>> contours;
    // findContours receives a clone so that `rotated`, which is returned, is never altered by the
    // contour search.
    cv::findContours(rotated.clone(), contours, cv::RETR_LIST, cv::CHAIN_APPROX_NONE);
    // An empty contour list means the rotated image is all zeros, and it is returned whole and
    // uncropped.
    if (contours.empty())
        return rotated;
    const cv::Rect box = cv::boundingRect(contours.front());
    const cv::Rect grown(box.x - 1, box.y - 1, box.width + 2, box.height + 2);
    // The grown box is intersected with the image bounds, so the extra pixel on each side can
    // never step outside the image.
    return rotated(grown & cv::Rect(0, 0, rotated.cols, rotated.rows)).clone();
}

RESULT rectifyRotatedRect(const cv::Mat& src, const cv::RotatedRect& rect, cv::Mat& dst, float scale)
{
    try {
        cv::Mat rotation = cv::getRotationMatrix2D(rect.center, rect.angle, scale);
        // getRotationMatrix2D keeps the centre fixed. Subtracting these offsets moves the centre
        // to the middle of the output instead. With centre (100, 50), a 40 x 20 rect and scale 1,
        // the centre maps to (20, 10) in a 40 x 20 output.
        rotation.at<double>(0, 2) -= rect.center.x - scale * rect.size.width * 0.5;
        rotation.at<double>(1, 2) -= rect.center.y - scale * rect.size.height * 0.5;
        const cv::Size size(static_cast<int>(std::nearbyint(scale * rect.size.width)),
                            static_cast<int>(std::nearbyint(scale * rect.size.height)));
        cv::Mat result;
        cv::warpAffine(src, result, rotation, size, cv::INTER_NEAREST, cv::BORDER_CONSTANT, cv::Scalar::all(0));
        dst = result;
    } catch (const cv::Exception& e) {
        ZARUN_REPORT_ERROR(e.err.empty() ? std::string(e.what()) : e.err);
        return RESULT_FAILURE;
    }
    return RESULT_OK;
}

RESULT computeScharrGradients(const cv::Mat& src, cv::Mat& dst)
{
    if (src.channels() < 3 || src.empty()) {
        ZARUN_REPORT_ERROR("computeScharrGradients needs a three-channel image");
        return RESULT_FAILURE;
    }
    cv::Mat red;
    // Index 2 is the third channel; the header's check that the image has at least three channels
    // makes this index valid.
    cv::extractChannel(src, red, 2);
    scharrMagnitude(red, dst);
    return RESULT_OK;
}

void scharrMagnitude(const cv::Mat& channel, cv::Mat& dst)
{
    cv::Mat absX;
    cv::Mat absY;
    const auto derivative = [&channel](int dx, int dy, cv::Mat& out) {
        cv::Mat d;
        // A signed 16-bit output keeps negative derivatives. convertScaleAbs then takes their
        // absolute value and saturates it to 8 bits.
        cv::Scharr(channel, d, CV_16S, dx, dy, 0.1, 0.0, cv::BORDER_REPLICATE);
        cv::convertScaleAbs(d, out);
    };
    // Each lambda writes only its own output matrix, so the two derivatives share nothing but the
    // read-only input channel.
    platform::parallelInvoke([&] { derivative(1, 0, absX); }, [&] { derivative(0, 1, absY); });
    // For 8-bit inputs cv::add saturates, so 200 + 100 gives 255.
    cv::add(absX, absY, dst);
}

RESULT greedyAssignment(cv::Mat& cost, cv::Mat& assignment)
{
    constexpr float kUsed = 1e10f;
    // The output is shaped and filled with -1 before the empty-input return, so an empty cost
    // still yields a matching rows x 1 result.
    assignment = cv::Mat(cost.rows, 1, CV_32F, cv::Scalar(-1.0f));
    if (cost.rows == 0 || cost.cols == 0)
        return RESULT_OK;
    CV_Assert(cost.type() == CV_32FC1);
    // Walking the usable entries once in (cost, row-major) order and taking
    // each whose row and column are still free gives the same assignment as
    // searching the whole matrix for its smallest entry again and again, at
    // the cost of a sort of the (usually few) entries below 1e10.
    struct Entry {
        float cost;
        int row;
        int col;
    };
    std::vector<Entry> entries;
    for (int r = 0; r < cost.rows; ++r) {
        const float* row = cost.ptr<float>(r);
        for (int c = 0; c < cost.cols; ++c)
            if (row[c] < kUsed)
                entries.push_back({row[c], r, c});
    }
    // The stable sort keeps equal costs in the row-major order they were collected in. Example:
    // cost [[3,1],[2,5]] sorts to 1(0,1), 2(1,0), 3(0,0), 5(1,1), giving row 0 column 1 and row 1
    // column 0.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.cost < b.cost; });
    std::vector<bool> rowUsed(static_cast<size_t>(cost.rows), false), colUsed(static_cast<size_t>(cost.cols), false);
    for (const Entry& e : entries) {
        if (rowUsed[static_cast<size_t>(e.row)] || colUsed[static_cast<size_t>(e.col)])
            continue;
        rowUsed[static_cast<size_t>(e.row)] = true;
        colUsed[static_cast<size_t>(e.col)] = true;
        assignment.at<float>(e.row) = static_cast<float>(e.col);
        // These writes are what consumes the caller's cost matrix; the selection itself uses only
        // the used flags.
        cost.row(e.row).setTo(kUsed);
        cost.col(e.col).setTo(kUsed);
    }
    return RESULT_OK;
}

void drawCandidatePoints(cv::Mat& image, const data_abstraction::ICandidates3D* list, const cv::Scalar& colour,
                         int radius)
{
    if (image.empty() || list == nullptr || radius < 1)
        return;
    std::unique_ptr<data_abstraction::ICandidatesIterator<data_abstraction::Candidate3D>> it(list->createIterator());
    // The loop uses the iterator protocol first / isDone / next, so the candidate pointer is read
    // only while isDone is false.
    for (const data_abstraction::Candidate3D* c = it->first(); !it->isDone(); c = it->next())
        cv::circle(image, cv::Point(static_cast<int>(std::lround(c->u)), static_cast<int>(std::lround(c->v))),
                   radius, colour, cv::FILLED, cv::LINE_8);
}

void drawSelectedTrackerCandidates(cv::Mat& image, const data_abstraction::ITrackerCandidates* list,
                                   const cv::Scalar& colour)
{
    if (image.empty() || list == nullptr)
        return;
    std::unique_ptr<data_abstraction::ICandidatesIterator<data_abstraction::TrackerCandidate>> it(
        list->createIterator());
    // Candidates whose selected flag is false are walked past but not drawn.
    for (const data_abstraction::TrackerCandidate* c = it->first(); !it->isDone(); c = it->next())
        if (c->selected)
            cv::circle(image, cv::Point(static_cast<int>(c->u), static_cast<int>(c->v)), 3, colour, cv::FILLED,
                       cv::LINE_8);
}

} // namespace halvern_sdk::utils
