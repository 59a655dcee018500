/*
 * Tests OrFistMeanShift: the keys init requires and those it needs only for enabled features, then
 * process on scenes built by FistCase. FistCase publishes its matcher in a results set under
 * master and slave keys and lays out fists as checkerboards of finger and inverted-finger
 * candidates. It can also store last frame's selected fingers in the cache's feedback store for
 * smart OR and the feedback shield. Checks go through the remover's accessors and the output list
 * that process hands back through its slot pointer, while clusterWidthRoot and extractFists are
 * tested directly.
 */
#include "zarun/object_detection/outlier_remover_2d/parts_based_outlier_removers/OrFistMeanShift.h"

#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "data_abstraction/CandidateContainers.h"
#include "tests/support/TestSink.h"
#include "tests/zarun/object_detection/outlier_remover_2d/RemoverTestSupport.h"
#include "tests/zarun/object_detection/outlier_remover_2d/mean_shift/MeanShiftTestSupport.h"

namespace halvern_sdk::test {
namespace {

using data_abstraction::ICandidates2D;
using data_abstraction::ListCandidates2D;
using data_abstraction::ParameterSet;
using data_abstraction::VC_MASTER;
using data_abstraction::VC_SLAVE;
using zarun::OrFistMeanShift;

// Holds every key init reads, with smart OR, tracker, clamping, erosion and shield all off so no
// dependent key is needed. The two bandwidths at the end feed the mean shift inside, and dropping
// scale_bandwidth fails init.
ParameterSet fistParams()
{
    ParameterSet p;
    p.set("dist_x_bandwidth", 2.0f);
    p.set("dist_y_bandwidth", 1.0f);
    p.set("apply_on_slave", true);
    p.set("fist_tracker_implementation", std::string("FIST_EMPTY_TRACKER"));
    p.set("min_cluster_width_factor", 1.0f);
    p.set("feedback_safety_zone_width_factor", 1.5f);
    p.set("feedback_safety_zone_height_factor", 1.5f);
    p.set("toggle_fist_tracker", false);
    p.set("toggle_smartOR", false);
    p.set("toggle_cluster_clamping", false);
    p.set("toggle_mask_erosion", false);
    p.set("toggle_feedback_shield", false);
    p.set("factor_clamp", 1.0f);
    p.set("constant_clamp", 1000.0f);
    p.set("scale_bandwidth", 0.35f);
    p.set("angle_bandwidth", 20);
    return p;
}

// Templates of the generator (with an inverted class), the matcher handed
// over as the detector publishes it, and candidates on a fist: a grid of
// upright fingers and inverted fingers, and lone fingers turned by 90
// degrees, which never join an upright cluster.
struct FistCase {
    // Built with the inverted flag, so class 1 has its own database.
    MatcherFixture fixture{caseTemplates(), true};
    std::shared_ptr<zarun::ZarunCache> cache = makeCache();
    ParameterSet results;
    // Poses are looked up once: upright fingers of both classes and a 90-degree finger. indexOf
    // fails the test if one is missing.
    uint64_t upright = fixture.indexOf(0, 0, 1.0f);
    uint64_t uprightInverted = fixture.indexOf(1, 0, 1.0f);
    uint64_t turned = fixture.indexOf(0, 90, 1.0f);

    FistCase()
    {
        // process reads the matcher from this set under "<camera>_template_matcher", stored as a
        // const TemplateMatcher*.
        for (const char* camera : {"master", "slave"}) {
            results.set(std::string(camera) + "_template_matcher",
                        static_cast<const TemplateMatcher*>(fixture.matcher.get()));
        }
    }
    // (2 half + 1)^2 candidates `step` apart around (x, y), fingers and
    // inverted fingers in turn.
    std::vector<Candidate2D> fist(float x, float y, int half = 4, float step = 6.0f) const
    {
        std::vector<Candidate2D> out;
        for (int i = -half; i <= half; ++i) {
            for (int j = -half; j <= half; ++j) {
                // Class follows the parity of i + j. With half = 4 that gives 81 candidates
                // spanning ±24 px at step 6: 41 fingers (the centre among them) and 40 inverted. A
                // negative odd sum gives -1 % 2 = -1, which still picks class 1.
                const int cls = (i + j) % 2 == 0 ? 0 : 1;
                out.push_back(fixture.candidate(x + j * step, y + i * step, cls, cls == 0 ? upright : uprightInverted,
                                                0.9f));
            }
        }
        return out;
    }
    Candidate2D lone(float x, float y) const { return fixture.candidate(x, y, 0, turned, 0.9f); }
    const Template& uprightTemplate() const { return fixture.templ(0, upright); }

    // Last frame's selected finger at (u, v) of the master image.
    void selectInLastFrame(const std::vector<cv::Point2f>& fingers, bool withTemplate = true)
    {
        // Each point becomes a selected tracker candidate. Without withTemplate its master
        // template reference stays default, and an empty vector hands over an empty list.
        data_abstraction::ListTrackerCandidates last;
        for (const cv::Point2f& p : fingers) {
            data_abstraction::Candidate3D c(0, 0, 400, p.x, p.y, 30, 0.9f, 0);
            if (withTemplate) c.templateRef[0] = fixture.db(0).getReference(upright);
            data_abstraction::TrackerCandidate tracked(c);
            tracked.selected = true;
            last.add(tracked);
        }
        ASSERT_EQ(cache->getFeedbackCand()->update(last, 900), RESULT_OK);
    }
};

// Flattens the groups in order into one 480 x 640 list, matching sizedFrame(480, 640).
ListCandidates2D listOfAll(const std::vector<std::vector<Candidate2D>>& groups)
{
    ListCandidates2D list(480, 640);
    for (const auto& group : groups) {
        for (const Candidate2D& c : group) list.add(c);
    }
    return list;
}

// For fist(x, y) with its defaults this is 41.
size_t fingersIn(const std::vector<Candidate2D>& candidates)
{
    return static_cast<size_t>(std::count_if(candidates.begin(), candidates.end(), [](const Candidate2D& c) {
        return c.templateClass == data_abstraction::TEMPLATE_CLASS_FINGER;
    }));
}

// Removing any one of the fourteen keys must fail, with a single report that names that key and
// nothing else logged.
TEST(OrFistMeanShift, InitReadsItsKeysInOrderAndNeedsWhatItWillRun)
{
    auto cache = makeCache();
    const char* const order[] = {"dist_x_bandwidth", "dist_y_bandwidth", "apply_on_slave",
                                 "fist_tracker_implementation", "min_cluster_width_factor",
                                 "feedback_safety_zone_width_factor", "feedback_safety_zone_height_factor",
                                 "toggle_fist_tracker", "toggle_smartOR", "toggle_cluster_clamping",
                                 "toggle_mask_erosion", "toggle_feedback_shield", "factor_clamp", "constant_clamp"};
    for (const char* key : order) {
        CapturingSink sink;
        ParameterSet params = without(fistParams(), key);
        OrFistMeanShift remover(zarun::TRACKING, VC_MASTER, *cache);
        EXPECT_EQ(remover.init(params), RESULT_BAD_PARAMETER) << key;
        EXPECT_TRUE(sink.has(std::string("Parameter ") + key + " not found!", 2)) << key;
        EXPECT_EQ(sink.count(), 1u) << key;
    }

    // Takes p by value and returns the changed copy, so calls nest to set several keys.
    const auto with = [](ParameterSet p, const std::string& key, const auto& value) {
        p.set(key, value);
        return p;
    };
    // Rows cover keys that depend on others: expansion_radius only with smart OR, the tracker name
    // only when the tracker runs, and gravity_field for a running exponential smoother. They also
    // cover a toggle given as an int and a missing mean-shift key.
    const struct {
        const char* name;
        ParameterSet params;
        RESULT result;
        const char* report; // empty: none expected
    } cases[] = {
        {"all keys", fistParams(), RESULT_OK, ""},
        {"expansion radius only with smart OR", with(fistParams(), "toggle_smartOR", true), RESULT_BAD_PARAMETER,
         "Parameter expansion_radius not found!"},
        {"smart OR with its radius", with(with(fistParams(), "toggle_smartOR", true), "expansion_radius", 5.0f),
         RESULT_OK, ""},
        {"a mistyped toggle", with(fistParams(), "toggle_mask_erosion", 1), RESULT_BAD_PARAMETER,
         "Parameter toggle_mask_erosion has the wrong type!"},
        {"the mean shift's keys", without(fistParams(), "scale_bandwidth"), RESULT_BAD_PARAMETER,
         "Parameter scale_bandwidth not found!"},
        {"an unknown tracker that never runs", with(fistParams(), "fist_tracker_implementation", std::string("X")),
         RESULT_OK, ""},
        {"an unknown tracker that runs",
         with(with(fistParams(), "fist_tracker_implementation", std::string("X")), "toggle_fist_tracker", true),
         RESULT_BAD_PARAMETER, "Unknown fist tracker: X"},
        {"a running smoother without its keys",
         with(with(fistParams(), "fist_tracker_implementation", std::string("FIST_EXPONENTIAL_SMOOTHER")),
              "toggle_fist_tracker", true),
         RESULT_BAD_PARAMETER, "Parameter gravity_field not found!"},
    };
    for (const auto& c : cases) {
        CapturingSink sink;
        ParameterSet params = c.params;
        OrFistMeanShift remover(zarun::TRACKING, VC_MASTER, *cache);
        EXPECT_EQ(remover.init(params), c.result) << c.name;
        // An empty report means the row expects no particular message.
        if (*c.report != '\0') {
            EXPECT_TRUE(sink.has(c.report, 2)) << c.name;
        }
    }
}

TEST(OrFistMeanShift, FindsTheFistAndRemovesTheFingersOnIt)
{
    CapturingSink sink;
    FistCase f;
    OrFistMeanShift remover(zarun::TRACKING, VC_MASTER, *f.cache);
    ParameterSet params = fistParams();
    ASSERT_EQ(remover.init(params), RESULT_OK);
    ICandidates2D* slot = nullptr;
    const auto frame = sizedFrame(480, 640);

    // Nothing: no fist, no output.
    ASSERT_EQ(remover.process(frame, ListCandidates2D(480, 640), &slot, &f.results), RESULT_OK);
    EXPECT_TRUE(remover.clusters().empty());
    EXPECT_TRUE(remover.fists().empty());
    EXPECT_EQ(remover.fistRadius(), -1.0f);
    EXPECT_EQ(slot->size(), 0u);

    // Fingers far apart: each its own cluster, too small to be a fist.
    const auto apart = listOfAll({{f.fixture.candidate(100, 100, 0, f.upright, 0.9f),
                                   f.fixture.candidate(300, 100, 0, f.upright, 0.8f), f.lone(500, 300)}});
    // Two upright fingers 200 px apart and a turned one form no fist, and the output holds the
    // same positions as the input.
    ASSERT_EQ(remover.process(frame, apart, &slot, &f.results), RESULT_OK);
    EXPECT_TRUE(remover.fists().empty());
    EXPECT_EQ(positionsIn(*slot), positionsIn(apart));

    // A fist, a finger far from it and a candidate of no finger class.
    sink.clear();
    // The class-2 candidate at (520, 110) is reported and left out. Fist fingers within the radius
    // go to rejected, while the lone finger at (500, 100) stays.
    const auto scene = listOfAll({f.fist(200, 200), {f.lone(500, 100), candidateAt(520, 110, 2)}});
    ASSERT_EQ(remover.process(frame, scene, &slot, &f.results), RESULT_OK);
    EXPECT_TRUE(sink.has("Candidate doesn't belong to the set (finger, finger_inverted). These are the only two "
                         "classes currently supported.",
                         2));
    ASSERT_EQ(remover.fists().size(), 1u);
    EXPECT_GT(remover.fistRadius(), 20.0f);
    const cv::Point centre = remover.fistCentre();
    EXPECT_LT(cv::norm(centre - cv::Point(200, 200)), 40.0);
    // The far finger stays, the fingers on the fist go; the inverted fingers
    // helped to make the fist but never reach the output.
    const auto kept = candidatesIn(*slot);
    EXPECT_EQ(std::count_if(kept.begin(), kept.end(), [](const Candidate2D& c) { return c.x == 500 && c.y == 100; }),
              1);
    const double r = remover.fistRadius();
    // Every kept candidate is a finger outside the circle, and every rejected one is inside it or
    // on its edge.
    for (const Candidate2D& c : kept) {
        EXPECT_EQ(c.templateClass, data_abstraction::TEMPLATE_CLASS_FINGER);
        EXPECT_GT(std::hypot(c.x - centre.x, c.y - centre.y), r);
    }
    for (const Candidate2D& c : remover.rejected()) EXPECT_LE(std::hypot(c.x - centre.x, c.y - centre.y), r);
    EXPECT_GT(remover.rejected().size(), fingersIn(f.fist(200, 200)) / 2);
    // The 41 fist fingers plus the lone one make 42, split between kept and rejected; the inverted
    // fingers and the class-2 candidate are in neither.
    EXPECT_EQ(kept.size() + remover.rejected().size(), fingersIn(f.fist(200, 200)) + 1);
}

// Uses two fists, 9 x 9 and 7 x 7, and without clamping both radii exceed 20. With clamping and
// constant_clamp 20, only the fist with the larger free radius is cut to 20, and fistRadius
// reports that same 20.
TEST(OrFistMeanShift, TheClampBoundsTheBestFistOnlyAndAFingerAtTheRadiusGoes)
{
    CapturingSink sink;
    FistCase f;
    const auto frame = sizedFrame(480, 640);
    const auto fists = listOfAll({f.fist(200, 200), f.fist(450, 300, 3)});
    std::vector<OrFistMeanShift::Circle> free;
    {
        OrFistMeanShift remover(zarun::TRACKING, VC_MASTER, *f.cache);
        ParameterSet params = fistParams();
        ASSERT_EQ(remover.init(params), RESULT_OK);
        ICandidates2D* slot = nullptr;
        ASSERT_EQ(remover.process(frame, fists, &slot, &f.results), RESULT_OK);
        free = remover.fists();
        ASSERT_EQ(free.size(), 2u);
        ASSERT_GT(std::min(free[0].r, free[1].r), 20.0);
    }
    OrFistMeanShift remover(zarun::TRACKING, VC_MASTER, *f.cache);
    ParameterSet params = fistParams();
    params.set("toggle_cluster_clamping", true);
    params.set("constant_clamp", 20.0f);
    ASSERT_EQ(remover.init(params), RESULT_OK);
    ICandidates2D* slot = nullptr;
    ASSERT_EQ(remover.process(frame, fists, &slot, &f.results), RESULT_OK);
    // Relies on fists() listing the two fists in the same order in both runs.
    const size_t best = free[0].r > free[1].r ? 0 : 1;
    ASSERT_EQ(remover.fists().size(), 2u);
    EXPECT_EQ(remover.fists()[best].r, 20.0);
    EXPECT_EQ(remover.fists()[1 - best].r, free[1 - best].r);
    EXPECT_EQ(remover.fistRadius(), 20.0f);

    // Lone fingers exactly 20 px and just beyond from the clamped fist.
    const cv::Point centre = remover.fistCentre();
    const auto probes = listOfAll({f.fist(200, 200), f.fist(450, 300, 3),
                                   {f.lone(centre.x + 20.0f, centre.y), f.lone(centre.x, centre.y - 20.5f)}});
    ASSERT_EQ(remover.process(frame, probes, &slot, &f.results), RESULT_OK);
    const auto kept = positionsIn(*slot);
    // The centre is an integer point, so both distances are exact. A finger at exactly the radius
    // counts as on the fist, while one at 20.5 stays.
    EXPECT_EQ(std::count(kept.begin(), kept.end(), cv::Point2f(centre.x + 20.0f, centre.y)), 0);
    EXPECT_EQ(std::count(kept.begin(), kept.end(), cv::Point2f(centre.x, centre.y - 20.5f)), 1);
}

// A first run with smart OR off gives the fist's centre, its radius and how many fingers it
// rejects. Each row then places one last-frame finger relative to that centre, measured in l, the
// longer side of the template box. The output must be all 41 fingers without a veto, or 41 minus
// the first run's rejected count with one.
TEST(OrFistMeanShift, SmartOrDecidesTheVetoFromTheFistAndTheLastSelectedFinger)
{
    FistCase f;
    const auto frame = sizedFrame(480, 640);
    const auto scene = listOfAll({f.fist(200, 200)});
    const size_t fistFingers = fingersIn(f.fist(200, 200));
    const auto& box = f.uprightTemplate().box;
    const float l = static_cast<float>(std::max(box.width, box.height));

    // The fist's circle with smart OR off, to place the last finger by.
    cv::Point centre;
    float radius = 0.0f;
    size_t vetoed = 0;
    {
        CapturingSink sink;
        OrFistMeanShift remover(zarun::TRACKING, VC_MASTER, *f.cache);
        ParameterSet params = fistParams();
        ASSERT_EQ(remover.init(params), RESULT_OK);
        ICandidates2D* slot = nullptr;
        ASSERT_EQ(remover.process(frame, scene, &slot, &f.results), RESULT_OK);
        centre = remover.fistCentre();
        radius = remover.fistRadius();
        vetoed = remover.rejected().size();
        ASSERT_GT(vetoed, 0u);
    }
    const float cx = static_cast<float>(centre.x), cy = static_cast<float>(centre.y);
    const float s = static_cast<float>(std::min(box.width, box.height));
    ASSERT_LT(s, 2.0f * radius); // a zone of the finger's width is narrower than the fist
    // For example, r = 30 and s = 20 give 6, a zone 120 px wide (twice the fist's diameter) if the
    // zone is the factor times s, as the check above assumes.
    const float wide = 4.0f * radius / s;
    // The finger sits at +y (larger rows) by 0.5·l or l + 5, at the centre, or at -y by 0.5·l or l
    // + 5. The veto holds for +0.5·l and -(l + 5) with a normal zone, but not for -(l + 5) with
    // the wide zone.
    const struct {
        const char* status;
        std::vector<cv::Point2f> last; // empty: none
        float zoneWidthFactor;
        bool veto;
        bool withTemplate = true;
    } cases[] = {
        {"No current detections. No feedback shield either.", {}, 1.0f, false},
        {"Feedback loop on true finger. Mis-detected fist.", {{cx, cy + 0.5f * l}}, 1.0f, true},
        {"Fist on true finger. Feedback shield on knuckle.", {{cx, cy + l + 5.0f}}, 1.0f, false},
        {"No detections in current frame. Feedback Shield present.", {{cx, cy - 0.5f * l}}, 1.0f, false},
        {"No detections in current frame. Feedback Shield present.", {{cx, cy}}, 1.0f, false},
        {"Standard Case. Confident about fist and feedback shield.", {{cx, cy - l - 5.0f}}, 1.0f, true},
        {"Fist is smaller than feedback shield. Probably a mis-detection.", {{cx, cy - l - 5.0f}}, wide, false},
        // A finger handed over without a template gives no zone.
        {"No current detections. No feedback shield either.", {{cx, cy - l - 5.0f}}, 1.0f, false, false},
    };
    for (const auto& c : cases) {
        CapturingSink sink;
        // Stores this row's last frame before the remover is built, so the first process call sees
        // it.
        f.selectInLastFrame(c.last, c.withTemplate);
        OrFistMeanShift remover(zarun::TRACKING, VC_MASTER, *f.cache);
        ParameterSet params = fistParams();
        params.set("toggle_smartOR", true);
        params.set("expansion_radius", 10.0f);
        params.set("toggle_feedback_shield", true); // never runs beside smart OR
        params.set("feedback_safety_zone_width_factor", c.zoneWidthFactor);
        ASSERT_EQ(remover.init(params), RESULT_OK);
        ICandidates2D* slot = nullptr;
        ASSERT_EQ(remover.process(frame, scene, &slot, &f.results), RESULT_OK);
        EXPECT_EQ(remover.smartOrStatus(), c.status) << c.status;
        EXPECT_EQ(remover.fistVeto(), c.veto) << c.status;
        EXPECT_TRUE(remover.shieldOff()) << c.status;
        EXPECT_EQ(slot->size(), c.veto ? fistFingers - vetoed : fistFingers) << c.status;
    }
}

// Without smart OR, the shield brings back rejected fingers near last frame's selected ones. Two
// selected points 1 px apart give overlapping zones, yet (200, 200), a grid finger since i = j =
// 0, must appear exactly once, and no position may repeat.
TEST(OrFistMeanShift, WithoutSmartOrTheShieldBringsBackTheFingersNearTheLastOneOnce)
{
    CapturingSink sink;
    FistCase f;
    const auto frame = sizedFrame(480, 640);
    const auto grid = f.fist(200, 200);
    const auto scene = listOfAll({grid});
    // Two zones around the same place: a finger inside both comes back once.
    const cv::Point2f last(200, 200);
    f.selectInLastFrame({last, last + cv::Point2f(1, 0)});
    OrFistMeanShift remover(zarun::TRACKING, VC_MASTER, *f.cache);
    ParameterSet params = fistParams();
    params.set("toggle_feedback_shield", true);
    ASSERT_EQ(remover.init(params), RESULT_OK);
    ICandidates2D* slot = nullptr;
    ASSERT_EQ(remover.process(frame, scene, &slot, &f.results), RESULT_OK);
    EXPECT_FALSE(remover.shieldOff());
    ASSERT_GT(remover.rejected().size(), 0u);
    const auto back = positionsIn(*slot);
    ASSERT_FALSE(back.empty());
    EXPECT_LT(back.size(), fingersIn(grid));
    EXPECT_EQ(std::count(back.begin(), back.end(), last), 1);
    std::vector<cv::Point2f> unique = back;
    // Sorts by x, then y, so equal points sit together for std::unique; the count of distinct
    // positions must equal the output size.
    std::sort(unique.begin(), unique.end(), [](const cv::Point2f& a, const cv::Point2f& b) {
        return a.x < b.x || (a.x == b.x && a.y < b.y);
    });
    EXPECT_EQ(std::unique(unique.begin(), unique.end()) - unique.begin(), static_cast<long>(back.size()));
}

// A slave with apply_on_slave off passes its input through, class-2 candidate included, and needs
// no results set. The master fails without a results set until it has fetched the matcher once.
// After that, null works while the handler's zone stays the same, and a new window zone makes it
// fetch again.
TEST(OrFistMeanShift, TheMatcherComesFromTheFrameAndIsFetchedAgainInANewZone)
{
    CapturingSink sink;
    FistCase f;
    auto handler = std::make_shared<zarun::PhysicalROIHandler>();
    ASSERT_EQ(handler->init(handlerParams(makeTestCalibrations())), RESULT_OK);
    f.cache->m_physicalRoiHandler = handler;
    const auto frame = sizedFrame(480, 640);
    const auto scene = listOfAll({f.fist(200, 200)});

    // A slave that is not filtered hands on a copy, whatever it holds.
    {
        OrFistMeanShift slave(zarun::TRACKING, VC_SLAVE, *f.cache);
        ParameterSet params = fistParams();
        params.set("apply_on_slave", false);
        ASSERT_EQ(slave.init(params), RESULT_OK);
        const auto mixed = listOfAll({f.fist(200, 200), {candidateAt(10, 10, 2)}});
        ICandidates2D* slot = nullptr;
        ASSERT_EQ(slave.process(frame, mixed, &slot, nullptr), RESULT_OK);
        EXPECT_EQ(positionsIn(*slot), positionsIn(mixed));
    }

    OrFistMeanShift remover(zarun::TRACKING, VC_MASTER, *f.cache);
    ParameterSet params = fistParams();
    ASSERT_EQ(remover.init(params), RESULT_OK);
    ICandidates2D* slot = nullptr;
    // Without results the master fails and reports the missing matcher, yet still hands back an
    // empty output through slot.
    EXPECT_EQ(remover.process(frame, scene, &slot, nullptr), RESULT_FAILURE);
    EXPECT_TRUE(sink.has("master_template_matcher not found in intermediateContainer!", 2));
    EXPECT_EQ(slot->size(), 0u);
    ASSERT_EQ(remover.process(frame, scene, &slot, &f.results), RESULT_OK);
    // Kept while the zone stays.
    EXPECT_EQ(remover.process(frame, scene, &slot, nullptr), RESULT_OK);
    data_abstraction::PhysicalROI zone;
    zone.box3D = box(-60, 60, -50, 50, 350, 450);
    ASSERT_EQ(handler->update(zone, zarun::ROI_HANDLER_WINDOW), RESULT_OK);
    sink.clear();
    EXPECT_EQ(remover.process(frame, scene, &slot, nullptr), RESULT_FAILURE);
    EXPECT_TRUE(sink.has("master_template_matcher not found in intermediateContainer!", 2));
    EXPECT_EQ(remover.process(frame, scene, &slot, &f.results), RESULT_OK);
}

TEST(OrFistMeanShift, TheClusterWidthIsTheIntegerRootAsWritten)
{
    const struct {
        uint32_t width;
        uint32_t root;
    } cases[] = {{0, 7}, {20, 20}, {150, 150}, {250, 258}};
    // Pins clusterWidthRoot's output for four squares exactly as it computes them, including 0
    // giving 7 and 250² giving 258.
    for (const auto& c : cases) EXPECT_EQ(zarun::clusterWidthRoot(c.width * c.width), c.root) << c.width;

    // Two upright fingers side by side: the cluster around the first is kept
    // at exactly its width as the minimum, and not a hair above it.
    CapturingSink sink;
    // Two upright fingers 14 px apart: with minimum factor 0 no cluster is too narrow, two
    // clusters come out and the first holds both. Its width, above the template's shorter side m,
    // is the threshold probed below.
    FistCase f;
    const auto pair = listOfAll({{f.fixture.candidate(200, 200, 0, f.upright, 0.9f),
                                  f.fixture.candidate(214, 200, 0, f.upright, 0.9f)}});
    const auto& box = f.uprightTemplate().box;
    const float m = static_cast<float>(std::min(box.width, box.height));
    const auto frame = sizedFrame(480, 640);
    float width = 0.0f;
    {
        OrFistMeanShift remover(zarun::TRACKING, VC_MASTER, *f.cache);
        ParameterSet params = fistParams();
        params.set("min_cluster_width_factor", 0.0f);
        ASSERT_EQ(remover.init(params), RESULT_OK);
        ICandidates2D* slot = nullptr;
        ASSERT_EQ(remover.process(frame, pair, &slot, &f.results), RESULT_OK);
        ASSERT_EQ(remover.clusters().size(), 2u);
        ASSERT_EQ(remover.clusters()[0].members.size(), 2u);
        width = remover.clusters()[0].width;
        ASSERT_GT(width, m);
    }
    // Finds a float factor with m·factor exactly equal to width. It steps one float down while the
    // product is above and one float up while it is below, stopping at the smallest factor that
    // reaches width.
    float factor = width / m;
    while (m * factor > width) factor = std::nextafter(factor, 0.0f);
    while (m * factor < width) factor = std::nextafter(factor, 100.0f);
    ASSERT_EQ(m * factor, width);
    const float above = std::nextafter(factor, 100.0f);
    // At that factor the cluster is kept and at the next float up it is rejected, so a width equal
    // to the minimum passes.
    for (const auto& [minimum, rejected] : {std::pair{factor, false}, std::pair{above, true}}) {
        OrFistMeanShift remover(zarun::TRACKING, VC_MASTER, *f.cache);
        ParameterSet params = fistParams();
        params.set("min_cluster_width_factor", minimum);
        ASSERT_EQ(remover.init(params), RESULT_OK);
        ICandidates2D* slot = nullptr;
        ASSERT_EQ(remover.process(frame, pair, &slot, &f.results), RESULT_OK);
        EXPECT_EQ(remover.clusters()[0].rejected, rejected) << minimum;
    }
}

TEST(OrFistMeanShift, FistCirclesOfDrawnDiscsAgreeWithTheEnclosingCircle)
{
    // Draws filled discs of radius 10 to 60 whose centres shift by radius mod 7 and mod 5, so
    // radius 10 sits at (100, 103). extractFists must find one circle within 1 px of the minimum
    // enclosing circle of the disc's pixels.
    for (int radius = 10; radius <= 60; radius += 5) {
        cv::Mat mask = cv::Mat::zeros(200, 200, CV_8UC1);
        const cv::Point centre(97 + radius % 7, 103 - radius % 5);
        cv::circle(mask, centre, radius, cv::Scalar(255), cv::FILLED);
        std::vector<OrFistMeanShift::Circle> fists;
        OrFistMeanShift::extractFists(mask, fists);
        ASSERT_EQ(fists.size(), 1u) << radius;
        std::vector<cv::Point> points;
        cv::findNonZero(mask, points);
        cv::Point2f expectedCentre;
        float expectedRadius = 0.0f;
        cv::minEnclosingCircle(points, expectedCentre, expectedRadius);
        EXPECT_NEAR(fists[0].x, expectedCentre.x, 1.0) << radius;
        EXPECT_NEAR(fists[0].y, expectedCentre.y, 1.0) << radius;
        EXPECT_NEAR(fists[0].r, expectedRadius, 1.0) << radius;
    }
    // A line has no area: its centre is the mean of its contour's points.
    cv::Mat line = cv::Mat::zeros(50, 50, CV_8UC1);
    // The line covers pixels x 10 to 30 on row 20, giving centre (20, 20) and a radius of 10, half
    // its length.
    line(cv::Rect(10, 20, 21, 1)).setTo(255);
    std::vector<OrFistMeanShift::Circle> fists;
    OrFistMeanShift::extractFists(line, fists);
    ASSERT_EQ(fists.size(), 1u);
    EXPECT_DOUBLE_EQ(fists[0].x, 20.0);
    EXPECT_DOUBLE_EQ(fists[0].y, 20.0);
    EXPECT_DOUBLE_EQ(fists[0].r, 10.0);
}

} // namespace
} // namespace halvern_sdk::test
