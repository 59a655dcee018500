/*
 * A back-projection colour classifier that keeps a trained histogram plus, per camera, an online
 * and a combined histogram. init or loadColorModel sets the parameters, and trainBuildModel
 * accumulates the trained histogram over collected frames. computeThresholdLocked picks each
 * camera's threshold from its combined histogram. process back-projects an image through the
 * combined histogram, thresholds it and cleans the mask with erosion and dilation. onlineUpdate
 * folds histograms of given pixels near the peak bin into a sliding history and blends that with
 * the trained histogram. One mutex guards all state; the Locked variant and the helpers expect the
 * caller to hold it.
 */
#include "zarun/shared_modules/color_model/BackProjectColorModel.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <sstream>

#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>

#include "data_abstraction/EncryptedFileStorage.h"
#include "data_abstraction/ParameterReader.h"
#include "data_abstraction/StorageNodes.h"

namespace halvern_sdk::zarun {

using data_abstraction::ParameterSet;
using data_abstraction::PhysicalROI;
using data_abstraction::VC_CAMERA;

namespace {

// Shared by every refusal of loadColorModel that comes from an absent or unreadable field.
constexpr const char* MISSING_FIELD = "A necessary field does not exist in the color model calibration file";

// Per-camera members are indexed by the camera; anything else would read
// outside them.
bool isCamera(VC_CAMERA camera) { return camera == 0 || camera == 1; }

// Rescales in place so the smallest bin becomes 0 and the largest 255; an empty histogram is left
// alone.
void minMaxScale(cv::Mat& hist)
{
    if (!hist.empty()) {
        cv::normalize(hist, hist, 0, 255, cv::NORM_MINMAX);
    }
}

// The twenty keys loadColorModel requires, the same ones saveColorModel writes.
const char* const STORAGE_NODES[] = {
    "Histogram",        "ColorSpace",       "Ch1Bins",        "Ch2Bins",
    "acquire_closest_object", "mc_ch1_range0", "mc_ch1_range1", "mc_ch2_range0",
    "mc_ch2_range1",    "mc_pChannels0",    "mc_pChannels1",  "mc_nChannels",
    "mc_threshold",     "mc_keepProbablity", "mc_erosion",    "mc_dilation",
    "mc_NIMAGES",       "mc_onlineColorContribute", "mc_onlineHistHistoryLength",
    "m_maxColorDistanceForOnlineUpdate",
};

// Erosion and dilation kernels are square: a side beyond any camera image is
// damage rather than a setting, and would ask for gigabytes.
constexpr int MAX_KERNEL_SIDE = data_abstraction::LARGEST_IMAGE_SIDE;

// Only an upper bound. A side of 0 or less means buildKernels makes no kernel and process skips
// that step.
bool kernelSideOk(int side) { return side <= MAX_KERNEL_SIDE; }

// The histogram bins 8-bit channel values: more than one bin per value on
// either axis is no histogram the model can use.
constexpr data_abstraction::MatrixNodeLimits HISTOGRAM_LIMITS{256, 256, 1};

} // namespace

BackProjectCM::BackProjectCM() : IColorModel("BACKPROJECT") {}

// Released first so a side of 0 leaves no stale kernel. Both callers hold the lock.
void BackProjectCM::buildKernels()
{
    m_erosionKernel.release();
    m_dilationKernel.release();
    if (m_erosion > 0) {
        m_erosionKernel = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(m_erosion, m_erosion));
    }
    if (m_dilation > 0) {
        m_dilationKernel = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(m_dilation, m_dilation));
    }
}

// Uses m_histDims of the two channels, bin counts and ranges, with uniform bins. With accumulate
// true the counts add to hist instead of replacing it.
void BackProjectCM::calcHistogram(const cv::Mat& image, const cv::Mat& mask, cv::Mat& hist,
                                  bool accumulate) const
{
    const float* ranges[2] = {m_ranges[0], m_ranges[1]};
    cv::calcHist(&image, 1, m_channels, mask, hist, m_histDims, m_bins, ranges, true, accumulate);
}

RESULT BackProjectCM::init(const ParameterSet& params)
{
    static const char* const KEYS[] = {
        "ColorSpace", "Ch1Bins", "Ch2Bins", "ch1_range0", "ch1_range1", "ch2_range0",
        "ch2_range1", "pChannels0", "pChannels1", "nChannels", "keepProbablity", "erosion",
        "dilation", "NIMAGES", "trainingStopCriteria", "online_color_contribute",
        "online_hist_history_length", "max_color_distance_for_online_update",
        "acquire_closest_object",
    };
    // Every key must be present before any is read; the first missing one is reported.
    for (const char* key : KEYS) {
        if (!params.isDefined(key)) {
            ZARUN_REPORT_ERROR(std::string("Parameter ") + key + " not found!");
            return RESULT_BAD_PARAMETER;
        }
    }

    // Read into locals first: a mistyped key leaves the model as it was.
    int colorSpace = 0, bins[2] = {0, 0}, channels[2] = {0, 0}, dims = 0, erosion = 0, dilation = 0;
    int trainingSetSize = 0, maxColorDistance = 0, closestObject = 0;
    float ranges[2][2] = {{0.0f, 0.0f}, {0.0f, 0.0f}}, keepProbability = 0.0f, contribution = 0.0f;
    unsigned int historyLength = 0;
    std::string stopCriterion;
    data_abstraction::ParameterReader read(params);
    read("ColorSpace", colorSpace)("Ch1Bins", bins[0])("Ch2Bins", bins[1]);
    read("ch1_range0", ranges[0][0])("ch1_range1", ranges[0][1]);
    read("ch2_range0", ranges[1][0])("ch2_range1", ranges[1][1]);
    read("pChannels0", channels[0])("pChannels1", channels[1])("nChannels", dims);
    read("keepProbablity", keepProbability)("erosion", erosion)("dilation", dilation);
    read("NIMAGES", trainingSetSize)("trainingStopCriteria", stopCriterion);
    read("online_color_contribute", contribution)("online_hist_history_length", historyLength);
    read("max_color_distance_for_online_update", maxColorDistance)("acquire_closest_object", closestObject);
    read.requireFrameHistory("online_hist_history_length", historyLength);
    if (!read.ok()) return read.result();

    // The histogram calls read one channel, bin count and range per
    // dimension, and there are two of each.
    if (dims != 1 && dims != 2) {
        ZARUN_REPORT_ERROR("nChannels must be 1 or 2");
        return RESULT_BAD_PARAMETER;
    }
    if (!kernelSideOk(erosion) || !kernelSideOk(dilation)) {
        ZARUN_REPORT_ERROR("erosion and dilation must not exceed " + std::to_string(MAX_KERNEL_SIDE));
        return RESULT_BAD_PARAMETER;
    }

    // Locked only for the writes, so a refusal above never touches the model.
    std::lock_guard<std::mutex> guard(m_lock);
    m_colorSpace = colorSpace;
    for (int d = 0; d < 2; ++d) {
        m_bins[d] = bins[d];
        m_ranges[d][0] = ranges[d][0];
        m_ranges[d][1] = ranges[d][1];
        m_channels[d] = channels[d];
    }
    m_histDims = dims;
    m_keepProbability = keepProbability;
    m_erosion = erosion;
    m_dilation = dilation;
    m_trainingSetSize = trainingSetSize;
    m_stopCriterion = stopCriterion;
    m_onlineColorContribution = contribution;
    m_historyLength = historyLength;
    m_maxColorDistance = maxColorDistance;
    acquire_closest_object = closestObject;

    if (m_onlineColorContribution < 0.0f || m_onlineColorContribution > 1.0f) {
        ZARUN_REPORT_ERROR("online_color_contribute has to be in [0, 1]");
    }
    buildKernels();
    // The result of resetTraining is init's result.
    return resetTraining();
}

// Resets each camera's online state. The frame and online histograms become zeros shaped like the
// trained one, the history empties, and the combined histogram restarts as the trained one.
RESULT BackProjectCM::initModel(const PhysicalROI&)
{
    std::lock_guard<std::mutex> guard(m_lock);
    for (int c = 0; c < 2; ++c) {
        m_onlineHist[c] = cv::Mat::zeros(m_trainedHist.size(), m_trainedHist.type());
        m_frameHist[c] = cv::Mat::zeros(m_trainedHist.size(), m_trainedHist.type());
        m_combinedHist[c] = m_trainedHist.clone();
        m_history[c].clear();
        m_historySum[c].setTo(0);
        if (!m_combinedHist[c].empty()) {
            // The peak bin is the location of the largest combined value, with x the column and y
            // the row. For a 1-D histogram x is always 0. An empty trained histogram leaves the
            // previous peak.
            cv::minMaxLoc(m_combinedHist[c], nullptr, nullptr, nullptr, &m_peakBin[c]);
        }
    }
    return resetTraining();
}

RESULT BackProjectCM::trainBuildModel()
{
    std::lock_guard<std::mutex> guard(m_lock);
    // m_frameCount must be positive and no larger than the number of stored images and masks.
    if (m_frameCount <= 0 || m_trainingImages.size() < static_cast<size_t>(m_frameCount) ||
        m_trainingMasks.size() < static_cast<size_t>(m_frameCount)) {
        ZARUN_REPORT_ERROR("No training frames collected for the color model");
        return RESULT_FAILURE;
    }
    try {
        cv::Mat hist;
        for (int i = 0; i < m_frameCount; ++i) {
            cv::Mat converted;
            // m_colorSpace serves as the cvtColor conversion code.
            cv::cvtColor(m_trainingImages[i], converted, m_colorSpace);
            // The first frame starts a fresh histogram; later frames add to it.
            calcHistogram(converted, m_trainingMasks[i], hist, i > 0);
        }
        minMaxScale(hist);
        m_trainedHist = hist;
    } catch (const cv::Exception& e) {
        ZARUN_REPORT_ERROR(std::string("Color model training failed: ") + e.what());
        return RESULT_FAILURE;
    }
    m_combinedHist[0] = m_trainedHist.clone();
    m_combinedHist[1] = m_trainedHist.clone();
    // The Locked variant is used because the guard above already holds the non-recursive mutex.
    ZARUN_CHECK(computeThresholdLocked(static_cast<VC_CAMERA>(0)));
    ZARUN_CHECK(computeThresholdLocked(static_cast<VC_CAMERA>(1)));
    m_trainingState = CM_TRAINED;
    return RESULT_OK;
}

RESULT BackProjectCM::computeThreshold(VC_CAMERA camera)
{
    std::lock_guard<std::mutex> guard(m_lock);
    return computeThresholdLocked(camera);
}

// Camera 2 sets both thresholds from camera 0's histogram and copies that histogram to camera 1.
// Bins are sorted in descending order and summed until their share of the total exceeds
// m_keepProbability. For example, bins 255, 100, 50 and 0 with keep 0.8 give a total of 405. The
// share reaches 0.63, then 0.88 at bin 100, so the level is floor(99.99) = 99 and process keeps
// values above 99.
RESULT BackProjectCM::computeThresholdLocked(VC_CAMERA camera)
{
    if (!isCamera(camera) && camera != 2) {
        ZARUN_REPORT_ERROR("Invalid camera for the color model threshold");
        return RESULT_BAD_PARAMETER;
    }
    const int index = camera == 2 ? 0 : static_cast<int>(camera);
    std::vector<float> values;
    if (!m_combinedHist[index].empty()) {
        cv::Mat bins;
        m_combinedHist[index].convertTo(bins, CV_32F);
        bins = bins.reshape(1, 1).clone();
        // A blend with a contribution far outside [0, 1] can overflow to
        // infinities and NaN; NaN would break the sort's ordering.
        std::copy_if(bins.ptr<float>(), bins.ptr<float>() + bins.total(), std::back_inserter(values),
                     [](float v) { return std::isfinite(v); });
    }
    std::sort(values.begin(), values.end(), std::greater<float>());
    float total = 0.0f;
    for (float v : values) {
        total += v;
    }
    float running = 0.0f;
    // With no finite bins, or a total of zero (0/0 compares false), no threshold changes.
    for (size_t k = 0; k < values.size(); ++k) {
        running += values[k];
        if (running / total > m_keepProbability) {
            const double level = std::floor(static_cast<double>(values[k] - 0.01f));
            // Clamped so the conversion to int is defined for any value.
            const int threshold = static_cast<int>(std::clamp<double>(
                level, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
            if (camera == 2) {
                m_thresholds[0] = threshold;
                m_thresholds[1] = threshold;
            } else {
                m_thresholds[index] = threshold;
            }
            break;
        }
    }
    if (camera == 2) {
        m_combinedHist[1] = m_combinedHist[0].clone();
    }
    // Marked trained even when no threshold changed.
    m_trainingState = CM_TRAINED;
    return RESULT_OK;
}

RESULT BackProjectCM::process(const cv::Mat& image, cv::Mat& mask, VC_CAMERA camera)
{
    if (!isCamera(camera)) {
        ZARUN_REPORT_ERROR("Invalid camera for the color model");
        return RESULT_BAD_PARAMETER;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    // m_combinedHist has two elements, so the camera is checked above before indexing.
    const cv::Mat& hist = m_combinedHist[camera];
    if (hist.empty()) {
        // The mask is left untouched when there is no histogram yet.
        return RESULT_NO_IMAGE;
    }
    try {
        cv::Mat converted;
        cv::cvtColor(image, converted, m_colorSpace);
        const float* ranges[2] = {m_ranges[0], m_ranges[1]};
        cv::Mat backProjection;
        cv::calcBackProject(&converted, 1, m_channels, hist, backProjection, ranges, 1.0, true);
        // The mask is 255 where the back-projection exceeds the camera's threshold and 0
        // elsewhere.
        cv::compare(backProjection, m_thresholds[camera], mask, cv::CMP_GT);
        if (m_erosion > 0) {
            // Erosion before dilation. The default border value keeps the image edge from eroding
            // or dilating the mask.
            cv::erode(mask, mask, m_erosionKernel, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT,
                      cv::morphologyDefaultBorderValue());
        }
        if (m_dilation > 0) {
            cv::dilate(mask, mask, m_dilationKernel, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT,
                       cv::morphologyDefaultBorderValue());
        }
    } catch (const cv::Exception& e) {
        ZARUN_REPORT_ERROR(std::string("Color model cannot classify the image: ") + e.what());
        return RESULT_FAILURE;
    }
    return RESULT_OK;
}

RESULT BackProjectCM::onlineUpdate(const cv::Mat& image, const std::vector<cv::Point>& pixels,
                                   VC_CAMERA camera)
{
    if (!isCamera(camera)) {
        ZARUN_REPORT_ERROR("Invalid camera for the color model");
        return RESULT_BAD_PARAMETER;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    // Online updates blend with the trained histogram, so nothing is done until one exists.
    if (m_trainedHist.empty()) {
        return RESULT_NO_IMAGE;
    }
    const int c = static_cast<int>(camera);
    try {
        cv::Mat converted;
        cv::cvtColor(image, converted, m_colorSpace);

        cv::Mat& frame = m_frameHist[c];
        // No pixels still pushes an all-zero histogram into the history, which weakens the online
        // part.
        if (pixels.empty()) {
            frame = cv::Mat::zeros(m_trainedHist.size(), m_trainedHist.type());
        } else {
            const int n = static_cast<int>(pixels.size());
            // The pixels are gathered into one row so calcHist sees only them. A pixel off the
            // image keeps a zero sample and a zero mask entry, so it is not counted.
            cv::Mat samples(1, n, converted.type(), cv::Scalar::all(0));
            cv::Mat valid(1, n, CV_8UC1, cv::Scalar(255));
            for (int i = 0; i < n; ++i) {
                const cv::Point& p = pixels[i];
                if (p.x < 0 || p.x >= converted.cols || p.y < 0 || p.y >= converted.rows) {
                    valid.at<uchar>(0, i) = 0;
                } else {
                    converted(cv::Rect(p.x, p.y, 1, 1)).copyTo(samples(cv::Rect(i, 0, 1, 1)));
                }
            }
            calcHistogram(samples, valid, frame, false);
        }

        // Only colours near the skin peak may pull the model along. The
        // window's bounds are formed in 64 bits: a distance at the integer
        // limits must mean "every bin" (or "none"), not wrap around.
        const cv::Point peak = m_peakBin[c];
        // With peak (10, 20) and distance 5, rows 15 to 24 and columns 5 to 14 survive. A negative
        // distance clears every bin.
        const int64_t d = m_maxColorDistance;
        const auto outside = [d](int index, int centre) {
            return index < int64_t{centre} - d || index >= int64_t{centre} + d;
        };
        for (int r = 0; r < frame.rows; ++r) {
            if (outside(r, peak.y)) {
                frame.row(r).setTo(0);
            }
        }
        for (int col = 0; col < frame.cols; ++col) {
            if (outside(col, peak.x)) {
                frame.col(col).setTo(0);
            }
        }
        minMaxScale(frame);

        std::list<cv::Mat>& history = m_history[c];
        // History and sum form a sliding window of m_historyLength entries. A length of 0 acts as
        // 1, because the single entry is popped before each push.
        if (history.empty()) {
            m_historySum[c] = cv::Mat::zeros(frame.size(), frame.type());
        } else if (history.size() >= m_historyLength) {
            m_historySum[c] -= history.front();
            history.pop_front();
        }
        m_historySum[c] += frame;
        // Cloned because frame refers to m_frameHist, which the next update overwrites.
        history.push_back(frame.clone());

        m_onlineHist[c] = m_historySum[c].clone();
        minMaxScale(m_onlineHist[c]);

        // The combined histogram is contribution times online plus the rest times trained,
        // rescaled to 0..255. A contribution of 0.25 keeps three quarters of the trained weight.
        // m_peakBin is not moved here; only initModel sets it.
        cv::addWeighted(m_onlineHist[c], m_onlineColorContribution, m_trainedHist,
                        1.0 - m_onlineColorContribution, 0.0, m_combinedHist[c]);
        minMaxScale(m_combinedHist[c]);
    } catch (const cv::Exception& e) {
        ZARUN_REPORT_ERROR(std::string("Color model online update failed: ") + e.what());
        return RESULT_FAILURE;
    }
    // Only this camera's threshold follows its new combined histogram.
    ZARUN_CHECK(computeThresholdLocked(camera));
    return RESULT_OK;
}

RESULT BackProjectCM::visualize(const std::string& cameraName)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Any name other than "slave" shows camera 0.
    const int c = cameraName == "slave" ? 1 : 0;
    const auto twoDimensional = [](const cv::Mat& m) { return !m.empty() && m.dims == 2; };
    if (!twoDimensional(m_combinedHist[c])) {
        return RESULT_FAILURE;
    }
    const cv::Size panelSize(160, 160);
    // Each histogram is drawn into one channel of a blank BGR panel: combined green, online blue,
    // candidate red. A histogram that is empty or not 2-D leaves a black panel with only its
    // label.
    const auto panel = [&](const cv::Mat& hist, int channel, const char* label, const cv::Scalar& colour) {
        cv::Mat out = cv::Mat::zeros(panelSize, CV_8UC3);
        if (twoDimensional(hist)) {
            cv::Mat resized;
            cv::Mat bytes;
            // Nearest-neighbour resizing shows each bin as a flat block.
            cv::resize(hist, resized, panelSize, 0, 0, cv::INTER_NEAREST);
            resized.convertTo(bytes, CV_8U);
            const int fromTo[] = {0, channel};
            cv::mixChannels(&bytes, 1, &out, 1, fromTo, 1);
        }
        cv::putText(out, label, cv::Point(20, 20), cv::FONT_HERSHEY_PLAIN, 1.0, colour, 1, cv::LINE_8);
        return out;
    };
    cv::Mat canvas = cv::Mat::zeros(160, 480, CV_8UC3);
    panel(m_combinedHist[c], 1, "combined hist", cv::Scalar(0, 255, 0)).copyTo(canvas(cv::Rect(0, 0, 160, 160)));
    panel(m_onlineHist[c], 0, "online hist", cv::Scalar(255, 0, 0)).copyTo(canvas(cv::Rect(160, 0, 160, 160)));
    panel(m_frameHist[c], 2, "candidate hist", cv::Scalar(0, 0, 255)).copyTo(canvas(cv::Rect(320, 0, 160, 160)));
    try {
        // The window name includes the camera name and the model name.
        cv::imshow(cameraName + " color model " + m_name, canvas);
    } catch (const cv::Exception& e) {
        // No display to show it on.
        ZARUN_REPORT_ERROR(std::string("Cannot show the color model: ") + e.what());
        return RESULT_FAILURE;
    }
    return RESULT_OK;
}

// Writes the trained histogram and the parameters. Only camera 0's threshold is saved, and loading
// gives it to both cameras.
RESULT BackProjectCM::saveColorModel(std::string fileName)
{
    std::lock_guard<std::mutex> guard(m_lock);
    try {
        cv::FileStorage fs;
        if (!fs.open(fileName, cv::FileStorage::WRITE)) {
            ZARUN_REPORT_ERROR("Cannot write the color model file " + fileName);
            return RESULT_FAILURE;
        }
        fs << "Histogram" << m_trainedHist;
        fs << "ColorSpace" << m_colorSpace;
        fs << "Ch1Bins" << m_bins[0];
        fs << "Ch2Bins" << m_bins[1];
        fs << "acquire_closest_object" << acquire_closest_object;
        fs << "mc_ch1_range0" << m_ranges[0][0];
        fs << "mc_ch1_range1" << m_ranges[0][1];
        fs << "mc_ch2_range0" << m_ranges[1][0];
        fs << "mc_ch2_range1" << m_ranges[1][1];
        fs << "mc_pChannels0" << m_channels[0];
        fs << "mc_pChannels1" << m_channels[1];
        fs << "mc_nChannels" << m_histDims;
        fs << "mc_threshold" << m_thresholds[0];
        fs << "mc_keepProbablity" << m_keepProbability;
        fs << "mc_erosion" << m_erosion;
        fs << "mc_dilation" << m_dilation;
        fs << "mc_NIMAGES" << m_trainingSetSize;
        fs << "mc_onlineColorContribute" << m_onlineColorContribution;
        fs << "mc_onlineHistHistoryLength" << static_cast<int>(m_historyLength);
        fs << "m_maxColorDistanceForOnlineUpdate" << m_maxColorDistance;
        fs.release();
    } catch (const cv::Exception& e) {
        ZARUN_REPORT_ERROR("Cannot write the color model file " + fileName + ": " + e.what());
        return RESULT_FAILURE;
    }
    return RESULT_OK;
}

// Every refusal returns RESULT_DATA_FILE_MISSING, and the model changes only after all checks
// pass. It then resets the online state through initModel.
RESULT BackProjectCM::loadColorModel(const std::string& fileName)
{
    data_abstraction::EncryptedFileStorage fs;
    try {
        if (!fs.openPlainFile(fileName)) {
            // A file that cannot be opened returns without a warning.
            return RESULT_DATA_FILE_MISSING;
        }
    } catch (const cv::Exception& e) {
        ZARUN_REPORT_WARNING("The color model calibration file cannot be parsed: " + fileName);
        return RESULT_DATA_FILE_MISSING;
    } catch (const std::exception& e) {
        // Out of memory for an absurd storage, or the like.
        ZARUN_REPORT_WARNING("The color model calibration file cannot be parsed: " + fileName);
        return RESULT_DATA_FILE_MISSING;
    }
    try {
        // A storage whose top level is a sequence or a value has none of them.
        for (const char* name : STORAGE_NODES) {
            const cv::FileNode node = fs[name];
            if (node.empty() || node.isNone()) {
                ZARUN_REPORT_WARNING(MISSING_FIELD);
                return RESULT_DATA_FILE_MISSING;
            }
        }
    } catch (const cv::Exception&) {
        ZARUN_REPORT_WARNING(MISSING_FIELD);
        return RESULT_DATA_FILE_MISSING;
    }

    // Read everything into locals first: a refused file leaves the model as it was.
    cv::Mat hist;
    int colorSpace = 0, bins0 = 0, bins1 = 0, closest = 0, ch0 = 0, ch1 = 0, dims = 0;
    int threshold = 0, erosion = 0, dilation = 0, nImages = 0, historyLength = 0, maxDistance = 0;
    float r00 = 0, r01 = 0, r10 = 0, r11 = 0, keep = 0, contribution = 0;
    // The histogram's stated size is checked before the storage library
    // allocates by it.
    const std::string histogramProblem = data_abstraction::readMatrixNode(fs["Histogram"], HISTOGRAM_LIMITS, hist);
    if (!histogramProblem.empty()) {
        ZARUN_REPORT_WARNING("The color model calibration file " + fileName + " is refused: Histogram " +
                             histogramProblem);
        return RESULT_DATA_FILE_MISSING;
    }
    try {
        fs["ColorSpace"] >> colorSpace;
        fs["Ch1Bins"] >> bins0;
        fs["Ch2Bins"] >> bins1;
        fs["acquire_closest_object"] >> closest;
        fs["mc_ch1_range0"] >> r00;
        fs["mc_ch1_range1"] >> r01;
        fs["mc_ch2_range0"] >> r10;
        fs["mc_ch2_range1"] >> r11;
        fs["mc_pChannels0"] >> ch0;
        fs["mc_pChannels1"] >> ch1;
        fs["mc_nChannels"] >> dims;
        fs["mc_threshold"] >> threshold;
        fs["mc_keepProbablity"] >> keep;
        fs["mc_erosion"] >> erosion;
        fs["mc_dilation"] >> dilation;
        fs["mc_NIMAGES"] >> nImages;
        fs["mc_onlineColorContribute"] >> contribution;
        fs["mc_onlineHistHistoryLength"] >> historyLength;
        fs["m_maxColorDistanceForOnlineUpdate"] >> maxDistance;
    } catch (const cv::Exception&) {
        ZARUN_REPORT_WARNING(MISSING_FIELD);
        return RESULT_DATA_FILE_MISSING;
    }
    fs.release();

    // The online update blends with the trained histogram and indexes it by
    // bin, so it must have exactly the shape the stored bins describe.
    const bool shapeOk = (dims == 1 || dims == 2) && bins0 > 0 && (dims == 1 || bins1 > 0) &&
                         hist.type() == CV_32FC1 && hist.dims == 2 && hist.rows == bins0 &&
                         hist.cols == (dims == 2 ? bins1 : 1);
    if (!shapeOk) {
        ZARUN_REPORT_WARNING("The histogram of the color model calibration file does not match its bins");
        return RESULT_DATA_FILE_MISSING;
    }
    // The threshold sorts the bin values: a NaN would break the ordering.
    if (!cv::checkRange(hist)) {
        ZARUN_REPORT_WARNING("The histogram of the color model calibration file holds invalid values");
        return RESULT_DATA_FILE_MISSING;
    }
    if (!kernelSideOk(erosion) || !kernelSideOk(dilation)) {
        ZARUN_REPORT_WARNING("The erosion or dilation of the color model calibration file is too large");
        return RESULT_DATA_FILE_MISSING;
    }
    // The online update keeps up to this many histograms.
    if (historyLength > data_abstraction::LONGEST_FRAME_HISTORY) {
        ZARUN_REPORT_WARNING("The online histogram history of the color model calibration file is too long");
        return RESULT_DATA_FILE_MISSING;
    }

    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_trainedHist = hist;
        m_colorSpace = colorSpace;
        m_bins[0] = bins0;
        m_bins[1] = bins1;
        acquire_closest_object = closest;
        m_ranges[0][0] = r00;
        m_ranges[0][1] = r01;
        m_ranges[1][0] = r10;
        m_ranges[1][1] = r11;
        m_channels[0] = ch0;
        m_channels[1] = ch1;
        m_histDims = dims;
        m_thresholds[0] = threshold;
        m_thresholds[1] = threshold;
        m_keepProbability = keep;
        m_erosion = erosion;
        m_dilation = dilation;
        m_trainingSetSize = nImages;
        m_onlineColorContribution = contribution;
        // Negative lengths become 0, which the online update treats as a window of one.
        m_historyLength = static_cast<size_t>(std::max(historyLength, 0));
        m_maxColorDistance = maxDistance;
        // The kernels must follow the sizes the file brings.
        buildKernels();
    }
    // Called after the guard's scope ends because initModel takes the same non-recursive mutex.
    return initModel(PhysicalROI());
}

int BackProjectCM::getThreshold(VC_CAMERA camera) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Any camera other than 0 or 1 gives 0.
    return isCamera(camera) ? m_thresholds[camera] : 0;
}

cv::Mat BackProjectCM::getTrainedHistogram() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Returned as a clone so the caller never shares data that the model changes under its lock.
    return m_trainedHist.clone();
}

cv::Mat BackProjectCM::getCombinedHistogram(VC_CAMERA camera) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return isCamera(camera) ? m_combinedHist[camera].clone() : cv::Mat();
}

cv::Point BackProjectCM::getPeakBin(VC_CAMERA camera) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return isCamera(camera) ? m_peakBin[camera] : cv::Point();
}

size_t BackProjectCM::getHistoryCount(VC_CAMERA camera) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return isCamera(camera) ? m_history[camera].size() : 0;
}

} // namespace halvern_sdk::zarun
