/*
 * Wraps the LINE-MOD template matcher as a candidate detector for one camera. init reads the
 * configuration, loads the template files, checks the configured modalities against the loaded
 * ones and arms the template masks; process and visualize fail at once without a valid matcher. On
 * each process call, a changed interaction zone leads to a new allowed template scale range and a
 * check of the frame size. Next come enabling the templates near the feedback finger and,
 * optionally, narrowing the search window. The camera image, blurred image and foreground mask are
 * then cropped alike and matched, and surviving matches become candidates in full-frame
 * coordinates. visualize draws from the crop rectangle, zone box and output left by the last
 * process call.
 */
#include "zarun/object_detection/candidate_detector/TemplateMatcherInterface.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <numeric>

#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>

#include "data_abstraction/CandidateOrders.h"
#include "data_abstraction/HeaderConstants.h"
#include "data_abstraction/ParameterReader.h"
#include "zarun/object_detection/candidate_detector/template_matching/modality/GradientModality.h"
#include "zarun/scales/utils/Environment.h"
#include "zarun/shared_modules/ZarunCache.h"

namespace halvern_sdk::zarun {

using data_abstraction::Candidate2D;
using data_abstraction::ICandidates2D;
using data_abstraction::ParameterSet;
using data_abstraction::VC_CAMERA;
using linemod::Match;

namespace {

// Any camera other than master or slave maps to name entry 2, so published keys and window titles
// are still defined for it.
const std::string& cameraName(VC_CAMERA camera)
{
    const int index = camera == data_abstraction::VC_MASTER || camera == data_abstraction::VC_SLAVE ? camera : 2;
    return data_abstraction::CAMERA_NAMES[index];
}

// The candidate's column in `camera`'s image.
float columnIn(const data_abstraction::Candidate3D& c, VC_CAMERA camera)
{
    // For the slave camera the column is u minus d; every other camera uses u unchanged.
    return camera == data_abstraction::VC_SLAVE ? c.u - c.d : c.u;
}

// A semi-axis counts only when it is non-negative and lies above the unset marker by more than a
// tiny margin, so an unset uncertainty ellipse never yields a crop window.
bool validSemiAxis(float value)
{
    return value - data_abstraction::UNSET_COORDINATE > 1.1920929e-07f && value >= 0.0f;
}

const char* const kInit = "TemplateMatcherInterface::init";

} // namespace

TemplateMatcherInterface::TemplateMatcherInterface(PIPELINE_STATE state, VC_CAMERA camera, const ZarunCache& cache)
    : CandidateDetector("TemplateMatcherCandidateDetector", state, camera, cache)
{
}

TemplateMatcherInterface::~TemplateMatcherInterface() = default;

RESULT TemplateMatcherInterface::init(ParameterSet& params)
{
    // Every key is checked for presence before any is read, so a missing key fails with
    // RESULT_BAD_PARAMETER before a matcher is built.
    static const std::vector<std::string> keys{
        "block_size", "template_folder_path", "template_modalities", "match_thresh_names", "match_thresh_values",
        "calibration_data", "calibration_data", "min_finger_width", "max_finger_width", "max_num_matches",
        "tm_crop_margin", "tm_feedback_max_scale_delta", "tm_feedback_max_rot_delta",
        "tm_feedback_max_num_candidates", "crop_image_based_on_prediction", "sort_using_tip_proximity"};
    for (const std::string& key : keys) {
        if (!params.isDefined(key)) {
            ZARUN_REPORT_ERROR("Parameter " + key + " not found!");
            return RESULT_BAD_PARAMETER;
        }
    }
    std::vector<std::string> names;
    std::vector<float> values;
    std::string folder;
    data_abstraction::ParameterReader read(params);
    // Only the keys needed to build the matcher are read here; the finger widths and feedback
    // settings are read after the matcher has loaded its templates.
    read("match_thresh_names", names)("match_thresh_values", values)(
        "crop_image_based_on_prediction", m_cropOnPrediction)("sort_using_tip_proximity", m_sortByTipProximity)(
        "tm_crop_margin", m_cropMargin)("max_num_matches", m_maxNumMatches)("block_size", m_blockSize)(
        "template_folder_path", folder)("template_modalities", m_configuredModalities);
    if (!read.ok()) return read.result();
    // The multiples checks and the crop sizes divide by the block size.
    if (m_blockSize < 1) {
        ZARUN_REPORT_ERROR("block_size must be at least 1, not " + std::to_string(m_blockSize));
        return RESULT_BAD_PARAMETER;
    }
    // cropToPrediction rounds the crop width to whole units of this aligned block, which joins the
    // 16-column requirement with the block size.
    m_alignedBlock = leastCommonMultiple(16, m_blockSize);

    if (m_configuredModalities.empty()) {
        ZARUN_REPORT_ERROR("TemplateMatcherInterface::init Modalities vector is empty.");
        return RESULT_FAILURE;
    }
    if (names.size() != values.size()) {
        ZARUN_REPORT_ERROR("match_thresh_names not equal to match_thresh_values.");
        return RESULT_FAILURE;
    }
    if (names.empty()) {
        ZARUN_REPORT_ERROR("match_thresh_names is empty");
        return RESULT_FAILURE;
    }
    std::vector<std::pair<std::string, float>> thresholds;
    // Names and values are paired by position, the i-th name with the i-th value.
    for (size_t i = 0; i < names.size(); ++i) thresholds.emplace_back(names[i], values[i]);

    // The configured folder is relative to the Zarun data path, and the directory listing is
    // filtered by selectTemplateFiles before the matcher sees it.
    const std::string templateFolder = utils::getZarunDataPath() + folder;
    std::vector<std::string> listed;
    utils::getFilesInDirectory(templateFolder, listed);
    const std::vector<std::string> files = linemod::selectTemplateFiles(templateFolder, listed);

    m_matcher = std::make_unique<linemod::TemplateMatcher>(m_camera, files, m_blockSize, thresholds, *m_cache);
    if (!m_matcher->isValid()) {
        ZARUN_REPORT_ERROR("TemplateMatcherInterface::init Could not initialize matcher.");
        return RESULT_FAILURE;
    }
    // A non-zero matcher init result fails here without a message of its own.
    if (m_matcher->init() != 0) return RESULT_FAILURE;

    m_modalities = m_matcher->getModalities();
    ZARUN_REPORT_INFO(std::string(kInit) + "Loaded yml : Using " + std::to_string(m_modalities.size()) +
                      " modalities.\n");
    // Only template classes 0 and 1 are reported, the same two that process matches and outputs.
    for (int cls = 0; cls < 2; ++cls) {
        ZARUN_REPORT_INFO(std::string(kInit) + "Class: " + data_abstraction::TEMPLATE_CLASS_NAMES[cls] + " with " +
                          std::to_string(m_matcher->getNumTemplates(cls)) + " templates \n");
    }
    ZARUN_CHECK(checkModalities());

    float scaleDelta = 0.0f;
    int rotationDelta = 0;
    int feedbackCount = 0;
    read("min_finger_width", m_minFingerWidth)("max_finger_width", m_maxFingerWidth)(
        "tm_feedback_max_num_candidates", feedbackCount)("tm_feedback_max_scale_delta", scaleDelta)(
        "tm_feedback_max_rot_delta", rotationDelta);
    if (!read.ok()) return read.result();
    // A negative count makes the minimum against the feedback size negative in process and
    // cropToPrediction, so no feedback candidate is then used.
    m_feedbackCount = feedbackCount;
    // Every template of both classes starts enabled; the scale and rotation tolerances stored here
    // are applied by setRotationScaleThresholds on each frame.
    if (m_matcher->getLineMod()->initTemplateMasks(scaleDelta, rotationDelta) != RESULT_OK) {
        ZARUN_REPORT_ERROR("Cannot initialize Template Matcher Interface: cannot create LUTs.");
        return RESULT_BAD_PARAMETER;
    }
    return RESULT_OK;
}

// When the counts differ, m_modalityIndex becomes the loaded position of the first configured
// modality, else it stays -1; in LINE-MOD's match, -1 uses every loaded modality and any other
// value only the first.
RESULT TemplateMatcherInterface::checkModalities()
{
    const auto loadedName = [this](size_t i) { return m_modalities[i] ? m_modalities[i]->name() : std::string(); };
    m_modalityIndex = -1;
    if (m_configuredModalities.size() != m_modalities.size()) {
        ZARUN_REPORT_INFO(std::string(kInit) + "Train and test modalities numbers differ:" +
                          std::to_string(m_configuredModalities.size()) + " vs. " +
                          std::to_string(m_modalities.size()));
        for (size_t i = 0; i < m_modalities.size(); ++i) {
            if (loadedName(i) == m_configuredModalities.front()) {
                m_modalityIndex = static_cast<int>(i);
                break;
            }
        }
        if (m_modalityIndex < 0) {
            ZARUN_REPORT_INFO(std::string(kInit) + " Modality " + m_configuredModalities.front() + " not found");
        }
    }
    // The configured list must be the loaded one or a prefix of it; a longer
    // one (an empty template folder loads nothing) has nothing to match.
    for (size_t i = 0; i < m_configuredModalities.size(); ++i) {
        // Example: configured {A} against loaded {A, B} passes, as does {A, B} against {A, B}; {A,
        // B} against {A} fails on the second entry, which is compared with "none".
        const std::string loaded = i < m_modalities.size() ? loadedName(i) : std::string("none");
        if (loaded != m_configuredModalities[i]) {
            ZARUN_REPORT_INFO(std::string(kInit) + "Train and test modalities differ: " + m_configuredModalities[i] +
                              " vs. " + loaded);
            return RESULT_FAILURE;
        }
    }
    return RESULT_OK;
}

RESULT TemplateMatcherInterface::onZoneChange(const data_abstraction::PhysicalROI& zone,
                                              const data_abstraction::ZarunFrame& frame)
{
    // The template width at scale 1 comes from the last zero-rotation finger template, found by
    // scanning the class-0 database backwards; dividing width by scale undoes that template's
    // scaling.
    const linemod::TemplateDatabase& fingers = m_matcher->getLineMod()->getDatabase(0);
    float templateWidth = 0.0f;
    for (uint64_t i = fingers.size(); i-- > 0;) {
        const linemod::Template& t = fingers.getTemplate(i);
        if (t.rotation == 0) {
            templateWidth = static_cast<float>(t.width) / t.scale;
            break;
        }
    }
    // The negated comparison also rejects a NaN width and a database with no zero-rotation
    // template, where the width stays 0.
    if (!(templateWidth > 0.0f)) return RESULT_FAILURE;
    const PhysicalROIHandler& handler = *m_cache->m_physicalRoiHandler;
    // The smallest allowed scale converts the minimum finger width at zRange.second, the largest
    // converts the maximum width at zRange.first; e.g. a converted 20 px over a 40 px template
    // width gives scale 0.5.
    m_minScale =
        handler.physicalWidth2Pixels(static_cast<float>(m_minFingerWidth), zone.box3D.zRange.second) / templateWidth;
    m_maxScale =
        handler.physicalWidth2Pixels(static_cast<float>(m_maxFingerWidth), zone.box3D.zRange.first) / templateWidth;
    m_matcher->getLineMod()->clearResponseMaps();
    if (m_camera == data_abstraction::VC_MASTER || m_camera == data_abstraction::VC_SLAVE) {
        m_zoneBox = zone.box2D[m_camera];
    }
    // The region is the whole frame; 640 by 480 with block size 4 passes (640 is a multiple of 16
    // and of 4, 480 of 4), while 630 columns are refused.
    m_cropRect = cv::Rect(0, 0, frame.cols, frame.rows);
    if (frame.cols % 16 == 0 && frame.cols % m_blockSize == 0 && frame.rows % m_blockSize == 0) {
        m_regionRect = m_cropRect;
        m_zoneRefused = false;
        return RESULT_OK;
    }
    // The refusal is remembered, so later frames with the same zone fail in process without
    // matching.
    m_zoneRefused = true;
    ZARUN_REPORT_WARNING("Invalid bounding box");
    return RESULT_FAILURE;
}

// Acts only for master and slave cameras. The window grows by the largest enabled template size
// from the last setRotationScaleThresholds call, leaving room for a whole template around the
// prediction. Each selected feedback candidate with a valid ellipse replaces the rectangle, so the
// last such candidate decides it; any candidate outside the image resets the rectangle to the
// whole frame and stops the loop.
void TemplateMatcherInterface::cropToPrediction(const data_abstraction::ZarunFrame& frame)
{
    if (m_camera != data_abstraction::VC_MASTER && m_camera != data_abstraction::VC_SLAVE) return;
    const std::pair<int32_t, int32_t> largest =
        m_matcher && m_matcher->getLineMod() ? m_matcher->getLineMod()->maxTemplateSize() : std::pair<int32_t, int32_t>{0, 0};
    const int W = largest.first;
    const int H = largest.second;
    const data_abstraction::ListTrackerCandidates& feedback = m_cache->m_feedbackCand->getCandidates();
    const int64_t count = std::min<int64_t>(m_feedbackCount, feedback.size());
    const int cols = frame.cols;
    const int rows = frame.rows;
    for (int64_t i = 0; i < count; ++i) {
        const data_abstraction::TrackerCandidate& c = feedback[static_cast<uint64_t>(i)];
        const float u = columnIn(c, m_camera);
        const float v = c.v;
        // Candidates lying exactly on the right or bottom edge still count as inside.
        if (u < 0.0f || v < 0.0f || u > static_cast<float>(cols) || v > static_cast<float>(rows)) {
            m_cropRect = cv::Rect(0, 0, cols, rows);
            return;
        }
        const auto& e = c.uncertainty;
        if (!c.selected || !validSemiAxis(e.ellipseWidth) || !validSemiAxis(e.ellipseHeight)) continue;
        // The ellipse semi-axes are doubled into full axes, and the bounding box of the rotated
        // ellipse is the core of the window.
        const cv::Rect r = cv::RotatedRect(cv::Point2f(u, v), cv::Size2f(2.0f * e.ellipseWidth, 2.0f * e.ellipseHeight),
                                           e.ellipseAngle)
                               .boundingRect();
        const int m = m_cropMargin;
        // Horizontally the window grows by the margin plus a whole template width on both sides;
        // vertically by half a template height plus the margin above, and the margin plus a whole
        // height below.
        int x0 = r.x - m - W;
        int x1 = r.x + r.width - 1 + m + W;
        int y0 = r.y - H / 2 - m;
        int y1 = r.y + r.height - 1 + m + H;
        x0 = std::max(x0, 0);
        y0 = std::max(y0, 0);
        x1 = std::min(x1, cols - 1);
        y1 = std::min(y1, rows - 1);
        // Width is rounded up to whole aligned blocks and height to whole blocks, keeping the
        // right and bottom edges and moving the left and top ones; e.g. x0 100, x1 229, aligned
        // block 16: 130 columns become 9 blocks of 144 columns, so x0 becomes 86.
        const float nx = std::ceil(static_cast<float>(x1 - x0 + 1) / static_cast<float>(m_alignedBlock));
        const float ny = std::ceil(static_cast<float>(y1 - y0 + 1) / static_cast<float>(m_blockSize));
        x0 = x1 - static_cast<int>(nx * static_cast<float>(m_alignedBlock)) + 1;
        y0 = y1 - static_cast<int>(ny * static_cast<float>(m_blockSize)) + 1;
        // When rounding pushes the start past the origin, the window slides right or down by the
        // overshoot to keep its rounded size; crop() then checks that it still lies inside the
        // image.
        if (x0 < 0) {
            x1 += -x0;
            x0 = 0;
        }
        if (y0 < 0) {
            y1 += -y0;
            y0 = 0;
        }
        m_cropRect = cv::Rect(x0, y0, x1 - x0 + 1, y1 - y0 + 1);
    }
}

// Fails on an empty image and on a rectangle that is empty or not wholly inside the image, leaving
// the image untouched in both cases.
RESULT TemplateMatcherInterface::crop(cv::Mat& image) const
{
    if (image.empty()) return RESULT_FAILURE;
    if ((m_cropRect & cv::Rect(0, 0, image.cols, image.rows)) != m_cropRect || m_cropRect.empty()) {
        ZARUN_REPORT_ERROR("The crop rectangle does not lie inside the image");
        return RESULT_FAILURE;
    }
    // A crop of the whole of a continuous image is that image: nothing is
    // written into it, so the copy would only cost time.
    if (m_cropRect != cv::Rect(0, 0, image.cols, image.rows) || !image.isContinuous()) {
        // clone() yields a continuous buffer of its own, detached from the frame's or the mask
        // list's bytes.
        image = image(m_cropRect).clone();
    }
    if (!image.isContinuous()) {
        ZARUN_REPORT_ERROR("Cropped image buffer is not 16 aligned");
        return RESULT_FAILURE;
    }
    return RESULT_OK;
}

// Each key carries the camera name, so master and slave publish side by side; an entry already
// present is kept, so the first publication into a given set wins. The stored values are pointers
// to this detector's members.
void TemplateMatcherInterface::publish(ParameterSet& intermediateResults) const
{
    const std::string& name = cameraName(m_camera);
    if (!intermediateResults.isDefined(name + "_linemode_detector")) {
        intermediateResults.set(name + "_linemode_detector", static_cast<const linemod::LineMod*>(m_matcher->getLineMod()));
    }
    if (!intermediateResults.isDefined(name + "_template_matcher")) {
        intermediateResults.set(name + "_template_matcher", static_cast<const linemod::TemplateMatcher*>(m_matcher.get()));
    }
    if (!intermediateResults.isDefined(name + "_template_matcher_roi")) {
        intermediateResults.set(name + "_template_matcher_roi", static_cast<const cv::Rect*>(&m_regionRect));
    }
}

RESULT TemplateMatcherInterface::process(const data_abstraction::ZarunFrame& frame, const ICandidates2D& in,
                                         ICandidates2D** out, ParameterSet* intermediateResults)
{
    if (!out) {
        ZARUN_REPORT_ERROR("The candidate detector needs an output slot");
        return RESULT_BAD_PARAMETER;
    }
    if (!m_matcher || !m_matcher->isValid()) {
        ZARUN_REPORT_ERROR("The template-matching detector has no templates: init did not succeed");
        return RESULT_FAILURE;
    }
    // Copying the input list gives the cv::Mat header built below a buffer owned by this detector.
    if (!m_ownMask) m_ownMask = std::make_unique<data_abstraction::MaskCandidates2D>();
    *m_ownMask = in;
    ICandidates2D& output = outputList(in, out);

    const data_abstraction::PhysicalROI& zone = m_cache->m_physicalRoiHandler->getRoi();
    // Only a zone change recomputes the scale range and re-checks the frame size; m_zone is
    // updated before that check so a refused zone is not re-tested every frame.
    if (!(zone == m_zone)) {
        m_zone = zone;
        if (const RESULT r = onZoneChange(zone, frame); r != RESULT_OK) return r;
    } else if (m_zoneRefused) {
        ZARUN_REPORT_WARNING("Invalid bounding box");
        return RESULT_FAILURE;
    }

    std::array<std::vector<size_t>, 2> references;
    const data_abstraction::ListTrackerCandidates& feedback = m_cache->m_feedbackCand->getCandidates();
    const int64_t count = std::min<int64_t>(m_feedbackCount, feedback.size());
    if (m_camera == data_abstraction::VC_MASTER || m_camera == data_abstraction::VC_SLAVE) {
        // Only finger templates (class 0) get references, the template indices the feedback
        // candidates matched in this camera; the class-1 list stays empty, so every class-1
        // template in the scale range is enabled.
        for (int64_t i = 0; i < count; ++i) {
            references[0].push_back(feedback[static_cast<uint64_t>(i)].templateRef[m_camera].index);
        }
    }
    linemod::LineMod& lineMod = *m_matcher->getLineMod();
    if (const RESULT r = lineMod.setRotationScaleThresholds(references, {m_minScale, m_maxScale}); r != RESULT_OK) {
        ZARUN_REPORT_ERROR("TMI process failed: Cannot set rotation/scale thresholds.");
        return r;
    }

    // The crop starts as the whole frame on every call, so a previous frame's prediction window
    // never carries over.
    m_cropRect = cv::Rect(0, 0, frame.cols, frame.rows);
    if (m_cropOnPrediction) cropToPrediction(frame);
    // LINE-MOD needs widths of whole aligned blocks and heights of whole
    // blocks; a frame of another size than the zone check saw is refused.
    if (m_cropRect.width % 16 != 0 || m_cropRect.width % m_blockSize != 0 || m_cropRect.height % m_blockSize != 0) {
        ZARUN_REPORT_WARNING("Invalid bounding box");
        return RESULT_FAILURE;
    }

    if (intermediateResults) publish(*intermediateResults);
    // Lists are emptied before matching so that a failing match never leaves the previous frame's
    // matches in them.
    for (std::vector<Match>& list : m_matches) list.clear();

    cv::Mat image;
    frame.getImage(image, m_camera);
    FrameDescriptor blurred;
    m_cache->m_frameCache->getImage(m_camera, 0, FrameCache::KIND_BLURRED, blurred);
    cv::Mat source = blurred.image;
    // The camera image, blurred image and mask must share one size, since all three are cropped
    // with the same rectangle.
    if (image.empty() || source.empty() || m_ownMask->getWidth() == 0 ||
        m_ownMask->getWidth() != static_cast<uint32_t>(image.cols) ||
        m_ownMask->getHeight() != static_cast<uint32_t>(image.rows) || source.size() != image.size()) {
        return RESULT_FAILURE;
    }
    // The header borrows the copied mask's bytes; crop() clones them only when the window is
    // smaller than the frame or the header is not continuous.
    cv::Mat mask(static_cast<int>(m_ownMask->getHeight()), static_cast<int>(m_ownMask->getWidth()), CV_8UC1,
                 const_cast<uint8_t*>(m_ownMask->data()));
    if (crop(image) != RESULT_OK || crop(source) != RESULT_OK || crop(mask) != RESULT_OK) return RESULT_FAILURE;
    // The matcher's image size is recorded once, from the first cropped source; later frames do
    // not change it.
    if (m_matcher->imageRows == 0 || m_matcher->imageCols == 0) {
        m_matcher->imageRows = source.rows;
        m_matcher->imageCols = source.cols;
    }

    try {
        // The empty class list asks for classes 0 and 1; m_modalityIndex chooses between all
        // modalities (-1) and only the first.
        lineMod.match(source, m_matches, {}, m_matcher->images, mask, m_modalityIndex, intermediateResults);
    } catch (const std::exception& e) {
        ZARUN_REPORT_ERROR(std::string("Template matching failed: ") + e.what());
        return RESULT_FAILURE;
    }

    output.clear();
    for (int cls = 0; cls < 2; ++cls) {
        std::vector<Match>& list = m_matches[cls];
        const linemod::TemplateDatabase& database = lineMod.getDatabase(cls);
        std::vector<Match> kept;
        kept.reserve(list.size());
        for (Match m : list) {
            // Matches naming a template the class database does not hold are dropped.
            if (m.templateId < 0 || static_cast<uint64_t>(m.templateId) >= database.size()) continue;
            const linemod::Template& t = database.getTemplate(static_cast<uint64_t>(m.templateId));
            const cv::Rect box = cv::RotatedRect(cv::Point2f(static_cast<float>(t.box.centre.x),
                                                             static_cast<float>(t.box.centre.y)),
                                                 cv::Size2f(static_cast<float>(t.box.width),
                                                            static_cast<float>(t.box.height)),
                                                 0.0f)
                                     .boundingRect();
            // The template's box placed at the match must fit inside the crop window; since the
            // comparison uses >=, a box touching the right or bottom edge is dropped too.
            const int left = m.x + box.x;
            const int top = m.y + box.y;
            if (left < 0 || top < 0 || left + box.width >= m_cropRect.width ||
                top + box.height >= m_cropRect.height) {
                continue;
            }
            // Survivors move into full-frame coordinates by the window origin and onto the
            // template anchor, which visualize subtracts again when drawing.
            m.x += m_cropRect.x + t.anchor.x;
            m.y += m_cropRect.y + t.anchor.y;
            kept.push_back(m);
        }
        list.swap(kept);
    }

    // Each class list is sorted by distance to the first feedback candidate's position in this
    // camera.
    if (m_sortByTipProximity && feedback.size() > 0 &&
        (m_camera == data_abstraction::VC_MASTER || m_camera == data_abstraction::VC_SLAVE)) {
        const data_abstraction::TrackerCandidate& first = feedback[0];
        const utils::CompareByDistanceToPoint nearer(static_cast<int32_t>(columnIn(first, m_camera)),
                                                                 static_cast<int32_t>(first.v));
        for (std::vector<Match>& list : m_matches) std::sort(list.begin(), list.end(), nearer);
    }

    // A negative maximum casts to a huge unsigned limit, so every match is kept; since the check
    // follows the add, a maximum of 0 still lets one match per class through.
    const uint64_t limit = static_cast<uint64_t>(static_cast<int64_t>(m_maxNumMatches));
    for (int cls = 0; cls < 2; ++cls) {
        uint64_t added = 0;
        for (const Match& m : m_matches[cls]) {
            Candidate2D candidate;
            candidate.x = static_cast<float>(m.x);
            candidate.y = static_cast<float>(m.y);
            // The template reference is looked up from the class and template id, while the class
            // written comes from the match itself.
            m_matcher->getReference(candidate.templateRef, cls, static_cast<uint64_t>(m.templateId));
            candidate.templateClass = static_cast<data_abstraction::TEMPLATE_CLASS>(m.classId);
            candidate.score = m.similarity;
            output.add(candidate);
            ++added;
            if (added >= limit) break;
        }
    }
    *out = &output;
    return RESULT_OK;
}

// Shows two windows: quantized gradient orientations drawn inside the crop window, and the camera
// image with each output candidate's template features, a strip with the counts, and the crop and
// zone rectangles.
RESULT TemplateMatcherInterface::visualize(const data_abstraction::ZarunFrame& frame, ParameterSet&)
{
    if (!m_matcher || !m_matcher->isValid()) return RESULT_FAILURE;
    int index = -1;
    ZARUN_CHECK(m_matcher->getLineMod()->getModalityIdx("SilhouetteGradient", index));
    cv::Mat image;
    frame.getImage(image, m_camera);
    if (image.empty()) return RESULT_OK;
    cv::Mat gradients = image.clone();
    const auto* gradient =
        dynamic_cast<const linemod::GradientModality*>(m_matcher->getModalities()[static_cast<size_t>(index)].get());
    if (gradient && m_cropRect.width > 0 && m_cropRect.width <= image.cols &&
        (m_cropRect & cv::Rect(0, 0, image.cols, image.rows)) == m_cropRect) {
        cv::Mat part = gradients(m_cropRect);
        gradient->drawQuantized(part);
    }
    const std::string& name = cameraName(m_camera);
    cv::imshow(name + "_Gradient Orientations", gradients);

    // Fifty extra rows below the image hold the two count lines.
    cv::Mat canvas = cv::Mat::zeros(image.rows + 50, image.cols, image.type());
    image.copyTo(canvas(cv::Rect(0, 0, image.cols, image.rows)));
    int fingers = 0;
    int fists = 0;
    if (m_output) {
        std::unique_ptr<data_abstraction::ICandidatesIterator<Candidate2D>> it(m_output->createIterator());
        for (Candidate2D* c = it ? it->first() : nullptr; it && !it->isDone(); c = it->next()) {
            // Any class other than 0 counts as a fist, but only classes 0 and 1 have a database
            // and get drawn.
            const int cls = c->templateClass;
            if (cls == 0) {
                ++fingers;
            } else {
                ++fists;
            }
            if (cls != 0 && cls != 1) continue;
            const linemod::TemplateDatabase& database = m_matcher->getLineMod()->getDatabase(cls);
            // Reference indices beyond the class database are skipped instead of read.
            if (c->templateRef.index >= database.size()) continue;
            const linemod::Template& t = database.getTemplate(c->templateRef.index);
            linemod::TemplateMatcher::drawTemplateFeatures(
                t, canvas, cv::Point(static_cast<int>(c->x) - t.anchor.x, static_cast<int>(c->y) - t.anchor.y), 0,
                true, false, 0);
        }
    }
    char text[64];
    std::snprintf(text, sizeof(text), "No. of finger candidates: %d ", fingers);
    cv::putText(canvas, text, cv::Point(20, image.rows + 15), 5, 0.6, cv::Scalar(250, 250, 250), 1, cv::LINE_AA);
    std::snprintf(text, sizeof(text), "No. of fist candidates: %d ", fists);
    cv::putText(canvas, text, cv::Point(20, image.rows + 30), 5, 0.6, cv::Scalar(250, 250, 250), 1, cv::LINE_AA);
    cv::rectangle(canvas, m_cropRect, cv::Scalar(0, 0, 255), 1, cv::LINE_8);
    cv::rectangle(canvas,
                  cv::Rect(m_zoneBox.colRange.first, m_zoneBox.rowRange.first,
                           m_zoneBox.colRange.second - m_zoneBox.colRange.first,
                           m_zoneBox.rowRange.second - m_zoneBox.rowRange.first),
                  cv::Scalar(0, 0, 255), 1, cv::LINE_8);
    cv::imshow(name + " template matches", canvas);
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
