// The hysteresis mover over an interaction-zone handler in the tracking
// state: when it moves the zone, how it adopts a zone set from outside, and
// the warnings it raises near the edges of view and range.
#include "zarun/moving/roi_mover/HysteresisRoiMover.h"

#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include "tests/support/TestSink.h"
#include "tests/zarun/api/EngineHarness.h"
#include "tests/zarun/shared_modules/CacheTestSupport.h"
#include "tests/zarun/tracking/TailHandlerSupport.h"
#include "zarun/shared_modules/ZarunCache.h"

namespace halvern_sdk::test {
namespace {

using data_abstraction::ListTrackerCandidates;
using data_abstraction::ParameterSet;
using data_abstraction::PhysicalROI;
using data_abstraction::TrackerCandidate;
using zarun::HysteresisRoiMover;

// The mover's keys: an internal area of 80 x 60 x 60 mm in a zone of
// 200 x 180 x 160 mm, 250 .. 700 mm, warning bands of 20 px, 20 px and
// 20 mm with 10 rows off the bottom, half-way smoothing, no downward shift
// and a no-moving band of 30 px.
ParameterSet moverParams()
{
    ParameterSet p;
    p.set("roi_size_internal_area", std::vector<float>{80.0f, 60.0f, 60.0f});
    p.set("min_supported_distance", 250);
    p.set("max_supported_distance", 700);
    p.set("margin_fov_warning", std::vector<float>{20.0f, 20.0f, 20.0f});
    p.set("smoothed_update_alpha", 0.5f);
    p.set("margin_fov_warning_bottom_increment", 10.0f);
    p.set("downward_shift", 0.0f);
    p.set("pixel_margin_fov_no_moving", std::vector<int>{30, 30});
    p.set("roi_width_tracking_xyz", std::vector<float>{200.0f, 180.0f, 160.0f});
    return p;
}

ParameterSet without(const ParameterSet& params, const std::string& key)
{
    ParameterSet kept;
    for (const auto& [k, v] : params.entries()) {
        if (k != key) kept.set(k, v);
    }
    return kept;
}

TEST(HysteresisRoiMover, InitReadsItsKeysAndChecksTheirSizes)
{
    const auto with = [](const std::string& key, auto value) {
        ParameterSet p = moverParams();
        p.set(key, value);
        return p;
    };
    const struct {
        const char* what;
        ParameterSet params;
        RESULT result;
        const char* message; // the level-2 report, when failing
    } cases[] = {
        {"every key", moverParams(), RESULT_OK, nullptr},
        {"no internal area", without(moverParams(), "roi_size_internal_area"), RESULT_BAD_PARAMETER,
         "Parameter roi_size_internal_area not found!"},
        {"no downward shift", without(moverParams(), "downward_shift"), RESULT_BAD_PARAMETER,
         "Parameter downward_shift not found!"},
        // Read like every other key, not left to throw.
        {"no no-moving band", without(moverParams(), "pixel_margin_fov_no_moving"), RESULT_BAD_PARAMETER,
         "Parameter pixel_margin_fov_no_moving not found!"},
        {"no zone size at all", without(moverParams(), "roi_width_tracking_xyz"), RESULT_BAD_PARAMETER,
         "Parameter roi_width_xyz not found!"},
        {"a two-axis internal area", with("roi_size_internal_area", std::vector<float>{80.0f, 60.0f}),
         RESULT_BAD_PARAMETER, "roi_size_internal_area, roi_size and interaction_bb_size should contain 3 elements"},
        {"a two-axis zone", with("roi_width_tracking_xyz", std::vector<float>{200.0f, 180.0f}), RESULT_BAD_PARAMETER,
         "roi_size_internal_area, roi_size and interaction_bb_size should contain 3 elements"},
        {"an internal area wider than the zone", with("roi_size_internal_area", std::vector<float>{201.0f, 60.0f, 60.0f}),
         RESULT_BAD_PARAMETER, "roi_size_internal_area elements should be < roi_size elements"},
        {"an internal area as large as the zone", with("roi_size_internal_area", std::vector<float>{200.0f, 180.0f, 160.0f}),
         RESULT_OK, nullptr},
        {"two warning margins", with("margin_fov_warning", std::vector<float>{20.0f, 20.0f}), RESULT_BAD_PARAMETER,
         "margin_fov_warning should contain 3 elements"},
        {"three no-moving margins", with("pixel_margin_fov_no_moving", std::vector<int>{30, 30, 30}),
         RESULT_BAD_PARAMETER, "pixel_margin_fov_no_moving should contain 2 elements"},
        {"zero margins", with("margin_fov_warning", std::vector<float>{0.0f, 0.0f, 0.0f}), RESULT_OK, nullptr},
    };
    for (const auto& c : cases) {
        CapturingSink sink;
        TrackingHandlerCache rig;
        HysteresisRoiMover mover(zarun::TRACKING, *rig.cache);
        ParameterSet params = c.params;
        EXPECT_EQ(mover.init(params), c.result) << c.what;
        if (c.message != nullptr) {
            EXPECT_TRUE(sink.has(c.message, 2)) << c.what;
        } else {
            EXPECT_EQ(sink.count(), 0u) << c.what;
            EXPECT_EQ(mover.smoothedCentre(), cv::Vec3f(0.0f, 0.0f, -1.0f)) << c.what;
        }
    }

    // The tracking zone size wins over the listening one.
    CapturingSink sink;
    TrackingHandlerCache rig;
    for (const bool tracking : {true, false}) {
        HysteresisRoiMover mover(zarun::TRACKING, *rig.cache);
        ParameterSet p = tracking ? moverParams() : without(moverParams(), "roi_width_tracking_xyz");
        p.set("roi_width_xyz", std::vector<float>{100.0f, 110.0f, 120.0f});
        ASSERT_EQ(mover.init(p), RESULT_OK);
        EXPECT_EQ(mover.roiSize(), tracking ? cv::Vec3f(200.0f, 180.0f, 160.0f) : cv::Vec3f(100.0f, 110.0f, 120.0f));
    }
}

// FINGER_OUTSIDE_IZ as the callback saw it.
struct Warnings {
    std::mutex mutex;
    struct Seen {
        int32_t side;
        float magnitude;
        size_t size;
        bool otherThread;
    };
    std::vector<Seen> seen;
    int foreign = 0;
};

zarun::EventCallback recordInto(const std::shared_ptr<Warnings>& record)
{
    const std::thread::id caller = std::this_thread::get_id();
    return [record, caller](zarun::ZARUN_EVENT event, void* data, size_t size) {
        std::lock_guard<std::mutex> lock(record->mutex);
        if (event != zarun::FINGER_OUTSIDE_IZ || data == nullptr || size != 8) {
            ++record->foreign;
            return RESULT_OK;
        }
        int32_t side = 0;
        float magnitude = 0.0f;
        std::memcpy(&side, data, 4);
        std::memcpy(&magnitude, static_cast<const char*>(data) + 4, 4);
        record->seen.push_back({side, magnitude, size, std::this_thread::get_id() != caller});
        return RESULT_OK;
    };
}

// Waits (bounded) until every event thread has let go of its copy of the
// callback, and with it of the record.
bool settle(std::shared_ptr<Warnings>& record, double seconds = 30.0)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (record.use_count() > 1) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A mover over a handler in the tracking state whose zone, set from outside,
// is the 200 x 180 x 160 mm box around (0, 0, 400).
struct MoverRig {
    TrackingHandlerCache handlerCache;
    HysteresisRoiMover mover{zarun::TRACKING, *handlerCache.cache};
    std::shared_ptr<Warnings> warnings = std::make_shared<Warnings>();

    explicit MoverRig(ParameterSet params = moverParams())
    {
        setZone({0.0f, 0.0f, 400.0f});
        EXPECT_EQ(mover.init(params), RESULT_OK);
    }
    ~MoverRig()
    {
        mover.m_eventCallback = nullptr;
        EXPECT_TRUE(settle(warnings));
    }

    const zarun::PhysicalROIHandler& handler() const { return handlerCache.handler(); }

    // What the switch to tracking does with a new wake-up zone.
    void setZone(const cv::Vec3f& centre)
    {
        PhysicalROI zone;
        zone.box3D = box(centre[0] - 100.0f, centre[0] + 100.0f, centre[1] - 90.0f, centre[1] + 90.0f,
                         centre[2] - 80.0f, centre[2] + 80.0f);
        ASSERT_EQ(handlerCache.cache->m_physicalRoiHandler->update(zone, zarun::ROI_HANDLER_WINDOW), RESULT_OK);
    }

    RESULT see(const cv::Vec3f& tip)
    {
        ListTrackerCandidates list;
        TrackerCandidate c;
        c.x = tip[0];
        c.y = tip[1];
        c.z = tip[2];
        list.add(c);
        return mover.process(data_abstraction::ZarunFrame(), list, nullptr);
    }

    RESULT seeNothing() { return mover.process(data_abstraction::ZarunFrame(), ListTrackerCandidates(), nullptr); }

    cv::Vec3f zoneMiddle() const
    {
        const BoundingBox3D& b = handler().getRoi().box3D;
        return {(b.xRange.first + b.xRange.second) / 2.0f, (b.yRange.first + b.yRange.second) / 2.0f,
                (b.zRange.first + b.zRange.second) / 2.0f};
    }
};

void expectNear(const cv::Vec3f& got, const cv::Vec3f& want, const std::string& what)
{
    EXPECT_LT(cv::norm(got - want), 0.01) << what << ": (" << got[0] << ", " << got[1] << ", " << got[2]
                                          << "), want (" << want[0] << ", " << want[1] << ", " << want[2] << ")";
}

// The internal area is 80 x 60 x 60 mm around the smoothed centre, which
// starts on the adopted zone's centre (0, 0, 400). A move re-centres the
// zone half-way (alpha 0.5) to the finger, taking the downward shift off
// the height.
TEST(HysteresisRoiMover, MovesTheZoneOnlyWhenTheFingerLeavesTheInternalArea)
{
    const auto shifted = [](float shift, std::vector<int> noMoving = {30, 30}) {
        ParameterSet p = moverParams();
        p.set("downward_shift", shift);
        p.set("pixel_margin_fov_no_moving", noMoving);
        return p;
    };
    const struct {
        const char* what;
        ParameterSet params;
        cv::Vec3f tip;
        bool moved;
        cv::Vec3f zone; // the zone's middle after the call
    } cases[] = {
        {"inside on every axis", moverParams(), {30.0f, -25.0f, 425.0f}, false, {0.0f, 0.0f, 400.0f}},
        {"leaves sideways", moverParams(), {60.0f, 0.0f, 400.0f}, true, {30.0f, 0.0f, 400.0f}},
        {"leaves nearer", moverParams(), {0.0f, 0.0f, 340.0f}, true, {0.0f, 0.0f, 370.0f}},
        // The height compared is 15 mm below the tip: 20 mm up stays, 20 mm
        // down leaves, and the new centre is taken 15 mm lower.
        {"up within the shift", shifted(15.0f), {0.0f, 40.0f, 400.0f}, false, {0.0f, 0.0f, 400.0f}},
        {"down beyond the shift", shifted(15.0f), {0.0f, -20.0f, 400.0f}, true, {0.0f, -17.5f, 400.0f}},
        // Only a height taken from the tip is lowered: a sideways move keeps
        // the hand's height instead of walking the zone down by the shift.
        {"sideways with a shift", shifted(15.0f), {60.0f, 0.0f, 400.0f}, true, {30.0f, 0.0f, 400.0f}},
        {"nearer with a shift", shifted(15.0f), {0.0f, 0.0f, 340.0f}, true, {0.0f, 0.0f, 370.0f}},
        // 160 mm sideways at 400 mm puts the re-centred area's far corners
        // into a 100 px no-moving band of the right-hand edges, exactly where
        // the finger left: the zone stays. Leaving upwards too is a mismatch
        // on that axis: the zone moves.
        {"into the band where it left", shifted(0.0f, {100, 30}), {-160.0f, 0.0f, 400.0f}, false,
         {0.0f, 0.0f, 400.0f}},
        {"into the band and upwards", shifted(0.0f, {100, 30}), {-160.0f, 50.0f, 400.0f}, true,
         {-80.0f, 25.0f, 400.0f}},
    };
    for (const auto& c : cases) {
        CapturingSink sink;
        MoverRig rig(c.params);
        rig.mover.m_roiMoved = !c.moved;
        ASSERT_EQ(rig.see(c.tip), RESULT_OK) << c.what;
        EXPECT_EQ(rig.mover.m_roiMoved, c.moved) << c.what;
        expectNear(rig.zoneMiddle(), c.zone, c.what);
        expectNear(rig.mover.smoothedCentre(), c.zone, c.what);
        EXPECT_EQ(rig.handler().getState(), zarun::ROI_HANDLER_WINDOW) << c.what;
        EXPECT_EQ(sink.count(), 0u) << c.what;
    }
}

// Near the left-hand edges a whole zone no longer fits about the finger,
// though its internal area would: the first move brings the zone to the
// edge, and a finger resting there beyond the internal area moves it no
// more (the shift brings every further try back to the same place).
TEST(HysteresisRoiMover, AFingerBeyondWhereAZoneFitsLeavesItAtTheEdge)
{
    CapturingSink sink;
    ParameterSet p = moverParams();
    p.set("pixel_margin_fov_no_moving", std::vector<int>{0, 0});
    p.set("downward_shift", 15.0f);
    MoverRig rig(p);
    ASSERT_EQ(rig.see({120.0f, 0.0f, 400.0f}), RESULT_OK);
    ASSERT_TRUE(rig.mover.m_roiMoved);
    const cv::Vec3f edge = rig.zoneMiddle();
    EXPECT_LT(edge[0], 120.0f - 40.0f) << "the finger is beyond the internal area of a zone at the edge";
    EXPECT_NEAR(edge[1], 0.0f, 0.01f);
    EXPECT_NEAR(edge[2], 400.0f, 0.01f);
    for (const float x : {120.0f, 121.3f, 119.6f, 120.4f}) {
        ASSERT_EQ(rig.see({x, 0.0f, 400.0f}), RESULT_OK);
        EXPECT_FALSE(rig.mover.m_roiMoved) << x;
        expectNear(rig.zoneMiddle(), edge, "zone at rest");
        expectNear(rig.mover.smoothedCentre(), edge, "centre at rest");
    }
    // Back inside the view, it follows again.
    ASSERT_EQ(rig.see({0.0f, 0.0f, 400.0f}), RESULT_OK);
    EXPECT_TRUE(rig.mover.m_roiMoved);
    EXPECT_LT(rig.zoneMiddle()[0], edge[0]);
    EXPECT_EQ(sink.count(), 0u);
}

TEST(HysteresisRoiMover, AdoptsAZoneSetFromOutsideAndStartsItsHysteresisThere)
{
    CapturingSink sink;
    MoverRig rig;
    // Adopted even without a finger; the moved flag keeps its value.
    rig.mover.m_roiMoved = true;
    ASSERT_EQ(rig.seeNothing(), RESULT_OK);
    EXPECT_TRUE(rig.mover.m_roiMoved);
    EXPECT_TRUE(rig.mover.lastAdoptedRoi() == rig.handler().getRoi());
    expectNear(rig.mover.smoothedCentre(), {0.0f, 0.0f, 400.0f}, "adopted centre");

    // A finger that stays still never moves the zone.
    const PhysicalROI start = rig.handler().getRoi();
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(rig.see({5.0f, -3.0f, 402.0f}), RESULT_OK);
        EXPECT_FALSE(rig.mover.m_roiMoved);
    }
    EXPECT_TRUE(rig.handler().getRoi() == start);

    // The track moves the zone twice to the right (x falls to the right).
    ASSERT_EQ(rig.see({-60.0f, 0.0f, 400.0f}), RESULT_OK);
    expectNear(rig.zoneMiddle(), {-30.0f, 0.0f, 400.0f}, "first move");
    ASSERT_EQ(rig.see({-100.0f, 0.0f, 400.0f}), RESULT_OK);
    expectNear(rig.zoneMiddle(), {-65.0f, 0.0f, 400.0f}, "second move, from the first's centre");

    // The next wake-up happens 135 mm to the left and farther away, and the
    // finger is there: the new zone stays on it instead of being pulled back
    // towards the previous track's end.
    rig.setZone({60.0f, 0.0f, 450.0f});
    const PhysicalROI woken = rig.handler().getRoi();
    ASSERT_EQ(rig.see({60.0f, 0.0f, 450.0f}), RESULT_OK);
    EXPECT_FALSE(rig.mover.m_roiMoved);
    EXPECT_TRUE(rig.handler().getRoi() == woken);
    expectNear(rig.mover.smoothedCentre(), {60.0f, 0.0f, 450.0f}, "centre of the new wake-up");
    EXPECT_EQ(sink.count(), 0u);
}

TEST(HysteresisRoiMover, AnEmptyListOrNoZoneChangesNothing)
{
    CapturingSink sink;
    TrackingHandlerCache handlerCache;
    HysteresisRoiMover mover(zarun::TRACKING, *handlerCache.cache);
    ParameterSet params = moverParams();
    ASSERT_EQ(mover.init(params), RESULT_OK);
    // The handler's zone is still unset: nothing to adopt, nothing to move.
    data_abstraction::PhysicalROI none;
    ASSERT_EQ(handlerCache.cache->m_physicalRoiHandler->update(none, zarun::ROI_HANDLER_WHOLE_FRAME), RESULT_OK);
    ListTrackerCandidates list;
    TrackerCandidate c;
    c.x = 300.0f;
    c.y = 0.0f;
    c.z = 400.0f;
    list.add(c);
    const PhysicalROI before = handlerCache.handler().getRoi();
    // The whole-frame zone is adopted (into the tracking state) like any
    // other zone set from outside.
    ASSERT_EQ(mover.process(data_abstraction::ZarunFrame(), list, nullptr), RESULT_OK);
    EXPECT_TRUE(mover.lastAdoptedRoi() == before);
    EXPECT_EQ(sink.count(), 0u);
}

// Where a finger at rectified master (u, v) and depth z lies, through the
// handler's own geometry. Valid areas: master columns 10 .. 629, rows
// 8 .. 471; the slave's columns 4 .. 623 lie d further right in master
// columns, so the master's column edges are the tighter ones.
struct FovCase {
    const char* what;
    float u, v, z;
    std::vector<std::pair<int32_t, float>> warnings; // side, magnitude
};

void checkWarnings(const std::vector<FovCase>& cases, const ParameterSet& params)
{
    for (const FovCase& c : cases) {
        CapturingSink sink;
        MoverRig rig(params);
        rig.mover.m_eventCallback = recordInto(rig.warnings);
        const TrackerCandidate tip = rig.handlerCache.at(c.u, c.v, c.z);
        ASSERT_EQ(rig.see({tip.x, tip.y, tip.z}), RESULT_OK) << c.what;
        rig.mover.m_eventCallback = nullptr;
        ASSERT_TRUE(settle(rig.warnings)) << c.what;
        std::lock_guard<std::mutex> lock(rig.warnings->mutex);
        EXPECT_EQ(rig.warnings->foreign, 0) << c.what;
        ASSERT_EQ(rig.warnings->seen.size(), c.warnings.size()) << c.what;
        for (const auto& [side, magnitude] : c.warnings) {
            bool found = false;
            for (const auto& seen : rig.warnings->seen) {
                if (seen.side != side) continue;
                found = true;
                EXPECT_TRUE(std::isfinite(seen.magnitude)) << c.what << ", side " << side;
                EXPECT_NEAR(seen.magnitude, magnitude, 0.5) << c.what << ", side " << side;
                EXPECT_EQ(seen.size, 8u);
                EXPECT_TRUE(seen.otherThread) << c.what << ": raised on the frame thread";
            }
            EXPECT_TRUE(found) << c.what << ": side " << side << " not raised";
        }
        EXPECT_EQ(sink.count(), 0u) << c.what;
    }
}

TEST(HysteresisRoiMover, WarnsNearTheEdgesOfViewAndRange)
{
    // Bands: master columns from 609 (629 - 20), slave columns below 24
    // (4 + 20), that is master columns below 24 + d; rows from 441
    // (471 - 10 - 20) and above 28 (8 + 20); depth below 270 and from 680 mm.
    const float d450 = static_cast<float>(-makeTestCalibrations().full.P_slave.at<double>(0, 3) / 450.0);
    checkWarnings(
        {
            {"well inside", 320.0f, 240.0f, 450.0f, {}},
            {"half into the right-hand band", 619.0f, 240.0f, 450.0f, {{0, 50.0f}}},
            {"beyond the right-hand edge, uncapped", 639.0f, 240.0f, 450.0f, {{0, 150.0f}}},
            {"beyond the slave's left-hand edge, uncapped", d450 - 1.0f, 240.0f, 450.0f, {{1, 125.0f}}},
            {"a quarter into the top band", 320.0f, 23.0f, 450.0f, {{2, 25.0f}}},
            {"above the top edge, capped", 320.0f, 2.0f, 450.0f, {{2, 100.0f}}},
            {"below the bottom edge, capped", 320.0f, 475.0f, 450.0f, {{3, 100.0f}}},
            {"a quarter too close", 320.0f, 240.0f, 265.0f, {{4, 25.0f}}},
            {"closer than the range, capped", 320.0f, 240.0f, 230.0f, {{4, 100.0f}}},
            {"half too far", 320.0f, 240.0f, 690.0f, {{5, 50.0f}}},
            {"too far and near the bottom", 320.0f, 451.0f, 690.0f, {{3, 50.0f}, {5, 50.0f}}},
            {"in a corner, too close", 619.0f, 456.0f, 260.0f, {{0, 50.0f}, {3, 75.0f}, {4, 50.0f}}},
        },
        moverParams());

    // Bands of no width: a finger on or beyond a limit is at 100, never at an
    // infinite or undefined figure.
    ParameterSet zero = moverParams();
    zero.set("margin_fov_warning", std::vector<float>{0.0f, 0.0f, 0.0f});
    checkWarnings(
        {
            {"well inside", 320.0f, 240.0f, 450.0f, {}},
            {"beyond the right-hand edge", 635.0f, 240.0f, 450.0f, {{0, 100.0f}}},
            {"on the bottom line", 320.0f, 461.0f, 450.0f, {{3, 100.0f}}},
            {"at the far limit", 320.0f, 240.0f, 700.0f, {{5, 100.0f}}},
            {"nearer than the near limit", 320.0f, 240.0f, 240.0f, {{4, 100.0f}}},
        },
        zero);
}

// The warnings against the calibration itself: for random fingertips, where
// OpenCV's rectification (cv::undistortPoints with each camera's R and P) puts
// the tip in either view decides which column and row bands it lies in, and
// how far into them. A tip within half a pixel of a band's inner line is
// left out: either answer is right there.
TEST(HysteresisRoiMover, WarnsExactlyWhereTheRectifiedViewsPutTheTip)
{
    CapturingSink sink;
    RectifiedCache rectified;
    // A zone that never moves (the finger never leaves its internal area)
    // and a range no tip reaches: only the column and row warnings.
    ParameterSet params = moverParams();
    params.set("roi_width_tracking_xyz", std::vector<float>{20000.0f, 20000.0f, 20000.0f});
    params.set("roi_size_internal_area", std::vector<float>{20000.0f, 20000.0f, 20000.0f});
    params.set("min_supported_distance", 50);
    params.set("max_supported_distance", 50000);
    const float wx = 20.0f, wy = 16.0f, increment = 10.0f;
    params.set("margin_fov_warning", std::vector<float>{wx, wy, 20.0f});
    params.set("margin_fov_warning_bottom_increment", increment);
    data_abstraction::PhysicalROI zone;
    zone.box3D = box(-100.0f, 100.0f, -90.0f, 90.0f, 370.0f, 530.0f);
    ASSERT_EQ(rectified.cache->m_physicalRoiHandler->update(zone, zarun::ROI_HANDLER_WINDOW), RESULT_OK);
    HysteresisRoiMover mover(zarun::TRACKING, *rectified.cache);
    ASSERT_EQ(mover.init(params), RESULT_OK);

    const data_abstraction::GEOMETRICAL_CALIB_DATA& calib = rectified.rectification->getCalibData();
    const auto& box = calib.ValidBox;
    using namespace data_abstraction;
    struct Seen {
        std::mutex mutex;
        std::vector<std::vector<std::pair<int32_t, float>>> byTip;
    };
    auto seen = std::make_shared<Seen>();
    constexpr int kTips = 1000;
    seen->byTip.resize(kTips);
    // Per tip, per side 0..3: the expected magnitude, none when not raised,
    // and whether the tip is too near a line to tell.
    std::vector<std::array<std::optional<float>, 4>> expected(kTips);
    std::vector<bool> ambiguous(kTips, false);

    cv::RNG rng(34);
    for (int i = 0; i < kTips; ++i) {
        const double z = rng.uniform(300.0, 700.0);
        const cv::Point3d tip(rng.uniform(-0.75, 0.75) * z, rng.uniform(-0.6, 0.6) * z, z);
        // Where OpenCV's rectification puts the tip in each view.
        std::array<cv::Point2d, 2> at;
        for (int k = 0; k < 2; ++k) {
            const cv::Mat& K = k == 0 ? calib.K_master : calib.K_slave;
            const cv::Mat& D = k == 0 ? calib.D_master : calib.D_slave;
            cv::Mat rvec = cv::Mat::zeros(3, 1, CV_64F), tvec = cv::Mat::zeros(3, 1, CV_64F);
            if (k == 1) {
                cv::Rodrigues(calib.R, rvec);
                tvec = calib.T.clone();
            }
            std::vector<cv::Point2d> raw, rect;
            cv::projectPoints(std::vector<cv::Point3d>{tip}, rvec, tvec, K, D, raw);
            cv::undistortPoints(raw, rect, K, D, k == 0 ? calib.R_master : calib.R_slave,
                                k == 0 ? calib.P_master : calib.P_slave);
            at[k] = rect[0];
        }
        std::array<float, 4> worst{-1e30f, -1e30f, -1e30f, -1e30f}; // the deepest band fraction x 100
        for (int k = 0; k < 2; ++k) {
            const int o = 4 * k;
            const double colStart = box[o + VALID_BOX_MASTER_COL_START], colEnd = box[o + VALID_BOX_MASTER_COL_END];
            const double rowStart = box[o + VALID_BOX_MASTER_ROW_START];
            const double rowEnd = box[o + VALID_BOX_MASTER_ROW_END] - increment;
            const double inner[4] = {colEnd - wx, colStart + wx, rowStart + wy, rowEnd - wy};
            const double into[4] = {at[k].x - inner[0], inner[1] - at[k].x, inner[2] - at[k].y, at[k].y - inner[3]};
            const double width[4] = {wx, wx, wy, wy};
            for (int side = 0; side < 4; ++side) {
                if (std::abs(into[side]) < 0.5) ambiguous[static_cast<size_t>(i)] = true;
                worst[static_cast<size_t>(side)] =
                    std::max(worst[static_cast<size_t>(side)], static_cast<float>(into[side] / width[side] * 100.0));
            }
        }
        for (int side = 0; side < 4; ++side) {
            if (worst[static_cast<size_t>(side)] >= 0.0f) {
                expected[static_cast<size_t>(i)][static_cast<size_t>(side)] =
                    side < 2 ? worst[static_cast<size_t>(side)] : std::min(worst[static_cast<size_t>(side)], 100.0f);
            }
        }

        // The engine's fingertip: the rectified master camera's position with
        // x and y negated.
        const cv::Mat r = calib.R_master * (cv::Mat_<double>(3, 1) << tip.x, tip.y, tip.z);
        ListTrackerCandidates list;
        TrackerCandidate c;
        c.x = static_cast<float>(-r.at<double>(0));
        c.y = static_cast<float>(-r.at<double>(1));
        c.z = static_cast<float>(r.at<double>(2));
        list.add(c);
        mover.m_eventCallback = [seen, i](zarun::ZARUN_EVENT, void* data, size_t size) {
            if (data == nullptr || size != 8) return RESULT_OK;
            int32_t side = 0;
            float magnitude = 0.0f;
            std::memcpy(&side, data, 4);
            std::memcpy(&magnitude, static_cast<const char*>(data) + 4, 4);
            std::lock_guard<std::mutex> lock(seen->mutex);
            seen->byTip[static_cast<size_t>(i)].emplace_back(side, magnitude);
            return RESULT_OK;
        };
        ASSERT_EQ(mover.process(data_abstraction::ZarunFrame(), list, nullptr), RESULT_OK) << i;
        ASSERT_FALSE(mover.m_roiMoved);
    }
    mover.m_eventCallback = nullptr;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (seen.use_count() > 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(seen.use_count(), 1) << "event threads still running";

    int checked = 0, warned = 0;
    for (int i = 0; i < kTips; ++i) {
        if (ambiguous[static_cast<size_t>(i)]) continue;
        ++checked;
        std::array<std::optional<float>, 4> got;
        for (const auto& [side, magnitude] : seen->byTip[static_cast<size_t>(i)]) {
            ASSERT_GE(side, 0);
            ASSERT_LT(side, 4) << "no distance warning expected";
            got[static_cast<size_t>(side)] = magnitude;
        }
        // Sides 0 and 1, and 2 and 3, exclude each other: the first of a pair
        // that is due is raised.
        for (int pair = 0; pair < 2; ++pair) {
            std::optional<float> want = expected[static_cast<size_t>(i)][static_cast<size_t>(2 * pair)];
            int wantSide = 2 * pair;
            if (pair == 1) {
                // Rows: the bottom (3) is tested before the top (2).
                want = expected[static_cast<size_t>(i)][3];
                wantSide = 3;
            }
            if (!want) {
                wantSide = pair == 0 ? 1 : 2;
                want = expected[static_cast<size_t>(i)][static_cast<size_t>(wantSide)];
            }
            const int other = pair == 0 ? 1 - wantSide : 5 - wantSide;
            EXPECT_FALSE(got[static_cast<size_t>(other)].has_value()) << "tip " << i << ", side " << other;
            ASSERT_EQ(got[static_cast<size_t>(wantSide)].has_value(), want.has_value()) << "tip " << i << ", side "
                                                                                        << wantSide;
            if (want) {
                ++warned;
                EXPECT_NEAR(*got[static_cast<size_t>(wantSide)], *want, 0.5) << "tip " << i << ", side " << wantSide;
            }
        }
    }
    std::printf("%d of %d tips clear of the band lines; %d warnings as the rectified views say\n", checked, kTips,
                warned);
    EXPECT_GT(checked, 900);
    EXPECT_GT(warned, 100);
    EXPECT_EQ(sink.count(), 0u);
}

// The warning reaches the host's notification through the engine's own event
// dispatcher, on the mover's event thread.
class HysteresisRoiMoverInTheEngine : public EngineTest {};

TEST_F(HysteresisRoiMoverInTheEngine, ItsWarningReachesTheHost)
{
    struct Heard {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::vector<unsigned char>> payloads;
        std::vector<std::thread::id> threads;
    };
    auto heard = std::make_shared<Heard>();
    auto context = zarun::api::ZarunContext::get();
    ASSERT_TRUE(context);
    ASSERT_EQ(context->registerNotification(zarun::FINGER_OUTSIDE_IZ,
                                            [heard](void* data, size_t size) {
                                                std::lock_guard<std::mutex> lock(heard->mutex);
                                                const auto* bytes = static_cast<const unsigned char*>(data);
                                                heard->payloads.emplace_back(bytes, bytes + (data ? size : 0));
                                                heard->threads.push_back(std::this_thread::get_id());
                                                heard->changed.notify_all();
                                            }),
              RESULT_OK);
    MoverRig rig;
    rig.mover.m_eventCallback = script->callback();
    ASSERT_TRUE(rig.mover.m_eventCallback);
    // Half-way into the right-hand band of the master view.
    const TrackerCandidate tip = rig.handlerCache.at(619.0f, 240.0f, 450.0f);
    ASSERT_EQ(rig.see({tip.x, tip.y, tip.z}), RESULT_OK);
    rig.mover.m_eventCallback = nullptr;

    std::unique_lock<std::mutex> lock(heard->mutex);
    ASSERT_TRUE(heard->changed.wait_for(lock, std::chrono::seconds(20), [&] { return !heard->payloads.empty(); }));
    ASSERT_EQ(heard->payloads.size(), 1u);
    ASSERT_EQ(heard->payloads[0].size(), 8u);
    int32_t side = -1;
    float magnitude = 0.0f;
    std::memcpy(&side, heard->payloads[0].data(), 4);
    std::memcpy(&magnitude, heard->payloads[0].data() + 4, 4);
    EXPECT_EQ(side, zarun::FOV_SIDE_COLUMN_END);
    EXPECT_NEAR(magnitude, 50.0f, 0.5);
    EXPECT_NE(heard->threads[0], std::this_thread::get_id());
}

} // namespace
} // namespace halvern_sdk::test
