/*
 * Keeps a skin response map of the master image and a time window of colour votes, and raises
 * COLOR_NEGATIVE when too many recent votes are negative. processImpl stores the prioritised list,
 * starts a fresh map when the physical ROI changes, and binds the LINE-MOD matcher once. It then
 * has precomputeResponseMaps fill the map, and negativeVote reads that map for the selected
 * candidate. The map is either the published skin image, which is borrowed and never written, or a
 * map of our own whose search-window part holds the colour model's dilated response. The matcher
 * and window pointers come from the intermediate results and are kept across frames.
 */
#include "zarun/tracking/true_negative_detector/ColorBasedTNDetector.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <string>

#include <opencv2/imgproc.hpp>

#include "data_abstraction/HeaderConstants.h"
#include "data_abstraction/ParameterReader.h"
#include "zarun/object_detection/candidate_detector/template_matching/LineMod.h"
#include "zarun/object_detection/candidate_detector/template_matching/Template.h"
#include "zarun/shared_modules/ZarunCache.h"

namespace halvern_sdk::zarun {

using data_abstraction::ParameterSet;

namespace {

std::string masterKey(const char* suffix)
{
    return data_abstraction::CAMERA_NAMES[data_abstraction::VC_MASTER] + suffix;
}

// The intermediate result `key` as a T, when it is there and one.
template <typename T>
bool intermediate(const ParameterSet* intermediates, const std::string& key, T& out)
{
    // Returns false without touching `out` when the key is missing or holds another type, so a
    // caller's default survives.
    if (intermediates == nullptr || !intermediates->isDefined(key)) return false;
    const data_abstraction::Parameter& value = (*intermediates)[key];
    if (!value.holds<T>()) return false;
    value >> out;
    return true;
}

// The matched template behind a candidate's master reference, or null.
const linemod::Template* masterTemplate(const data_abstraction::Candidate3D& candidate)
{
    const data_abstraction::DatabaseEntryReference& reference = candidate.templateRef[data_abstraction::VC_MASTER];
    const data_abstraction::Database* database = reference.getDatabase();
    // A reference without a database, or with an index past its end, gives no template instead of
    // an out-of-range entry.
    if (database == nullptr || reference.getIndex() >= database->size()) return nullptr;
    // dynamic_cast gives null for an entry that is not a linemod::Template, so callers treat it
    // like a missing template.
    return dynamic_cast<const linemod::Template*>(&database->getEntry(reference.getIndex()));
}

// Where a template's features land for a candidate at (u, v): the template's
// anchor on (trunc(u), trunc(v)). False for a position no image holds.
bool featureOffset(const data_abstraction::Candidate3D& candidate, const linemod::Template& t, cv::Point& offset)
{
    // The negated comparisons also reject NaN, because any comparison with NaN is false; the 1e6
    // bound keeps the int cast in range.
    if (!(std::fabs(candidate.u) < 1.0e6f) || !(std::fabs(candidate.v) < 1.0e6f)) return false;
    // The cast truncates toward zero: u = 12.7 with anchor.x = 5 gives offset.x = 7, and u = -0.5
    // gives 0 - anchor.x.
    offset = cv::Point(static_cast<int>(candidate.u) - t.anchor.x, static_cast<int>(candidate.v) - t.anchor.y);
    return true;
}

} // namespace

ColorBasedTNDetector::ColorBasedTNDetector(PIPELINE_STATE state, const ZarunCache& cache)
    : TrueNegativeDetector(state, cache)
{
}

ColorBasedTNDetector::~ColorBasedTNDetector() = default;

RESULT ColorBasedTNDetector::initImpl(const ParameterSet& params)
{
    data_abstraction::ParameterReader read(params);
    // Each key is checked before any is read, so the failure names the first key that is absent.
    for (const char* key : {"color_dilation_kernel_size", "color_threshold", "color_online_update",
                            "color_check_timewindow_ms", "color_check_negative_count_to_shutdown"}) {
        read.require(params.isDefined(key), std::string("Parameter ") + key + " not found!");
    }
    unsigned int kernel = 0;
    float threshold = 0.0f;
    bool online = false;
    int32_t window = 0, count = 0;
    // Values go into locals and reach the members only after read.ok(), so a failed init keeps the
    // previous settings.
    read("color_dilation_kernel_size", kernel)("color_threshold", threshold)("color_online_update", online)(
        "color_check_timewindow_ms", window)("color_check_negative_count_to_shutdown", count);
    if (!read.ok()) return read.result();
    m_colorDilationKernelSize = kernel;
    m_colorThreshold = threshold;
    m_colorOnlineUpdate = online;
    m_colorCheckTimewindowMs = window;
    m_colorCheckNegativeCountToShutdown = count;
    return RESULT_OK;
}

RESULT ColorBasedTNDetector::resetImpl(const data_abstraction::PhysicalROI& /*roi*/)
{
    clearVotes();
    return RESULT_OK;
}

size_t ColorBasedTNDetector::negativeVotes() const
{
    return static_cast<size_t>(std::count_if(m_votes.begin(), m_votes.end(), [](const Vote& v) { return v.negative; }));
}

RESULT ColorBasedTNDetector::processImpl(const data_abstraction::ZarunFrame& frame,
                                         const data_abstraction::ITrackerCandidates& prioritized,
                                         const data_abstraction::ITrackerCandidates& /*tracked*/,
                                         data_abstraction::ITrackerCandidates** /*out*/,
                                         data_abstraction::PhysicalROI* /*roi*/, ParameterSet* intermediates)
{
    const uint64_t t = frame.timeStamp[data_abstraction::VC_MASTER];
    m_lastCandidates = prioritized;
    cv::Mat image;
    frame.getImage(image, data_abstraction::VC_MASTER);

    const data_abstraction::PhysicalROI zone = getCache().m_physicalRoiHandler->getRoi();
    // A new ROI drops the old map, clears the borrowed flag and forgets the window pointer, so the
    // window is read again from this frame's intermediates. The votes are kept.
    if (!(zone == m_lastRoi)) {
        m_lastRoi = zone;
        m_responseMap = cv::Mat::zeros(frame.rows, frame.cols, CV_8UC1);
        m_responseBorrowed = false;
        m_templateMatcherRoi = nullptr;
    }

    // m_lineMod is set before the modality search, so a matcher without "SkinColor" fails only on
    // this frame; later frames skip this block.
    if (m_lineMod == nullptr) {
        const linemod::LineMod* lineMod = nullptr;
        if (!intermediate(intermediates, masterKey("_linemode_detector"), lineMod) || lineMod == nullptr) {
            return RESULT_FAILURE;
        }
        m_lineMod = lineMod;
        const auto& modalities = m_lineMod->getModalities();
        // Null modalities are skipped, and the first one named "SkinColor" wins.
        for (size_t i = 0; i < modalities.size(); ++i) {
            if (modalities[i] && modalities[i]->name() == "SkinColor") {
                m_skinColorModalityIdx = static_cast<int>(i);
                break;
            }
        }
        if (m_skinColorModalityIdx < 0) {
            data_abstraction::reportMessage("ColorbasedTNDetector::init", "Modality not found in the loaded YAML file.",
                                            2, std::cerr);
            return RESULT_FAILURE;
        }
    }

    // A failure here returns before voting, so this frame casts no vote, prunes nothing and leaves
    // m_previousImage as it was.
    if (const RESULT r = precomputeResponseMaps(image, intermediates); r != RESULT_OK) return r;

    // A vote is cast only when a candidate is selected; pruning and the shutdown check still run
    // on every frame.
    if (const data_abstraction::TrackerCandidate* selected = selectedCandidate()) {
        m_votes.push_back({negativeVote(*selected), t});
    }
    // A negative setting is sign-extended and then read as unsigned, giving a huge window in which
    // nothing ages out. With 1000, a vote stamped 5000 survives at 6000 (a difference of 1000 is
    // not more) and is dropped at 6001.
    const uint64_t window = static_cast<uint64_t>(static_cast<int64_t>(m_colorCheckTimewindowMs));
    while (!m_votes.empty() && t - m_votes.front().time > window) m_votes.pop_front();
    // The test is strictly greater: with a count of 3, the fourth negative vote in the window
    // raises the event. It is raised again on each frame while that holds, and a negative count
    // raises it even with no negative votes.
    if (static_cast<int64_t>(negativeVotes()) > static_cast<int64_t>(m_colorCheckNegativeCountToShutdown)) {
        throwTerminationEvent(COLOR_NEGATIVE);
    }
    // A deep copy is kept for the next frame's online colour-model update.
    m_previousImage = image.clone();
    return RESULT_OK;
}

RESULT ColorBasedTNDetector::precomputeResponseMaps(const cv::Mat& image, ParameterSet* intermediates)
{
    if (image.empty() || image.data == nullptr) return RESULT_FAILURE;
    cv::Mat skin;
    // A published skin image takes precedence. The map shares its pixels and is marked borrowed,
    // and no window, online update or dilation is applied.
    if (intermediate(intermediates, masterKey("_skinClassifier"), skin)) {
        m_responseMap = skin;
        m_responseBorrowed = true;
        return RESULT_OK;
    }
    if (!intermediates || !intermediates->isDefined(masterKey("_template_matcher_roi"))) return RESULT_FAILURE;
    // The window pointer is read once and reused until the ROI changes.
    if (m_templateMatcherRoi == nullptr) {
        const cv::Rect* roi = nullptr;
        if (!intermediate(intermediates, masterKey("_template_matcher_roi"), roi) || roi == nullptr) {
            return RESULT_FAILURE;
        }
        m_templateMatcherRoi = roi;
    }

    // The update uses the previous frame's image with the current feedback candidates' feature
    // points. It is skipped until one frame has been fully processed.
    if (m_colorOnlineUpdate && !m_previousImage.empty()) {
        std::vector<cv::Point> points;
        ZARUN_CHECK(getInternalFeaturesCoordinates(points));
        const RESULT updated =
            getCache().m_colorModel->onlineUpdate(m_previousImage, points, data_abstraction::VC_MASTER);
        // A model without online update only warns; any other result goes through ZARUN_CHECK.
        if (updated == RESULT_NOT_IMPLEMENTED) {
            ZARUN_REPORT_WARNING("Online update not implemented");
        } else {
            ZARUN_CHECK(updated);
        }
    }

    // A map of another size (a skin image of another frame size was
    // borrowed) or one that holds the segmentation's pixels is replaced: the
    // window below must lie in a map of our own that matches the image.
    if (m_responseBorrowed || m_responseMap.size() != image.size() || m_responseMap.type() != CV_8UC1) {
        m_responseMap = cv::Mat::zeros(image.size(), CV_8UC1);
        m_responseBorrowed = false;
    }
    // The matcher's window may reach past the frame: only its part inside
    // the frame is computed.
    const cv::Rect window = *m_templateMatcherRoi & cv::Rect(0, 0, image.cols, image.rows);
    if (window.area() <= 0) return RESULT_OK;
    // `part` is a view that shares the map's pixels, so zeroing it clears last frame's response
    // there and writing it fills the map.
    cv::Mat part = m_responseMap(window);
    part.setTo(0);
    cv::Mat response;
    ZARUN_CHECK(getCache().m_colorModel->process(image(window), response, data_abstraction::VC_MASTER));
    if (response.size() != window.size()) {
        ZARUN_REPORT_ERROR("The colour model's response does not match its image");
        return RESULT_FAILURE;
    }
    // Other types keep only their first channel and are converted with rounding and saturation. A
    // float response of 0.4 becomes 0, and negativeVote then counts it as off skin.
    if (response.type() != CV_8UC1) {
        cv::Mat single = response;
        if (response.channels() > 1) cv::extractChannel(response, single, 0);
        single.convertTo(response, CV_8U);
    }
    response.copyTo(part);

    // The kernel is clamped to LARGEST_IMAGE_SIDE, and 0 turns dilation off. A 1xk row pass
    // followed by a kx1 column pass equals a kxk square, so with k = 5 one non-zero pixel grows to
    // a 5x5 block. The constant border keeps outside pixels from adding, and the result stays
    // inside `part`.
    const int k = static_cast<int>(std::min<uint32_t>(m_colorDilationKernelSize, data_abstraction::LARGEST_IMAGE_SIDE));
    if (k > 0) {
        const cv::Point anchor(-1, -1);
        // m_dilationBuffer is a member so its allocation is reused from frame to frame.
        cv::dilate(part, m_dilationBuffer, cv::Mat(1, k, CV_8U, cv::Scalar(255)), anchor, 1, cv::BORDER_CONSTANT,
                   cv::morphologyDefaultBorderValue());
        cv::dilate(m_dilationBuffer, part, cv::Mat(k, 1, CV_8U, cv::Scalar(255)), anchor, 1, cv::BORDER_CONSTANT,
                   cv::morphologyDefaultBorderValue());
    }
    return RESULT_OK;
}

RESULT ColorBasedTNDetector::getInternalFeaturesCoordinates(std::vector<cv::Point>& points) const
{
    points.clear();
    // Points come from the cache's feedback candidates, not from the prioritised list given to
    // processImpl.
    const data_abstraction::ListTrackerCandidates& candidates = getCache().m_feedbackCand->getCandidates();
    for (size_t i = 0; i < candidates.size(); ++i) {
        const data_abstraction::TrackerCandidate& c = candidates[i];
        if (!c.selected || c.missedFrames != 0) continue;
        const linemod::Template* t = masterTemplate(c);
        cv::Point offset;
        if (t == nullptr || !featureOffset(c, *t, offset)) continue;
        for (const linemod::MODALITY m :
             {linemod::MODALITY_SKIN_COLOR, linemod::MODALITY_INTERNAL_TEXTURE, linemod::MODALITY_STEREO_SAD_INTERNAL}) {
            for (const linemod::Feature& f : t->features[static_cast<size_t>(m)]) {
                // Points are not clipped here, so they may fall outside the image.
                points.emplace_back(f.x + offset.x, f.y + offset.y);
            }
        }
    }
    return RESULT_OK;
}

bool ColorBasedTNDetector::negativeVote(const data_abstraction::Candidate3D& candidate) const
{
    const linemod::Template* t = masterTemplate(candidate);
    cv::Point offset;
    // No template, an unusable position or an empty map gives a positive (false) vote.
    if (t == nullptr || !featureOffset(candidate, *t, offset) || m_responseMap.empty()) return false;
    cv::Rect window(0, 0, m_responseMap.cols, m_responseMap.rows);
    // A borrowed skin image is tested over its whole extent; our own map only inside the search
    // window, where its response was computed.
    if (!m_responseBorrowed && m_templateMatcherRoi != nullptr) window &= *m_templateMatcherRoi;
    int inside = 0, onSkin = 0;
    for (const linemod::Feature& f : t->features[linemod::MODALITY_SKIN_COLOR]) {
        const cv::Point p(f.x + offset.x, f.y + offset.y);
        if (!window.contains(p)) continue;
        ++inside;
        // The first channel of the pixel is tested, so a multi-channel borrowed image is read by
        // its first channel.
        onSkin += m_responseMap.ptr<uchar>(p.y)[p.x * m_responseMap.channels()] != 0 ? 1 : 0;
    }
    // With no feature inside the window, the vote is positive.
    if (inside == 0) return false;
    // For example, 7 of 20 features on skin gives 0.35, which is negative under a threshold of
    // 0.5. A threshold of 0 never votes negative.
    return static_cast<float>(onSkin) / static_cast<float>(inside) < m_colorThreshold;
}

} // namespace halvern_sdk::zarun
