/*
 * Shared machinery of the mask elements: construction by type name, the common parameters, the two
 * ways of joining the running mask, reset, the debug view and the binary dump of each frame's
 * mask. create builds an element from its configuration key. init reads the common parameters
 * before the subclass's initImpl. Each frame's process leaves m_mask, which visualize shows and
 * exportIntermediateResults appends to the element's ".fgc" file as a run-length record.
 */
#include "zarun/object_detection/segmentor/ForegroundContour.h"

#include <filesystem>

#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>

#include "data_abstraction/HeaderConstants.h"
#include "data_abstraction/InterRltWriter.h"
#include "data_abstraction/ParameterReader.h"
#include "zarun/object_detection/segmentor/AdaptiveThreshPrevFGC.h"
#include "zarun/object_detection/segmentor/BackgroundSubtraction.h"
#include "zarun/object_detection/segmentor/ColorFGC.h"
#include "zarun/object_detection/segmentor/DepthBasedFGC.h"
#include "zarun/object_detection/segmentor/EmptyFGC.h"
#include "zarun/object_detection/segmentor/FastFGC.h"
#include "zarun/object_detection/segmentor/FeedbackFGC.h"
#include "zarun/object_detection/segmentor/GradientFGC.h"
#include "zarun/object_detection/segmentor/SpatialDiffFGC.h"
#include "zarun/object_detection/segmentor/TemporalFGC.h"
#include "zarun/pipeline/IntermediateFrameNumber.h"
#include "zarun/pipeline/TypeFactory.h"
#include "zarun/shared_modules/ZarunCache.h"

namespace halvern_sdk::zarun {

using data_abstraction::ParameterSet;
using data_abstraction::VC_CAMERA;

namespace {

const std::string& cameraName(VC_CAMERA camera)
{
    // The master and slave enum values index the name table directly; any other camera value falls
    // to entry 2.
    const int index = camera == data_abstraction::VC_MASTER || camera == data_abstraction::VC_SLAVE ? camera : 2;
    return data_abstraction::CAMERA_NAMES[index];
}

void writeInt(std::ofstream& out, int32_t value)
{
    // Bytes are written least significant first whatever the host byte order. Passing through
    // uint32_t keeps the two's-complement bits of negative values such as -1000.
    const uint32_t v = static_cast<uint32_t>(value);
    const char bytes[4] = {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff),
                           static_cast<char>((v >> 16) & 0xff), static_cast<char>((v >> 24) & 0xff)};
    out.write(bytes, 4);
}

} // namespace

// Only a pointer to the cache is kept, so the cache must outlive the element.
ForegroundContour::ForegroundContour(const std::string& type, VC_CAMERA camera, const ZarunCache& cache)
    : m_camera(camera), m_type(type), m_context(&cache)
{
}

ForegroundContour::~ForegroundContour()
{
    if (m_maskFile.is_open()) m_maskFile.close();
}

bool ForegroundContour::hasBothImages(const data_abstraction::ZarunFrame& frame)
{
    return frame.image[0] != nullptr && frame.image[1] != nullptr;
}

const std::string& ForegroundContour::cameraWord() const
{
    return cameraName(m_camera);
}

void ForegroundContour::andIntoRunningMask(cv::Mat& runningMask)
{
    // cv::bitwise_and needs both masks of the same size and type, so m_mask must match the running
    // mask here.
    cv::bitwise_and(m_mask, runningMask, m_mask);
    runningMask = m_mask.clone();
}

void ForegroundContour::orIntoRunningMask(cv::Mat& runningMask)
{
    cv::bitwise_or(m_mask, runningMask, m_mask);
    runningMask = m_mask.clone();
}

bool ForegroundContour::usesPlane(int k) const
{
    // A k outside the string gives false instead of reading past it.
    return k >= 0 && static_cast<size_t>(k) < m_colorSpace.size() && m_colorSpace[k] != '0';
}

RESULT ForegroundContour::init(ParameterSet& params)
{
    std::string colorSpace;
    bool writeMask = false;
    data_abstraction::ParameterReader read(params);
    read("color_space", colorSpace)("write_mask_result", writeMask);
    if (!read.ok()) return read.result();
    // Nothing is stored when the string is too short, so the previous plane selection stays.
    if (colorSpace.size() < 3) {
        ZARUN_REPORT_ERROR("color_space needs one character per colour plane: " + colorSpace);
        return RESULT_BAD_PARAMETER;
    }
    m_colorSpace = colorSpace;
    m_writeMaskResult = writeMask;
    // Closing the dump makes the next export open the file again, which truncates it.
    if (m_maskFile.is_open()) m_maskFile.close();
    return initImpl(params);
}

void ForegroundContour::clearForReset()
{
    for (cv::Mat& plane : m_channelImages) plane.release();
    // setTo keeps the buffers' size and allocation, unlike release.
    if (!m_workImage.empty()) m_workImage.setTo(0);
    if (!m_mask.empty()) m_mask.setTo(0);
    if (m_maskFile.is_open()) m_maskFile.close();
}

RESULT ForegroundContour::visualize(const data_abstraction::ZarunFrame& frame)
{
    cv::Mat image;
    frame.getImage(image, m_camera);
    // The view is skipped, still with RESULT_OK, when there is no mask or when the mask's size
    // differs from the image's.
    if (image.empty() || m_mask.empty() || m_mask.size() != image.size()) return RESULT_OK;
    const cv::Mat zero = cv::Mat::zeros(m_mask.size(), CV_8UC1);
    cv::Mat picture;
    // Channel 1 is green in OpenCV's BGR order, so set mask pixels show green.
    cv::merge(std::vector<cv::Mat>{zero, m_mask, zero}, picture);
    // Later stages read the frame's image: the blend goes into a copy.
    cv::Mat view;
    cv::addWeighted(image, 0.5, picture, 0.5, 0.0, view);
    cv::imshow(m_type + " : " + cameraName(m_camera), view);
    return RESULT_OK;
}

std::vector<int32_t> fgcRunLengths(const cv::Mat& image)
{
    std::vector<int32_t> runs;
    uint8_t value = 0;
    int32_t run = 0;
    for (int r = 0; r < image.rows; ++r) {
        const uint8_t* row = image.ptr<uint8_t>(r);
        for (int c = 0; c < image.cols; ++c) {
            // Runs do not break at row ends. Example: rows [0 0 255] and [255 255 0] give 2, 3, 1.
            // An image starting with 255 gives a leading run of 0, and an empty image gives the
            // single run 0.
            if (row[c] == value) {
                ++run;
            } else {
                runs.push_back(run);
                value = row[c];
                run = 1;
            }
        }
    }
    runs.push_back(run);
    return runs;
}

RESULT ForegroundContour::exportIntermediateResults(data_abstraction::InterRltWriter& writer, int index,
                                                    std::string subfolder)
{
    if (!m_writeMaskResult) return RESULT_OK;
    if (!m_maskFile.is_open()) {
        std::filesystem::path file(writer.getFolder());
        if (!subfolder.empty()) file /= subfolder;
        file /= "FGC_" + std::to_string(index + 1) + "_" + m_type + "_" + cameraName(m_camera) + ".fgc";
        try {
            // clear resets the error state left by an earlier failed attempt before the new open.
            m_maskFile.clear();
            m_maskFile.open(file, std::ios::binary | std::ios::out | std::ios::trunc);
        } catch (const std::exception&) {
            ZARUN_REPORT_ERROR("Unable to open the file to write intermediate mask result");
            return RESULT_FAILURE;
        }
    }
    // A file that failed to open leaves is_open false, so this frame is skipped and the open is
    // tried again at the next export.
    if (m_mask.empty() || !m_maskFile.is_open()) return RESULT_OK;

    cv::Mat full;
    m_context->m_physicalRoiHandler->roiToFullFrame(m_mask.clone(), full, m_camera);
    if (full.empty()) return RESULT_OK;
    try {
        // Record layout, each value four bytes: the marker -1000, the frame number, the width, the
        // height, then the run lengths.
        writeInt(m_maskFile, -1000);
        writeInt(m_maskFile, intermediateFrameNumber().load());
        writeInt(m_maskFile, full.cols);
        writeInt(m_maskFile, full.rows);
        for (int32_t run : fgcRunLengths(full)) writeInt(m_maskFile, run);
        m_maskFile.flush();
        // flush does not report failure by itself, so the stream state is checked and sent down
        // the same error path.
        if (!m_maskFile) throw std::ios_base::failure("write failed");
    } catch (const std::exception&) {
        ZARUN_REPORT_ERROR("Unable to write the length to intermediate mask result");
        return RESULT_FAILURE;
    }
    return RESULT_OK;
}

std::unique_ptr<ForegroundContour> ForegroundContour::create(const std::string& type, VC_CAMERA camera,
                                                             const ZarunCache& cache)
{
    using Factory = TypeFactory<ForegroundContour, const std::string&, VC_CAMERA, const ZarunCache&>;
    // Built once, on the first call. The keys are configuration names, and several differ from the
    // class names they build.
    static const Factory factory({
        {"Empty", Factory::make<EmptyFGC>},
        {"DepthBasedFGC", Factory::make<DepthBasedFGC>},
        {"Magnitude", Factory::make<MagnitudeFGC>},
        {"AdaptiveThreshold", Factory::make<AdaptiveThreshFGC>},
        {"FASTFGC", Factory::make<FastFGC>},
        {"SpatialDifference", Factory::make<SpatialDiffFGC>},
        {"AdaptiveThresholdPrevious", Factory::make<AdaptiveThreshPrevFGC>},
        {"TemporalMultiFramesConditional", Factory::make<TemporalMultiFramesConditionalFGC>},
        {"NoOverExposed", Factory::make<NoOverExposedFGC>},
        {"SkinColor", Factory::make<SkinColorFGC>},
        {"FeedbackMask", Factory::make<PrevCandsMaskFGC>},
        {"TemporalMultiKeepLatest", Factory::make<TemporalMultiKeepLatestFGC>},
        {"PredictedCandidatePositionMask", Factory::make<ValidRegionMask>},
        {"BackgroundSubtraction", Factory::make<BackgroundSubtraction>},
    });
    // The type string is both the lookup key and the element's stored type, which names its debug
    // window and its dump file.
    std::unique_ptr<ForegroundContour> element = factory.create(type, type, camera, cache);
    if (!element) ZARUN_REPORT_ERROR("Specified FGC Element is not defined");
    return element;
}

} // namespace halvern_sdk::zarun
