/*
 * Removes finger candidates that lie on a fist. Each frame, finger and inverted-finger candidates
 * are clustered by the mean shift, and clusters with one member or too narrow an extent are
 * rejected. The template boxes of the other clusters' members are filled into a mask whose blobs
 * become circles, and the largest circle is the fist. Fingers inside blob circles move to a
 * rejected list, a veto that smart OR can turn off using selected feedback candidates. A feedback
 * shield can then return rejected fingers lying in zones scaled around the feedback boxes.
 */
#include "zarun/object_detection/outlier_remover_2d/parts_based_outlier_removers/OrFistMeanShift.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>

#include "data_abstraction/HeaderConstants.h"
#include "data_abstraction/ParameterReader.h"
#include "zarun/object_detection/candidate_detector/template_matching/TemplateMatcher.h"
#include "zarun/shared_modules/ZarunCache.h"

namespace halvern_sdk::zarun {

using data_abstraction::Candidate2D;
using data_abstraction::ICandidates2D;
using data_abstraction::ListCandidates2D;

namespace {

// Visits every candidate of a list through its iterator; a list that gives no iterator is not
// visited at all.
template <class List, class Visit>
void forEach(const List& list, Visit&& visit)
{
    std::unique_ptr<data_abstraction::ICandidatesIterator<Candidate2D>> it(list.createIterator());
    for (auto* c = it ? it->first() : nullptr; it && !it->isDone(); c = it->next()) visit(*c);
}

// lround rounds halves away from zero, so (2.5, -2.5) gives (3, -3).
cv::Point roundedPoint(double x, double y)
{
    return {static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y))};
}

} // namespace

// Three Newton steps toward the integer square root of u. The seed (u/63 + 63)/2 is at least 31
// and the next guess at least 15, so no divisor is ever zero. For u = 10000 the guesses are 110,
// 100, 100; for u = 900 they are 38, 30, 30.
uint32_t clusterWidthRoot(uint32_t u)
{
    const uint32_t g0 = (u / 63 + 63) / 2;
    const uint32_t g1 = (g0 + u / g0) / 2;
    return (u / g1 + g1) / 2;
}

OrFistMeanShift::OrFistMeanShift(PIPELINE_STATE state, data_abstraction::VC_CAMERA camera, const ZarunCache& cache)
    : OutlierRemover2D("OrFistMeanShift", state, camera, cache), m_meanShift(state, cache)
{
}

OrFistMeanShift::~OrFistMeanShift() = default;

RESULT OrFistMeanShift::init(data_abstraction::ParameterSet& params)
{
    // Every key except expansion_radius must be present; checking them before any read makes a
    // missing key fail with its name, with no member changed.
    for (const char* key : {"dist_x_bandwidth", "dist_y_bandwidth", "apply_on_slave", "fist_tracker_implementation",
                            "min_cluster_width_factor", "feedback_safety_zone_width_factor",
                            "feedback_safety_zone_height_factor", "toggle_fist_tracker", "toggle_smartOR",
                            "toggle_cluster_clamping", "toggle_mask_erosion", "toggle_feedback_shield",
                            "factor_clamp", "constant_clamp"}) {
        if (!params.isDefined(key)) {
            ZARUN_REPORT_ERROR(std::string("Parameter ") + key + " not found!");
            return RESULT_BAD_PARAMETER;
        }
    }
    bool applyOnSlave = true, tracker = false, smart = false, clamping = false, erosion = false, shield = false;
    float distX = 0.0f, distY = 0.0f, minWidth = 0.0f, zoneWidth = 0.0f, zoneHeight = 0.0f;
    float expansion = 0.0f, factorClamp = 0.0f, constantClamp = 0.0f;
    std::string trackerType;
    data_abstraction::ParameterReader read(params);
    read("apply_on_slave", applyOnSlave)("toggle_fist_tracker", tracker)("toggle_smartOR", smart)(
        "toggle_cluster_clamping", clamping)("toggle_mask_erosion", erosion)("toggle_feedback_shield", shield)(
        "dist_x_bandwidth", distX)("dist_y_bandwidth", distY)("min_cluster_width_factor", minWidth);
    // expansion_radius is read only when smart OR is on and the reads so far succeeded; otherwise
    // the radius stays 0.
    if (read.ok() && smart) read("expansion_radius", expansion);
    read("feedback_safety_zone_width_factor", zoneWidth)("feedback_safety_zone_height_factor", zoneHeight)(
        "factor_clamp", factorClamp)("constant_clamp", constantClamp)("fist_tracker_implementation", trackerType);
    if (!read.ok()) return read.result();

    // The tracker is made and set up whether or not it runs; only a tracker
    // that will run must exist and accept its keys.
    std::unique_ptr<FistTracker> madeTracker = createFistTracker(trackerType);
    // With no tracker made, the init result counts as a bad parameter; it only fails init when
    // tracking is on.
    const RESULT trackerInit = madeTracker ? madeTracker->init(params) : RESULT_BAD_PARAMETER;
    if (tracker && !madeTracker) {
        ZARUN_REPORT_ERROR("Unknown fist tracker: " + trackerType);
        return RESULT_BAD_PARAMETER;
    }
    if (tracker && trackerInit != RESULT_OK) return RESULT_BAD_PARAMETER;
    if (m_meanShift.init(params) != RESULT_OK) return RESULT_BAD_PARAMETER;

    // Members change only after every read and sub-init has succeeded, so a failed init keeps the
    // previous settings.
    m_applyOnSlave = applyOnSlave;
    m_toggleFistTracker = tracker;
    m_toggleSmartOR = smart;
    m_toggleClusterClamping = clamping;
    m_toggleMaskErosion = erosion;
    m_toggleFeedbackShield = shield;
    m_distXBandwidth = distX;
    m_distYBandwidth = distY;
    m_minClusterWidthFactor = minWidth;
    m_expansionRadius = expansion;
    m_zoneWidthFactor = zoneWidth;
    m_zoneHeightFactor = zoneHeight;
    m_factorClamp = factorClamp;
    m_constantClamp = constantClamp;
    m_tracker = std::move(madeTracker);
    // Clearing the matcher makes the next process fetch it again from the frame's results.
    m_matcher.matcher = nullptr;
    m_fistVeto = true;
    // The shield starts each frame off unless it is toggled on; smart OR may change this per
    // frame.
    m_shieldDefaultOff = !shield;
    m_shieldOff = m_shieldDefaultOff;
    return RESULT_OK;
}

RESULT OrFistMeanShift::resetImpl(const data_abstraction::PhysicalROI& /*roi*/) { return RESULT_OK; }

RESULT OrFistMeanShift::fetchTemplateMatcher(data_abstraction::ParameterSet* intermediates)
{
    return m_matcher.fetch(cameraWord(), intermediates, m_meanShift);
}

bool OrFistMeanShift::placedBox(const Candidate2D& c, linemod::RotatedBox& box)
{
    // Places the template box so that the template's anchor lands on the candidate position.
    // Returns false, leaving box untouched, when the reference names no template.
    const linemod::Template* t = referencedTemplate(c.templateRef);
    if (t == nullptr) return false;
    box = linemod::translateRotatedBox(t->box, roundedPoint(c.x - t->anchor.x, c.y - t->anchor.y));
    return true;
}

RESULT OrFistMeanShift::process(const data_abstraction::ZarunFrame& frame, const ICandidates2D& input,
                                ICandidates2D** output, data_abstraction::ParameterSet* intermediates)
{
    ICandidates2D& list = slotList(input, output);
    // Kept for visualize, which draws the templates of this list's final candidates.
    m_output = &list;

    // A new zone invalidates the matcher: this record and the mean shift both drop it, so the next
    // fetch hands it over afresh.
    if (zoneChanged()) {
        m_matcher.matcher = nullptr;
        m_meanShift.reset(m_zone);
    }
    // On the slave camera with apply_on_slave off, the input passes through unchanged.
    if (m_camera == data_abstraction::VC_SLAVE && !m_applyOnSlave) {
        list = input;
        return RESULT_OK;
    }

    m_all.clear();
    m_allItems.clear();
    m_fingers.clear();
    m_feedback.clear();
    m_rejected.clear();
    m_clusters.clear();
    m_fists.clear();
    // Per-frame defaults (veto on, shield as configured) hold until smart OR decides otherwise.
    m_shieldOff = m_shieldDefaultOff;
    m_fistVeto = true;
    m_status = "NOT_SET";

    // Fingers and inverted fingers are clustered together, but only fingers can be vetoed or
    // output. m_allItems keeps input order, and cluster member indices are read as positions in it
    // and in m_placed.
    forEach(input, [&](const Candidate2D& c) {
        if (c.templateClass == data_abstraction::TEMPLATE_CLASS_FINGER) {
            m_fingers.add(c);
            m_all.add(c);
            m_allItems.push_back(c);
        } else if (c.templateClass == data_abstraction::TEMPLATE_CLASS_FINGER_INVERTED) {
            m_all.add(c);
            m_allItems.push_back(c);
        } else {
            ZARUN_REPORT_ERROR("Candidate doesn't belong to the set (finger, finger_inverted). These are the only "
                               "two classes currently supported.");
        }
    });
    m_inputFingers = static_cast<int32_t>(m_fingers.size());

    // The matcher is fetched once and reused until a zone change or init clears it; without one,
    // the frame fails.
    if (m_matcher.matcher == nullptr) {
        const RESULT fetched = fetchTemplateMatcher(intermediates);
        if (fetched != RESULT_OK) return fetched;
    }

    list.clear();
    // The mean shift writes its modes into the list, but the list's final content is the surviving
    // fingers, assigned at the end.
    ZARUN_CHECK(m_meanShift.process(m_all, &list));
    m_clusters = m_meanShift.clusters();
    m_clusterCount = m_clusters.size();
    // Every cluster a candidate belongs to reads its box: placed once.
    m_placed.assign(m_allItems.size(), Placed{});
    for (size_t j = 0; j < m_allItems.size(); ++j) {
        Placed& placed = m_placed[j];
        placed.posed = placedBox(m_allItems[j], placed.box);
        if (!placed.posed) continue;
        const auto& P = placed.box.corners;
        // Edge e runs from corner e to the next corner; integer halving truncates, so corners
        // (0,0) and (3,0) give midpoint (1,0).
        for (int e = 0; e < 4; ++e) {
            placed.midpoints[e] = cv::Point((P[e].x + P[(e + 1) % 4].x) / 2, (P[e].y + P[(e + 1) % 4].y) / 2);
        }
    }
    for (size_t k = 0; k < m_clusters.size(); ++k) {
        // A cluster with fewer than two members is rejected without a width check; otherwise the
        // check also records the cluster's width.
        m_clusters[k].rejected = m_clusters[k].members.size() < 2 || !checkClusterWidth(k);
    }

    cv::Mat image;
    frame.getImage(image, m_camera);
    // Without an image, the input list's dimensions size the mask.
    const cv::Size size = image.empty() ? cv::Size(input.getWidth(), input.getHeight()) : image.size();
    // The mask is reused across frames and reallocated only when the size changes.
    if (m_mask.size() != size) {
        m_mask = cv::Mat::zeros(size, CV_8UC1);
    } else {
        m_mask.setTo(0);
    }
    // The blobs lie inside the drawn boxes: erosion and contours work on
    // their bounds with a margin of background, which gives what the whole
    // mask gives at a fraction of the cost.
    const cv::Rect drawn = drawClusterMask(m_mask);
    // Grows the drawn bounds by 2 pixels on each side and clips them to the image, so drawn
    // (10,10, 20×20) becomes (8,8, 24×24). The result is empty when no box was drawn.
    const cv::Rect bounds = (drawn + cv::Size(4, 4) - cv::Point(2, 2)) & cv::Rect(cv::Point(0, 0), size);
    if (bounds.area() > 0) {
        cv::Mat region = m_mask(bounds);
        if (m_toggleMaskErosion) cv::erode(region, region, cv::Mat());
        // Passing the region's top-left corner as offset puts the blob circles back into
        // full-image coordinates.
        extractFists(region, m_fists, bounds.tl());
    }

    // The largest circle is the fist.
    m_fistRadius = -1.0f;
    int best = -1;
    // The strict comparison keeps the first of equal radii; starting from -1, any blob can win.
    for (size_t i = 0; i < m_fists.size(); ++i) {
        if (m_fists[i].r > m_fistRadius) {
            m_fistRadius = static_cast<float>(m_fists[i].r);
            best = static_cast<int>(i);
        }
    }
    // (-1,-1) marks that there is no fist; the veto skips circles with a negative centre.
    m_fistCentre = best >= 0 ? roundedPoint(m_fists[best].x, m_fists[best].y) : cv::Point(-1, -1);
    m_rawFistCentre = m_fistCentre;
    m_rawFistRadius = m_fistRadius;
    // Clamping caps the radius at constant_clamp; the -1 radius of no fist stays -1.
    if (m_toggleClusterClamping) m_fistRadius = std::min(m_fistRadius, m_constantClamp);
    if (m_toggleFistTracker && m_tracker) m_tracker->update(m_fistCentre, m_fistRadius);
    // The chosen circle takes the centre and radius as they stand after clamping and the tracker
    // call, so the veto uses them; the raw values are kept for drawing.
    if (best >= 0) m_fists[best] = {double(m_fistCentre.x), double(m_fistCentre.y), double(m_fistRadius)};

    if (m_toggleSmartOR || m_toggleFeedbackShield) gatherFeedback();
    if (m_toggleSmartOR) smartOR();
    if (m_fistVeto) applyFistVeto();
    // The veto leaves the centre and radius of the last circle it visited, so the chosen fist's
    // values are restored for visualize.
    if (best >= 0) {
        m_fistRadius = static_cast<float>(m_fists[best].r);
        m_fistCentre = roundedPoint(m_fists[best].x, m_fists[best].y);
    }
    // Smart OR marks the shield off in every case, so the shield runs only when smart OR is off.
    if (m_toggleFeedbackShield && !m_shieldOff) applyFeedbackShield();

    m_outputFingers = static_cast<int32_t>(m_fingers.size());
    // The output is the fingers left after the veto plus any the shield returned; inverted fingers
    // never reach it.
    list = m_fingers;
    return RESULT_OK;
}

bool OrFistMeanShift::checkClusterWidth(size_t k)
{
    FistCluster& cluster = m_clusters[k];
    // The template of the candidate at position k of m_allItems sets the scale; if it is null, the
    // cluster fails.
    const linemod::Template* centreTemplate =
        k < m_allItems.size() ? referencedTemplate(m_allItems[k].templateRef) : nullptr;
    if (centreTemplate == nullptr) return false;
    const float m = static_cast<float>(std::min(centreTemplate->box.width, centreTemplate->box.height));
    // L is half the axis length: dist_x_bandwidth times the shorter template side, e.g. 1.5 × 20 =
    // 30.
    const float L = m_distXBandwidth * m;

    // The cluster's axis through its position along its template angle; the
    // width is the extent of the members' box edge midpoints along it.
    const float theta = static_cast<float>(cluster.angle) * 3.1415927f / 180.0f;
    // The y terms have the opposite sign, so positive angles turn upward in image coordinates,
    // where y grows downward.
    const cv::Point2f A(static_cast<float>(cluster.x) - std::cos(theta) * L,
                        static_cast<float>(cluster.y) + std::sin(theta) * L);
    const cv::Point2f B(static_cast<float>(cluster.x) + std::cos(theta) * L,
                        static_cast<float>(cluster.y) - std::sin(theta) * L);
    const cv::Point2f D = B - A;
    const float D2 = D.dot(D);

    // The first and the last of the projections sorted by x, then y, both
    // descending: found in one pass, as a fist's clusters hold hundreds.
    const auto before = [](const cv::Point2f& a, const cv::Point2f& b) {
        return a.x > b.x || (a.x == b.x && a.y > b.y);
    };
    bool any = false;
    cv::Point2f first, last;
    for (const int32_t j : cluster.members) {
        if (j < 0 || static_cast<size_t>(j) >= m_placed.size() || !m_placed[j].posed) continue;
        for (const cv::Point& mid : m_placed[j].midpoints) {
            // t is the scalar projection of the midpoint onto AB, so Q is its foot on the axis
            // line. A zero-length axis puts every Q at A and makes the width 0.
            const float t = D2 > 0.0f ? ((mid.y - A.y) * D.y + (mid.x - A.x) * D.x) / D2 : 0.0f;
            const cv::Point2f Q = A + t * D;
            if (!any || before(Q, first)) first = Q;
            if (!any || before(last, Q)) last = Q;
            any = true;
        }
    }
    float w2 = 0.0f;
    if (any) {
        const cv::Point2f d = first - last;
        w2 = d.x * d.x + d.y * d.y;
    }
    // The squared width saturates to the uint32 range before the integer root; NaN, infinity and
    // zero give 0.
    const uint32_t u = std::isfinite(w2) && w2 > 0.0f
                           ? (w2 >= 4294967295.0f ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(w2))
                           : 0u;
    // For example, extremes (40,0) and (10,0) give w2 = 900 and width 30. That passes with a
    // 20-pixel template side and min_cluster_width_factor 1.2, a limit of 24.
    cluster.width = static_cast<float>(clusterWidthRoot(u));
    return cluster.width >= m * m_minClusterWidthFactor;
}

cv::Rect OrFistMeanShift::drawClusterMask(cv::Mat& mask) const
{
    cv::Rect drawn;
    // A candidate is a member of many clusters: its box is filled once.
    std::vector<bool> filled(m_allItems.size(), false);
    for (const FistCluster& cluster : m_clusters) {
        if (cluster.rejected) continue;
        for (const int32_t j : cluster.members) {
            // A candidate is marked filled even when it has no pose, so it is not examined again.
            if (j < 0 || static_cast<size_t>(j) >= m_placed.size() || filled[j]) continue;
            filled[j] = true;
            if (!m_placed[j].posed) continue;
            const auto& corners = m_placed[j].box.corners;
            const std::vector<std::vector<cv::Point>> contour{{corners.begin(), corners.end()}};
            cv::drawContours(mask, contour, 0, cv::Scalar(255), cv::FILLED, cv::LINE_8);
            // drawn grows to the union of the boxes' bounding rectangles and stays empty when
            // nothing is drawn.
            drawn |= cv::boundingRect(contour[0]) + cv::Size(1, 1);
        }
    }
    return drawn;
}

void OrFistMeanShift::extractFists(const cv::Mat& mask, std::vector<Circle>& fists, const cv::Point& offset)
{
    if (mask.empty()) return;
    std::vector<std::vector<cv::Point>> contours;
    // Only outer contours count, so holes in a blob form no circles. Simple approximation keeps
    // only the endpoints of straight runs, so the radius is a median over those points.
    cv::findContours(mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE, offset);
    for (const std::vector<cv::Point>& contour : contours) {
        if (contour.empty()) continue;
        const cv::Moments m = cv::moments(contour);
        cv::Point2d centre;
        if (m.m00 != 0.0) {
            centre = {m.m10 / m.m00, m.m01 / m.m00};
        } else {
            // A line after the erosion has no area: its points' mean.
            for (const cv::Point& p : contour) centre += cv::Point2d(p);
            centre *= 1.0 / static_cast<double>(contour.size());
        }
        std::vector<double> distances;
        distances.reserve(contour.size());
        for (const cv::Point& p : contour) distances.push_back(std::hypot(p.x - centre.x, p.y - centre.y));
        std::sort(distances.begin(), distances.end());
        const size_t n = distances.size();
        // The radius is the median distance from the centre to the contour points: distances 1, 2,
        // 3, 5 give 2.5, and 1, 2, 9 give 2.
        const double radius = n % 2 == 1 ? distances[n / 2] : 0.5 * (distances[n / 2 - 1] + distances[n / 2]);
        fists.push_back({centre.x, centre.y, radius});
    }
}

void OrFistMeanShift::gatherFeedback()
{
    // Takes the selected feedback candidates from the shared cache, converted to this camera's 2-D
    // form; with no feedback object, none are taken.
    const std::shared_ptr<FeedbackCand>& feedback = getCache().getFeedbackCand();
    if (!feedback) return;
    const data_abstraction::ListTrackerCandidates& tracked = feedback->getCandidates();
    std::unique_ptr<data_abstraction::ICandidatesIterator<data_abstraction::TrackerCandidate>> it(
        tracked.createIterator());
    for (auto* c = it ? it->first() : nullptr; it && !it->isDone(); c = it->next()) {
        if (!c->selected) continue;
        Candidate2D candidate;
        c->to2Dcandidate(candidate, m_camera);
        m_feedback.push_back(candidate);
    }
}

void OrFistMeanShift::smartOR()
{
    // A hand-over candidate may name no template: it gives no zone.
    const Candidate2D* f = nullptr;
    const linemod::Template* t = nullptr;
    // The first feedback candidate whose reference names a template decides; later ones are
    // ignored.
    for (size_t i = 0; i < m_feedback.size() && f == nullptr; ++i) {
        t = referencedTemplate(m_feedback[i].templateRef);
        if (t != nullptr) f = &m_feedback[i];
    }
    // In every case below, the shield is off for this frame.
    m_shieldOff = true;
    if (f == nullptr) {
        m_fistVeto = false;
        m_status = "No current detections. No feedback shield either.";
        return;
    }
    const cv::Point fp = candidatePixel(*f);
    const double s = std::min(t->box.width, t->box.height);
    const double l = std::max(t->box.width, t->box.height);
    const double cx = m_fistCentre.x, cy = m_fistCentre.y;
    const double d2 = (cy - fp.y) * (cy - fp.y) + (cx - fp.x) * (cx - fp.x);
    // The fist counts as large when the shorter template side times the zone width factor is below
    // its diameter: side 20, factor 2 and radius 25 give 40 < 50. A radius of -1 (no fist) always
    // takes the other branch.
    if (s * m_zoneWidthFactor < 2.0 * m_fistRadius) {
        // Image y grows downward, so a fist centre above the feedback pixel vetoes only within the
        // longer template side of it. The test compares squares: l = 30 allows d² up to 900.
        if (cy < fp.y) {
            m_fistVeto = d2 <= l * l;
            m_status = m_fistVeto ? "Feedback loop on true finger. Mis-detected fist."
                                  : "Fist on true finger. Feedback shield on knuckle.";
        } else if (d2 <= l * l) {
            m_fistVeto = false;
            m_status = "No detections in current frame. Feedback Shield present.";
        } else {
            m_fistVeto = true;
            m_status = "Standard Case. Confident about fist and feedback shield.";
        }
    } else {
        m_fistVeto = false;
        m_status = "Fist is smaller than feedback shield. Probably a mis-detection.";
    }
}

void OrFistMeanShift::applyFistVeto()
{
    // Each blob circle with a non-negative centre and a positive radius vetoes the fingers within
    // it, edge included; e.g. centre (100,100) with r 10 rejects a finger at (106,108), since 36 +
    // 64 = 100.
    for (const Circle& fist : m_fists) {
        m_fistCentre = roundedPoint(fist.x, fist.y);
        m_fistRadius = static_cast<float>(fist.r);
        if (m_fistCentre.x < 0 || m_fistCentre.y < 0 || !(m_fistRadius > 0.0f)) continue;
        const double r2 = static_cast<double>(m_fistRadius) * m_fistRadius;
        ListCandidates2D kept(m_fingers.getHeight(), m_fingers.getWidth());
        forEach(m_fingers, [&](const Candidate2D& c) {
            const double dx = c.x - m_fistCentre.x, dy = c.y - m_fistCentre.y;
            if (dx * dx + dy * dy <= r2) {
                m_rejected.push_back(c);
            } else {
                kept.add(c);
            }
        });
        // Rebuilding the list per circle means a finger is rejected only once, even where circles
        // overlap.
        m_fingers = kept;
    }
}

void OrFistMeanShift::applyFeedbackShield()
{
    // A finger inside several zones comes back once.
    std::vector<bool> back(m_rejected.size(), false);
    for (size_t i = 0; i < m_feedback.size(); ++i) {
        const Candidate2D& f = m_feedback[i];
        const linemod::Template* t = referencedTemplate(f.templateRef);
        linemod::RotatedBox box;
        if (t == nullptr || !placedBox(f, box)) continue;
        // The width factor goes with the shorter box side and the height factor with the longer
        // side; a square box uses the height factor on both axes.
        const cv::Point2f factors = box.width < box.height
                                        ? cv::Point2f(m_zoneWidthFactor, m_zoneHeightFactor)
                                        : box.width > box.height ? cv::Point2f(m_zoneHeightFactor, m_zoneWidthFactor)
                                                                 : cv::Point2f(m_zoneHeightFactor, m_zoneHeightFactor);
        const linemod::RotatedBox zone = linemod::scaleRotatedBoxXY(box, factors);
        const std::vector<cv::Point> corners(zone.corners.begin(), zone.corners.end());
        for (size_t j = 0; j < m_rejected.size(); ++j) {
            const Candidate2D& c = m_rejected[j];
            // Non-fingers are reported and skipped; the veto only ever puts fingers in this list.
            if (c.templateClass != data_abstraction::TEMPLATE_CLASS_FINGER) {
                ZARUN_REPORT_ERROR("A non-finger candidate is found in a finger-only container");
                continue;
            }
            if (back[j]) continue;
            // pointPolygonTest without distance returns +1 inside, 0 on the edge and -1 outside,
            // so fingers on the edge come back too.
            if (cv::pointPolygonTest(corners, cv::Point2f(c.x, c.y), false) >= 0.0) {
                back[j] = true;
                m_fingers.add(c);
            }
        }
    }
}

RESULT OrFistMeanShift::visualize(const data_abstraction::ZarunFrame& frame,
                                  data_abstraction::ParameterSet& /*intermediateResults*/)
{
    // Nothing is drawn before a matcher exists or when there is no image.
    if (m_matcher.matcher == nullptr) return RESULT_OK;
    cv::Mat image;
    frame.getImage(image, m_camera);
    if (image.empty()) return RESULT_OK;
    const int rows = image.rows, cols = image.cols;
    // The canvas adds 70 rows below the image for status text and 100 columns to its right for the
    // toggle panel.
    cv::Mat canvas = cv::Mat::zeros(rows + 70, cols + 100, CV_8UC3);
    cv::Mat colour;
    if (image.channels() == 1) {
        cv::cvtColor(image, colour, cv::COLOR_GRAY2BGR);
    } else {
        colour = image;
    }
    colour.copyTo(canvas(cv::Rect(0, 0, cols, rows)));

    const size_t valid = static_cast<size_t>(
        std::count_if(m_clusters.begin(), m_clusters.end(), [](const FistCluster& c) { return !c.rejected; }));
    // Colours are BGR: blue marks the final fist and red the raw one while the veto is on, and
    // both are black when it is off. Only positive centres and radii are drawn.
    if (m_fistCentre.x > 0 && m_fistCentre.y > 0 && m_fistRadius > 0.0f) {
        cv::circle(canvas, m_fistCentre, static_cast<int>(m_fistRadius),
                   m_fistVeto ? cv::Scalar(255, 0, 0) : cv::Scalar(0, 0, 0), 2, cv::LINE_8);
        cv::circle(canvas, m_fistCentre, 5, cv::Scalar(255, 255, 255), cv::FILLED);
        if (m_rawFistCentre.x > 0 && m_rawFistCentre.y > 0 && m_rawFistRadius > 0.0f) {
            cv::circle(canvas, m_rawFistCentre, static_cast<int>(m_rawFistRadius),
                       m_fistVeto ? cv::Scalar(0, 0, 255) : cv::Scalar(0, 0, 0), 2, cv::LINE_8);
        }
    }
    // Feedback zones are scaled as in the shield; they are green while the shield is active and
    // black when it is off.
    for (size_t i = 0; i < m_feedback.size(); ++i) {
        linemod::RotatedBox box;
        if (!placedBox(m_feedback[i], box)) continue;
        const cv::Point2f factors = box.width < box.height ? cv::Point2f(m_zoneWidthFactor, m_zoneHeightFactor)
                                    : box.width > box.height
                                        ? cv::Point2f(m_zoneHeightFactor, m_zoneWidthFactor)
                                        : cv::Point2f(m_zoneHeightFactor, m_zoneHeightFactor);
        const linemod::RotatedBox zone = linemod::scaleRotatedBoxXY(box, factors);
        const std::vector<std::vector<cv::Point>> outline{{zone.corners.begin(), zone.corners.end()}};
        cv::polylines(canvas, outline, true, m_shieldOff ? cv::Scalar(0, 0, 0) : cv::Scalar(0, 255, 0), 2,
                      cv::LINE_8);
    }
    if (m_output != nullptr) {
        // The templates of the final output list are drawn at their candidates' pixels.
        forEach(*m_output, [&](const Candidate2D& c) {
            const linemod::Template* t = referencedTemplate(c.templateRef);
            if (t != nullptr) {
                linemod::TemplateMatcher::drawTemplateFeatures(*t, canvas, candidatePixel(c) - t->anchor, 0, true,
                                                               false, 1);
            }
        });
    }
    const auto text = [&](const std::string& s, int x, int y, double scale, const cv::Scalar& colour) {
        cv::putText(canvas, s, {x, y}, cv::FONT_HERSHEY_SIMPLEX, scale, colour, 1, cv::LINE_AA);
    };
    const auto onOff = [&](bool on, int y) {
        text(on ? "ON" : "OFF", on ? cols + 40 : cols + 38, y, 0.5, on ? cv::Scalar(0, 255, 0) : cv::Scalar(0, 0, 255));
    };
    const cv::Scalar white(255, 255, 255), blue(255, 0, 0);
    text("Smart OR Status: " + (m_toggleSmartOR ? m_status : std::string("TURNED OFF")), 20, rows + 20, 0.5, white);
    text("TOGGLES", cols + 10, 20, 0.6, cv::Scalar(255, 255, 0));
    text("TRACKING", cols + 10, 70, 0.5, white);
    onOff(m_toggleFistTracker, 95);
    text("SMART OR", cols + 10, 120, 0.5, white);
    onOff(m_toggleSmartOR, m_toggleSmartOR ? 140 : 145);
    text("FB SHIELD", cols + 10, 170, 0.5, white);
    onOff(m_toggleFeedbackShield, 195);
    text("CLAMPING", cols + 10, 220, 0.5, white);
    onOff(m_toggleClusterClamping, 245);
    char line[96];
    std::snprintf(line, sizeof(line), "%d valid fist clusters formed.", static_cast<int>(valid));
    text(line, 20, rows + 40, 0.5, blue);
    // The rejected count is input fingers minus output fingers, so fingers returned by the shield
    // lower it.
    std::snprintf(line, sizeof(line), "%d fingers rejected out of %d input candidates.",
                  m_inputFingers - m_outputFingers, m_inputFingers);
    text(line, 20, rows + 60, 0.5, blue);
    cv::imshow(cameraWord() + ": Fist Mean Shift", canvas);
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
