/*
 * Scores wake-up hypotheses by appearance. prepare pads the grey master image (and the hand mask,
 * when the model uses masks) once per frame, and every hypothesis scored after it reuses those
 * padded images. For each depth step, the fingertip estimate is shifted and the shifted corners
 * are projected to find an image region. That region is resized by the hand's depth over the
 * model's standard depth, and a grid of model-sized windows is cut from it and classified. The
 * count of positive frames lives in the hypothesis's HOG slot; the patch and window buffers are
 * the detector's own and are overwritten on every step.
 */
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

// The largest scale of a depth step's patch against the padded image, per
// side (see cutWindows).
constexpr double MAX_PATCH_SCALE = 4.0;

// A region bound as an int, or false when the value is no finite number
// inside int's range (an infinite window size, a point behind the camera).
bool toIntBound(double value, int& out)
{
    // The 1e9 bound keeps the later int cast, and sums such as left + width, inside int's range.
    if (!std::isfinite(value) || std::abs(value) > 1.0e9) return false;
    out = static_cast<int>(value);
    return true;
}

} // namespace

HogDetector::HogDetector(const zarun::ZarunCache& cache) : m_cache(cache) {}

HogDetector::~HogDetector() = default;

HogDetector::HogDetectorData* HogDetector::stateOf(const zarun::WakeupHypothesis& hypothesis)
{
    // The slot is typed loosely in the hypothesis, so the cast relies on
    // computeDescriptorAndConfidence being the one place that fills it, always with a
    // HogDetectorData.
    return static_cast<HogDetectorData*>(hypothesis.hogDetectorData.get());
}

RESULT HogDetector::init(ParameterSet& params)
{
    // Indices 0-2, 3-5 and 6-8 hold min, max and step for x, y and z, in the order of gridKeys.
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
    // The key is read under this exact spelling so that a setting carrying it is still accepted,
    // but its value is dropped in favour of the model's own node.
    read("standartd_depth", standardDepth);
    read("positive_label", positiveLabel);
    // A step of 0 or less never ends the depth loop and divides the strides
    // by zero.
    read.require(grid[2] > 0.0f, "shift_x_step_mm must be > 0");
    read.require(grid[5] > 0.0f, "shift_y_step_mm must be > 0");
    read.require(grid[8] > 0.0f, "shift_z_step_mm must be > 0");
    // All keys are read and all three step checks run before the first return, so one failure
    // result covers every problem found.
    if (!read.ok()) return read.result();

    data_abstraction::EncryptedFileStorage storage;
    float modelDepth = 0.0f;
    bool useMasks = false;
    try {
        // The camera size must be set before the model loads, because the loader checks the HOG
        // geometry and memory use against it.
        m_classifier.setCameraImageSize(cameraImageOf(m_cache));
        const RESULT loaded = m_classifier.init(params, &storage);
        if (loaded != RESULT_OK) {
            ZARUN_REPORT_ERROR(data_abstraction::failedCalleeMessage(loaded, __FILE__, __LINE__));
            // Every exit from the try block releases the storage itself, because this storage
            // object is the caller's and is not released by the classifier.
            storage.release();
            return loaded;
        }
        // A model missing either node fails with -1 and no report.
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

void HogDetector::padImage(const cv::Mat& bgr, cv::Mat& padded, int& padX, int& padY)
{
    cv::Mat grey;
    cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
    // A 640 x 480 image gets padX 160 and padY 120, giving a padded image of 960 x 720. This lets
    // shifted regions reach past the image edge and still be cut.
    padX = grey.cols / 4;
    padY = grey.rows / 4;
    cv::copyMakeBorder(grey, padded, padY, padY, padX, padX, cv::BORDER_CONSTANT, cv::Scalar(0));
}

RESULT HogDetector::prepare(const data_abstraction::ZarunFrame& frame, const cv::Mat& mask)
{
    cv::Mat image;
    frame.getImage(image, data_abstraction::VC_MASTER);
    if (image.empty()) {
        ZARUN_REPORT_ERROR("no master image");
        return RESULT_FAILURE;
    }
    // This is checked before padding, so a failed prepare keeps the previous frame's padded image.
    if (m_useMasks && (mask.empty() || mask.size() != image.size())) {
        // The scoring multiplies every window by the mask's window.
        ZARUN_REPORT_ERROR("the hand mask is empty or not of the image's size");
        return RESULT_FAILURE;
    }
    padImage(image, m_padded, m_padX, m_padY);
    if (m_useMasks) {
        cv::Mat single;
        utils::makeSingleChannel(mask, single);
        // The mask gets the same padding as the image, so one region rectangle indexes the same
        // pixels in both.
        cv::copyMakeBorder(single, m_paddedMask, m_padY, m_padY, m_padX, m_padX, cv::BORDER_CONSTANT, cv::Scalar(0));
    }
    return RESULT_OK;
}

bool HogDetector::cutWindows(const zarun::PhysicalROIHandler& handler, const cv::Mat& padded, int padX, int padY,
                             const WindowGrid& grid, const Candidate3D& centre, cv::Mat& patch,
                             std::vector<cv::Rect>& windows, cv::Rect* regionOut)
{
    windows.clear();
    // In region state the projection gives coordinates inside the physical ROI; otherwise it gives
    // full-image coordinates.
    const auto project = [&handler](Candidate3D& c) {
        if (handler.isRegionState()) {
            handler.project3Dto2DInROI(c);
        } else {
            handler.project3Dto2D(c);
        }
    };
    // A centre at or behind the camera has no window size.
    if (!(centre.z > 0.0f) || !(grid.standardDepth > 0.0f)) return false;
    // a carries the minimum x and y shifts and b the maximum. Their projections bound the region
    // whatever the axis directions of the image are.
    Candidate3D a = centre, b = centre;
    a.x += grid.xMin;
    a.y += grid.yMin;
    b.x += grid.xMax;
    b.y += grid.yMax;
    project(a);
    project(b);

    const cv::Size window = grid.window;
    // With the hand at 600 mm, a standard depth of 300 mm and a 64 x 128 window, the ratio is 2.
    // The window then covers 32 x 64 pixels of the image.
    const double ratio = static_cast<double>(centre.z) / static_cast<double>(grid.standardDepth);
    const double w = window.width / ratio, h = window.height / ratio;
    int x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    // Horizontally, the region runs from half a window before b to half a window past a;
    // vertically, from b's row to a full window below a. All of it is shifted into padded
    // coordinates.
    const bool finite = toIntBound(b.u - w / 2.0 + padX, x0) && toIntBound(std::ceil(a.u + w / 2.0 + padX), x1) &&
                        toIntBound(b.v + padY, y0) && toIntBound(std::ceil(a.v + h + padY), y1);
    // Taking min and abs makes the region independent of which corner projected to the smaller
    // coordinate.
    const int left = std::min(x0, x1), top = std::min(y0, y1);
    const int width = std::abs(x1 - x0), height = std::abs(y1 - y0);
    // The comparisons are strict (>=), so a region touching the last padded row or column is
    // refused, as is one with no area.
    if (!finite || left < 0 || top < 0 || left >= padded.cols || top >= padded.rows || left + width >= padded.cols ||
        top + height >= padded.rows || width < 1 || height < 1) {
        return false;
    }
    // The patch is the region scaled by the depth ratio, which the model's
    // standardDepth decides: a ratio that would make it more than
    // MAX_PATCH_SCALE times the padded image on a side (a model depth far
    // below the hand's) asks for memory no step can use, and the step is
    // treated as one that leaves the image.
    if (!(width * ratio <= MAX_PATCH_SCALE * padded.cols && height * ratio <= MAX_PATCH_SCALE * padded.rows)) {
        return false;
    }
    const cv::Rect region(left, top, width, height);
    if (regionOut != nullptr) *regionOut = region;
    // The width is truncated while the height is rounded, so the two sides can differ by a pixel
    // from an exact scaling.
    const cv::Size patchSize(static_cast<int>(width * ratio), static_cast<int>(std::lround(height * ratio)));
    // A patch that collapses to nothing still counts as inside the image. It returns true with no
    // windows, and that step then adds no score.
    if (patchSize.width < 1 || patchSize.height < 1) return true;
    cv::resize(padded(region), patch, patchSize, 0.0, 0.0, cv::INTER_LINEAR);

    // nX and nY count the shift steps, and each stride spreads them over the room the patch leaves
    // around one window. For a patch 200 wide, a 64-wide window and nX 4, the stride is 34, giving
    // windows at 0, 34, 68, 102 and 136. A count of 0 makes the stride 10000, so only one column
    // or row is cut.
    const int nY = static_cast<int>((grid.yMax - grid.yMin) / grid.yStep);
    const int nX = static_cast<int>((grid.xMax - grid.xMin) / grid.xStep);
    const int strideY = std::max(1, nY != 0 ? (patch.rows - window.height) / nY : 10000);
    const int strideX = std::max(1, nX != 0 ? (patch.cols - window.width) / nX : 10000);
    for (int py = 0; py + window.height <= patch.rows; py += strideY) {
        for (int px = 0; px + window.width <= patch.cols; px += strideX) {
            windows.emplace_back(px, py, window.width, window.height);
        }
    }
    return true;
}

RESULT HogDetector::scoreDepthStep(const Candidate3D& blobPoint, float dz, std::vector<float>& scores)
{
    Candidate3D centre = blobPoint;
    centre.z += dz;
    WindowGrid grid;
    grid.xMin = m_shiftXMin;
    grid.xMax = m_shiftXMax;
    grid.xStep = m_shiftXStep;
    grid.yMin = m_shiftYMin;
    grid.yMax = m_shiftYMax;
    grid.yStep = m_shiftYStep;
    grid.window = m_classifier.descriptor()->winSize;
    grid.standardDepth = m_standardDepth;
    cv::Rect region;
    if (!cutWindows(*m_cache.m_physicalRoiHandler, m_padded, m_padX, m_padY, grid, centre, m_patch, m_windows,
                    &region)) {
        // A step outside the image still adds a label of 0. It counts in the share's denominator,
        // and as positive only when positive_label is 0.
        scores.push_back(0.0f);
        return RESULT_OK;
    }
    if (m_windows.empty()) return RESULT_OK;
    // The mask patch is resized to the image patch's size, so the same window rectangles cut both.
    if (m_useMasks) cv::resize(m_paddedMask(region), m_maskPatch, m_patch.size(), 0.0, 0.0, cv::INTER_LINEAR);
    for (const cv::Rect& at : m_windows) {
        cv::Mat cut = m_patch(at);
        // Multiplying by the mask over 255 keeps pixels where the mask is 255 and blanks them
        // where it is 0; the cut shares memory with m_patch, so the patch itself is changed.
        if (m_useMasks) cv::multiply(cut, m_maskPatch(at), cut, 1.0 / 255.0);
        float label = 0.0f;
        ZARUN_CHECK(m_classifier.classify(cut, label));
        scores.push_back(label);
    }
    return RESULT_OK;
}

RESULT HogDetector::computeDescriptorAndConfidence(const data_abstraction::ZarunFrame& /*frame*/,
                                                   zarun::WakeupHypothesis& hypothesis, const cv::Mat& /*mask*/,
                                                   float& confidence)
{
    // The slot is created on a hypothesis's first scoring and then lives as long as the hypothesis
    // does.
    if (!hypothesis.hogDetectorData) hypothesis.hogDetectorData = std::make_shared<HogDetectorData>();
    HogDetectorData& record = *stateOf(hypothesis);
    // Scores hold only this frame's labels, while positiveFrames carries over from frame to frame.
    record.scores.clear();
    if (m_padded.empty()) {
        ZARUN_REPORT_ERROR("no frame prepared");
        return RESULT_FAILURE;
    }
    // With min -20, max 20 and step 10, the hypothesis is scored at depth offsets -20, -10, 0, 10
    // and 20 mm. The offsets are summed in float, so the last step can drop out when the steps do
    // not add up exactly.
    for (float z = m_shiftZMin; z <= m_shiftZMax; z += m_shiftZStep) {
        ZARUN_CHECK(scoreDepthStep(hypothesis.blob.secondCandidate, z, record.scores));
    }
    if (!record.scores.empty()) {
        size_t positives = 0;
        for (float label : record.scores) positives += label == m_positiveLabel;
        const float share = static_cast<float>(positives) / static_cast<float>(record.scores.size());
        // The share must strictly exceed the threshold. Seven positives out of twelve labels
        // (0.583) count a frame against a threshold of 0.5, but six out of twelve do not.
        if (share > m_positiveThresh) ++record.positiveFrames;
    }
    // Both sides are widened to int64 so that a negative min_positive_count compares as negative
    // instead of wrapping. A count of 0 or less therefore gives confidence 1 from the first call.
    record.confidence =
        static_cast<int64_t>(record.positiveFrames) >= static_cast<int64_t>(m_minPositiveCount) ? 1.0f : 0.0f;
    confidence = record.confidence;
    return RESULT_OK;
}

} // namespace halvern_sdk::algos
