/*
 * Loads HOG/SVM hand models and classifies image windows with them in three ways. load finds the
 * model file under the data path and reads the "hog" node. It refuses a geometry that does not fit
 * the camera image or would need too much working memory, then reads the "my_svm" node. The base
 * classifier labels one window of exactly the model's size. The upright variant cuts a rotated
 * crop around a candidate and compares the SVM's decision value with a threshold. The point
 * variant runs the descriptor's multi-modal detector over a horizontal stripe of rows. Each
 * variant may append an 8-bit depth channel, and its descriptor length is checked against the SVM
 * at init.
 */
#include "zarun/scales/algos/HogSvmClassifier.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>
#include <numeric>
#include <optional>

#include <opencv2/imgproc.hpp>

#include "data_abstraction/ParameterReader.h"
#include "data_abstraction/StorageNodes.h"
#include "zarun/scales/utils/Environment.h"
#include "zarun/scales/utils/ImageOperations.h"
#include "zarun/shared_modules/ZarunCache.h"

namespace halvern_sdk::algos {

using data_abstraction::EncryptedFileStorage;
using data_abstraction::ParameterSet;
using data_abstraction::readIntNode;
using data_abstraction::readRealNode;

namespace {

// The storage the classifier reads: the caller's, or one of its own that is
// released when the load ends.
class ModelStorage {
public:
    // When the caller passes no storage, an owned one is created and released in the destructor. A
    // storage passed in is never released here; its owner must release it.
    explicit ModelStorage(EncryptedFileStorage* given) : m_storage(given)
    {
        if (m_storage == nullptr) {
            m_own.emplace();
            m_storage = &*m_own;
        }
    }
    ~ModelStorage()
    {
        if (m_own) m_own->release();
    }
    EncryptedFileStorage* operator->() const { return m_storage; }
    EncryptedFileStorage* get() const { return m_storage; }

private:
    EncryptedFileStorage* m_storage;
    std::optional<EncryptedFileStorage> m_own;
};

// The first of the model's names that opens as a file, or empty.
std::string findModelFile(const std::string& base)
{
    // Suffixes are tried in this order, and the first name that opens wins. The file is opened
    // only to test that it exists.
    for (const char* suffix : {".yml", ".xml", ".bin", ".notExist"}) {
        const std::string name = base + suffix;
        std::ifstream file(name, std::ios::binary);
        if (file.is_open()) return name;
    }
    return {};
}

bool depthImage(const zarun::ZarunCache& cache, cv::Mat& depth, RESULT& result)
{
    zarun::FrameDescriptor descriptor;
    // The cache's result is handed back through `result`, so callers can pass the cache's own
    // error code on instead of inventing one.
    result = cache.m_frameCache->getImage(data_abstraction::VC_MASTER, 0, 1, descriptor);
    depth = descriptor.image;
    return result == RESULT_OK;
}

// (image - min) x 255 / (max - min) in 8 bits with saturation; zeros when
// the range is empty, where the stretch would divide by zero.
cv::Mat stretchTo8Bits(const cv::Mat& image, double min, double max)
{
    cv::Mat out = cv::Mat::zeros(image.size(), CV_8UC1);
    // The negated test also catches NaN limits. A flat patch (max equal to min) comes out all
    // zeros instead of dividing by zero.
    if (!(max > min)) return out;
    cv::Mat values;
    image.reshape(1).convertTo(values, CV_64F);
    const double range = max - min;
    for (int y = 0; y < values.rows; ++y) {
        const double* v = values.ptr<double>(y);
        uchar* o = out.ptr<uchar>(y);
        // With min 100 and max 600, a value of 350 maps to 127.5, which saturate_cast rounds to
        // 128. Values below min clamp to 0 and values above max clamp to 255.
        for (int x = 0; x < values.cols; ++x) o[x] = cv::saturate_cast<uchar>((v[x] - min) * 255.0 / range);
    }
    return out;
}

std::string numberText(double value)
{
    char text[32];
    // %g keeps values short in reports, for example 0.5 or 1e+30.
    std::snprintf(text, sizeof(text), "%g", value);
    return text;
}

std::string sizeText(cv::Size size)
{
    return std::to_string(size.width) + " x " + std::to_string(size.height);
}

} // namespace

// The checks run in this order and the first failure's text is returned; an empty string means the
// model can be used. For example, window 64 x 128, block 16 x 16, stride 8 x 8 and cell 8 x 8
// pass, since (64 - 16) % 8 and (128 - 16) % 8 are both 0.
std::string hogGeometryProblem(const cv::HOGDescriptor& hog, cv::Size cameraImage)
{
    const cv::Size win = hog.winSize, block = hog.blockSize, stride = hog.blockStride, cell = hog.cellSize;
    if (win.width < 1 || win.height < 1 || win.width > cameraImage.width || win.height > cameraImage.height) {
        return "hog.winSize " + sizeText(win) + " does not fit the camera image of " + sizeText(cameraImage);
    }
    if (block.width < 1 || block.height < 1 || block.width > win.width || block.height > win.height) {
        return "hog.blockSize " + sizeText(block) + " does not fit the window of " + sizeText(win);
    }
    if (cell.width < 1 || cell.height < 1 || block.width % cell.width != 0 || block.height % cell.height != 0) {
        return "hog.cellSize " + sizeText(cell) + " does not divide the block of " + sizeText(block);
    }
    if (stride.width < 1 || stride.height < 1 || (win.width - block.width) % stride.width != 0 ||
        (win.height - block.height) % stride.height != 0) {
        return "hog.blockStride " + sizeText(stride) + " does not step the block of " + sizeText(block) +
               " to the edges of the window of " + sizeText(win);
    }
    if (hog.nbins < 1 || hog.nbins > HOG_MAX_BINS) {
        return "hog.nbins " + std::to_string(hog.nbins) + " is outside 1.." + std::to_string(HOG_MAX_BINS);
    }
    // The memory check runs last, because hogWorkingBytes divides by the cell, stride and block
    // sizes checked above.
    const size_t bytes = hogWorkingBytes(hog, cameraImage);
    if (bytes > HOG_WORKING_MEMORY_LIMIT) {
        return "hog.winSize, blockSize, blockStride, cellSize and nbins need " + std::to_string(bytes >> 20) +
               " MiB per classification of a camera image, more than " +
               std::to_string(HOG_WORKING_MEMORY_LIMIT >> 20) + " MiB";
    }
    return {};
}

size_t hogWorkingBytes(const cv::HOGDescriptor& hog, cv::Size image)
{
    const cv::Size win = hog.winSize, block = hog.blockSize, stride = hog.blockStride, cell = hog.cellSize;
    // In floating point: with an owner's camera image from a damaged setting
    // the counts' products could pass 64 bits; the sum is only held against
    // a limit.
    const auto d = [](int value) { return static_cast<double>(value); };
    // Windows step by the cell size; the block cache steps by the common
    // divisor of that step and the block stride.
    const double cacheX = d(std::gcd(cell.width, stride.width));
    const double cacheY = d(std::gcd(cell.height, stride.height));
    // The cache spans the wider of image and window; a window wider than the image is costed as
    // one window.
    const double cacheColumns = std::floor((d(std::max(image.width, win.width)) - d(block.width)) / cacheX) + 1.0;
    const double cacheRows = std::floor(d(win.height) / cacheY) + 1.0;
    // For window 64 x 128, block 16 x 16, stride 8, cell 8, 9 bins and a 640 x 480 image: 79 cache
    // columns, 17 cache rows and a 36-value block histogram make a cache of 79 x 17 x 145 = 194735
    // bytes. The 105 blocks add a 15120-byte descriptor, plus the pixel table.
    const double blockHistogram = d(block.width / cell.width) * d(block.height / cell.height) * d(hog.nbins);
    const double cache = cacheColumns * cacheRows * (blockHistogram * sizeof(float) + 1.0);
    const double pixelTable =
        d(block.width) * d(block.height) * 3.0 * sizeof(zarun::MultiModalHogDescriptor::HOGCache::PixData);
    const double blocks = (std::floor(d(win.width - block.width) / d(stride.width)) + 1.0) *
                          (std::floor(d(win.height - block.height) / d(stride.height)) + 1.0);
    const double descriptor = blocks * blockHistogram * sizeof(float);
    const double bytes = cache + pixelTable + descriptor;
    // A sum beyond size_t is clamped to its maximum, which is then always over the limit.
    return bytes < static_cast<double>(std::numeric_limits<size_t>::max()) ? static_cast<size_t>(bytes)
                                                                          : std::numeric_limits<size_t>::max();
}

cv::Size cameraImageOf(const zarun::ZarunCache& cache)
{
    const std::shared_ptr<zarun::PhysicalROIHandler>& handler = cache.m_physicalRoiHandler;
    // An empty size here makes setCameraImageSize fall back to the default camera size.
    if (!handler) return {};
    const uint32_t cols = handler->getInputCols(), rows = handler->getInputRows();
    if (cols == 0 || rows == 0 || cols > static_cast<uint32_t>(std::numeric_limits<int>::max()) ||
        rows > static_cast<uint32_t>(std::numeric_limits<int>::max())) {
        return {};
    }
    return cv::Size(static_cast<int>(cols), static_cast<int>(rows));
}

// ---------------------------------------------------------------- HogSvmClassifier

void HogSvmClassifier::setCameraImageSize(cv::Size size)
{
    // A size with a side of 0 or less is replaced by the defaults, so geometry checks always have
    // a camera image to measure against.
    m_cameraImage = size.width > 0 && size.height > 0 ? size
                                                      : cv::Size(HOG_DEFAULT_CAMERA_WIDTH, HOG_DEFAULT_CAMERA_HEIGHT);
}

RESULT HogSvmClassifier::init(const ParameterSet& params, EncryptedFileStorage* storage)
{
    // The storage wrapper lives until init returns, so an owned storage stays open through both
    // load and the length check.
    ModelStorage model(storage);
    std::string file;
    const RESULT loaded = load(params, model.get(), file);
    if (loaded != RESULT_OK) return loaded;
    // A plain window gives one grey descriptor per sample.
    return checkSampleLength(1, file);
}

RESULT HogSvmClassifier::load(const ParameterSet& params, EncryptedFileStorage* storage, std::string& file)
{
    std::string modelFile;
    data_abstraction::ParameterReader read(params);
    // A missing or mistyped "model_file" ends the load before any descriptor is made.
    if (!read("model_file", modelFile).ok()) return read.result();
    try {
        m_hog = std::make_shared<zarun::MultiModalHogDescriptor>();
        file = findModelFile(utils::getZarunDataPath() + modelFile);
        if (file.empty()) {
            ZARUN_REPORT_ERROR("invalid hog-svm file");
            return RESULT_BAD_PARAMETER;
        }
        // An unreadable file shows as a missing node below.
        storage->open(file, cv::FileStorage::READ);
        cv::FileNode hog = (*storage)["hog"];
        // A missing "hog" node, which is also what an unreadable file shows, fails with -1 and no
        // report.
        if (hog.empty()) return RESULT_FAILURE;
        m_hog->read(hog);
        // The first classification would allocate by these sizes; a model
        // refused here leaves no descriptor to classify with.
        const std::string problem = hogGeometryProblem(*m_hog, m_cameraImage);
        if (!problem.empty()) {
            // Both models are dropped, so a later classify reports the classifier as not
            // initialised instead of running a refused geometry.
            m_hog.reset();
            m_svm.reset();
            ZARUN_REPORT_ERROR("HOG model " + file + " refused: " + problem);
            return RESULT_BAD_PARAMETER;
        }
        m_svm = std::make_shared<LinearSVM>();
        m_svm->read((*storage)["my_svm"]);
    } catch (const cv::Exception& e) {
        ZARUN_REPORT_ERROR(std::string("opencv exception: ") + e.what());
        return RESULT_BAD_PARAMETER;
    }
    return RESULT_OK;
}

RESULT HogSvmClassifier::checkSampleLength(size_t channels, const std::string& file) const
{
    // For the 64 x 128 example, one descriptor has 105 blocks x 36 values = 3780 values, and two
    // channels need 7560. The SVM's var_all must equal this exactly.
    const size_t needed = channels * m_hog->getDescriptorSize();
    const int varAll = m_svm->getVarAll();
    // A negative var_all is refused before the unsigned comparison could turn it into a huge size.
    if (varAll < 0 || static_cast<size_t>(varAll) != needed) {
        ZARUN_REPORT_ERROR("HOG model " + file + " refused: my_svm.var_all " + std::to_string(varAll) +
                           " differs from the " + std::to_string(needed) + " values of " +
                           (channels == 1 ? std::string("one descriptor") : std::to_string(channels) + " descriptors") +
                           " of hog");
        return RESULT_FAILURE;
    }
    return RESULT_OK;
}

void HogSvmClassifier::computeWindowDescriptor(const cv::Mat& window, bool append)
{
    // Without append, m_descriptors is replaced by this window's descriptor. With append, the
    // descriptor is added after what is already there, which puts grey first and depth second.
    if (!append) {
        m_hog->compute(window, m_descriptors, cv::Size(), cv::Size());
        return;
    }
    std::vector<float> more;
    m_hog->compute(window, more, cv::Size(), cv::Size());
    m_descriptors.insert(m_descriptors.end(), more.begin(), more.end());
}

RESULT HogSvmClassifier::classify(const cv::Mat& window, float& label)
{
    if (!m_hog || !m_svm) {
        ZARUN_REPORT_ERROR("hog-svm classifier is not initialised");
        return RESULT_FAILURE;
    }
    // Only windows of exactly the model's size are accepted, which is the size cutWindows cuts.
    if (window.cols != m_hog->winSize.width || window.rows != m_hog->winSize.height) {
        ZARUN_REPORT_ERROR("invalid window size");
        return RESULT_FAILURE;
    }
    try {
        computeWindowDescriptor(window, false);
        // The SVM is asked for the class label, not the decision value; the caller compares the
        // label with its positive label.
        label = m_svm->predict(m_descriptors, false);
    } catch (const cv::Exception& e) {
        ZARUN_REPORT_ERROR(std::string("opencv exception: ") + e.what());
        return RESULT_BAD_PARAMETER;
    }
    return RESULT_OK;
}

// ---------------------------------------------------------------- UprightHogSvmClassifier

RESULT UprightHogSvmClassifier::init(const ParameterSet& params, EncryptedFileStorage* storage)
{
    ModelStorage model(storage);
    std::string file;
    // The shared load runs first, so the hog window size is known when the crop sizes are derived
    // below.
    ZARUN_CHECK(load(params, model.get(), file));
    data_abstraction::ParameterReader read(params);
    float threshold = 0.0f;
    if (!read("hog_svm_thresh", threshold).ok()) return read.result();
    m_threshold = threshold;
    const EncryptedFileStorage& fs = *model.get();
    // A model missing any of these nodes fails with -1 and no report.
    for (const char* node : {"cropRatioUp", "cropRatioLeft", "useDepth"}) {
        if (fs[node].empty()) return RESULT_FAILURE;
    }
    m_depthMode = readIntNode(fs["useDepth"]);
    m_cropOffsetRatio = static_cast<float>(readRealNode(fs["cropRatioUp"]));
    const double cropWidth = readRealNode(fs["cropRatioLeft"]);
    // The crop keeps the window's aspect. With cropRatioLeft 32 and a 64 x 128 window, the crop is
    // 32 wide and 64 high.
    const double cropHeight = cropWidth * m_hog->winSize.height / m_hog->winSize.width;
    // The patch is resampled by window height / crop height: a crop that is
    // not at least a pixel wide and high, or not finite, makes that scale,
    // and with it the patch's size, undefined.
    const double largest = static_cast<double>(std::numeric_limits<float>::max());
    if (!(cropWidth >= 1.0 && cropHeight >= 1.0 && cropWidth < largest && cropHeight < largest)) {
        ZARUN_REPORT_ERROR("HOG model " + file + " refused: cropRatioLeft " + numberText(cropWidth) +
                           " gives no crop of at least one pixel a side");
        return RESULT_BAD_PARAMETER;
    }
    m_cropWidth = static_cast<float>(cropWidth);
    m_cropHeight = m_cropWidth * static_cast<float>(m_hog->winSize.height) / static_cast<float>(m_hog->winSize.width);
    m_windowHeight = m_hog->winSize.height;
    // Depth as a channel doubles the sample length the SVM must have; every other depth mode
    // counts as a single channel.
    return checkSampleLength(m_depthMode == HOG_DEPTH_CHANNEL ? 2u : 1u, file);
}

cv::RotatedRect UprightHogSvmClassifier::uprightCrop(float u, float v, int angleDegrees, float width, float height,
                                                     float offsetRatio)
{
    // The crop's centre is moved from (u, v) by height x offsetRatio along the template's
    // rotation. At 0 degrees it moves down the rows by that amount, and at 90 degrees it moves
    // along the columns. The rectangle itself is turned by the negated angle.
    const float r = static_cast<float>(angleDegrees) / 180.0f * 3.1415927f;
    const float s = height * offsetRatio;
    return cv::RotatedRect(cv::Point2f(u + s * std::sin(r), v + s * std::cos(r)), cv::Size2f(width, height),
                           static_cast<float>(-angleDegrees));
}

RESULT UprightHogSvmClassifier::depthPatch(const cv::Mat& depth, const cv::RotatedRect& crop, float scale,
                                           cv::Mat& depth8)
{
    cv::Mat patch;
    ZARUN_CHECK(utils::rectifyRotatedRect(depth, crop, patch, scale));
    double min = 0.0, max = 0.0;
    // The depth patch is stretched over its own minimum and maximum, so the nearest value in the
    // crop becomes 0 and the farthest 255.
    cv::minMaxLoc(patch.reshape(1), &min, &max);
    depth8 = stretchTo8Bits(patch, min, max);
    return RESULT_OK;
}

RESULT UprightHogSvmClassifier::classify(const data_abstraction::ZarunFrame& frame,
                                         const data_abstraction::Candidate3D& candidate, float& result,
                                         const zarun::ZarunCache* cache, data_abstraction::VC_CAMERA camera)
{
    if (!m_hog || !m_svm) {
        ZARUN_REPORT_ERROR("hog-svm classifier is not initialised");
        return RESULT_FAILURE;
    }
    try {
        cv::Mat image;
        frame.getImage(image, data_abstraction::VC_MASTER);
        const data_abstraction::DatabaseEntryReference& reference = candidate.templateRef[data_abstraction::VC_MASTER];
        const data_abstraction::Database* database = reference.getDatabase();
        // A candidate without a template database takes the rotation of a default entry.
        const int angle = database != nullptr ? database->getEntry(reference.getIndex()).getRotation()
                                              : data_abstraction::DatabaseEntry().getRotation();
        m_crop = cropAt(candidate.u, candidate.v, angle);
        // The scale brings the crop height to the window height. A crop 64 high and a window 128
        // high give a scale of 2, applied to both sides.
        const float scale = static_cast<float>(m_windowHeight) / m_cropHeight;
        ZARUN_CHECK(utils::rectifyRotatedRect(image, m_crop, m_patch, scale));
        // Rectifying can yield a patch a pixel off the window size, and any such patch is refused
        // instead of being described.
        if (m_patch.cols != m_hog->winSize.width || m_patch.rows != m_hog->winSize.height) {
            ZARUN_REPORT_ERROR("invalid window size");
            return RESULT_FAILURE;
        }
        computeWindowDescriptor(m_patch, false);
        // The depth descriptor is appended after the grey one, matching the two-descriptor length
        // that init checked.
        if (m_depthMode != HOG_DEPTH_NONE) ZARUN_CHECK(computeDepthDescriptor(cache, camera, scale));
        m_decisionValue = m_svm->predict(m_descriptors, true);
        // The decision value is kept in m_decisionValue. Only a value strictly above
        // hog_svm_thresh is a positive verdict.
        result = m_decisionValue > m_threshold ? HOG_VERDICT_POSITIVE : HOG_VERDICT_NEGATIVE;
    } catch (const cv::Exception& e) {
        ZARUN_REPORT_ERROR(std::string("opencv exception: ") + e.what());
        return RESULT_FAILURE;
    }
    return RESULT_OK;
}

RESULT UprightHogSvmClassifier::computeDepthDescriptor(const zarun::ZarunCache* cache,
                                                       data_abstraction::VC_CAMERA /*camera*/, float scale)
{
    if (m_depthMode != HOG_DEPTH_CHANNEL) {
        ZARUN_REPORT_ERROR("Unsupported depth feature for hogsvm classifier");
        return RESULT_FAILURE;
    }
    if (cache == nullptr) {
        ZARUN_REPORT_ERROR("depth feature requires zarun cache");
        return RESULT_FAILURE;
    }
    cv::Mat depth;
    RESULT got = RESULT_OK;
    // When the cache gives no image, the cache's own result goes to ZARUN_CHECK.
    if (!depthImage(*cache, depth, got)) ZARUN_CHECK(got);
    cv::Mat depth8;
    // The depth patch is cut from a copy, so the cached depth image is not changed.
    ZARUN_CHECK(depthPatch(depth.clone(), m_crop, scale, depth8));
    computeWindowDescriptor(depth8, true);
    return RESULT_OK;
}

// ---------------------------------------------------------------- PointHogSvmClassifier

cv::Mat depthStripeTo8Bits(const cv::Mat& depth, int start, int end)
{
    const cv::Mat stripe = depth.rowRange(start, end);
    // Only values above -1000 set the stretch's limits. Others fall below the minimum and saturate
    // to 0, and a stripe with no valid value comes out all zeros.
    const cv::Mat valid = stripe > -1000;
    double min = 0.0, max = 0.0;
    if (cv::countNonZero(valid) > 0) cv::minMaxLoc(stripe, &min, &max, nullptr, nullptr, valid);
    return stretchTo8Bits(stripe, min, max);
}

RESULT PointHogSvmClassifier::init(const ParameterSet& params, EncryptedFileStorage* storage)
{
    // The threshold is reset before the load, so an absent "svm_threshold" means 0 on every init.
    m_threshold = 0.0f;
    ModelStorage model(storage);
    std::string file;
    ZARUN_CHECK(load(params, model.get(), file));
    try {
        const EncryptedFileStorage& fs = *model.get();
        for (const char* node : {"cropRatioUp", "useDepth"}) {
            if (fs[node].empty()) return RESULT_FAILURE;
        }
        m_depthMode = readIntNode(fs["useDepth"]);
        // The SVM must carry class labels as well as the "cropRatioUp" and "useDepth" nodes;
        // otherwise init fails with -1 and no report.
        if (fs["my_svm"].empty() || fs["my_svm"]["class_labels"].empty()) return RESULT_FAILURE;

        data_abstraction::ParameterReader read(params);
        float threshold = m_threshold;
        int stripe = 0;
        // "svm_threshold" may be absent, but "stripe_height" must be present.
        read.optional("svm_threshold", threshold);
        read("stripe_height", stripe);
        if (!read.ok()) return read.result();
        m_threshold = threshold;
        m_stripeHeight = stripe;

        std::vector<float> detector;
        m_svm->getLinearDetector(detector);
        // detect reads one descriptor's weights per channel: a detector that
        // does not fit the channels would be read past its end.
        const size_t channels = m_depthMode == HOG_DEPTH_CHANNEL ? 2u : 1u;
        // The linear detector holds the weights plus one bias. For one 3780-value descriptor it
        // must have 3781 entries, and for two channels 7561.
        if (detector.size() != channels * m_hog->getDescriptorSize() + 1) {
            ZARUN_REPORT_ERROR("The SVM has " + std::to_string(detector.empty() ? 0 : detector.size() - 1) +
                               " weights, depth mode " + std::to_string(m_depthMode) + " needs " +
                               std::to_string(channels * m_hog->getDescriptorSize()));
            return RESULT_FAILURE;
        }
        m_hog->setMultiModalSVMDetector(detector);
    } catch (const cv::Exception& e) {
        ZARUN_REPORT_ERROR(std::string("opencv exception: ") + e.what());
        return RESULT_BAD_PARAMETER;
    }
    return RESULT_OK;
}

RESULT PointHogSvmClassifier::classify(const data_abstraction::ZarunFrame& frame,
                                       const data_abstraction::Candidate3D& candidate,
                                       std::vector<cv::Point>& detections, data_abstraction::VC_CAMERA /*camera*/,
                                       const zarun::ZarunCache* cache)
{
    if (!m_hog || !m_svm) {
        ZARUN_REPORT_ERROR("hog-svm classifier is not initialised");
        return RESULT_FAILURE;
    }
    cv::Mat image;
    frame.getImage(image, data_abstraction::VC_MASTER);
    const int windowHeight = m_hog->winSize.height;
    const float v = candidate.v;
    // Truncated toward zero; a row far outside the image stays outside.
    const auto truncated = [](float value) {
        // Values beyond plus or minus 1e9 clamp to that bound, and NaN clamps to the negative one,
        // so the int cast stays defined.
        if (!(std::fabs(value) < 1.0e9f)) return value > 0 ? 1000000000 : -1000000000;
        return static_cast<int>(value);
    };
    // The stripe runs from stripe_height rows above the candidate to one window height below it.
    // With v 200, stripe 50 and window 128, it covers rows 150 to 328.
    int end = truncated(static_cast<float>(windowHeight) + v);
    int start = truncated(v - static_cast<float>(m_stripeHeight));
    end = std::min(end, image.rows);
    start = std::max(start, 0);
    // Near the bottom edge the stripe is widened upward to at least one window. With v 450, stripe
    // 20, window 128 and 480 rows, end is 480 and start moves from 430 to 352.
    if (end - windowHeight < start) start = end - windowHeight;
    // An image shorter than the window leaves start negative, and the call then returns OK without
    // detecting.
    if (start < 0 || start > end || end > image.rows) return RESULT_OK;

    cv::Mat grey;
    cv::cvtColor(image.rowRange(start, end), grey, cv::COLOR_RGB2GRAY);
    std::vector<cv::Mat> channels{grey};
    if (m_depthMode != HOG_DEPTH_NONE) {
        if (cache == nullptr) {
            ZARUN_REPORT_ERROR("Need a zarun cache to use depth map");
            return RESULT_FAILURE;
        }
        if (m_depthMode != HOG_DEPTH_CHANNEL) {
            ZARUN_REPORT_ERROR("Unsupported depth mode");
            return RESULT_FAILURE;
        }
        cv::Mat depth;
        RESULT got = RESULT_OK;
        if (!depthImage(*cache, depth, got)) ZARUN_CHECK(got);
        cv::Mat depth8;
        if (!depth.empty()) {
            depth8 = depthStripeTo8Bits(depth, start, end);
        } else {
            // A missing depth image gives an all-zero depth channel of the stripe's size, so
            // detection still gets two channels.
            depth8 = cv::Mat::zeros(grey.size(), grey.type());
        }
        channels.push_back(depth8);
    }
    detections.clear();
    std::vector<double> weights;
    m_hog->detect(channels, detections, weights, m_threshold, cv::Size(0, 0), cv::Size(0, 0),
                  std::vector<cv::Point>());
    // Detections come back in stripe rows and are shifted back to rows of the full image.
    for (cv::Point& p : detections) p.y += start;
    return RESULT_OK;
}

} // namespace halvern_sdk::algos
