/*
 * Builds one camera's chain of mask elements from numbered submodule entries and runs it on every
 * frame. Each frame starts from an all-255 mask and splits the camera image into planes. The
 * elements run in chain order, and each one may narrow or replace the mask. The result is copied
 * into one reused MaskCandidates2D that the caller borrows. Feedback candidates are refreshed
 * first when asked. resetImpl, exportIntermediateResults and visualizeSequentialMasks each walk
 * the same elements in the same order.
 */
#include "zarun/object_detection/segmentor/FGCBuilder.h"

#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>

#include "data_abstraction/HeaderConstants.h"
#include "data_abstraction/InterRltWriter.h"
#include "data_abstraction/ParameterReader.h"
#include "data_abstraction/PipelineParams.h"
#include "zarun/scales/utils/Environment.h"
#include "zarun/shared_modules/ZarunCache.h"

namespace halvern_sdk::zarun {

using data_abstraction::ICandidates2D;
using data_abstraction::ListTrackerCandidates;
using data_abstraction::ParameterSet;
using data_abstraction::PIPELINE_MODULE_PARAMS;
using data_abstraction::VC_CAMERA;

FGCBuilder::FGCBuilder(const std::string& type, PIPELINE_STATE state, VC_CAMERA camera, const ZarunCache& cache)
    : Segmentor(type, state, cache), m_camera(camera)
{
}

FGCBuilder::~FGCBuilder()
{
    m_elements.clear();
    m_mask.release();
    m_feedback.clear();
}

RESULT FGCBuilder::init(ParameterSet& params)
{
    bool useFlow = false;
    float threshold = 0.0f;
    std::string colorSpace;
    data_abstraction::ParameterReader read(params);
    // Both keys are read before ok() is checked, so a failure of either one returns before the
    // fields change.
    read("use_optical_flow_extrapolation", useFlow)("fb_extrapolation_error_thresh", threshold);
    if (!read.ok()) return read.result();
    m_useOpticalFlowExtrapolation = useFlow;
    m_fbExtrapolationErrorThresh = threshold;
    // The colour space is not kept by the builder. It is added to each element's own parameters
    // further down.
    read("color_space", colorSpace);
    if (!read.ok()) return read.result();

    std::vector<PIPELINE_MODULE_PARAMS> entries;
    // Numbering stops at the first undefined key. With entries 1, 2 and 4, only 1 and 2 are used.
    for (int n = 1;; ++n) {
        const std::string key = utils::submoduleKey(n);
        if (!params.isDefined(key)) break;
        PIPELINE_MODULE_PARAMS entry;
        read(key, entry);
        if (!read.ok()) return read.result();
        entries.push_back(entry);
    }
    if (entries.empty()) {
        ZARUN_REPORT_ERROR("FGCBuilder parameters not found");
        return RESULT_BAD_PARAMETER;
    }

    // A second init replaces the whole chain. If any type is unknown, the chain is left empty
    // instead of partly built.
    m_elements.clear();
    for (const PIPELINE_MODULE_PARAMS& entry : entries) {
        std::unique_ptr<ForegroundContour> element = ForegroundContour::create(entry.type, m_camera, *m_cache);
        if (!element) {
            m_elements.clear();
            return RESULT_BAD_PARAMETER;
        }
        m_elements.push_back(std::move(element));
    }
    for (size_t i = 0; i < m_elements.size(); ++i) {
        // The entry's parameters are copied, so adding color_space leaves entries unchanged. The
        // first init failure returns at once, and later elements stay uninitialised.
        ParameterSet elementParams = entries[i].params;
        elementParams.set("color_space", colorSpace);
        if (const RESULT r = m_elements[i]->init(elementParams); r != RESULT_OK) return r;
    }
    return RESULT_OK;
}

void FGCBuilder::updateFeedback(const data_abstraction::ZarunFrame& frame)
{
    const FeedbackCand& feedbackModule = *m_cache->m_feedbackCand;
    // Stale after three frame periods: the list of an old frame would place
    // the finger where it no longer is.
    ListTrackerCandidates list(feedbackModule.getCandidates(frame.timeStamp[data_abstraction::VC_MASTER]));
    const PhysicalROIHandler& handler = *m_cache->m_physicalRoiHandler;
    for (uint64_t i = 0; i < list.size(); ++i) {
        data_abstraction::TrackerCandidate& candidate = list[i];
        // When the flow is usable, the descriptor's two flow values replace the candidate's u and
        // v. The 3D position is then recomputed from the new 2D point, through the window variant
        // only in the ROI_HANDLER_WINDOW state.
        if (m_useOpticalFlowExtrapolation) {
            m_cache->m_descriptorBuilder->computeDescriptor3D(*m_cache->m_frameCache, frame,
                                                              data_abstraction::DESCRIPTOR_OPTICAL_FLOW, candidate,
                                                              m_camera, true);
            const auto flow = std::dynamic_pointer_cast<data_abstraction::OpticalFlowDescriptor>(
                candidate.descriptors[m_camera].get(data_abstraction::DESCRIPTOR_OPTICAL_FLOW));
            // A flow of exactly (0, 0) counts as no result, and so does an error above the
            // threshold. In either case the candidate keeps its old position.
            if (flow && !(flow->flow[0] == 0.0f && flow->flow[1] == 0.0f) &&
                m_fbExtrapolationErrorThresh >= flow->error) {
                candidate.u = flow->flow[0];
                candidate.v = flow->flow[1];
                if (handler.getState() == ROI_HANDLER_WINDOW) {
                    handler.reproject2DInROIto3D(candidate);
                } else {
                    handler.reproject2Dto3D(candidate);
                }
            }
        }
        // On the slave camera the column is shifted by the disparity: u = 320 and d = 40 give
        // column 280.
        const float column = m_camera == data_abstraction::VC_SLAVE ? candidate.u - candidate.d : candidate.u;
        const float row = candidate.v;
        // One candidate outside the image empties the whole list rather than dropping just that
        // candidate. A column equal to cols still passes.
        if (column < 0.0f || row < 0.0f || column > static_cast<float>(frame.cols) ||
            row > static_cast<float>(frame.rows)) {
            list.clear();
            break;
        }
    }
    m_feedback = list;
}

RESULT FGCBuilder::process(const data_abstraction::ZarunFrame& frame, ICandidates2D** out,
                           ParameterSet* intermediateResults, bool useFeedback)
{
    if (!out) {
        ZARUN_REPORT_ERROR("The segmentor needs an output slot");
        return RESULT_BAD_PARAMETER;
    }
    // Elements always get a parameter set; without a caller's set, their results go to this local
    // one and are lost.
    ParameterSet scratch;
    ParameterSet& results = intermediateResults ? *intermediateResults : scratch;
    // Cleared every frame, so with useFeedback false every element sees an empty list, not last
    // frame's.
    m_feedback.clear();
    if (useFeedback) updateFeedback(frame);

    cv::Mat image;
    frame.getImage(image, m_camera);
    // Returns before the mask is rebuilt, so m_mask still holds the previous frame's mask.
    if (image.empty() || frame.rows <= 0 || frame.cols <= 0) return RESULT_FAILURE;
    // All 255 means the first element starts with every pixel in the foreground.
    m_mask = cv::Mat(frame.rows, frame.cols, CV_8UC1, cv::Scalar(255));

    std::vector<cv::Mat> planes;
    cv::split(image, planes);
    // Each element gets m_mask by reference and may replace it, so order matters. The first
    // failure ends the frame and leaves *out untouched.
    for (const std::unique_ptr<ForegroundContour>& element : m_elements) {
        if (const RESULT r = element->process(frame, planes, m_mask, m_feedback, results);
            r != RESULT_OK) {
            return r;
        }
    }
    if (m_mask.type() != CV_8UC1 || m_mask.rows != frame.rows || m_mask.cols != frame.cols) {
        ZARUN_REPORT_ERROR("A mask element left a mask of another size or type");
        return RESULT_FAILURE;
    }
    // The container is given only the size and a data pointer, so the bytes must be contiguous; a
    // non-continuous mask is cloned first.
    const cv::Mat bytes = m_mask.isContinuous() ? m_mask : m_mask.clone();
    const data_abstraction::MaskCandidates2D filled(static_cast<uint32_t>(frame.rows),
                                                    static_cast<uint32_t>(frame.cols), bytes.data);
    // Assigning into the existing object keeps the pointer handed out the same on every frame.
    if (m_output) {
        *m_output = filled;
    } else {
        m_output = std::make_unique<data_abstraction::MaskCandidates2D>(filled);
    }
    *out = m_output.get();
    return RESULT_OK;
}

RESULT FGCBuilder::resetImpl(const data_abstraction::PhysicalROI& roi)
{
    // clearForReset runs before each element's own reset. The first failure stops the loop, and
    // later elements are not reset.
    for (const std::unique_ptr<ForegroundContour>& element : m_elements) {
        element->clearForReset();
        if (const RESULT r = element->resetImpl(roi); r != RESULT_OK) return r;
    }
    return RESULT_OK;
}

RESULT FGCBuilder::exportIntermediateResults(data_abstraction::InterRltWriter& writer) const
{
    // Any state other than LISTENING_FINE or TRACKING writes with an empty subfolder.
    const std::string subfolder = m_state == LISTENING_FINE ? "listening" : m_state == TRACKING ? "tracking" : "";
    for (size_t i = 0; i < m_elements.size(); ++i) {
        // The element's index is passed so that two elements of the same type write separate
        // dumps.
        if (const RESULT r = m_elements[i]->exportIntermediateResults(writer, static_cast<int>(i), subfolder);
            r != RESULT_OK) {
            return r;
        }
    }
    return RESULT_OK;
}

RESULT FGCBuilder::visualizeSequentialMasks(const data_abstraction::ZarunFrame& frame)
{
    cv::Mat image;
    frame.getImage(image, m_camera);
    // A missing image, an empty mask or a size mismatch shows nothing, yet still returns OK.
    if (image.empty() || m_mask.empty() || image.size() != m_mask.size()) return RESULT_OK;
    // Starts from all 255, the same mask process hands to the first element.
    cv::Mat prev(m_mask.size(), CV_8UC1, cv::Scalar(255));
    cv::Mat strip;
    for (const std::unique_ptr<ForegroundContour>& element : m_elements) {
        const auto [type, cur] = element->getNamedMask();
        // An element whose mask is empty or of another size or type gets no tile and does not
        // advance prev.
        if (cur.empty() || cur.size() != prev.size() || cur.type() != CV_8UC1) continue;
        cv::Mat merged;
        // The channels are kept, added and removed pixels; the legend colours show them as blue,
        // green and red. With prev 255 and cur 0, the pixel is (0, 0, 255), a deletion.
        // addWeighted needs the image to have this same three-channel 8-bit type.
        cv::merge(std::vector<cv::Mat>{cur & prev, cur - prev, prev - cur}, merged);
        cv::Mat tile;
        cv::addWeighted(image, 0.6, merged, 0.4, 0.0, tile);
        cv::putText(tile, type, cv::Point(5, 20), cv::FONT_HERSHEY_PLAIN, 0.7, cv::Scalar(255, 255, 255), 1,
                    cv::LINE_AA);
        if (strip.empty()) {
            strip = tile;
        } else {
            cv::hconcat(strip, tile, strip);
        }
        prev = cur;
    }
    if (strip.empty()) return RESULT_OK;
    // A 20-pixel black band under the tiles holds the legend.
    cv::Mat canvas = cv::Mat::zeros(strip.rows + 20, strip.cols, strip.type());
    strip.copyTo(canvas(cv::Rect(0, 0, strip.cols, strip.rows)));
    const int baseline = strip.rows + 15;
    cv::putText(canvas, "   [.] Common", cv::Point(10, baseline), cv::FONT_HERSHEY_PLAIN, 1.0, cv::Scalar(255, 0, 0), 1,
                cv::LINE_AA);
    // The legend positions are derived from one image's width, so the three labels fit within the
    // first two tiles.
    cv::putText(canvas, "   [+] Additions", cv::Point(image.cols / 2 + 20, baseline), cv::FONT_HERSHEY_PLAIN, 1.0,
                cv::Scalar(0, 255, 0), 1, cv::LINE_AA);
    cv::putText(canvas, "   [-] Deletions", cv::Point(image.cols + 25, baseline), cv::FONT_HERSHEY_PLAIN, 1.0,
                cv::Scalar(0, 0, 255), 1, cv::LINE_AA);
    // Master and slave use their own camera value as the name index; any other camera uses index
    // 2.
    const int index = m_camera == data_abstraction::VC_MASTER || m_camera == data_abstraction::VC_SLAVE ? m_camera : 2;
    cv::imshow("FGC Sequential Mask Building : " + data_abstraction::CAMERA_NAMES[index], canvas);
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
