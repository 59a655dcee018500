// The two fixed-lag smoothers over an interaction-zone handler in the
// tracking state (candidates' u, v, d in zone-window pixels), with the
// generator's small template database behind the master camera's matcher.
#include "zarun/tracking/tracker/ExponentialSmootherFixedLag2d.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/TestSink.h"
#include "tests/zarun/stereo/sparse_stereo/SparseStereoTestSupport.h"
#include "tests/zarun/tracking/TailHandlerSupport.h"
#include "tests/zarun/tracking/TrackingTestSupport.h"
#include "zarun/tracking/tracker/ExponentialSmootherFixedLag2dNoTemplates.h"

namespace halvern_sdk::test {
namespace {

using data_abstraction::Candidate3D;
using data_abstraction::DatabaseEntryReference;

// Lags of 4 for the image position, 10 for the angle, 0.2 for the scale and 2 for the disparity. A
// normalization of 0 is the default, and a case that asks for twice the middle's depth passes 2 ×
// 400 = 800.
ParameterSet fixedLagParams(float normalization = 0.0f)
{
    ParameterSet p;
    p.set("calibration_data", data_abstraction::GEOMETRICAL_CALIB_DATA());
    p.set("max_lag_pos", 4.0f);
    p.set("max_lag_angle", 10.0f);
    p.set("max_lag_scale", 0.2f);
    p.set("max_lag_disparity", 2.0f);
    p.set("normalization_distance", normalization);
    return p;
}

// Bundles the interaction-zone handler, the template database with its matcher, and the
// intermediates that hand that matcher to process. intermediates is declared after templates, so
// it is built from an already constructed fixture.
struct SmootherRig {
    TrackingHandlerCache handlerCache;
    MatcherFixture templates;
    ParameterSet intermediates = templates.published();

    // Reads the handler through the cache, so after the cache's zone handler is updated, base()
    // and at() work in the new window, as the new-zone test relies on.
    const zarun::PhysicalROIHandler& handler() const { return handlerCache.handler(); }

    // A candidate at zone-window (u, v, d), its x, y, z re-projected, with
    // the templates of a rotation in both cameras.
    TrackerCandidate at(float u, float v, float d, int rotation = 0, bool selected = true) const
    {
        TrackerCandidate c;
        c.u = u;
        c.v = v;
        c.d = d;
        // x, y, z are derived from u, v, d here, so a test that later overwrites z breaks that
        // pair to mark a missing depth.
        handler().reproject2DInROIto3D(c);
        // Both cameras refer to the same database entry, the one the fixture indexes for the given
        // rotation.
        const DatabaseEntryReference ref(templates.indexOf(rotation), &templates.database());
        c.templateRef = {ref, ref};
        c.templateClass = {data_abstraction::TEMPLATE_CLASS_FINGER, data_abstraction::TEMPLATE_CLASS_FINGER};
        c.selected = selected;
        // Every candidate arrives tracked and selected unless told otherwise; the no-templates
        // smoother is expected to output NOT_TRACKING all the same.
        c.trackStatus = data_abstraction::ON_TRACKING;
        return c;
    }
    // The zone-window position of the middle of the zone at 450 mm.
    Candidate3D base() const
    {
        // x = y = 0 at z = 400 mm, projected to fill u, v, d of the current window; every case
        // compares offsets from this point.
        Candidate3D c;
        c.x = 0.0f;
        c.y = 0.0f;
        c.z = 400.0f;
        handler().project3Dto2DInROI(c);
        return c;
    }
};

// Frames relative to the zone's middle; each gives the output's offsets
// (none: no output).
struct Step {
    // Offsets from base() in zone-window pixels; out holds the expected output offsets in the same
    // u, v, d order.
    float du = 0.0f, dv = 0.0f, dd = 0.0f;
    int rotation = 0;
    bool selected = true;
    // When set, z is overwritten with 0 after re-projection, keeping u, v, d but leaving no usable
    // depth.
    bool behindCamera = false;
    std::optional<std::array<float, 3>> out;
};

TEST(ExponentialSmootherFixedLag2d, TrailsEachValueByLessThanItsLag)
{
    // Each case starts a fresh smoother. In the normalization case, u jumps by 4 and comes out at
    // 4 instead of 2. v jumps by 2 and comes out at 4/3 instead of 2/3.
    const struct {
        const char* what;
        float normalization; // in multiples of the depth of the zone's middle
        std::vector<Step> steps;
    } cases[] = {
        {"the first frame is taken as measured", 0.0f, {{0, 0, 0, 0, true, false, {{0, 0, 0}}}}},
        {"a jump of exactly the lag moves half-way", 0.0f,
         {{0, 0, 0, 0, true, false, {{0, 0, 0}}}, {4, -4, 2, 0, true, false, {{2, -2, 1}}}}},
        {"a value that stays keeps its state", 0.0f,
         {{0, 0, 0, 0, true, false, {{0, 0, 0}}}, {0, 4, 0, 0, true, false, {{0, 2, 0}}}}},
        {"a normalisation of twice the depth doubles the gains", 2.0f,
         {{0, 0, 0, 0, true, false, {{0, 0, 0}}}, {4, 2, 0, 0, true, false, {{4, 4.0f / 3.0f, 0}}}}},
        {"an unselected candidate empties output and state", 0.0f,
         {{0, 0, 0, 0, true, false, {{0, 0, 0}}},
          {4, 0, 0, 0, false, false, std::nullopt},
          {40, 0, 0, 0, true, false, {{40, 0, 0}}}}},
        {"no depth empties output and state", 0.0f,
         {{0, 0, 0, 0, true, false, {{0, 0, 0}}},
          {4, 0, 0, 0, true, true, std::nullopt},
          {40, 0, 0, 0, true, false, {{40, 0, 0}}}}},
    };
    // Each case gets a new rig and smoother, so no smoothing state carries from one case to the
    // next.
    for (const auto& c : cases) {
        CapturingSink sink;
        SmootherRig rig;
        const Candidate3D base = rig.base();
        zarun::ExponentialSmootherFixedLag2d smoother(zarun::TRACKING, *rig.handlerCache.cache);
        // The factor is given in multiples of the middle's depth, so 2 becomes 800 here.
        ParameterSet params = fixedLagParams(c.normalization * 400.0f);
        ASSERT_EQ(smoother.init(params), RESULT_OK);
        OutputSlot out;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            TrackerCandidate in = rig.at(base.u + s.du, base.v + s.dv, base.d + s.dd, s.rotation, s.selected);
            // A zero z stands for a missing depth; the expected result for that frame is no
            // output.
            if (s.behindCamera) in.z = 0.0f;
            // Frames are 33 ms apart, and the rig's intermediates carry the template matcher this
            // smoother needs.
            ASSERT_EQ(smoother.process(tailFrame(33 * i), listOf({in}), &out, &rig.intermediates), RESULT_OK)
                << c.what;
            // A dynamic_cast to a reference throws std::bad_cast if the output is not a candidate
            // list.
            const auto& list = dynamic_cast<ListTrackerCandidates&>(*out.list);
            // The frame after an unselected or depthless one is 40 pixels off and comes out at 40
            // unsmoothed, since that frame cleared the state.
            ASSERT_EQ(list.size(), s.out ? 1u : 0u) << c.what << ", frame " << i;
            if (!s.out) continue;
            const TrackerCandidate& o = list[0];
            EXPECT_NEAR(o.u - base.u, (*s.out)[0], 1e-3) << c.what << ", frame " << i;
            EXPECT_NEAR(o.v - base.v, (*s.out)[1], 1e-3) << c.what << ", frame " << i;
            EXPECT_NEAR(o.d - base.d, (*s.out)[2], 1e-3) << c.what << ", frame " << i;
            // The 3-D position is the smoothed image position's.
            Candidate3D back = o;
            // Projecting the output's x, y, z back must give its u and d again, to 1e-2 and 1e-3.
            rig.handler().project3Dto2DInROI(back);
            EXPECT_NEAR(back.u, o.u, 1e-2) << c.what;
            EXPECT_NEAR(back.d, o.d, 1e-3) << c.what;
            // The output stays selected and ON_TRACKING even where its position differs from the
            // measurement.
            EXPECT_TRUE(o.selected) << c.what;
            EXPECT_EQ(o.trackStatus, data_abstraction::ON_TRACKING) << c.what;
        }
        // No case is expected to report anything to the sink.
        EXPECT_EQ(sink.count(), 0u) << c.what;
    }
}

TEST(ExponentialSmootherFixedLag2d, PicksTheTemplatesOfTheSmoothedPose)
{
    CapturingSink sink;
    SmootherRig rig;
    const Candidate3D base = rig.base();
    zarun::ExponentialSmootherFixedLag2d smoother(zarun::TRACKING, *rig.handlerCache.cache);
    ParameterSet params = fixedLagParams();
    ASSERT_EQ(smoother.init(params), RESULT_OK);
    OutputSlot out;
    // The first frame, at rotation 0, seeds the angle state at 0 degrees.
    ASSERT_EQ(smoother.process(tailFrame(0), listOf({rig.at(base.u, base.v, base.d, 0)}), &out, &rig.intermediates),
              RESULT_OK);
    // The angle jumps by 30 degrees with a lag of 10: 0.75 of the way, 22.5
    // degrees, whose nearest template is the one of 30 degrees.
    ASSERT_EQ(smoother.process(tailFrame(33), listOf({rig.at(base.u, base.v, base.d, 30)}), &out, &rig.intermediates),
              RESULT_OK);
    // MASTER_ANGLE indexes the smoothed angle in the state: 0 + 0.75 × 30 = 22.5.
    EXPECT_NEAR(smoother.state()[zarun::ExponentialSmootherFixedLag2d::MASTER_ANGLE], 22.5f, 1e-4);
    const auto& list = dynamic_cast<ListTrackerCandidates&>(*out.list);
    ASSERT_EQ(list.size(), 1u);
    // Both cameras get the 30-degree entry of the same database, not the 0-degree one the state
    // started from.
    for (int camera = 0; camera < 2; ++camera) {
        EXPECT_EQ(list[0].templateRef[camera].getIndex(), rig.templates.indexOf(30)) << camera;
        EXPECT_EQ(list[0].templateRef[camera].getDatabase(), &rig.templates.database()) << camera;
    }
    EXPECT_EQ(sink.count(), 0u);
}

// A new zone puts u, v, d into another window: the state follows the last
// output there, so a finger that stays where it was stays in the output.
TEST(ExponentialSmootherFixedLag2d, ANewZoneReseedsTheImagePosition)
{
    CapturingSink sink;
    SmootherRig rig;
    zarun::ExponentialSmootherFixedLag2d smoother(zarun::TRACKING, *rig.handlerCache.cache);
    ParameterSet params = fixedLagParams();
    ASSERT_EQ(smoother.init(params), RESULT_OK);
    OutputSlot out;
    const Candidate3D before = rig.base();
    ASSERT_EQ(smoother.process(tailFrame(0), listOf({rig.at(before.u, before.v, before.d)}), &out,
                               &rig.intermediates),
              RESULT_OK);

    // A new box pushed as a window update through the cache's handler, which both the rig and the
    // smoother see.
    data_abstraction::PhysicalROI moved;
    moved.box3D = box(-20.0f, 100.0f, -30.0f, 70.0f, 340.0f, 440.0f);
    ASSERT_EQ(rig.handlerCache.cache->m_physicalRoiHandler->update(moved, zarun::ROI_HANDLER_WINDOW), RESULT_OK);
    const Candidate3D after = rig.base(); // the same point in the new window
    // Guards the test: if the window had barely moved, matching the new position would prove
    // nothing.
    ASSERT_GT(std::fabs(after.u - before.u), 10.0f) << "the window moved";
    ASSERT_EQ(smoother.process(tailFrame(33), listOf({rig.at(after.u, after.v, after.d)}), &out, &rig.intermediates),
              RESULT_OK);
    const auto& list = dynamic_cast<ListTrackerCandidates&>(*out.list);
    ASSERT_EQ(list.size(), 1u);
    // The output matches the new-window measurement, so none of the old window's u, v, d was
    // blended in. x and z stay at the unchanged 3-D point.
    EXPECT_NEAR(list[0].u, after.u, 1e-2);
    EXPECT_NEAR(list[0].v, after.v, 1e-2);
    EXPECT_NEAR(list[0].d, after.d, 1e-3);
    EXPECT_NEAR(list[0].x, 0.0f, 0.05);
    EXPECT_NEAR(list[0].z, 400.0f, 0.05);
    EXPECT_EQ(sink.count(), 0u);
}

TEST(ExponentialSmootherFixedLag2d, NeedsTheTemplateMatcherAndItsKeys)
{
    SmootherRig rig;
    {
        CapturingSink sink;
        zarun::ExponentialSmootherFixedLag2d smoother(zarun::TRACKING, *rig.handlerCache.cache);
        ParameterSet params = fixedLagParams();
        ASSERT_EQ(smoother.init(params), RESULT_OK);
        OutputSlot out;
        // An empty intermediates set holds no template matcher.
        ParameterSet none;
        const Candidate3D base = rig.base();
        const ListTrackerCandidates in = listOf({rig.at(base.u, base.v, base.d)});
        // Both matcher-less frames fail, and each one reports.
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(smoother.process(tailFrame(33 * i), in, &out, &none), RESULT_FAILURE);
        }
        EXPECT_TRUE(sink.has("No template matcher pointer found!", 2));
        // Once the intermediates are given, the frame succeeds with one candidate out.
        EXPECT_EQ(smoother.process(tailFrame(66), in, &out, &rig.intermediates), RESULT_OK);
        EXPECT_EQ(out.list->size(), 1u);
        // Kept from then on.
        EXPECT_EQ(smoother.process(tailFrame(99), in, &out, &none), RESULT_OK);
    }
    CapturingSink sink;
    zarun::ExponentialSmootherFixedLag2d smoother(zarun::TRACKING, *rig.handlerCache.cache);
    ParameterSet params = fixedLagParams();
    // A copy of every key but max_lag_disparity, so init can only fail on that one.
    ParameterSet missing;
    for (const auto& [k, v] : params.entries()) {
        if (k != "max_lag_disparity") missing.set(k, v);
    }
    EXPECT_EQ(smoother.init(missing), RESULT_BAD_PARAMETER);
    EXPECT_TRUE(sink.has("Parameter max_lag_disparity not found!", 2));
}

TEST(ExponentialSmootherFixedLag2dNoTemplates, SmoothsAnyFirstCandidateIntoAnUntrackedOne)
{
    CapturingSink sink;
    SmootherRig rig;
    const Candidate3D base = rig.base();
    zarun::ExponentialSmootherFixedLag2dNoTemplates smoother(zarun::TRACKING, *rig.handlerCache.cache);
    ParameterSet params;
    // With no keys at all, max_lag_pos is the one reported.
    EXPECT_EQ(smoother.init(params), RESULT_BAD_PARAMETER);
    EXPECT_TRUE(sink.has("Parameter max_lag_pos not found!", 2));
    params = fixedLagParams();
    ASSERT_EQ(smoother.init(params), RESULT_OK);

    OutputSlot out;
    // Defers the cast to each call; out.list is not dereferenced before the first process has
    // filled it.
    const auto& list = [&]() -> const ListTrackerCandidates& { return dynamic_cast<ListTrackerCandidates&>(*out.list); };
    // Selected or not, the first candidate is smoothed.
    ASSERT_EQ(smoother.process(tailFrame(0), listOf({rig.at(base.u, base.v, base.d, 0, false)}), &out, nullptr),
              RESULT_OK);
    ASSERT_EQ(list().size(), 1u);
    EXPECT_NEAR(list()[0].u, base.u, 1e-3);
    // u jumps by the lag (gain 1/2), v and d by half of it (gain 1/3 each).
    ASSERT_EQ(smoother.process(tailFrame(33), listOf({rig.at(base.u + 4.0f, base.v + 2.0f, base.d + 2.0f, 30, true)}),
                               &out, nullptr),
              RESULT_OK);
    ASSERT_EQ(list().size(), 1u);
    const TrackerCandidate o = list()[0];
    // u jumped by 4 and moved by 2; v and d jumped by 2 and moved by 2/3.
    EXPECT_NEAR(o.u - base.u, 2.0f, 1e-3);
    EXPECT_NEAR(o.v - base.v, 2.0f / 3.0f, 1e-3);
    EXPECT_NEAR(o.d - base.d, 2.0f / 3.0f, 1e-3);
    // Whatever the input's status and selection, the output is untracked and unselected. Its
    // template references carry a default candidate's database.
    EXPECT_EQ(o.trackStatus, data_abstraction::NOT_TRACKING);
    EXPECT_FALSE(o.selected);
    for (int camera = 0; camera < 2; ++camera) {
        EXPECT_EQ(o.templateRef[camera].getDatabase(), data_abstraction::TrackerCandidate().templateRef[camera].getDatabase());
    }
    // Here too the 3-D position must project back onto the smoothed u.
    Candidate3D back = o;
    rig.handler().project3Dto2DInROI(back);
    EXPECT_NEAR(back.u, o.u, 1e-2);
    // A finger moving straight towards the cameras: the column stays, the
    // disparity still follows, with its own gain (a jump of the lag, half).
    ASSERT_EQ(smoother.process(tailFrame(40), listOf({rig.at(o.u, o.v, o.d + 4.0f)}), &out, nullptr), RESULT_OK);
    ASSERT_EQ(list().size(), 1u);
    // The change is measured from the previous output o, not from base: a disparity 4 above o.d
    // moves it by 2.
    EXPECT_NEAR(list()[0].d - o.d, 2.0f, 1e-3);
    EXPECT_NEAR(list()[0].u, o.u, 1e-3);
    // No depth: nothing, and the next candidate is taken as it is.
    TrackerCandidate gone = rig.at(base.u, base.v, base.d);
    // A negative z also stands for a missing depth.
    gone.z = -1.0f;
    ASSERT_EQ(smoother.process(tailFrame(66), listOf({gone}), &out, nullptr), RESULT_OK);
    EXPECT_EQ(list().size(), 0u);
    // 30 pixels off, far past the lag of 4, yet the output lands at 30, because the depthless
    // frame emptied the state.
    ASSERT_EQ(smoother.process(tailFrame(99), listOf({rig.at(base.u + 30.0f, base.v, base.d)}), &out, nullptr),
              RESULT_OK);
    ASSERT_EQ(list().size(), 1u);
    EXPECT_NEAR(list()[0].u - base.u, 30.0f, 1e-3);
}

} // namespace
} // namespace halvern_sdk::test
