#include "zarun/scales/algos/HogDetector.h"

#include <cmath>
#include <memory>

#include <opencv2/imgproc.hpp>

#include "data_abstraction/EncryptedFileStorage.h"
#include "data_abstraction/ParameterReader.h"
#include "data_abstraction/StorageNodes.h"
#include "zarun/scales/utils/ImageOperations.h"
#include "zarun/shared_modules/ZarunCache.h"

namespace halvern_sdk::algos {

using data_abstraction::Candidate3D;
using data_abstraction::ParameterSet;

namespace {

// A region bound as an int, or false when the value is no finite number
// inside int's range (an infinite window size, a point behind the camera).
bool toIntBound(double value, int& out)
{
    if (!std::isfinite(value) || std::abs(value) > 1.0e9) return false;
    out = static_cast<int>(value);
    return true;
}

} // namespace

HogDetector::HogDetector(const zarun::ZarunCache& cache) : m_cache(cache) {}

HogDetector::~HogDetector() = default;

HogDetector::HogDetectorData* HogDetector::stateOf(const zarun::WakeupHypothesis& hypothesis)
{
    return static_cast<HogDetectorData*>(hypothesis.hogDetectorData.get());
}

RESULT HogDetector::init(ParameterSet& params)
{
    float grid[9] = {};
    float positiveThresh = 0.0f;
    int minPositiveCount = 0;
    float standardDepth = 0.0f;
    float positiveLabel = 0.0f;
    data_abstraction::ParameterReader read(params);
    const char* const gridKeys[9] = {"shift_x_min_mm", "shift_x_max_mm", "shift_x_step_mm",
                                     "shift_y_min_mm", "shift_y_max_mm", "shift_y_step_mm",
                                     "shift_z_min_mm", "shift_z_max_mm", "shift_z_step_mm"};
    for (int i = 0; i < 9; ++i) read(gridKeys[i], grid[i]);
    read("positive_thresh", positiveThresh);
    read("min_positive_count", minPositiveCount);
    read("standartd_depth", standardDepth);
    read("positive_label", positiveLabel);
    // A step of 0 or less never ends the depth loop and divides the strides
    // by zero.
    read.require(grid[2] > 0.0f, "shift_x_step_mm must be > 0");
    read.require(grid[5] > 0.0f, "shift_y_step_mm must be > 0");
    read.require(grid[8] > 0.0f, "shift_z_step_mm must be > 0");
    if (!read.ok()) return read.result();

    data_abstraction::EncryptedFileStorage storage;
    float modelDepth = 0.0f;
    bool useMasks = false;
    try {
        const RESULT loaded = m_classifier.init(params, &storage);
        if (loaded != RESULT_OK) {
            ZARUN_REPORT_ERROR(data_abstraction::failedCalleeMessage(loaded, __FILE__, __LINE__));
            storage.release();
            return loaded;
        }
        if (storage["standardDepth"].empty() || storage["useMasks"].empty()) {
            storage.release();
            return RESULT_FAILURE;
        }
        modelDepth = static_cast<float>(data_abstraction::readRealNode(storage["standardDepth"]));
        useMasks = data_abstraction::readIntNode(storage["useMasks"]) != 0;
        storage.release();
    } catch (const cv::Exception& e) {
        ZARUN_REPORT_ERROR(std::string("opencv exception: ") + e.what());
        storage.release();
        return RESULT_BAD_PARAMETER;
    }
    // Window sizes divide by the depth ratio: a standard depth of 0 or less
    // makes them infinite or negative.
    if (!(modelDepth > 0.0f)) {
        ZARUN_REPORT_ERROR("standardDepth must be > 0");
        return RESULT_BAD_PARAMETER;
    }

    m_shiftXMin = grid[0];
    m_shiftXMax = grid[1];
    m_shiftXStep = grid[2];
    m_shiftYMin = grid[3];
    m_shiftYMax = grid[4];
    m_shiftYStep = grid[5];
    m_shiftZMin = grid[6];
    m_shiftZMax = grid[7];
    m_shiftZStep = grid[8];
    m_positiveThresh = positiveThresh;
    m_minPositiveCount = minPositiveCount;
    m_standardDepth = modelDepth;
    (void)standardDepth; // the model's own depth replaces the setting
    m_useMasks = useMasks;
    m_positiveLabel = positiveLabel;
    return RESULT_OK;
}

RESULT HogDetector::prepare(const data_abstraction::ZarunFrame& frame, const cv::Mat& mask)
{
    cv::Mat image;
    frame.getImage(image, data_abstraction::VC_MASTER);
    if (image.empty()) {
        ZARUN_REPORT_ERROR("no master image");
        return RESULT_FAILURE;
    }
    if (m_useMasks && (mask.empty() || mask.size() != image.size())) {
        // The scoring multiplies every window by the mask's window.
        ZARUN_REPORT_ERROR("the hand mask is empty or not of the image's size");
        return RESULT_FAILURE;
    }
    cv::Mat grey;
    cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
    m_padX = grey.cols / 4;
    m_padY = grey.rows / 4;
    cv::copyMakeBorder(grey, m_padded, m_padY, m_padY, m_padX, m_padX, cv::BORDER_CONSTANT, cv::Scalar(0));
    if (m_useMasks) {
        cv::Mat single;
        utils::makeSingleChannel(mask, single);
        cv::copyMakeBorder(single, m_paddedMask, m_padY, m_padY, m_padX, m_padX, cv::BORDER_CONSTANT, cv::Scalar(0));
    }
    return RESULT_OK;
}

RESULT HogDetector::scoreDepthStep(const Candidate3D& blobPoint, float dz, std::vector<float>& scores)
{
    const zarun::PhysicalROIHandler& handler = *m_cache.m_physicalRoiHandler;
    const auto project = [&handler](Candidate3D& c) {
        if (handler.isRegionState()) {
            handler.project3Dto2DInROI(c);
        } else {
            handler.project3Dto2D(c);
        }
    };
    Candidate3D centre = blobPoint;
    centre.z += dz;
    // A centre at or behind the camera has no window size.
    if (!(centre.z > 0.0f)) {
        scores.push_back(0.0f);
        return RESULT_OK;
    }
    Candidate3D a = centre, b = centre;
    a.x += m_shiftXMin;
    a.y += m_shiftYMin;
    b.x += m_shiftXMax;
    b.y += m_shiftYMax;
    project(a);
    project(b);

    const cv::Size window = m_classifier.descriptor()->winSize;
    const double ratio = static_cast<double>(centre.z) / static_cast<double>(m_standardDepth);
    const double w = window.width / ratio, h = window.height / ratio;
    int x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    const bool finite = toIntBound(b.u - w / 2.0 + m_padX, x0) &&
                        toIntBound(std::ceil(a.u + w / 2.0 + m_padX), x1) && toIntBound(b.v + m_padY, y0) &&
                        toIntBound(std::ceil(a.v + h + m_padY), y1);
    const int left = std::min(x0, x1), top = std::min(y0, y1);
    const int width = std::abs(x1 - x0), height = std::abs(y1 - y0);
    if (!finite || left < 0 || top < 0 || left >= m_padded.cols || top >= m_padded.rows ||
        left + width >= m_padded.cols || top + height >= m_padded.rows || width < 1 || height < 1) {
        scores.push_back(0.0f);
        return RESULT_OK;
    }
    const cv::Rect region(left, top, width, height);
    const cv::Size patchSize(static_cast<int>(width * ratio), static_cast<int>(std::lround(height * ratio)));
    if (patchSize.width < 1 || patchSize.height < 1) return RESULT_OK;
    cv::resize(m_padded(region), m_patch, patchSize, 0.0, 0.0, cv::INTER_LINEAR);
    if (m_useMasks) cv::resize(m_paddedMask(region), m_maskPatch, patchSize, 0.0, 0.0, cv::INTER_LINEAR);

    const int nY = static_cast<int>((m_shiftYMax - m_shiftYMin) / m_shiftYStep);
    const int nX = static_cast<int>((m_shiftXMax - m_shiftXMin) / m_shiftXStep);
    const int strideY = std::max(1, nY != 0 ? (m_patch.rows - window.height) / nY : 10000);
    const int strideX = std::max(1, nX != 0 ? (m_patch.cols - window.width) / nX : 10000);
    for (int py = 0; py + window.height <= m_patch.rows; py += strideY) {
        for (int px = 0; px + window.width <= m_patch.cols; px += strideX) {
            const cv::Rect at(px, py, window.width, window.height);
            cv::Mat cut = m_patch(at);
            if (m_useMasks) cv::multiply(cut, m_maskPatch(at), cut, 1.0 / 255.0);
            float label = 0.0f;
            ZARUN_CHECK(m_classifier.classify(cut, label));
            scores.push_back(label);
        }
    }
    return RESULT_OK;
}

RESULT HogDetector::computeDescriptorAndConfidence(const data_abstraction::ZarunFrame& /*frame*/,
                                                   zarun::WakeupHypothesis& hypothesis, const cv::Mat& /*mask*/,
                                                   float& confidence)
{
    if (!hypothesis.hogDetectorData) hypothesis.hogDetectorData = std::make_shared<HogDetectorData>();
    HogDetectorData& record = *stateOf(hypothesis);
    record.scores.clear();
    if (m_padded.empty()) {
        ZARUN_REPORT_ERROR("no frame prepared");
        return RESULT_FAILURE;
    }
    for (float z = m_shiftZMin; z <= m_shiftZMax; z += m_shiftZStep) {
        ZARUN_CHECK(scoreDepthStep(hypothesis.blob.secondCandidate, z, record.scores));
    }
    if (!record.scores.empty()) {
        size_t positives = 0;
        for (float label : record.scores) positives += label == m_positiveLabel;
        const float share = static_cast<float>(positives) / static_cast<float>(record.scores.size());
        if (share > m_positiveThresh) ++record.positiveFrames;
    }
    record.confidence =
        static_cast<int64_t>(record.positiveFrames) >= static_cast<int64_t>(m_minPositiveCount) ? 1.0f : 0.0f;
    confidence = record.confidence;
    return RESULT_OK;
}

} // namespace halvern_sdk::algos
