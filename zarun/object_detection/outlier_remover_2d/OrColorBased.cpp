/*
 * Drops 2-D candidates whose template's skin-colour features land on too few skin pixels of a
 * response map built for each frame. process copies the input into the output, finds and caches
 * the detector, builds the map with precomputeResponseMaps, and then filters with the virtual
 * filterCandidates, so OrFingerColorBased's scoring reads the same map. The map either shares the
 * segmentation's published skin image or is computed by the shared colour model inside the
 * matcher's region. A computed map may then be dilated, and black pixels may be forced to skin.
 * The previous image and last frame's tracked features feed the model's online update, and init
 * drops the per-run caches so the next frame rebuilds them.
 */
#include "zarun/object_detection/outlier_remover_2d/OrColorBased.h"

#include <cmath>
#include <cstdio>
#include <memory>

#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>

#include "data_abstraction/ParameterReader.h"
#include "zarun/api/ZarunTypes.h"
#include "zarun/object_detection/candidate_detector/template_matching/LineMod.h"
#include "zarun/object_detection/candidate_detector/template_matching/TemplateMatcher.h"
#include "zarun/object_detection/outlier_remover_2d/mean_shift/MeanShift.h"
#include "zarun/shared_modules/ZarunCache.h"

namespace halvern_sdk::zarun {

using data_abstraction::Candidate2D;
using data_abstraction::ICandidates2D;
using data_abstraction::ParameterSet;

OrColorBased::OrColorBased(PIPELINE_STATE state, data_abstraction::VC_CAMERA camera, const ZarunCache& cache)
    : OutlierRemover2D("OrColorBased", state, camera, cache)
{
}

OrColorBased::~OrColorBased() = default;

RESULT OrColorBased::init(ParameterSet& params)
{
    unsigned int kernel = 0;
    float matchThreshold = 0.0f;
    std::string modelType;
    std::string modelFile;
    bool applyOnSlave = true;
    bool onlineUpdate = false;
    PIPELINE_MODE mode = PIPELINE_MODE_ONLINE;
    data_abstraction::ParameterReader read(params);
    read("dilation_kernel_size", kernel)("match_threshold", matchThreshold)("color_model_type", modelType)(
        "color_model_filename", modelFile)("apply_on_slave", applyOnSlave)("color_model_online_update", onlineUpdate);
    // The pipelines set it as a PIPELINE_MODE, a parameter file as an INT.
    if (read.ok() && params.isDefined("pipeline_mode")) read.either<PIPELINE_MODE, int>("pipeline_mode", mode);
    if (!read.ok()) return read.result();
    m_dilationKernelSize = kernel;
    m_matchThreshold = matchThreshold;
    m_colorModelType = modelType;
    m_colorModelFileName = modelFile;
    m_applyOnSlave = applyOnSlave;
    m_onlineUpdate = onlineUpdate;
    // Only offline mode turns on the black-pixel rule in precomputeResponseMaps.
    m_blackIsSkin = mode == PIPELINE_MODE_OFFLINE;
    // The cached images and the region pointer are dropped so the next frame reallocates the work
    // images and reads the region again.
    m_responseMap.release();
    m_responseIsPublished = false;
    m_previousImage.release();
    m_display.release();
    m_displayChannels.clear();
    m_matcherRegion = nullptr;
    return RESULT_OK;
}

RESULT OrColorBased::resetImpl(const data_abstraction::PhysicalROI& /*roi*/) { return RESULT_OK; }

void OrColorBased::makeWorkImages(int rows, int cols)
{
    // A new image: assigning zeros would write them into the skin image
    // the segmentation published, which the map may still share.
    m_responseMap = cv::Mat(rows, cols, CV_8UC1, cv::Scalar(0));
    m_responseIsPublished = false;
    m_display.create(rows, cols, CV_8UC3);
    cv::split(m_display, m_displayChannels);
    // The region pointer is read again on the next precompute, because it may belong to an earlier
    // frame or size.
    m_matcherRegion = nullptr;
}

RESULT OrColorBased::process(const data_abstraction::ZarunFrame& frame, const ICandidates2D& input,
                             ICandidates2D** output, ParameterSet* intermediates)
{
    cv::Mat image;
    frame.getImage(image, m_camera);
    ICandidates2D& list = slotList(input, output);
    // Copied first: the slot may hold the input itself.
    m_inputCopy = input;
    // m_output is the list that filterCandidates and visualize read.
    m_output = &list;
    // The output starts as the full input, so every early return below leaves it unfiltered.
    list = m_inputCopy;
    if (workImagesOutdated(m_display, frame)) makeWorkImages(frame.rows, frame.cols);
    if (m_camera == data_abstraction::VC_SLAVE && !m_applyOnSlave) return RESULT_OK;

    // The detector is looked up once and then cached for later frames; until it appears, each
    // frame returns -1.
    if (m_detector == nullptr) {
        const std::string key = cameraWord() + "_linemode_detector";
        if (intermediates == nullptr || !intermediates->isDefined(key)) return RESULT_FAILURE;
        const linemod::LineMod* detector = nullptr;
        (*intermediates)[key] >> detector;
        int index = -1;
        // A detector without the SkinColor modality is refused on every frame, and the found index
        // is only stored.
        if (detector == nullptr || detector->getModalityIdx("SkinColor", index) != RESULT_OK) {
            data_abstraction::reportMessage("OrColorBased::init", "Modality not found in the loaded YAML file.", 2,
                                            std::cerr);
            return RESULT_FAILURE;
        }
        m_detector = detector;
        m_modalityIndex = index;
    }
    if (intermediates == nullptr) return RESULT_FAILURE;
    const std::string matcherKey = cameraWord() + "_template_matcher";
    // Only visualize uses the matcher, so a missing matcher is not an error.
    if (m_templateMatcher == nullptr && intermediates->isDefined(matcherKey)) {
        (*intermediates)[matcherKey] >> m_templateMatcher;
    }
    const RESULT built = precomputeResponseMaps(image, *intermediates);
    if (built != RESULT_OK) return built;
    const RESULT filtered = filterCandidates();
    // The image is stored after a successful map, even if filtering fails, so the next frame's
    // online update learns from this frame's image.
    image.copyTo(m_previousImage);
    return filtered;
}

RESULT OrColorBased::precomputeResponseMaps(const cv::Mat& image, ParameterSet& intermediates)
{
    if (image.empty()) return RESULT_FAILURE;
    const std::string skinKey = cameraWord() + "_skinClassifier";
    // A published skin image is taken whole: the map shares its pixels and skips the region, the
    // model, the dilation and the black rule.
    if (intermediates.isDefined(skinKey)) {
        std::shared_ptr<cv::Mat> skin;
        intermediates[skinKey] >> skin;
        if (skin) {
            m_responseMap = *skin;
            m_responseIsPublished = true;
            return RESULT_OK;
        }
    }
    const std::string regionKey = cameraWord() + "_template_matcher_roi";
    if (!intermediates.isDefined(regionKey)) return RESULT_FAILURE;
    // The region pointer is kept across frames until makeWorkImages or init clears it.
    if (m_matcherRegion == nullptr) intermediates[regionKey] >> m_matcherRegion;
    if (m_matcherRegion == nullptr) return RESULT_FAILURE;
    // Never write into the segmentation's image of an earlier frame.
    if (m_responseIsPublished || m_responseMap.size() != image.size() || m_responseMap.type() != CV_8UC1) {
        // A shared map is replaced rather than cleared, so the published image is never
        // overwritten. A change of size or type also needs a fresh map.
        m_responseMap = cv::Mat(image.size(), CV_8UC1, cv::Scalar(0));
        m_responseIsPublished = false;
    }

    // Both cameras' removers use the same model through the cache.
    const std::shared_ptr<IColorModel>& model = getCache().getColorModel();
    if (!model) {
        ZARUN_REPORT_ERROR("No colour model in the pipeline cache");
        return RESULT_FAILURE;
    }
    // The update learns from the previous image, which matches the tracked features of last frame
    // that getInternalFeaturesCoordinates reads. The first frame has no previous image and skips
    // the update.
    if (m_onlineUpdate && !m_previousImage.empty()) {
        std::vector<cv::Point> points;
        ZARUN_CHECK(getInternalFeaturesCoordinates(points));
        const RESULT updated = model->onlineUpdate(m_previousImage, points, m_camera);
        // A model without online learning only warns; any other failure ends the frame.
        if (updated == RESULT_NOT_IMPLEMENTED) {
            ZARUN_REPORT_WARNING("Online update not implemented");
        } else {
            ZARUN_CHECK(updated);
        }
    }

    // The detector's region is of this frame; only its part inside the image counts.
    const cv::Rect region = *m_matcherRegion & cv::Rect(0, 0, image.cols, image.rows);
    // Example: region (600,10,100,50) on a 640 x 480 image clips to (600,10,40,50), and a region
    // wholly outside the image clips to area 0.
    const cv::Mat imageRegion = image(region);
    // responseRegion is a view into m_responseMap, so the writes of the model and of the dilation
    // land in the map.
    cv::Mat responseRegion = m_responseMap(region);
    responseRegion.setTo(0);
    // For an empty region, the model and the dilation are not run.
    if (region.area() == 0) return RESULT_OK;
    ZARUN_CHECK(model->process(imageRegion, responseRegion, m_camera));

    if (m_dilationKernelSize != 0) {
        // The cap keeps the cast to int in range. A 1 x k row dilation followed by a k x 1 column
        // dilation equals one k x k square: k = 4 spreads each skin pixel over a 4 x 4 block.
        const int k = static_cast<int>(std::min<uint32_t>(m_dilationKernelSize, 1u << 20));
        const cv::Mat row = cv::Mat::ones(1, k, CV_8UC1);
        const cv::Mat column = cv::Mat::ones(k, 1, CV_8UC1);
        cv::dilate(responseRegion, m_dilationBuffer, row, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT,
                   cv::morphologyDefaultBorderValue());
        cv::dilate(m_dilationBuffer, responseRegion, column, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT,
                   cv::morphologyDefaultBorderValue());
    }
    if (m_blackIsSkin) {
        cv::Mat black;
        // Only pixels that are zero in every channel match, and they get full response after the
        // dilation.
        cv::inRange(imageRegion, cv::Scalar::all(0), cv::Scalar::all(0), black);
        responseRegion.setTo(255, black);
    }
    return RESULT_OK;
}

RESULT OrColorBased::getInternalFeaturesCoordinates(std::vector<cv::Point>& points) const
{
    // The list is cleared first, so missing feedback yields no points.
    points.clear();
    const std::shared_ptr<FeedbackCand>& feedback = getCache().getFeedbackCand();
    if (!feedback) return RESULT_OK;
    const data_abstraction::ListTrackerCandidates& tracked = feedback->getCandidates();
    std::unique_ptr<data_abstraction::ICandidatesIterator<data_abstraction::TrackerCandidate>> it(
        tracked.createIterator());
    for (auto* c = it ? it->first() : nullptr; it && !it->isDone(); c = it->next()) {
        // Only candidates that are selected and were not missed in the last frame give points.
        if (!c->selected || c->missedFrames != 0) continue;
        Candidate2D candidate;
        c->to2Dcandidate(candidate, m_camera);
        // A candidate handed over from another stage may name no template.
        const linemod::Template* t = referencedTemplate(candidate.templateRef);
        if (t == nullptr) continue;
        // Feature offsets are relative to the template's corner, which is found by taking the
        // anchor off the candidate's pixel.
        const cv::Point corner = candidatePixel(candidate) - t->anchor;
        for (const linemod::MODALITY kind :
             {linemod::MODALITY_SKIN_COLOR, linemod::MODALITY_INTERNAL_TEXTURE, linemod::MODALITY_STEREO_SAD_INTERNAL}) {
            const std::vector<linemod::Feature>& features = t->features[kind];
            // A missing kind only warns, and the other kinds still add their points.
            if (features.empty()) {
                ZARUN_REPORT_WARNING("Not all interal modalities are present for color online update");
                continue;
            }
            for (const linemod::Feature& f : features) points.emplace_back(corner.x + f.x, corner.y + f.y);
        }
    }
    return RESULT_OK;
}

const std::vector<linemod::Feature>* OrColorBased::skinFeatures(const Candidate2D& candidate, cv::Point& anchor)
{
    const linemod::Template* t = referencedTemplate(candidate.templateRef);
    if (t == nullptr) return nullptr;
    anchor = t->anchor;
    return &t->features[linemod::MODALITY_SKIN_COLOR];
}

RESULT OrColorBased::filterCandidates()
{
    if (m_output == nullptr) return RESULT_FAILURE;
    keepInOutput([this](const Candidate2D& c) {
        cv::Point anchor;
        const std::vector<linemod::Feature>* features = skinFeatures(c, anchor);
        // A candidate without a template scores 0 and is dropped unless the threshold is 0 or
        // below.
        const float score = features == nullptr ? 0.0f : featureCoverageScore(c, anchor, *features, m_responseMap);
        // The test is written as not-below, so a score equal to the threshold stays.
        return !(score < m_matchThreshold);
    });
    return RESULT_OK;
}

RESULT OrColorBased::visualize(const data_abstraction::ZarunFrame& /*frame*/, ParameterSet& /*intermediateResults*/)
{
    if (m_templateMatcher == nullptr || m_output == nullptr || m_display.empty()) return RESULT_OK;
    // The 50 extra rows below the image hold the two counts.
    cv::Mat canvas = cv::Mat::zeros(m_display.rows + 50, m_display.cols, m_display.type());
    m_display.copyTo(canvas(cv::Rect(0, 0, m_display.cols, m_display.rows)));
    char text[64];
    std::snprintf(text, sizeof(text), "# matches before : %6d", static_cast<int>(m_inputCopy.size()));
    cv::putText(canvas, text, {20, m_display.rows + 20}, cv::FONT_HERSHEY_COMPLEX_SMALL, 0.6, {255, 255, 255}, 1,
                cv::LINE_AA);
    std::snprintf(text, sizeof(text), "# matches after  : %6d", static_cast<int>(m_output->size()));
    cv::putText(canvas, text, {20, m_display.rows + 40}, cv::FONT_HERSHEY_COMPLEX_SMALL, 0.6, {250, 255, 255}, 1,
                cv::LINE_AA);
    std::unique_ptr<data_abstraction::ICandidatesIterator<Candidate2D>> it(m_output->createIterator());
    for (auto* c = it ? it->first() : nullptr; it && !it->isDone(); c = it->next()) {
        const linemod::Template* t = referencedTemplate(c->templateRef);
        if (t == nullptr) continue;
        // Features are drawn from the candidate's template corner, in the same way as
        // getInternalFeaturesCoordinates places them.
        linemod::TemplateMatcher::drawTemplateFeatures(*t, canvas, candidatePixel(*c) - t->anchor, 0, true, false,
                                                       1);
    }
    // The matcher's region is outlined in red, without clipping to the image.
    if (m_matcherRegion != nullptr) cv::rectangle(canvas, *m_matcherRegion, {0, 0, 255}, 1, cv::LINE_8);
    cv::imshow(cameraWord() + ": : color OR", canvas);
    if (const auto& model = getCache().getColorModel()) model->visualize(cameraWord());
    return RESULT_OK;
}

OrFingerColorBased::OrFingerColorBased(PIPELINE_STATE state, data_abstraction::VC_CAMERA camera,
                                       const ZarunCache& cache)
    : OrColorBased(state, camera, cache)
{
}

OrFingerColorBased::~OrFingerColorBased() = default;

RESULT OrFingerColorBased::init(ParameterSet& params)
{
    // The base keys are read and checked first, and a base failure returns before the finger key
    // is read.
    const RESULT base = OrColorBased::init(params);
    if (base != RESULT_OK) return base;
    float threshold = 0.0f;
    data_abstraction::ParameterReader read(params);
    read("fingerball_match_threshold", threshold);
    if (!read.ok()) return read.result();
    m_fingerBallThreshold = threshold;
    return RESULT_OK;
}

RESULT OrFingerColorBased::filterCandidates()
{
    if (m_output == nullptr) return RESULT_FAILURE;
    keepInOutput([this](const Candidate2D& c) {
        cv::Point anchor;
        const std::vector<linemod::Feature>* features = skinFeatures(c, anchor);
        // Gives the share of set pixels as a percentage; a part with no readable feature scores 0.
        const auto score = [](float sum, int count) { return count == 0 ? 0.0f : sum / count * 100.0f; };
        const bool finger = c.templateClass == data_abstraction::TEMPLATE_CLASS_FINGER;
        float all = 0.0f, a = 0.0f, b = 0.0f;
        int allCount = 0, aCount = 0, bCount = 0;
        if (features != nullptr) {
            const int n = static_cast<int>(features->size());
            // Splits the list into thirds. Example: n = 10 gives t1 = 3 and t2 = 6, so part a is
            // features 0-2 and 6-9 and part b is features 3-9; both parts share the last third.
            const int t1 = static_cast<int>(std::floor(n / 3.0));
            const int t2 = static_cast<int>(std::floor(n * 2.0 / 3.0));
            // In 64 bits: a far-off candidate must not wrap into the map.
            const cv::Point pixel = candidatePixel(c);
            const int64_t cornerX = static_cast<int64_t>(pixel.x) - anchor.x;
            const int64_t cornerY = static_cast<int64_t>(pixel.y) - anchor.y;
            for (int k = 0; k < n; ++k) {
                const linemod::Feature& f = (*features)[static_cast<size_t>(k)];
                const int64_t col = cornerX + f.x;
                const int64_t row = cornerY + f.y;
                // Features off the map are skipped and not counted, so the score covers only the
                // readable ones.
                if (row < 0 || col < 0 || row >= m_responseMap.rows || col >= m_responseMap.cols) continue;
                // Integer division makes v equal to 1 only at 255 and 0 below it, so only
                // full-response pixels count.
                const float v = static_cast<float>(
                    m_responseMap.at<uint8_t>(static_cast<int>(row), static_cast<int>(col)) / 255);
                if (!finger) {
                    all += v;
                    ++allCount;
                    continue;
                }
                if (k < t1 || k >= t2) {
                    a += v;
                    ++aCount;
                }
                if (k >= t1) {
                    b += v;
                    ++bCount;
                }
            }
        }
        if (!finger) return !(score(all, allCount) < m_matchThreshold);
        // A finger stays if either part reaches the finger-ball threshold. Example: with threshold
        // 60, part a at 4 of 7 (57.1) fails, but part b at 5 of 7 (71.4) keeps the finger.
        return !(score(b, bCount) < m_fingerBallThreshold) || !(score(a, aCount) < m_fingerBallThreshold);
    });
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
