/*
 * Finds hand-sized depth blobs in one frame. process takes the outer contours of the raw mask,
 * closes the mask in place and measures each contour's box with computeBlobStatistics. Blobs
 * passing the area, shallowness and distance tests are merged by 3-D proximity, sorted nearest
 * first, optionally filtered by plane area and near-surface size, and given a tip. m_disparity and
 * m_mask are set at the start of process and read by removeLargeBlobComponents and
 * estimateBlobTip, so those two only make sense inside process. Depth and 3-D conversions go
 * through the cache's physical ROI handler.
 */
#include "zarun/pipeline/wakeuppipeline/listeningcoarsepipeline/MultiModalBlobClustering.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "data_abstraction/ParameterReader.h"
#include "zarun/shared_modules/ZarunCache.h"

namespace halvern_sdk::zarun {

using data_abstraction::Candidate3D;
using data_abstraction::HandBlobCandidate;
using data_abstraction::ParameterReader;
using data_abstraction::ParameterSet;

namespace {

// Sixteenths of a pixel to pixels.
constexpr float kSubpixel = 0.0625f;

// The (0,3) entry of the rectified slave projection, used as k in depth = -k/d, so depths are
// positive only when it is negative; NaN when the matrix is not 3×4, and that NaN carries into
// every depth and area derived from it.
double focalBaseline(const data_abstraction::GEOMETRICAL_CALIB_DATA& calib)
{
    return calib.P_slave.rows == 3 && calib.P_slave.cols == 4 ? calib.P_slave.at<double>(0, 3)
                                                              : std::numeric_limits<double>::quiet_NaN();
}

} // namespace

MultiModalBlobClustering::MultiModalBlobClustering(PIPELINE_STATE state, const ZarunCache& cache)
    : DepthTemporalBlobDetector(state, cache)
{
}

MultiModalBlobClustering::~MultiModalBlobClustering() = default;

RESULT MultiModalBlobClustering::init(ParameterSet& params)
{
    // All listed keys are checked before any read, so one missing key returns RESULT_BAD_PARAMETER
    // without changing a member; the distance keys read further down are left to the reader's own
    // check.
    for (const char* key : {"calibration_data", "area_range_mm2", "max_blob_depth", "min_plane_area",
                            "clustering_proximity_mm", "disparity_resolution", "do_plane_area_check",
                            "remove_large_shallow_moving_blobs", "remove_large_blob_components"}) {
        if (!params.isDefined(key)) {
            ZARUN_REPORT_ERROR(std::string("Parameter ") + key + " not found!");
            return RESULT_BAD_PARAMETER;
        }
    }
    // Copied once here for computeBlobStatistics, whereas depthOf and removeLargeBlobComponents
    // ask the handler for its calibration on every call.
    m_calibration = getCache().m_physicalRoiHandler->getCalibData();

    std::vector<float> areaRange;
    double proximity = 0.0;
    ParameterReader read(params);
    read("area_range_mm2", areaRange)("max_blob_depth", m_maxBlobDepth)("min_plane_area", m_minPlaneArea)(
        "disparity_resolution", m_disparityResolution)("clustering_proximity_mm", proximity);
    // Squared once so mergeCloseBlobs compares squared distances; 80 mm gives 6400.
    if (read.ok()) m_proximitySquared = proximity * proximity;
    read("do_plane_area_check", m_planeCheck)("remove_large_shallow_moving_blobs", m_shallowCheck)(
        "remove_large_blob_components", m_componentCheck);
    // A missing key here used to escape init as an exception and could end
    // the detection thread; it is an ordinary configuration error.
    read("max_distance_mm", m_maxDistance, "The parameter max_distance_mm is not defined.");
    read("min_blob_distance", m_minDistance)("max_blob_distance", m_secondDistance);
    if (!read.ok()) return read.result();

    if (areaRange.size() != 2) {
        ZARUN_REPORT_ERROR("area_range must be a vector<double> of size 2");
        return RESULT_BAD_PARAMETER;
    }
    // Assigned only once the size is confirmed, so a rejected range leaves areaMin and areaMax as
    // they were.
    m_areaRange = {areaRange[0], areaRange[1]};
    return RESULT_OK;
}

RESULT MultiModalBlobClustering::resetImpl(const data_abstraction::PhysicalROI& /*roi*/)
{
    return RESULT_OK;
}

// Depth is -k/d; k = -60000 and d = 30 give 2000. While the handler is in its region state, d
// first goes through the geometry's fromWindow, where u and v are placeholders and only d is read
// back.
float MultiModalBlobClustering::depthOf(float disparity) const
{
    const PhysicalROIHandler& handler = *getCache().m_physicalRoiHandler;
    float u = 0.0f, v = 0.0f, d = disparity;
    if (handler.isRegionState()) handler.geometry().fromWindow(u, v, d);
    return static_cast<float>(-focalBaseline(handler.getCalibData()) / d);
}

float MultiModalBlobClustering::disparityOf(float depth) const
{
    return getCache().m_physicalRoiHandler->depth2Disparity(depth);
}

// Uses the handler's in-ROI reprojection while it is in region state and the whole-frame one
// otherwise.
void MultiModalBlobClustering::reproject(Candidate3D& c) const
{
    const PhysicalROIHandler& handler = *getCache().m_physicalRoiHandler;
    if (handler.isRegionState()) {
        handler.reproject2DInROIto3D(c);
    } else {
        handler.reproject2Dto3D(c);
    }
}

MultiModalBlobClustering::BlobStatistics MultiModalBlobClustering::computeBlobStatistics(const cv::Mat& mask,
                                                                                         const cv::Mat& disparity,
                                                                                         const cv::Rect& rect) const
{
    // Room for every pixel of the box, so counting never reallocates; a negative width or height
    // reserves nothing.
    std::vector<int16_t> values;
    values.reserve(static_cast<size_t>(std::max(0, rect.width)) * static_cast<size_t>(std::max(0, rect.height)));
    float rawArea = 0.0f;
    // Sentinels: with no counted pixel they become low and high unchanged, while median and area
    // are forced to 0 below.
    int smallest = 32767;
    int largest = -32768;
    // The loop bounds clip the box to the disparity image on all four sides; the mask is indexed
    // with the same rows and columns.
    const int rowEnd = std::min(rect.y + rect.height, disparity.rows);
    const int colEnd = std::min(rect.x + rect.width, disparity.cols);
    for (int r = std::max(rect.y, 0); r < rowEnd; ++r) {
        const uint8_t* m = mask.ptr<uint8_t>(r);
        const int16_t* d = disparity.ptr<int16_t>(r);
        for (int c = std::max(rect.x, 0); c < colEnd; ++c) {
            if (m[c] == 0 || d[c] <= 0) continue;
            const int v = d[c];
            values.push_back(d[c]);
            // Each pixel adds 1/v² with v in sixteenths; factor below turns the sum into the
            // surface the pixels cover at their own depths.
            rawArea += 1.0f / static_cast<float>(v * v);
            smallest = std::min(smallest, v);
            largest = std::max(largest, v);
        }
    }

    BlobStatistics out;
    float low = static_cast<float>(smallest);
    float high = static_cast<float>(largest);
    // With one counted value this, low and high all equal that value.
    float median = static_cast<float>((smallest + largest) / 2);
    const size_t n = values.size();
    if (n >= 2) {
        // The last pixel counted stays out of the sort, as it always has.
        const size_t m = n - 1;
        // Example: counted 60, 80, 64, 72, 50 leave out 50, so m = 4 and the ranks are 1, 2 and 3;
        // descending 80, 72, 64, 60 gives s25 = 72, s50 = 64, s75 = 60.
        const size_t i25 = static_cast<size_t>(static_cast<double>(m) * 0.25);
        const size_t i50 = static_cast<size_t>(static_cast<double>(m) * 0.5);
        const size_t i75 = static_cast<size_t>(static_cast<double>(m) * 0.75);
        // Only three ranks of the descending order are needed: select them
        // instead of sorting (the same values, in linear time).
        auto sorted = values.begin();
        const auto end = values.begin() + static_cast<std::ptrdiff_t>(m);
        const auto rank = [&](size_t i) { return sorted + static_cast<std::ptrdiff_t>(i); };
        std::nth_element(sorted, rank(i50), end, std::greater<int16_t>());
        // After the first selection everything before i50 is no smaller than it, so the 25 % rank
        // is found within that prefix and the 75 % rank after i50.
        std::nth_element(sorted, rank(i25), rank(i50), std::greater<int16_t>());
        // For n = 2 or 3, i75 equals i50, this selection is skipped, and s75 = s50 makes the
        // spread 0, so low = high = median.
        if (i75 > i50) std::nth_element(rank(i50) + 1, rank(i75), end, std::greater<int16_t>());
        const int s25 = *rank(i25), s50 = *rank(i50), s75 = *rank(i75);
        // The narrower side sets a symmetric range, so a long tail on one side does not widen it;
        // in the example spread = min(8, 4) = 4, giving 60 to 68, or 3.75 to 4.25 pixels around
        // 4.0.
        const int spread = std::min(s25 - s50, s50 - s75);
        low = static_cast<float>(s50 - spread);
        high = static_cast<float>(s50 + spread);
        median = static_cast<float>(s50);
    }
    if (n == 0) median = 0.0f;
    const double k = focalBaseline(m_calibration);
    // Pixels of the rectified disparity image: their size at a depth comes
    // from the rectified camera matrix.
    const cv::Mat rectified = data_abstraction::rectifiedCameraMatrix(m_calibration);
    const double fx = rectified.empty() ? 0.0 : rectified.at<double>(0, 0);
    const double fy = rectified.empty() ? 0.0 : rectified.at<double>(1, 1);
    // A pixel at depth z covers (z/fx)·(z/fy), and z = -16k/v for a raw value v, so it covers
    // 256·k²/(fx·fy·v²); the 256 is 16² from the sixteenths.
    const double factor = k * k / fx / fy * 256.0;
    out.area = n == 0 ? 0.0f : static_cast<float>(rawArea * factor);
    out.low = low * kSubpixel;
    out.high = high * kSubpixel;
    out.median = median * kSubpixel;
    return out;
}

RESULT MultiModalBlobClustering::process(const cv::Mat& mask, uint64_t /*timeStampMs*/, const cv::Mat& disparity,
                                         std::vector<HandBlobCandidate>& blobs)
{
    // m_disparity shares the caller's buffer, so the later maximum searches and the flood fill
    // only ever meet disparities of 0 or above.
    m_disparity = disparity;
    m_disparity.setTo(0, m_disparity < 0);
    m_mask = mask;

    std::vector<std::vector<cv::Point>> contours;
    // Contours come from the mask as handed in, before closing, and the clone keeps findContours
    // off the caller's buffer; only outer contours are kept, so a hole does not make a second
    // blob.
    cv::findContours(m_mask.clone(), contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);

    static const cv::Mat kClosing = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(5, 5));
    // A 5×5 square closing fills small gaps in place on the caller's mask; the default border
    // value keeps the image edge from affecting the result.
    cv::morphologyEx(m_mask, m_mask, cv::MORPH_CLOSE, kClosing, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT,
                     cv::morphologyDefaultBorderValue());
    // A 0/255 copy: statistics and pixel counts use the closed mask, while outlines stay those of
    // the unclosed one.
    const cv::Mat closed = m_mask > 0;

    std::vector<HandBlobCandidate> found;
    for (size_t i = 0; i < contours.size(); ++i) {
        cv::Rect rect = cv::boundingRect(contours[i]);
        rect.x = std::max(rect.x, 0);
        rect.y = std::max(rect.y, 0);
        // Boxes touching the right or bottom edge lose their last column or row: with 640 columns,
        // x = 600 and width 40 becomes width 39.
        if (rect.x + rect.width >= m_mask.cols) rect.width = m_mask.cols - rect.x - 1;
        if (rect.y + rect.height >= m_mask.rows) rect.height = m_mask.rows - rect.y - 1;

        const BlobStatistics stats = computeBlobStatistics(closed, m_disparity, rect);
        if (stats.area < m_areaRange.first) continue;
        // A blob above the area maximum is dropped only with the shallow check on and a depth
        // extent (far minus near depth of the range) under max_blob_depth; a large, deep blob
        // stays here.
        if (stats.area > m_areaRange.second && m_shallowCheck &&
            depthOf(stats.low) - depthOf(stats.high) < m_maxBlobDepth) {
            continue;
        }
        Candidate3D centre;
        // The centre is the middle of the bounding box at the median disparity, not the centroid
        // of the mask pixels.
        centre.u = static_cast<float>(rect.x + rect.width / 2);
        centre.v = static_cast<float>(rect.y + rect.height / 2);
        centre.d = stats.median;
        reproject(centre);
        const float depth = depthOf(stats.median);
        if (depth < static_cast<float>(m_minDistance) || depth > m_maxDistance) continue;

        HandBlobCandidate blob;
        blob.outline = contours[i];
        blob.weight = stats.area;
        // The contour's index in this frame, taken before merging and sorting change the order.
        blob.blobValue = static_cast<int32_t>(i);
        blob.disparityMin = stats.low;
        blob.disparityMax = stats.high;
        blob.blobScalar = stats.median;
        // Counts every non-zero pixel of the closed mask in the box, including pixels of other
        // blobs inside it; it weights centres when blobs merge.
        blob.pixelCount = rect.area() > 0 ? cv::countNonZero(m_mask(rect)) : 0;
        blob.centre = centre;
        blob.imageCentreX = centre.u;
        blob.imageCentreY = centre.v;
        blob.rect = rect;
        found.push_back(std::move(blob));
    }

    // Merging comes before sorting, so merged centres are ordered too.
    mergeCloseBlobs(found);
    std::sort(found.begin(), found.end(),
              [](const HandBlobCandidate& a, const HandBlobCandidate& b) { return a.centre.z < b.centre.z; });

    // Both box corners are placed at the disparity of the centre's depth and reprojected; the
    // spanned rectangle's area, truncated to an integer, must reach min_plane_area.
    if (m_planeCheck) {
        found.erase(std::remove_if(found.begin(), found.end(),
                                   [this](const HandBlobCandidate& blob) {
                                       const float d = disparityOf(blob.centre.z);
                                       Candidate3D p1, p2;
                                       p1.u = static_cast<float>(blob.rect.x);
                                       p1.v = static_cast<float>(blob.rect.y);
                                       p1.d = d;
                                       p2.u = static_cast<float>(blob.rect.x + blob.rect.width);
                                       p2.v = static_cast<float>(blob.rect.y + blob.rect.height);
                                       p2.d = d;
                                       reproject(p1);
                                       reproject(p2);
                                       const float area = std::fabs(p2.x - p1.x) * std::fabs(p2.y - p1.y);
                                       return static_cast<int32_t>(area) < m_minPlaneArea;
                                   }),
                    found.end());
    }
    if (m_componentCheck) removeLargeBlobComponents(found);
    // Tips are found after all filtering, only for blobs that are returned.
    for (HandBlobCandidate& blob : found) estimateBlobTip(blob);

    // Appended: blobs already in the caller's vector stay in front.
    blobs.insert(blobs.end(), found.begin(), found.end());
    return RESULT_OK;
}

void MultiModalBlobClustering::mergeCloseBlobs(std::vector<HandBlobCandidate>& blobs) const
{
    // Each blob absorbs every later blob closer than the proximity. b is not advanced after a
    // merge because erase shifts the next blob into slot b, and A's centre moves with each merge,
    // so later blobs are tested against the merged centre.
    for (size_t a = 0; a < blobs.size(); ++a) {
        size_t b = a + 1;
        while (b < blobs.size()) {
            HandBlobCandidate& A = blobs[a];
            const HandBlobCandidate& B = blobs[b];
            const float dx = A.centre.x - B.centre.x;
            const float dy = A.centre.y - B.centre.y;
            const float dz = A.centre.z - B.centre.z;
            const float distance2 = dx * dx + dy * dy + dz * dz;
            // Written as not-less-than so a NaN distance counts as far and never merges.
            if (!(static_cast<double>(distance2) < m_proximitySquared)) {
                ++b;
                continue;
            }
            std::vector<cv::Point> joined = A.outline;
            joined.insert(joined.end(), B.outline.begin(), B.outline.end());
            std::vector<cv::Point> hull;
            cv::convexHull(joined, hull, false, true);
            // The merged outline is the convex hull of both, so indentations between the two
            // shapes are filled.
            A.outline = std::move(hull);
            A.rect = cv::boundingRect(A.outline);
            // A keeps its own disparity range, median and blobValue; only outline, box, centre,
            // pixel count and weight take B in.
            const float total = static_cast<float>(A.pixelCount + B.pixelCount);
            // 300 and 100 pixels give w = 0.75, three quarters of the way toward A; two blobs
            // without pixels meet halfway.
            const float w = total > 0.0f ? static_cast<float>(A.pixelCount) / total : 0.5f;
            A.centre = A.centre * w + B.centre * (1.0f - w);
            A.pixelCount += B.pixelCount;
            A.weight += B.weight;
            blobs.erase(blobs.begin() + static_cast<std::ptrdiff_t>(b));
        }
    }
}

// For each blob, floods the disparity image from its nearest pixel over the connected pixels
// within a fixed range of it, and drops the blob when that surface, wherever it extends, exceeds
// the area maximum.
void MultiModalBlobClustering::removeLargeBlobComponents(std::vector<HandBlobCandidate>& blobs) const
{
    const double k = focalBaseline(getCache().m_physicalRoiHandler->getCalibData());
    cv::Mat disparity32;
    bool converted = false;
    std::vector<HandBlobCandidate> kept;
    kept.reserve(blobs.size());
    for (HandBlobCandidate& blob : blobs) {
        // An empty intersection leaves min and max at 0, and the blob is kept below.
        const cv::Rect rect = blob.rect & cv::Rect(0, 0, m_disparity.cols, m_disparity.rows);
        double minValue = 0.0, maxValue = 0.0;
        cv::Point maxLoc;
        if (!rect.empty()) {
            cv::Mat region = cv::Mat::zeros(m_disparity.size(), CV_8U);
            region(rect).setTo(255);
            // The maximum inside the box is the nearest point and seeds the fill.
            cv::minMaxLoc(m_disparity, &minValue, &maxValue, nullptr, &maxLoc, region);
        }
        const float minD = static_cast<float>(minValue) * kSubpixel;
        const float maxD = static_cast<float>(maxValue) * kSubpixel;
        if (maxD <= 0.0f) {
            kept.push_back(std::move(blob));
            continue;
        }
        const float zNear = depthOf(maxD);
        const float thickness = depthOf(minD) - zNear;
        const float zLimit = zNear + std::min(thickness, m_maxBlobDepth);
        // zLimit is the near depth plus the blob's thickness capped at max_blob_depth; zFar adds
        // one disparity step there, as dz = z²/(-k)·Δd. k = -60000, zLimit 600 and resolution 0.25
        // give 601.5.
        const float zFar = zLimit + zLimit * zLimit / static_cast<float>(-k) * m_disparityResolution;
        const float dFar = disparityOf(zFar);

        // The int32 copy is made at most once per call and only when a blob needs the fill.
        if (!converted) {
            m_disparity.convertTo(disparity32, CV_32S);
            converted = true;
        }
        // floodFill needs a mask two pixels larger than the image; a fresh mask per blob keeps one
        // fill from blocking the next, and MASK_ONLY with 255 << 8 leaves the image alone and
        // writes 255 in the mask.
        cv::Mat fill = cv::Mat::zeros(m_disparity.rows + 2, m_disparity.cols + 2, CV_8U);
        // In raw sixteenths and equal on both sides; with FIXED_RANGE each pixel is compared with
        // the seed, not its neighbour.
        const double tolerance = static_cast<double>((maxD - dFar) * 16.0f);
        cv::Rect filled;
        cv::floodFill(disparity32, fill, maxLoc, cv::Scalar(), &filled, cv::Scalar(tolerance), cv::Scalar(tolerance),
                      8 | cv::FLOODFILL_FIXED_RANGE | cv::FLOODFILL_MASK_ONLY | (255 << 8));
        // Dropping the one-pixel frame lines the component up with m_disparity for the statistics
        // over the filled box.
        const cv::Mat component = fill(cv::Rect(1, 1, m_disparity.cols, m_disparity.rows));
        const BlobStatistics stats = computeBlobStatistics(component, m_disparity, filled);
        if (stats.area > m_areaRange.second) continue;
        kept.push_back(std::move(blob));
    }
    blobs = std::move(kept);
}

void MultiModalBlobClustering::estimateBlobTip(HandBlobCandidate& blob) const
{
    // A blob without outline points keeps its earlier secondCandidate.
    if (blob.outline.empty()) return;
    // The first outline point on the topmost row; the next loop collects that row's left and right
    // outline x and the lowest outline y.
    cv::Point top = blob.outline.front();
    for (const cv::Point& p : blob.outline) {
        if (p.y < top.y) top = p;
    }
    int minX = top.x, maxX = top.x, bottom = top.y;
    for (const cv::Point& p : blob.outline) {
        if (p.y == top.y) {
            minX = std::min(minX, p.x);
            maxX = std::max(maxX, p.x);
        }
        bottom = std::max(bottom, p.y);
    }
    // At most 16 rows from the top: top 100 and bottom 180 give rows 100 to 115. The width maxX -
    // minX leaves out the rightmost top column, and a single top point gives an empty window and
    // the fallback.
    const int bottomLimited = std::min(bottom, top.y + 16);
    const cv::Rect window = cv::Rect(minX, top.y, maxX - minX, bottomLimited - top.y) &
                            cv::Rect(0, 0, m_disparity.cols, m_disparity.rows);

    Candidate3D tip;
    // An empty window or one without a mask pixel has no maximum; the top of
    // the outline is then the best guess, and it lies on the blob.
    tip.u = static_cast<float>(top.x);
    tip.v = static_cast<float>(top.y);
    if (!window.empty() && cv::countNonZero(m_mask(window)) > 0) {
        cv::Point at;
        // The nearest pixel of the closed mask within the window.
        cv::minMaxLoc(m_disparity(window), nullptr, nullptr, nullptr, &at, m_mask(window));
        tip.u = static_cast<float>(window.x + at.x);
        tip.v = static_cast<float>(window.y + at.y);
    }
    // The tip takes the blob's median disparity, not the one at the found pixel, so it shares the
    // blob's depth.
    tip.d = blob.blobScalar;
    reproject(tip);
    blob.secondCandidate = tip;
}

} // namespace halvern_sdk::zarun
