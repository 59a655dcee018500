/*
 * Turns master and slave 2-D candidates into 3-D candidates by pairing them row by row.
 * processImpl copies the candidates and both images, refreshes the disparity window from the
 * physical zone, and hands the images to the comparer. When it holds no matcher, it takes one from
 * the intermediate results and builds the template admissibility matrix and per-template disparity
 * ranges. Candidates are then bucketed by row. For each row, computeMatchCostsAtRowStripe fills
 * m_rowCosts and m_rowSlaveColumns, and selectMatchesAtRow moves accepted pairs into m_rowStore.
 * buildOutput then smooths every stored candidate over its neighbours and reprojects it to 3-D.
 */
#include "zarun/stereo/sparse_stereo/TemplateBasedSparseStereo.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <memory>

#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>
#include "platform/threading/ParallelInvoke.h"

#include "data_abstraction/ParameterReader.h"
#include "zarun/object_detection/candidate_detector/template_matching/LineMod.h"
#include "zarun/object_detection/candidate_detector/template_matching/Template.h"
#include "zarun/object_detection/candidate_detector/template_matching/TemplateMatcher.h"
#include "zarun/shared_modules/ZarunCache.h"

namespace halvern_sdk::zarun {

using data_abstraction::Candidate2D;
using data_abstraction::Candidate3D;
using data_abstraction::ICandidates2D;
using data_abstraction::ICandidates3D;
using data_abstraction::VC_MASTER;
using data_abstraction::VC_SLAVE;

namespace {

// Cost written for a pair rejected by any gate. It is far above 1.0, so a row whose best entry is
// rejected fails the rowMin > 1.0 test in selectMatchesAtRow.
constexpr float kRejected = 2147483648.0f;

// A hundred metres: far beyond any finger in view of a stereo camera.
constexpr double kFarthestDepthMm = 100000.0;

// Indexed by camera as k in the loops below (0 master, 1 slave) to build the "master_..." and
// "slave_..." intermediate-result keys.
const char* const kCameraWords[2] = {"master", "slave"};

// Copies the list so that candidates can be indexed and modified (TBRIEF descriptors are written
// into them). A null iterator gives an empty vector.
std::vector<Candidate2D> toVector(const ICandidates2D& list)
{
    std::vector<Candidate2D> out;
    out.reserve(list.size());
    std::unique_ptr<data_abstraction::ICandidatesIterator<Candidate2D>> it(list.createIterator());
    if (it) {
        for (const Candidate2D* c = it->first(); !it->isDone(); c = it->next()) out.push_back(*c);
    }
    return out;
}

// Bounds-checked lookup: null for an index past the database, so a stale template reference draws
// nothing instead of reading out of range.
const linemod::Template* templateAt(const linemod::TemplateDatabase& db, uint64_t index)
{
    return index < db.size() ? &db.getTemplate(index) : nullptr;
}

// The metrics whose costs read the gradient images (GAD and the mixes).
bool usesGradient(int metric) { return metric == 2 || metric == 3 || metric == 5; }

} // namespace

TemplateBasedSparseStereo::TemplateBasedSparseStereo(PIPELINE_STATE state, const ZarunCache& cache)
    : SparseStereo("TemplateBasedSparseStereo", state, cache)
{
    // Median kernel used by computeGradientImage before taking derivatives.
    m_medianKernelSize = 3;
}

TemplateBasedSparseStereo::~TemplateBasedSparseStereo() = default;

RESULT TemplateBasedSparseStereo::initImpl(data_abstraction::ParameterSet& params)
{
    // Every key is checked for presence before any is read.
    for (const char* key :
         {"templates_to_use", "refine_disparity", "max_angle_diff_from_projection", "admissibility_scale_slack",
          "admissibility_angle_slack", "template_matching_contribute", "stereo_LR_delta", "disparity_slack",
          "stereo_smoothing_window_half_width", "stereo_smoothing_window_half_height", "match_thresh_increase",
          "smooth_to_top_row", "perform_z_check", "weak_z_check_slack"}) {
        if (!params.isDefined(key)) {
            ZARUN_REPORT_ERROR(std::string("Parameter ") + key + " not found!");
            return RESULT_BAD_PARAMETER;
        }
    }
    // The reader is chained; it records the first failure, which ok() and result() report.
    data_abstraction::ParameterReader read(params);
    read("templates_to_use", m_templatesToUse)("max_angle_diff_from_projection", m_maxAngleDiffFromProjection)(
        "admissibility_scale_slack", m_scaleSlack)("admissibility_angle_slack", m_angleSlack)(
        "template_matching_contribute", m_templateMatchingContribute)("stereo_LR_delta", m_lrTolerance)(
        "disparity_slack", m_disparitySlack)("stereo_smoothing_window_half_width", m_smoothHalfWidth)(
        "stereo_smoothing_window_half_height", m_smoothHalfHeight)("match_thresh_increase", m_matchThreshIncrease)(
        "smooth_to_top_row", m_smoothToTopRow)("perform_z_check", m_zCheck)("weak_z_check_slack", m_weakZCheckSlack);
    if (!read.ok()) return read.result();
    // Written negated so that a NaN contribution also fails. templates_to_use accepts exactly
    // "all" or "admissible".
    if (!(m_templateMatchingContribute >= 0.0f && m_templateMatchingContribute <= 1.0f) ||
        (m_templatesToUse != "all" && m_templatesToUse != "admissible")) {
        ZARUN_REPORT_ERROR("Input parameter out of scope");
        return RESULT_BAD_PARAMETER;
    }
    m_stepByStep = 0;
    return RESULT_OK;
}

// Truncates toward zero, so y = 3.9 gives row 3 and y = -0.5 gives row 0. NaN, negative rows and y
// at or past the row count give -1.
int TemplateBasedSparseStereo::rowOf(float y) const
{
    const double r = std::trunc(static_cast<double>(y));
    if (!(r >= 0.0 && r < static_cast<double>(m_rowMaster.size()))) return -1;
    return static_cast<int>(r);
}

// Recomputes zone-derived state only when the zone is unset or invalid, or the handler's ROI
// changed since the previous frame. Otherwise everything from the previous frame stays.
void TemplateBasedSparseStereo::refreshZone()
{
    const auto& h = getCache().m_physicalRoiHandler;
    if (!h) return;
    if (m_zone.centre.x != data_abstraction::UNSET_COORDINATE && m_zone.isValid() &&
        h->getRoi() == h->getPreviousRoi()) {
        return;
    }
    m_zone = h->getRoi();
    const auto& z = m_zone.box3D.zRange;
    // Only a bounded depth range moves the blob distances and disparity window. Each end is
    // widened by one depth step, and the far end maps to m_dispLow and the near end to m_dispHigh.
    if (z.first > FLT_MIN && z.second < FLT_MAX) {
        m_minBlobDistance = z.first - h->depthResolution(z.first, m_disparityResolution);
        m_maxBlobDistance = z.second + h->depthResolution(z.second, m_disparityResolution);
        m_dispLow = h->depth2Disparity(m_maxBlobDistance);
        m_dispHigh = h->depth2Disparity(m_minBlobDistance);
    }
    m_comparer.setWorkingImageSize(static_cast<int>(h->getWorkingCols()), static_cast<int>(h->getWorkingRows()));
    // Dropping the matcher and clearing both disparity tables makes processImpl fetch the matcher
    // again and rebuild the admissibility matrix and ranges. computeDisparityRanges refuses to run
    // on non-empty tables.
    m_comparer.resetTemplateMatcher();
    m_matcher = nullptr;
    m_minDisp.clear();
    m_maxDisp.clear();
}

// The image argument is unused. The gradient is taken from the frame cache's plane, which must be
// 8-bit single-channel and the size of gradientImage.
RESULT TemplateBasedSparseStereo::computeGradientImage(const cv::Mat& /*image*/, cv::Mat& gradientImage,
                                                       data_abstraction::VC_CAMERA camera)
{
    FrameDescriptor plane;
    ZARUN_CHECK(getCache().m_frameCache->getImage(camera, 3, FrameCache::KIND_COPY, plane));
    if (plane.image.empty() || plane.image.size() != gradientImage.size() || plane.image.type() != CV_8UC1) {
        ZARUN_REPORT_ERROR("The frame cache's colour plane does not fit the frame's images");
        return RESULT_FAILURE;
    }
    const cv::Rect whole(0, 0, plane.image.cols, plane.image.rows);
    const cv::Rect& configured = m_matcherZones[camera];
    // A default rectangle means no zone was published, so the whole image is used. Otherwise the
    // zone is clipped to the image. Pixels outside the zone keep whatever gradientImage already
    // held.
    const cv::Rect zone = configured == cv::Rect() ? whole : (configured & whole);
    // Nothing to compute; the gradient image is left as it was.
    if (zone.empty()) return RESULT_OK;
    try {
        cv::Mat filtered;
        cv::medianBlur(plane.image(zone), filtered, m_medianKernelSize);
        cv::Mat absX, absY;
        const auto derivative = [&filtered](int dx, int dy, cv::Mat& out) {
            cv::Mat d;
            // The Scharr derivative is scaled by 0.1 before the absolute value saturates it to 8
            // bits. BORDER_REPLICATE avoids inventing edges at the zone boundary.
            cv::Scharr(filtered, d, CV_16S, dx, dy, 0.1, 0.0, cv::BORDER_REPLICATE);
            cv::convertScaleAbs(d, out);
        };
        // The two derivatives are independent and write separate outputs, so they run
        // concurrently.
        platform::parallelInvoke([&] { derivative(1, 0, absX); }, [&] { derivative(0, 1, absY); });
        // target is a header into gradientImage with matching size and type, so the saturating sum
        // lands directly in the zone.
        cv::Mat target = gradientImage(zone);
        cv::add(absX, absY, target);
    } catch (const cv::Exception& e) {
        ZARUN_REPORT_ERROR(e.err.empty() ? std::string(e.what()) : e.err);
        return RESULT_FAILURE;
    }
    return RESULT_OK;
}

// Builds an n x n 0/255 matrix over database 0. Row i is the master template and column j the
// slave template. A cell is 255 when template j's scale is within ±m_scaleSlack of template i's.
// Its rotation must also fall in [ri - m_angleSlack, ri + m_angleSlack +
// m_maxAngleDiffFromProjection]. Example: ri = 10, slack 5, projection allowance 15 admit
// rotations 5 to 30. The allowance widens only the upper side.
RESULT TemplateBasedSparseStereo::computeAdmissibilityMat()
{
    const auto& db = m_matcher->getLineMod()->getDatabase(0);
    const int n = static_cast<int>(db.size());
    m_angleScaleAdmissibilityMat = cv::Mat::zeros(n, n, CV_8U);
    if (n == 0) return RESULT_OK;
    const auto invalid = [](const linemod::Template& t) {
        return t.getScale() == FLT_MAX || t.getRotation() == INT_MAX;
    };
    // A sentinel scale or rotation fails the whole build. On a failure part way through the loop,
    // the rows already filled remain.
    if (invalid(db.getTemplate(0))) return RESULT_FAILURE;
    for (int i = 0; i < n; ++i) {
        const linemod::Template& ti = db.getTemplate(i);
        const float si = ti.getScale();
        const float ri = static_cast<float>(ti.getRotation());
        auto* row = m_angleScaleAdmissibilityMat.ptr<uint8_t>(i);
        for (int j = 0; j < n; ++j) {
            const linemod::Template& tj = db.getTemplate(j);
            if (invalid(tj)) {
                ZARUN_REPORT_ERROR("yml write error: template invalid or scale/rotation invalid");
                return RESULT_FAILURE;
            }
            const float sj = tj.getScale();
            const float rj = static_cast<float>(tj.getRotation());
            if (si - m_scaleSlack <= sj && sj <= si + m_scaleSlack && ri - m_angleSlack <= rj &&
                rj <= ri + m_angleSlack + static_cast<float>(m_maxAngleDiffFromProjection)) {
                row[j] = 255;
            }
        }
    }
    return RESULT_OK;
}

// Fills m_minDisp and m_maxDisp, the disparity range each template's size allows. It needs the
// master image (for the column count) and the zone's blob distances. It refuses to run over tables
// that were not cleared.
RESULT TemplateBasedSparseStereo::computeDisparityRanges()
{
    if (!m_minDisp.empty() || !m_maxDisp.empty()) return RESULT_FAILURE;
    const auto& h = *getCache().m_physicalRoiHandler;
    const int cols = m_debugImages[VC_MASTER].cols;
    // Widths in pixels that a finger may have at each whole disparity; a
    // disparity that no whole depth reaches admits no width at all. Window
    // disparities are negative beyond the depth the two windows are aligned
    // at, so the tables cover every disparity that leaves the slave column
    // inside the image, -cols < d < cols (entry d + cols).
    const int span = std::max(cols, 0);
    const auto inTable = [span](double d) { return d > -span && d < span; };
    // Defaults of min 1 and max 0 admit no width, so a disparity no depth reaches rejects every
    // template.
    std::vector<int> minWidth(2 * static_cast<size_t>(span), 1);
    std::vector<int> maxWidth(2 * static_cast<size_t>(span), 0);
    if (std::isfinite(m_minBlobDistance) && std::isfinite(m_maxBlobDistance)) {
        // Only depths in front of the camera have a disparity. The walk goes
        // a millimetre at a time, so it ends at a depth no finger is seen
        // at: a zone stretched by damaged settings would make it endless
        // (past 2^53 a step no longer moves).
        const double zFirst = std::max(std::floor(static_cast<double>(m_minBlobDistance)), 1.0);
        const double zLast = std::min(std::ceil(static_cast<double>(m_maxBlobDistance)), kFarthestDepthMm);
        // When several depths truncate to the same disparity, the farthest one walked sets that
        // entry's widths.
        for (double zd = zFirst; zd <= zLast; zd += 1.0) {
            const float z = static_cast<float>(zd);
            const double dd = std::trunc(static_cast<double>(h.depth2Disparity(z)));
            if (!inTable(dd)) continue;
            const size_t d = static_cast<size_t>(static_cast<int>(dd) + span);
            maxWidth[d] = static_cast<int>(h.physicalWidth2Pixels(static_cast<float>(m_maxFingerWidth), z));
            minWidth[d] = static_cast<int>(h.physicalWidth2Pixels(static_cast<float>(m_minFingerWidth), z));
        }
    }
    const auto& db = m_matcher->getLineMod()->getDatabase(0);
    const size_t n = db.size();
    m_minDisp.assign(n, INT_MAX);
    m_maxDisp.assign(n, INT_MIN);
    // With no finite disparity window, every template keeps INT_MAX/INT_MIN. Every pair with that
    // master template then fails the range test in computeMatchCostsAtRowStripe.
    if (!std::isfinite(m_dispLow) || !std::isfinite(m_dispHigh)) return RESULT_OK;
    const int dFirst = static_cast<int>(std::max(std::floor(static_cast<double>(m_dispLow)), 1.0 - span));
    const int dLast = static_cast<int>(std::min(std::ceil(static_cast<double>(m_dispHigh)), span - 1.0));
    for (size_t t = 0; t < n; ++t) {
        const linemod::RotatedBox& box = db.getTemplate(t).box;
        // The template's shorter side is taken as the finger width in pixels.
        const int w = std::min(box.width, box.height);
        for (int d = dFirst; d <= dLast; ++d) {
            const size_t entry = static_cast<size_t>(d + span);
            if (minWidth[entry] <= w && w <= maxWidth[entry]) {
                // The range grows to cover every admitted disparity plus the slack. Example:
                // admitted disparities 10 to 14 with slack 2 give 8 to 16.
                m_minDisp[t] = std::min(m_minDisp[t], d - m_disparitySlack);
                m_maxDisp[t] = std::max(m_maxDisp[t], d + m_disparitySlack);
            }
        }
    }
    return RESULT_OK;
}

// Scores every master of the row against every slave bucketed into it. Gates run in order: score
// sum, admissibility, disparity range, comparer cost. Each pair's verdict is appended to
// m_testedPairs, and m_lastVerdict ends with the last pair's verdict.
RESULT TemplateBasedSparseStereo::computeMatchCostsAtRowStripe(int row)
{
    if (m_angleScaleAdmissibilityMat.empty()) {
        ZARUN_REPORT_ERROR("m_angleScaleAdmissibilityMat has not been calculated");
        return RESULT_FAILURE;
    }
    const std::vector<int>& masters = m_rowMaster[row];
    const std::vector<int>& slaves = m_rowSlave[row];
    m_rowCosts = cv::Mat::zeros(static_cast<int>(masters.size()), static_cast<int>(slaves.size()), CV_32F);
    m_rowSlaveColumns = cv::Mat::zeros(m_rowCosts.size(), CV_32F);
    // A row without masters or slaves leaves empty matrices, and processImpl then skips selection.
    if (m_rowCosts.empty()) return RESULT_OK;

    // The sum of the two scores is compared, so this asks for a mean score of at least the
    // matcher's threshold plus the increase.
    const float threshold =
        2.0f * (static_cast<float>(m_matchThreshIncrease) + m_matcher->getLineMod()->getMatchThresh(0));
    const bool admissibleOnly = m_templatesToUse == "admissible";
    const int nTemplates = m_angleScaleAdmissibilityMat.rows;
    const cv::Point margin(m_localizationError.width, m_localizationError.height);
    for (size_t i = 0; i < masters.size(); ++i) {
        auto* costs = m_rowCosts.ptr<float>(static_cast<int>(i));
        for (size_t j = 0; j < slaves.size(); ++j) {
            // Copies, because the comparer may move both candidates within the margin.
            Candidate2D a = m_masterCandidates[masters[i]];
            Candidate2D b = m_slaveCandidates[slaves[j]];
            const uint64_t ta = a.templateRef.getIndex();
            const uint64_t tb = b.templateRef.getIndex();
            m_lastVerdict = VALID_MATCH;
            float cost = kRejected;
            if (a.score + b.score < threshold) {
                m_lastVerdict = SIMILARITY_BELOW_THRESHOLD;
            } else if (admissibleOnly && (ta >= static_cast<uint64_t>(nTemplates) ||
                                          tb >= static_cast<uint64_t>(nTemplates) ||
                                          m_angleScaleAdmissibilityMat.at<uint8_t>(static_cast<int>(ta),
                                                                                   static_cast<int>(tb)) < 255)) {
                m_lastVerdict = SCALE_ANGLE_INCOMPATIBLE;
            } else {
                // The truncated column difference is checked against the master template's range.
                // A NaN fails the test.
                const double dd = std::trunc(static_cast<double>(a.x) - static_cast<double>(b.x));
                if (ta >= m_minDisp.size() || !(dd >= m_minDisp[ta] && dd <= m_maxDisp[ta])) {
                    m_lastVerdict = DISPARITY_NOT_SHAPE_COMPATIBLE;
                } else {
                    // The comparer reports its own errors; a pair it could
                    // not score counts as one that cannot be compared.
                    cost = 1.0f;
                    m_comparer.processWarpedGADTAD(a, b, VC_MASTER, VC_SLAVE, margin, cost);
                    if (cost > m_stereoConfidenceTh) {
                        m_lastVerdict = TOO_LOW_CONFIDENCE;
                        cost = kRejected;
                    } else {
                        // The slave column is refined from the stored slave candidate, not the
                        // copy the comparer moved. The master's move is discarded.
                        b.x = slaveColumnOfMasterShape(a, m_slaveCandidates[slaves[j]], margin);
                    }
                }
            }
            costs[j] = cost;
            // Kept for every pair so that selectMatchesAtRow can read the chosen pair's column.
            m_rowSlaveColumns.at<float>(static_cast<int>(i), static_cast<int>(j)) = b.x;
            m_testedPairs.push_back({row, static_cast<int>(i), static_cast<int>(j), m_lastVerdict});
        }
    }
    return RESULT_OK;
}

float TemplateBasedSparseStereo::slaveColumnOfMasterShape(const Candidate2D& master, const Candidate2D& slave,
                                                          const cv::Point& margin)
{
    // The two views' templates come from a grid of rotations and scales
    // chosen independently in each view; compared with each other they
    // disagree along the finger's body wherever the grid steps differ, and
    // the search then slides the slave tip sideways to square the bodies
    // (by up to the whole search when the slave's template is a rotation
    // step off). The master's own shape, searched around the slave tip,
    // names the slave column of the point the master tip shows. In a
    // rectified pair that point lies on the master's row, while the slave
    // candidate may sit a grid step (more rows than the search covers) off
    // it: the search is centred on the master's row.
    Candidate2D a = master;
    Candidate2D b = slave;
    b.y = master.y;
    b.templateRef = master.templateRef;
    b.templateClass = master.templateClass;
    // Starting at 1.0 means a comparer error, which leaves cost untouched, reads as no fit.
    float cost = 1.0f;
    m_comparer.processWarpedGADTAD(a, b, VC_MASTER, VC_SLAVE, margin, cost);
    // Falls back to the slave candidate's own column when the master's shape could not be placed.
    return cost < 1.0f ? b.x : slave.x;
}

void TemplateBasedSparseStereo::selectMatchesAtRow(int row)
{
    const std::vector<int>& masters = m_rowMaster[row];
    const std::vector<int>& slaves = m_rowSlave[row];
    // For each master, takes the cheapest slave (first on ties). It then checks that the cheapest
    // master for that slave sits within m_lrTolerance columns. A different master at nearly the
    // same column therefore also passes.
    for (int i = 0; i < m_rowCosts.rows; ++i) {
        cv::Point minAt;
        double rowMin = 0.0;
        cv::minMaxLoc(m_rowCosts.row(i), &rowMin, nullptr, &minAt, nullptr);
        const int j = minAt.x;
        cv::Point colMinAt;
        cv::minMaxLoc(m_rowCosts.col(j), nullptr, nullptr, &colMinAt, nullptr);
        const int iBack = colMinAt.y;
        const Candidate2D& a = m_masterCandidates[masters[i]];
        const Candidate2D& b = m_slaveCandidates[slaves[j]];
        // The matcher places both tips on its block grid; the comparer's
        // search around the slave tip is what resolves the disparity finer
        // than that grid, so the pair keeps the column it found.
        const float slaveColumn = m_rowSlaveColumns.at<float>(i, j);
        if (std::fabs(a.x - m_masterCandidates[masters[iBack]].x) > static_cast<float>(m_lrTolerance)) {
            // This rejection only updates m_lastVerdict; m_testedPairs already holds the pair's
            // earlier verdict.
            m_lastVerdict = LEFT_RIGHT_REJECTION;
            continue;
        }
        // Every entry of the row was rejected.
        if (rowMin > 1.0) continue;
        const float d = a.x - slaveColumn;
        // With the strict check no slack is allowed. Otherwise, a window of 20 to 40 with slack 3
        // accepts disparities 17 to 43.
        const float slack = m_zCheck ? 0.0f : static_cast<float>(m_weakZCheckSlack);
        if (!(d >= m_dispLow - slack && d <= m_dispHigh + slack)) {
            m_lastVerdict = DISPARITY_OUTSIDE_ACTIVE_AREA;
            continue;
        }
        Candidate3D c;
        c.u = a.x;
        c.v = a.y;
        c.d = d;
        c.confidence = a.score;
        c.auxValue = static_cast<float>(rowMin);
        c.templateRef[VC_MASTER] = a.templateRef;
        c.templateClass[VC_MASTER] = a.templateClass;
        c.templateRef[VC_SLAVE] = b.templateRef;
        c.templateClass[VC_SLAVE] = b.templateClass;
        // Stored under the stripe's row, which is the master candidate's row.
        m_rowStore[row].push_back(c);
    }
}

// For each stored candidate, averages u and d (and v, or takes the topmost v) over the stored
// candidates within the smoothing window. The window spans rows v ± half height, master columns u
// ± half width, and slave columns (u - d) ± half width, all clipped to the image. Example: u =
// 100, d = 30 and half width 2 take master columns 98 to 102 and slave columns 68 to 72.
RESULT TemplateBasedSparseStereo::buildOutput(ICandidates3D& output)
{
    const auto& h = *getCache().m_physicalRoiHandler;
    const int rows = static_cast<int>(m_rowStore.size());
    const int cols = m_debugImages[VC_MASTER].cols;
    for (int r = 0; r < rows; ++r) {
        for (const Candidate3D& stored : m_rowStore[r]) {
            Candidate3D cand = stored;
            const int v = static_cast<int>(cand.v), u = static_cast<int>(cand.u), d = static_cast<int>(cand.d);
            const int rLo = std::max(v - m_smoothHalfHeight, 0), rHi = std::min(v + m_smoothHalfHeight, rows - 1);
            const int uLo = std::max(u - m_smoothHalfWidth, 0), uHi = std::min(u + m_smoothHalfWidth, cols - 1);
            // The slave window uses the truncated disparity, so it is the master window shifted by
            // d.
            const int sLo = std::max(u - m_smoothHalfWidth - d, 0);
            const int sHi = std::min(u + m_smoothHalfWidth - d, cols - 1);
            // Neighbours are taken as the rows selected them, so the result
            // does not depend on the order in which candidates are smoothed.
            int n = 0;
            float sumU = 0.0f, sumV = 0.0f, sumD = 0.0f, topV = FLT_MAX;
            for (int rr = rLo; rr <= rHi; ++rr) {
                for (const Candidate3D& q : m_rowStore[rr]) {
                    const float qs = q.u - q.d;
                    if (q.u < uLo || q.u > uHi || qs < sLo || qs > sHi) continue;
                    ++n;
                    sumU += q.u;
                    sumV += q.v;
                    sumD += q.d;
                    topV = std::min(topV, q.v);
                }
            }
            // n stays 0 only when no stored candidate, the candidate itself included, falls in its
            // windows. The candidate then keeps its own values.
            if (n > 0) {
                cand.u = sumU / static_cast<float>(n);
                cand.d = sumD / static_cast<float>(n);
                cand.v = m_smoothToTopRow ? topV : sumV / static_cast<float>(n);
            }
            if (h.isRegionState()) {
                h.reproject2DInROIto3D(cand);
            } else {
                h.reproject2Dto3D(cand);
            }
            // A failed add stops the build, leaving the candidates added so far in the output.
            ZARUN_CHECK(output.add(cand));
        }
    }
    return RESULT_OK;
}

RESULT TemplateBasedSparseStereo::processImpl(const data_abstraction::ZarunFrame& frame, ICandidates2D& master,
                                              ICandidates2D& slave, ICandidates3D** output,
                                              data_abstraction::ParameterSet* intermediateResults)
{
    m_masterCandidates = toVector(master);
    m_slaveCandidates = toVector(slave);
    for (int k = 0; k < 2; ++k) {
        cv::Mat view;
        frame.getImage(view, k);
        // Clones own the pixels the comparer is later given, so the caller's frame need not
        // outlive processing.
        m_debugImages[k] = view.clone();
    }
    for (int k = 0; k < 2; ++k) {
        if (m_gradient[k].size() != m_debugImages[VC_MASTER].size()) {
            // A size mismatch on either camera resets both gradient images to zeros at the master
            // size.
            for (cv::Mat& g : m_gradient) g = cv::Mat::zeros(m_debugImages[VC_MASTER].size(), CV_8UC1);
            break;
        }
    }
    // May drop the matcher and the disparity tables, which the block below rebuilds.
    refreshZone();

    // Zones are cleared every frame. Both keys must be present, and a null zone becomes the
    // default rectangle, meaning the whole image.
    m_matcherZones = {};
    if (intermediateResults != nullptr && intermediateResults->isDefined("master_template_matcher_roi") &&
        intermediateResults->isDefined("slave_template_matcher_roi")) {
        for (int k = 0; k < 2; ++k) {
            const cv::Rect* zone = nullptr;
            (*intermediateResults)[std::string(kCameraWords[k]) + "_template_matcher_roi"] >> zone;
            m_matcherZones[k] = zone ? *zone : cv::Rect();
        }
    }

    data_abstraction::ZarunFrame colour;
    colour.rows = m_debugImages[VC_MASTER].rows;
    colour.cols = m_debugImages[VC_MASTER].cols;
    colour.scale = 1.0f;
    // Copied before the colour buffers are set, so the gradient frame's buffers stay as
    // constructed unless the metric reads gradients.
    data_abstraction::ZarunFrame gradients = colour;
    for (int k = 0; k < 2; ++k) {
        colour.image[k] = m_debugImages[k].empty() ? nullptr : m_debugImages[k].data;
        // Sizes are in bytes.
        colour.size[k] = m_debugImages[k].total() * m_debugImages[k].elemSize();
    }
    if (usesGradient(m_comparer.getMetric())) {
        // Results are not checked: a failed plane leaves its gradient image
        // zero, which only makes the pairs dearer.
        platform::parallelInvoke(
            [&] { computeGradientImage(m_debugImages[VC_MASTER], m_gradient[VC_MASTER], VC_MASTER); },
            [&] { computeGradientImage(m_debugImages[VC_SLAVE], m_gradient[VC_SLAVE], VC_SLAVE); });
        if (intermediateResults != nullptr) {
            for (int k = 0; k < 2; ++k) {
                // The published Mat shares pixels with m_gradient, so later frames overwrite what
                // consumers see.
                intermediateResults->set<std::shared_ptr<cv::Mat>>(
                    std::string(kCameraWords[k]) + "_gradient_magnitude_image", std::make_shared<cv::Mat>(m_gradient[k]));
            }
        }
        for (int k = 0; k < 2; ++k) gradients.image[k] = m_gradient[k].data;
    }
    m_comparer.setImages(colour, gradients);

    // The matcher is fetched on the first frame and after refreshZone dropped it. Admissibility
    // and ranges are rebuilt with it, after the images above have set the column count.
    if (m_matcher == nullptr) {
        const std::string key = "master_template_matcher";
        const linemod::TemplateMatcher* matcher = nullptr;
        if (intermediateResults != nullptr && intermediateResults->isDefined(key)) {
            (*intermediateResults)[key] >> matcher;
        }
        if (matcher == nullptr || !matcher->isValid()) {
            ZARUN_REPORT_ERROR("Parameter " + key + " not found!");
            return RESULT_BAD_PARAMETER;
        }
        m_matcher = matcher;
        m_comparer.setTemplateMatcher(m_matcher);
        ZARUN_CHECK(computeAdmissibilityMat());
        ZARUN_CHECK(computeDisparityRanges());
    }

    const int metric = m_comparer.getMetric();
    // TBRIEF descriptors are written into the candidate copies. Each camera stops at its first
    // failure, and both results are checked after both cameras finish, master first.
    if (metric == 4 || metric == 5) {
        const auto& cache = getCache();
        RESULT results[2] = {RESULT_OK, RESULT_OK};
        const auto describe = [&](std::vector<Candidate2D>& list, data_abstraction::VC_CAMERA camera) {
            for (Candidate2D& c : list) {
                const RESULT r = cache.m_descriptorBuilder->computeDescriptor2D(
                    *cache.m_frameCache, colour, data_abstraction::DESCRIPTOR_TBRIEF, c, camera, false);
                if (r != RESULT_OK) {
                    results[camera] = r;
                    return;
                }
            }
        };
        platform::parallelInvoke([&] { describe(m_masterCandidates, VC_MASTER); },
                             [&] { describe(m_slaveCandidates, VC_SLAVE); });
        ZARUN_CHECK(results[VC_MASTER]);
        ZARUN_CHECK(results[VC_SLAVE]);
    }

    const int rows = m_debugImages[VC_MASTER].rows;
    m_rowStore.assign(rows, {});
    m_rowMaster.assign(rows, {});
    m_rowSlave.assign(rows, {});
    m_testedPairs.clear();
    // The caller must provide a valid output pointer; its previous contents are cleared.
    ICandidates3D& out = **output;
    out.clear();
    m_lastVerdict = VALID_MATCH;

    for (size_t i = 0; i < m_masterCandidates.size(); ++i) {
        // A candidate outside the master image takes part in no pair.
        const int r = rowOf(m_masterCandidates[i].y);
        if (r >= 0) m_rowMaster[r].push_back(static_cast<int>(i));
    }
    // A slave candidate joins every row within ±m_rowTolerance of its truncated row, clipped to
    // the image. Example: y = 10.6 with tolerance 2 joins rows 8 to 12, and y = -1 joins rows 0
    // and 1. A non-finite y joins none.
    for (size_t j = 0; j < m_slaveCandidates.size(); ++j) {
        const double y = std::trunc(static_cast<double>(m_slaveCandidates[j].y));
        if (!std::isfinite(y)) continue;
        const double first = std::max(y - m_rowTolerance, 0.0);
        const double last = std::min(y + m_rowTolerance, rows - 1.0);
        for (double r = first; r <= last; r += 1.0) m_rowSlave[static_cast<int>(r)].push_back(static_cast<int>(j));
    }
    // A failure aborts the frame with the output empty and the row stores partly filled.
    for (int r = 0; r < rows; ++r) {
        const RESULT result = computeMatchCostsAtRowStripe(r);
        if (result != RESULT_OK) return result;
        if (!m_rowCosts.empty()) selectMatchesAtRow(r);
    }
    ZARUN_CHECK(buildOutput(out));
    return RESULT_OK;
}

// Shows two side-by-side master|slave canvases of the last output. It returns quietly when the
// images differ, the ranges or output are missing, or there is no matcher.
RESULT TemplateBasedSparseStereo::visualize(const data_abstraction::ZarunFrame& frame,
                                            data_abstraction::ParameterSet& intermediateResults)
{
    SparseStereo::visualize(frame, intermediateResults);
    const cv::Mat& left = m_debugImages[VC_MASTER];
    const cv::Mat& right = m_debugImages[VC_SLAVE];
    if (left.empty() || right.empty() || right.size() != left.size() || right.type() != left.type() ||
        m_minDisp.empty() || m_maxDisp.empty() || m_lastOutput == nullptr || m_matcher == nullptr) {
        return RESULT_OK;
    }
    static const cv::Scalar kPalette[8] = {{0, 0, 255}, {0, 102, 255}, {0, 204, 255},   {0, 255, 0},
                                           {255, 0, 0}, {0, 0, 0},     {255, 255, 255}, {128, 128, 128}};
    const auto canvasOf = [&] {
        cv::Mat canvas = cv::Mat::zeros(left.rows, 2 * left.cols, CV_MAKETYPE(left.depth(), 3));
        left.copyTo(canvas(cv::Rect(0, 0, left.cols, left.rows)));
        right.copyTo(canvas(cv::Rect(left.cols, 0, left.cols, left.rows)));
        return canvas;
    };
    cv::Mat ranges = canvasOf();
    cv::Mat matches = canvasOf();
    const auto& db = m_matcher->getLineMod()->getDatabase(0);
    const int width = left.cols;
    std::unique_ptr<data_abstraction::ICandidatesIterator<Candidate3D>> it(m_lastOutput->createIterator());
    int k = 0;
    if (it) {
        // Colours cycle through the eight palette entries, one per output candidate. The slave
        // point is drawn at u - d on the right half.
        for (const Candidate3D* c = it->first(); !it->isDone(); c = it->next(), k = (k + 1) % 8) {
            const int u = static_cast<int>(c->u), v = static_cast<int>(c->v), d = static_cast<int>(c->d);
            const cv::Scalar& colour = kPalette[k];
            for (cv::Mat* canvas : {&ranges, &matches}) {
                cv::circle(*canvas, {u, v}, 1, colour, 2, cv::LINE_8);
                cv::circle(*canvas, {u - d + width, v}, 1, colour, 2, cv::LINE_8);
            }
            const uint64_t t = c->templateRef[VC_MASTER].getIndex();
            const linemod::Template* masterTemplate = templateAt(db, t);
            if (masterTemplate != nullptr) {
                linemod::TemplateMatcher::drawTemplateFeatures(*masterTemplate, ranges,
                                                               cv::Point(u, v) - masterTemplate->anchor, k, true,
                                                               false, 0);
                linemod::TemplateMatcher::drawTemplateFeatures(*masterTemplate, matches,
                                                               cv::Point(u, v) - masterTemplate->anchor, k, false,
                                                               false, 0);
            }
            if (t < m_minDisp.size()) {
                // The template's disparity range, drawn on the slave half along the master's row.
                cv::line(ranges, {u - m_minDisp[t] + width, v}, {u - m_maxDisp[t] + width, v}, colour, 2, cv::LINE_8);
            }
            // The zone's disparity window, drawn thinner on the same row.
            cv::line(ranges, {u - static_cast<int>(std::floor(m_dispLow)) + width, v},
                     {u - static_cast<int>(std::ceil(m_dispHigh)) + width, v}, colour, 1, cv::LINE_8);
            const linemod::Template* slaveTemplate = templateAt(db, c->templateRef[VC_SLAVE].getIndex());
            if (slaveTemplate != nullptr) {
                linemod::TemplateMatcher::drawTemplateFeatures(
                    *slaveTemplate, matches, cv::Point(u - d + width, v) - slaveTemplate->anchor, k, false, false, 0);
            }
            // Links the master point to its slave point across the two halves.
            cv::line(matches, {u, v}, {width + u - d, v}, colour, 2, cv::LINE_8);
        }
    }
    if (!ranges.empty()) cv::imshow("Stereo Disparity ranges", ranges);
    if (!matches.empty()) cv::imshow("Stereo Correspondences", matches);
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
