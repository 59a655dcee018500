// Depth blobs on synthetic masks and disparity images drawn through the
// generated calibration, at the listening resolution (whole-frame handler)
// and inside an interaction zone.

#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "tests/support/TestSink.h"
#include "tests/zarun/shared_modules/CacheTestSupport.h"
#include "zarun/pipeline/wakeuppipeline/listeningcoarsepipeline/MultiModalBlobClustering.h"

namespace halvern_sdk::test {
namespace {

using data_abstraction::Candidate3D;
using data_abstraction::HandBlobCandidate;
using data_abstraction::ParameterSet;
using zarun::DepthTemporalBlobDetector;
using zarun::MultiModalBlobClustering;
using zarun::PIPELINE_STATE;

// Every key, less `omit`.
ParameterSet blobParams(const std::string& omit = {})
{
    ParameterSet p;
    // Every value goes through this lambda, so one call leaves out just the key named by omit; the
    // init test uses that to drop each required key in turn.
    const auto put = [&](const std::string& key, const auto& value) {
        if (key != omit) p.set(key, value);
    };
    put("calibration_data", 0);
    // The range is wide enough that no drawn plate fails the area check unless a test narrows it.
    put("area_range_mm2", std::vector<float>{0.0f, 1.0e9f});
    put("max_blob_depth", 60.0f);
    put("min_plane_area", 0);
    // A zero radius keeps these setups from merging blobs: the merge test shows a pair joins only
    // when its squared centre distance falls strictly below the squared radius.
    put("clustering_proximity_mm", 0.0);
    put("disparity_resolution", 2.0f);
    put("do_plane_area_check", false);
    put("remove_large_shallow_moving_blobs", false);
    put("remove_large_blob_components", false);
    // This key, not max_blob_distance, sets the far cut. At 5000 the sort test drops blocks that
    // have no disparity as too far. Lowered to 400, it removes a plate lying at 420 to 480 mm.
    put("max_distance_mm", 5000.0f);
    put("min_blob_distance", 100);
    put("max_blob_distance", 700);
    return p;
}

// Members are destroyed in reverse order, so the detector held by base goes before the cache it
// was created on; detector is a non-owning downcast view of base and is valid as long as base is.
struct Detector {
    RectifiedCache rc;
    std::shared_ptr<DepthTemporalBlobDetector> base;
    MultiModalBlobClustering* detector = nullptr;

    explicit Detector(ParameterSet params = blobParams(), bool window = false)
    {
        // The zone is entered before the detector is created and initialised, so projections,
        // sizes and runs all see the handler in region state.
        if (window) rc.enterWindow(-150.0f, 150.0f, 400.0f, 500.0f);
        base = DepthTemporalBlobDetector::create("MULTI_MODAL_BLOB_CLUSTERING", PIPELINE_STATE(0), *rc.cache);
        // The factory returns the base type; the cast gives the concrete class whose statistics
        // and parameter getters the tests call.
        detector = dynamic_cast<MultiModalBlobClustering*>(base.get());
        EXPECT_NE(detector, nullptr);
        EXPECT_EQ(detector->init(params), RESULT_OK);
    }
    const zarun::PhysicalROIHandler& handler() const { return *rc.cache->m_physicalRoiHandler; }
    cv::Size size() const
    {
        // In region state the working image is the zone's ROI; otherwise it has half the handler's
        // columns and rows. Images of any other size would not match the projections.
        return handler().isRegionState() ? handler().getRoiSize()
                                         : cv::Size(static_cast<int>(handler().getHalfCols()),
                                                    static_cast<int>(handler().getHalfRows()));
    }
    // The working-image position of a 3-D point.
    Candidate3D project(float x, float y, float z) const
    {
        Candidate3D c;
        c.x = x;
        c.y = y;
        c.z = z;
        // The call must match the handler state, because in region state u and v are measured in
        // the ROI's image, which is what drawPlate and the centre test expect.
        if (handler().isRegionState()) {
            handler().project3Dto2DInROI(c);
        } else {
            handler().project3Dto2D(c);
        }
        return c;
    }
    std::vector<HandBlobCandidate> run(cv::Mat& mask, cv::Mat& disparity)
    {
        std::vector<HandBlobCandidate> blobs;
        // process takes mask and disparity by reference and changes them in place (the sort test
        // checks the closing and the clipping), so callers clone any images they reuse.
        EXPECT_EQ(detector->process(mask, 123, disparity, blobs), RESULT_OK);
        return blobs;
    }
};

// Disparities are stored in 16ths of a pixel, as the statistics test's 0.0625 scale confirms; for
// example 30.2 becomes lround(483.2) = 483.
int16_t sixteenths(float d) { return static_cast<int16_t>(std::lround(d * 16.0f)); }

// A fronto-parallel rectangle of w x h mm centred at (x, y, z): every pixel
// whose position lies inside its projection, at its disparity.
void drawPlate(const Detector& t, cv::Mat& mask, cv::Mat& disparity, float x, float y, float z, float w, float h)
{
    // Only two opposite corners are projected; the code fills the axis-aligned rectangle between
    // them, and min and max allow for either orientation of u and v.
    const Candidate3D a = t.project(x - w / 2, y - h / 2, z);
    const Candidate3D b = t.project(x + w / 2, y + h / 2, z);
    // Ceiling both ends takes the pixels whose integer position lies in the half-open span; for u
    // from 10.3 to 40.7 that is columns 11 to 40.
    const int c0 = static_cast<int>(std::ceil(std::min(a.u, b.u))), c1 = static_cast<int>(std::ceil(std::max(a.u, b.u)));
    const int r0 = static_cast<int>(std::ceil(std::min(a.v, b.v))), r1 = static_cast<int>(std::ceil(std::max(a.v, b.v)));
    // Intersecting with the image keeps a plate that reaches past the border from writing outside
    // it; a plate wholly outside gives an empty rectangle and draws nothing.
    const cv::Rect r = cv::Rect(c0, r0, c1 - c0, r1 - r0) & cv::Rect(0, 0, mask.cols, mask.rows);
    mask(r).setTo(255);
    // One disparity, taken from corner a, fills the whole rectangle, since every point of the
    // plate has the same z.
    disparity(r).setTo(sixteenths(a.d));
}

struct Images {
    cv::Mat mask;
    cv::Mat disparity;
    // Both images start at zero, and a zero disparity counts as no depth in the statistics.
    explicit Images(cv::Size size) : mask(cv::Mat::zeros(size, CV_8U)), disparity(cv::Mat::zeros(size, CV_16S)) {}
};

// Only the exact upper-case type string creates the detector: a case change, a trailing space or
// an empty string gives nullptr, and the factory holds a single entry. getName reports the base's
// name, not the type string.
TEST(MultiModalBlobClustering, FactoryAndModuleName)
{
    CapturingSink sink;
    RectifiedCache rc;
    auto detector = DepthTemporalBlobDetector::create("MULTI_MODAL_BLOB_CLUSTERING", PIPELINE_STATE(0), *rc.cache);
    ASSERT_NE(detector, nullptr);
    EXPECT_EQ(detector->getName(), "DepthTemporalBlobDetector");
    EXPECT_NE(dynamic_cast<MultiModalBlobClustering*>(detector.get()), nullptr);
    ASSERT_EQ(DepthTemporalBlobDetector::factory().entries().size(), 1u);
    for (const char* type : {"multi_modal_blob_clustering", "MULTI_MODAL_BLOB_CLUSTERING ", ""}) {
        EXPECT_EQ(DepthTemporalBlobDetector::create(type, PIPELINE_STATE(0), *rc.cache), nullptr) << type;
    }
    EXPECT_EQ(sink.count(), 0u);
}

TEST(MultiModalBlobClustering, InitRefusesMissingAndMalformedKeys)
{
    RectifiedCache rc;
    // max_distance_mm is not in this list because its absence logs a different message, checked
    // next.
    const char* tested[] = {"calibration_data", "area_range_mm2", "max_blob_depth", "min_plane_area",
                            "clustering_proximity_mm", "disparity_resolution", "do_plane_area_check",
                            "remove_large_shallow_moving_blobs", "remove_large_blob_components",
                            "min_blob_distance", "max_blob_distance"};
    for (const char* key : tested) {
        CapturingSink sink;
        MultiModalBlobClustering detector(PIPELINE_STATE(0), *rc.cache);
        ParameterSet p = blobParams(key);
        EXPECT_EQ(detector.init(p), RESULT_BAD_PARAMETER) << key;
        // Every other key is present, so the logged not-found message must name exactly the
        // dropped one.
        EXPECT_TRUE(sink.has(std::string("Parameter ") + key + " not found!", 2)) << key;
    }
    {
        // Used to throw out of init and take the detection thread with it.
        CapturingSink sink;
        MultiModalBlobClustering detector(PIPELINE_STATE(0), *rc.cache);
        ParameterSet p = blobParams("max_distance_mm");
        EXPECT_EQ(detector.init(p), RESULT_BAD_PARAMETER);
        EXPECT_TRUE(sink.has("The parameter max_distance_mm is not defined.", 2));
    }
    {
        CapturingSink sink;
        MultiModalBlobClustering detector(PIPELINE_STATE(0), *rc.cache);
        ParameterSet p = blobParams();
        // Three values where two are required: init rejects the range by its size.
        p.set("area_range_mm2", std::vector<float>{1.0f, 2.0f, 3.0f});
        EXPECT_EQ(detector.init(p), RESULT_BAD_PARAMETER);
        EXPECT_TRUE(sink.has("area_range must be a vector<double> of size 2", 2));
        EXPECT_EQ(detector.areaMax(), 0.0f);  // the range keeps its values
    }
    {
        CapturingSink sink;
        MultiModalBlobClustering detector(PIPELINE_STATE(0), *rc.cache);
        ParameterSet p = blobParams();
        p.set("max_distance_mm", 700);  // INT where FLOAT is due
        EXPECT_EQ(detector.init(p), RESULT_BAD_PARAMETER);
        // A wrong type must fail with exactly one logged message.
        EXPECT_EQ(sink.count(), 1u);
    }
    CapturingSink sink;
    MultiModalBlobClustering detector(PIPELINE_STATE(0), *rc.cache);
    ParameterSet p = blobParams();
    p.set("clustering_proximity_mm", 30.0);
    EXPECT_EQ(detector.init(p), RESULT_OK);
    // The radius is stored squared: 30 mm gives 900, the value the merge test's squared distances
    // are set against.
    EXPECT_EQ(detector.proximitySquared(), 900.0);
    EXPECT_EQ(detector.maxDistance(), 5000.0f);
}

TEST(MultiModalBlobClustering, AreaOfAFrontoParallelPlateMatchesItsSize)
{
    CapturingSink sink;
    // Each plate runs in both handler states, but the skip below keeps the three large plates for
    // the whole frame and only the 100 x 60 mm plate for the zone.
    for (const bool window : {false, true}) {
        Detector t(blobParams(), window);
        struct Plate {
            float x, y, z, w, h;
        };
        for (const Plate& plate : {Plate{0, 0, 450, 300, 200}, Plate{-40, 30, 380, 180, 220},
                                   Plate{30, -20, 600, 300, 240}, Plate{10, 0, 370, 100, 60}}) {
            // The zone's window holds the small plate only; its working
            // disparities are positive only in front of the zone's near side.
            if (window != (plate.w == 100.0f)) continue;
            SCOPED_TRACE(::testing::Message() << "window " << window << " z " << plate.z);
            Images im(t.size());
            drawPlate(t, im.mask, im.disparity, plate.x, plate.y, plate.z, plate.w, plate.h);
            const auto blobs = t.run(im.mask, im.disparity);
            ASSERT_EQ(blobs.size(), 1u);
            if (!window) {
                // The weight is the blob's area in mm²: a 300 x 200 plate must give 60000 within
                // 1200. This is checked only for the whole frame.
                EXPECT_NEAR(blobs[0].weight, plate.w * plate.h, 0.02 * plate.w * plate.h);
            }
            // The depth must match within 1 %, so 450 mm allows 4.5 mm either way.
            EXPECT_NEAR(blobs[0].centre.z, plate.z, 0.01 * plate.z);
        }
    }
    EXPECT_EQ(sink.count(), 0u);
}

TEST(MultiModalBlobClustering, StatisticsUseTheSpreadAroundTheMedian)
{
    CapturingSink sink;
    Detector t;
    struct Case {
        const char* name;
        std::vector<int16_t> values;  // row-major within a 3 x 3 block; <= 0 does not count
        float area0, low, high, median;
        bool empty;
    };
    // The expected limits are the median minus and plus a spread. For nine, the eight sorted
    // values have a lower-middle median of 400; their deviations from it sort to 0, 100, 100, 250,
    // ..., with 250 at the same index, giving 150 and 650. With 320 and 640, the lower middle 320
    // and a zero spread give 320 throughout. With no values, low and high stay at the int16
    // extremes and the median and area at 0.
    const Case cases[] = {
        // The last value (5000) stays out of the sort.
        {"nine", {100, 150, 300, 400, 500, 900, 1000, 1200, 5000}, 0, 150, 650, 400, false},
        {"one", {0, 0, 0, 0, 480, 0, 0, 0, -5}, 0, 480, 480, 480, false},
        {"two", {0, 320, 0, 0, 0, 0, 0, 640, 0}, 0, 320, 320, 320, false},
        {"none", {0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 32767, -32768, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat mask(5, 5, CV_8U, cv::Scalar(0));
        cv::Mat disparity(5, 5, CV_16S, cv::Scalar(0));
        mask(cv::Rect(1, 1, 3, 3)).setTo(255);
        // Values are laid row-major into the block at (1, 1): i / 3 is the row and i % 3 the
        // column.
        for (int i = 0; i < 9; ++i) disparity.at<int16_t>(1 + i / 3, 1 + i % 3) = c.values[static_cast<size_t>(i)];
        const auto s = t.detector->computeBlobStatistics(mask, disparity, cv::Rect(1, 1, 3, 3));
        // The statistics come back in pixels, the stored 16ths times 0.0625.
        EXPECT_EQ(s.low, c.low * 0.0625f);
        EXPECT_EQ(s.high, c.high * 0.0625f);
        EXPECT_EQ(s.median, c.median * 0.0625f);
        if (c.empty) {
            EXPECT_EQ(s.area, 0.0f);
        } else {
            EXPECT_GT(s.area, 0.0f);
        }
    }
    // A rectangle reaching past the image counts what lies inside.
    cv::Mat mask(4, 4, CV_8U, cv::Scalar(255));
    cv::Mat disparity(4, 4, CV_16S, cv::Scalar(480));
    const auto inside = t.detector->computeBlobStatistics(mask, disparity, cv::Rect(0, 0, 4, 4));
    const auto past = t.detector->computeBlobStatistics(mask, disparity, cv::Rect(2, 2, 10, 10));
    // The full rectangle covers all 16 pixels, while the second one clips to the 2 x 2 corner, so
    // its area is a quarter.
    EXPECT_FLOAT_EQ(past.area * 4.0f, inside.area);
    EXPECT_EQ(sink.count(), 0u);
}

TEST(MultiModalBlobClustering, CentreIsTheRectangleCentreAtTheMedianInBothHandlerStates)
{
    CapturingSink sink;
    for (const bool window : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "window " << window);
        Detector t(blobParams(), window);
        Images im(t.size());
        const cv::Rect r(40, 30, 41, 60);  // odd width: integer halves
        im.mask(r).setTo(255);
        // Inside the zone, working disparities are positive in front of its near side.
        const float z = window ? 370.0f : 450.0f;
        im.disparity(r).setTo(sixteenths(t.project(0, 0, z).d));
        // The top five rows are 20 mm nearer. With 55 of 60 rows at z, the median, and with it
        // centre.d and blobScalar, keeps z's disparity.
        im.disparity(cv::Rect(40, 30, 41, 5)).setTo(sixteenths(t.project(0, 0, z - 20).d));
        const auto blobs = t.run(im.mask, im.disparity);
        ASSERT_EQ(blobs.size(), 1u);
        const HandBlobCandidate& b = blobs[0];
        EXPECT_EQ(b.rect, r);
        // The centre is the rectangle's corner plus its integer half sizes: 40 + 41 / 2 = 60 and
        // 30 + 60 / 2 = 60, the same values as imageCentreX and imageCentreY.
        EXPECT_EQ(b.centre.u, 40.0f + 20.0f);
        EXPECT_EQ(b.centre.v, 30.0f + 30.0f);
        EXPECT_EQ(b.centre.d, b.blobScalar);
        EXPECT_EQ(b.imageCentreX, 60.0f);
        EXPECT_EQ(b.imageCentreY, 60.0f);
        // The 3-D centre must be exactly the reprojection of (u, v, d), using the handler call
        // that matches the state.
        Candidate3D expected = b.centre;
        if (window) {
            t.handler().reproject2DInROIto3D(expected);
        } else {
            t.handler().reproject2Dto3D(expected);
        }
        EXPECT_FLOAT_EQ(b.centre.x, expected.x);
        EXPECT_FLOAT_EQ(b.centre.y, expected.y);
        EXPECT_FLOAT_EQ(b.centre.z, expected.z);
        EXPECT_NEAR(b.centre.z, z, 5.0f);
        // Every masked pixel counts, 41 x 60 = 2460, and the only blob carries blobValue 0.
        EXPECT_EQ(b.pixelCount, r.area());
        EXPECT_EQ(b.blobValue, 0);
        // This lets the extremes be equal, up to a tiny tolerance.
        EXPECT_GT(b.disparityMax, b.disparityMin - 1e-6f);
    }
    EXPECT_EQ(sink.count(), 0u);
}

TEST(MultiModalBlobClustering, FiltersByAreaDepthExtentDistanceAndPlane)
{
    CapturingSink sink;
    // A 120 x 160 mm plate around 450 mm (about 19200 mm²), tilted so that
    // its rows run from 420 to 480 mm.
    const auto draw = [](const Detector& t, Images& im) {
        drawPlate(t, im.mask, im.disparity, 0, 0, 450, 120, 160);
        // The flat drawing supplies the plate's pixels. Each row of their bounding rectangle is
        // then overwritten with a depth stepping from 420 mm on the first row to 480 mm on the
        // last, which needs at least two rows.
        const cv::Rect r = cv::boundingRect(im.mask);
        for (int row = 0; row < r.height; ++row) {
            const float z = 420.0f + 60.0f * static_cast<float>(row) / static_cast<float>(r.height - 1);
            im.disparity(cv::Rect(r.x, r.y + row, r.width, 1)).setTo(sixteenths(t.project(0, 0, z).d));
        }
    };
    struct Case {
        const char* name;
        std::function<void(ParameterSet&)> configure;
        bool kept;
    };
    // The area maximum removes a blob only when remove_large_shallow_moving_blobs is on and the
    // blob's depth extent (at most 60 mm here) is below max_blob_depth: 1 mm keeps it, 500 mm
    // removes it. The 420 mm near edge fails a 500 mm minimum. The plane check passes at 15000 but
    // fails at 25000, against about 19200 mm².
    const Case cases[] = {
        {"inside every limit", [](ParameterSet&) {}, true},
        {"below the area minimum", [](ParameterSet& p) { p.set("area_range_mm2", std::vector<float>{30000, 1e9f}); },
         false},
        {"large, shallow check off", [](ParameterSet& p) { p.set("area_range_mm2", std::vector<float>{0, 1000}); },
         true},
        {"large and thick",
         [](ParameterSet& p) {
             p.set("area_range_mm2", std::vector<float>{0, 1000});
             p.set("remove_large_shallow_moving_blobs", true);
             p.set("max_blob_depth", 1.0f);
         },
         true},
        {"large and thin",
         [](ParameterSet& p) {
             p.set("area_range_mm2", std::vector<float>{0, 1000});
             p.set("remove_large_shallow_moving_blobs", true);
             p.set("max_blob_depth", 500.0f);
         },
         false},
        {"nearer than the minimum distance", [](ParameterSet& p) { p.set("min_blob_distance", 500); }, false},
        {"farther than the maximum distance", [](ParameterSet& p) { p.set("max_distance_mm", 400.0f); }, false},
        {"the far key has no effect", [](ParameterSet& p) { p.set("max_blob_distance", 1); }, true},
        {"plane above the minimum",
         [](ParameterSet& p) {
             p.set("do_plane_area_check", true);
             p.set("min_plane_area", 15000);
         },
         true},
        {"plane below the minimum",
         [](ParameterSet& p) {
             p.set("do_plane_area_check", true);
             p.set("min_plane_area", 25000);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ParameterSet p = blobParams();
        c.configure(p);
        // Each case gets a fresh detector, since the parameters are read at init.
        Detector t(p);
        Images im(t.size());
        draw(t, im);
        EXPECT_EQ(t.run(im.mask, im.disparity).size(), c.kept ? 1u : 0u);
    }
    EXPECT_EQ(sink.count(), 0u);
}

TEST(MultiModalBlobClustering, ComponentFilterRemovesABlobOnALargeNearSurface)
{
    CapturingSink sink;
    ParameterSet p = blobParams();
    p.set("area_range_mm2", std::vector<float>{0.0f, 40000.0f});
    p.set("remove_large_blob_components", true);
    // An infinite far limit keeps a blob without any positive disparity from being dropped as too
    // far, which the last case needs.
    p.set("max_distance_mm", std::numeric_limits<float>::infinity());
    Detector t(p);

    // A hand-sized mask blob on a wall at the same depth that reaches far past it.
    Images onWall(t.size());
    // The whole image is first a wall at 500 mm, and the plate is then drawn on it at the same
    // depth, so the blob's surroundings share its disparity.
    onWall.disparity.setTo(sixteenths(t.project(0, 0, 500).d));
    drawPlate(t, onWall.mask, onWall.disparity, 0, 0, 500, 100, 150);
    // At 15000 mm² the blob is within the area range, so the component filter alone removes it.
    EXPECT_EQ(t.run(onWall.mask, onWall.disparity).size(), 0u);

    // The same blob in front of nothing stays.
    Images free(t.size());
    drawPlate(t, free.mask, free.disparity, 0, 0, 500, 100, 150);
    EXPECT_EQ(t.run(free.mask, free.disparity).size(), 1u);

    // A blob whose rectangle holds no positive disparity is kept.
    Images none(t.size());
    none.mask(cv::Rect(50, 50, 30, 30)).setTo(255);
    // Negative disparities count as none, so the blob has no depth and a weight of 0, yet it
    // stays.
    none.disparity(cv::Rect(50, 50, 30, 30)).setTo(-3);
    const auto kept = t.run(none.mask, none.disparity);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].weight, 0.0f);
    EXPECT_EQ(sink.count(), 0u);
}

TEST(MultiModalBlobClustering, CloseBlobsMergeIntoTheEarlierRecordExactlyAtTheRadiusTheyStayApart)
{
    CapturingSink sink;
    Detector probe;
    Images im(probe.size());
    // Same rows and disparity: the centres differ in x only.
    const int16_t d = sixteenths(probe.project(0, 0, 450).d);
    // The rectangles end at column 89 and start at 114, a gap the 5 x 5 closing cannot bridge, so
    // the default run sees two blobs.
    const cv::Rect big(60, 80, 30, 40), small(114, 80, 20, 40);
    for (const cv::Rect& r : {big, small}) {
        im.mask(r).setTo(255);
        im.disparity(r).setTo(d);
    }
    // Runs change their images in place, so each run gets its own copies of the original drawing.
    cv::Mat mask0 = im.mask.clone(), disparity0 = im.disparity.clone();
    const auto apart = probe.run(mask0, disparity0);
    ASSERT_EQ(apart.size(), 2u);
    const float dx = apart[0].centre.x - apart[1].centre.x, dy = apart[0].centre.y - apart[1].centre.y,
                dz = apart[0].centre.z - apart[1].centre.z;
    const float distance2 = dx * dx + dy * dy + dz * dz;
    // A radius whose square is exactly that distance.
    double radius = std::sqrt(static_cast<double>(distance2));
    // The square root rounds, so the value and its neighbours below and above are tried for one
    // whose double square equals the float distance exactly.
    for (double candidate : {radius, std::nextafter(radius, 0.0), std::nextafter(radius, 1e9)}) {
        if (candidate * candidate == static_cast<double>(distance2)) radius = candidate;
    }
    ASSERT_EQ(radius * radius, static_cast<double>(distance2)) << "pick other rectangles";

    {
        ParameterSet p = blobParams();
        p.set("clustering_proximity_mm", radius);
        Detector t(p);
        cv::Mat m = im.mask.clone(), dd = im.disparity.clone();
        // At exactly the radius the pair stays apart: merging needs a squared distance strictly
        // below the squared radius.
        EXPECT_EQ(t.run(m, dd).size(), 2u);
    }
    ParameterSet p = blobParams();
    // The next double above the radius is enough to merge them.
    p.set("clustering_proximity_mm", std::nextafter(radius, 1e9));
    Detector t(p);
    cv::Mat m = im.mask.clone(), dd = im.disparity.clone();
    const auto merged = t.run(m, dd);
    ASSERT_EQ(merged.size(), 1u);
    // A is the record with the lower blobValue, the one the merge keeps.
    const HandBlobCandidate& A = apart[0].blobValue < apart[1].blobValue ? apart[0] : apart[1];
    const HandBlobCandidate& B = apart[0].blobValue < apart[1].blobValue ? apart[1] : apart[0];
    const HandBlobCandidate& out = merged[0];
    EXPECT_EQ(out.blobValue, A.blobValue);
    EXPECT_EQ(out.pixelCount, A.pixelCount + B.pixelCount);
    EXPECT_FLOAT_EQ(out.weight, A.weight + B.weight);
    // The centre is weighted by pixel count: 1200 and 800 pixels give w = 0.6.
    const float w = static_cast<float>(A.pixelCount) / static_cast<float>(A.pixelCount + B.pixelCount);
    EXPECT_FLOAT_EQ(out.centre.x, w * A.centre.x + (1 - w) * B.centre.x);
    EXPECT_FLOAT_EQ(out.centre.u, w * A.centre.u + (1 - w) * B.centre.u);
    EXPECT_EQ(out.centre.confidence, data_abstraction::UNSET_COORDINATE);
    // The outline is the hull of both: it spans both rectangles.
    EXPECT_EQ(out.rect, big | small);
    EXPECT_TRUE(cv::isContourConvex(out.outline));
    // What the earlier record keeps of its own.
    EXPECT_EQ(out.imageCentreX, A.imageCentreX);
    EXPECT_EQ(out.blobScalar, A.blobScalar);
    EXPECT_EQ(sink.count(), 0u);
}

TEST(MultiModalBlobClustering, SortsByDepthAndLeavesTheCallersImagesClosedAndClipped)
{
    CapturingSink sink;
    Detector t;
    Images im(t.size());
    const float depths[] = {520, 380, 450};
    for (int i = 0; i < 3; ++i) {
        // Three 40 x 50 blocks at columns 20, 110 and 200 are drawn out of depth order, so the
        // output order must come from sorting.
        const cv::Rect r(20 + 90 * i, 60, 40, 50);
        im.mask(r).setTo(255);
        im.disparity(r).setTo(sixteenths(t.project(0, 0, depths[i]).d));
    }
    // Two blocks 2 px apart that the 5 x 5 closing joins, and negative disparities.
    im.mask(cv::Rect(20, 150, 10, 10)).setTo(255);
    im.mask(cv::Rect(32, 150, 10, 10)).setTo(255);
    im.disparity(cv::Rect(0, 200, 50, 10)).setTo(-40);
    cv::Mat expectedMask;
    // The expected images are computed before the run, because the run works on the same buffers.
    cv::morphologyEx(im.mask, expectedMask, cv::MORPH_CLOSE, cv::getStructuringElement(cv::MORPH_RECT, {5, 5}));
    cv::Mat expectedDisparity = cv::max(im.disparity, 0);

    // These headers share im's data, so the checks on im below see what process did to the
    // caller's images.
    cv::Mat mask = im.mask, disparity = im.disparity;  // the caller's buffers
    const auto blobs = t.run(mask, disparity);
    ASSERT_EQ(blobs.size(), 3u);  // the two small blocks have no disparity: too far
    // The order is ascending z, nearest first, which is the 380 mm block.
    EXPECT_LT(blobs[0].centre.z, blobs[1].centre.z);
    EXPECT_LT(blobs[1].centre.z, blobs[2].centre.z);
    EXPECT_NEAR(blobs[0].centre.z, 380.0f, 4.0f);
    EXPECT_EQ(cv::countNonZero(im.mask != expectedMask), 0);
    // Row 155, column 31 lies in the gap between the two small blocks and must now be closed.
    EXPECT_EQ(im.mask.at<uint8_t>(155, 31), 255);
    EXPECT_EQ(cv::countNonZero(im.disparity != expectedDisparity), 0);

    // An all-zero mask: nothing, and 0.
    Images empty(t.size());
    // An all-zero mask must yield no blobs while process still returns RESULT_OK.
    EXPECT_TRUE(t.run(empty.mask, empty.disparity).empty());
    EXPECT_EQ(sink.count(), 0u);
}

TEST(MultiModalBlobClustering, TipIsTheNearestPixelBelowTheTopOrTheTopItself)
{
    CapturingSink sink;
    Detector t;
    // far and near differ by 30 mm in depth, both in 16ths of a pixel.
    const int16_t far = sixteenths(t.project(0, 0, 500).d), near = sixteenths(t.project(0, 0, 470).d);

    // A flat top row: the tip is the nearest masked pixel of the band under it.
    Images flat(t.size());
    const cv::Rect r(100, 50, 30, 60);
    flat.mask(r).setTo(255);
    // The rectangle covers rows 50 to 109 and columns 100 to 129, all far except one nearer pixel
    // eight rows below the top.
    flat.disparity(r).setTo(far);
    flat.disparity.at<int16_t>(58, 110) = near;
    auto blobs = t.run(flat.mask, flat.disparity);
    ASSERT_EQ(blobs.size(), 1u);
    // The tip takes that nearer pixel's position, but its disparity is the blob's, so its depth
    // stays within 1 mm of the centre's.
    EXPECT_EQ(blobs[0].secondCandidate.u, 110.0f);
    EXPECT_EQ(blobs[0].secondCandidate.v, 58.0f);
    EXPECT_EQ(blobs[0].secondCandidate.d, blobs[0].blobScalar);
    EXPECT_NEAR(blobs[0].secondCandidate.z, blobs[0].centre.z, 1.0f);

    // A pointed top: a single contour point on the top row gives an empty
    // window, and the tip is that point, on the blob.
    Images pointed(t.size());
    const std::vector<cv::Point> triangle{{150, 40}, {120, 120}, {180, 120}};
    cv::fillConvexPoly(pointed.mask, triangle, cv::Scalar(255));
    // Disparity is set only on the triangle's pixels.
    pointed.disparity.setTo(far, pointed.mask);
    blobs = t.run(pointed.mask, pointed.disparity);
    ASSERT_EQ(blobs.size(), 1u);
    // The tip is the apex (150, 40), and the mask check at row 40, column 150 confirms it lies on
    // the blob.
    EXPECT_EQ(blobs[0].secondCandidate.u, 150.0f);
    EXPECT_EQ(blobs[0].secondCandidate.v, 40.0f);
    EXPECT_EQ(pointed.mask.at<uint8_t>(40, 150), 255);
    EXPECT_EQ(sink.count(), 0u);
}

} // namespace
} // namespace halvern_sdk::test
