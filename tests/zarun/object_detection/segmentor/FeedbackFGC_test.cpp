/*
 * Tests for two feedback-driven mask elements, each run through ElementRig with a feedback list
 * and a running mask. PredictedCandidatePositionMask keeps only the running pixels inside a
 * selected candidate's uncertainty ellipse, grown by mask_thickness. FeedbackMask adds candidates'
 * template outlines, taken from a matcher fixture's templates, onto the running mask. Slave-camera
 * results are shifted left by the candidate's rounded disparity.
 */
#include <gtest/gtest.h>

#include <cmath>

#include <opencv2/imgproc.hpp>

#include "tests/support/TestSink.h"
#include "tests/zarun/object_detection/outlier_remover_2d/mean_shift/MeanShiftTestSupport.h"
#include "tests/zarun/object_detection/segmentor/SegmentorTestSupport.h"

namespace halvern_sdk::test {
namespace {

using data_abstraction::ParameterSet;
using data_abstraction::TrackerCandidate;

// Sets the uncertainty ellipse's width, height and angle on an otherwise plain tracker candidate.
TrackerCandidate gated(float u, float v, float d, float a1, float a2, float angle, bool selected = true)
{
    TrackerCandidate c = trackerAt(u, v, d, selected);
    c.uncertainty.ellipseWidth = a1;
    c.uncertainty.ellipseHeight = a2;
    c.uncertainty.ellipseAngle = angle;
    return c;
}

TEST(ValidRegionMask, KeepsThePredictedEllipseGrownByTheThickness)
{
    CapturingSink sink;
    ParameterSet p;
    p.set("write_mask_result", false);
    p.set("mask_thickness", 5);
    struct Case {
        std::vector<TrackerCandidate> feedback;
        bool restricted;
    };
    // Only the first case restricts. An unselected candidate, an empty list, a candidate with no
    // ellipse set, and one with a negative width all leave the mask as it was.
    const std::vector<Case> cases{
        {{gated(150.4f, 100.6f, 20.5f, 20, 10, 30)}, true},
        {{gated(150.4f, 100.6f, 20.5f, 20, 10, 30, false)}, false},
        {{}, false},
        // A selected track the associator gave no gate: nothing to limit to.
        {{trackerAt(150.4f, 100.6f, 20.5f)}, false},
        {{gated(150.4f, 100.6f, 20.5f, -8, 10, 30)}, false},
    };
    for (const Case& c : cases) {
        for (const auto camera : {data_abstraction::VC_MASTER, data_abstraction::VC_SLAVE}) {
            SCOPED_TRACE(std::to_string(c.feedback.size()) + " camera " + std::to_string(camera));
            ElementRig rig("PredictedCandidatePositionMask", p, kWorkRows, kWorkCols, camera);
            for (const TrackerCandidate& t : c.feedback) rig.feedback.add(t);
            cv::Mat running(kWorkRows, kWorkCols, CV_8UC1, cv::Scalar(255));
            // Clearing the top 95 rows shows that the element only removes pixels: cleared rows
            // stay cleared, since the expected result is an AND.
            running.rowRange(0, 95).setTo(0);
            const cv::Mat before = running.clone();
            ASSERT_EQ(rig.run(running), RESULT_OK);
            cv::Mat expected = before.clone();
            if (c.restricted) {
                cv::Mat ellipse(kWorkRows, kWorkCols, CV_8UC1, cv::Scalar(0));
                // The centre is rounded to (150, 101) on the master; on the slave, 150.4 - 20.5 =
                // 129.9 rounds to column 130.
                const int x = camera == data_abstraction::VC_MASTER ? 150 : 130; // 150.4 - 20.5 = 129.9
                // The half-axes are the ellipse sizes plus the thickness: 20 + 5 = 25 and 10 + 5 =
                // 15.
                cv::ellipse(ellipse, cv::Point(x, 101), cv::Size(25, 15), 30.0, 0.0, 360.0, cv::Scalar(255),
                            cv::FILLED, cv::LINE_8);
                expected &= ellipse;
            }
            EXPECT_EQ(cv::norm(running, expected, cv::NORM_INF), 0.0);
        }
    }
}

struct OutlineRig {
    MatcherFixture matcher;
    // Reference into the matcher fixture, which must be declared first so it is built before this
    // member.
    const zarun::linemod::Template& templ = matcher.templ(0, 0);

    TrackerCandidate at(float u, float v, float d, bool selected) const
    {
        TrackerCandidate c = trackerAt(u, v, d, selected);
        // Both cameras' template references point at the database's first template.
        c.templateRef[0] = matcher.db(0).getReference(0);
        c.templateRef[1] = matcher.db(0).getReference(0);
        return c;
    }
    // The template's outline with its anchor at (x, y).
    cv::Mat outline(int x, int y, int thickness) const
    {
        cv::Mat out(kWorkRows, kWorkCols, CV_8UC1, cv::Scalar(0));
        const auto& f = templ.features[0];
        // Consecutive points of the template's first feature list are joined by lines, shifted so
        // the anchor lands on (x, y).
        for (size_t k = 0; k + 1 < f.size(); ++k) {
            const cv::Point a(f[k].x + x - templ.anchor.x, f[k].y + y - templ.anchor.y);
            const cv::Point b(f[k + 1].x + x - templ.anchor.x, f[k + 1].y + y - templ.anchor.y);
            // A segment is skipped only if its start lies outside the image; cv::line clips the
            // end point.
            if (a.x >= 0 && a.y >= 0 && a.x < kWorkCols && a.y < kWorkRows) {
                cv::line(out, a, b, cv::Scalar(255), thickness, cv::LINE_8);
            }
        }
        return out;
    }
};

ParameterSet outlineSettings(int maxNum, const std::string& type = "CONTOUR")
{
    // The base settings come from the shared fixtures, and only the count and drawing type vary
    // here.
    ParameterSet p = fixtures::maskElementSettings("FeedbackMask");
    p.set("max_feedback_num", maxNum);
    p.set("feedback_type", type);
    return p;
}

TEST(PrevCandsMaskFGC, AddsEachCandidatesTemplateOutlineAtItsPlace)
{
    CapturingSink sink;
    OutlineRig outlines;
    ASSERT_GE(outlines.templ.features[0].size(), 2u);
    const cv::Mat background(kWorkRows, kWorkCols, CV_8UC1, cv::Scalar(0));
    struct Case {
        int maxNum;
        std::vector<TrackerCandidate> feedback;
        std::vector<int> drawn; // indices of the candidates whose outline shows
    };
    // With max 2, the first two candidates are drawn although only the third is selected, while a
    // lone unselected candidate with max 1 draws nothing.
    const std::vector<Case> cases{
        {0, {outlines.at(100.7f, 120.9f, 10.5f, true)}, {}},
        {1, {outlines.at(100.7f, 120.9f, 10.5f, true)}, {0}},
        {1, {outlines.at(100.7f, 120.9f, 10.5f, false)}, {}},
        {2, {outlines.at(100.7f, 120.9f, 10.5f, false), outlines.at(220.2f, 90.0f, 11.5f, false),
             outlines.at(60.0f, 60.0f, 11.5f, true)}, {0, 1}},
        // A candidate without a template has no outline to draw.
        {2, {trackerAt(100.7f, 120.9f, 10.5f, true)}, {}},
    };
    for (const Case& c : cases) {
        cv::Mat masks[2];
        for (const auto camera : {data_abstraction::VC_MASTER, data_abstraction::VC_SLAVE}) {
            SCOPED_TRACE("max " + std::to_string(c.maxNum) + " camera " + std::to_string(camera));
            ElementRig rig("FeedbackMask", outlineSettings(c.maxNum), kWorkRows, kWorkCols, camera);
            for (const TrackerCandidate& t : c.feedback) rig.feedback.add(t);
            cv::Mat running = background.clone();
            // The preset 20×20 block must survive, so outlines are ORed into the running mask.
            running(cv::Rect(0, 0, 20, 20)).setTo(255);
            ASSERT_EQ(rig.run(running), RESULT_OK);
            cv::Mat expected = background.clone();
            expected(cv::Rect(0, 0, 20, 20)).setTo(255);
            for (int i : c.drawn) {
                const TrackerCandidate& t = c.feedback[static_cast<size_t>(i)];
                // u is truncated but the disparity is rounded: u = 100.7 with d = 10.5 puts the
                // slave's anchor at column 100 - 10 = 90.
                const int shift = camera == data_abstraction::VC_MASTER ? 0 : static_cast<int>(std::nearbyint(t.d));
                expected |= outlines.outline(static_cast<int>(t.u) - shift, static_cast<int>(t.v), 3);
            }
            EXPECT_EQ(cv::norm(running, expected, cv::NORM_INF), 0.0);
            masks[camera] = running;
        }
        if (!c.drawn.empty()) {
            // The preset block alone is 400 pixels, so more than that means an outline was added.
            EXPECT_GT(cv::countNonZero(masks[0]), 400);
        }
    }
    // Disparity 10.5 moves the slave's outline by 10 (halves to even), 11.5 by 12.
    ElementRig slave("FeedbackMask", outlineSettings(1), kWorkRows, kWorkCols, data_abstraction::VC_SLAVE);
    ElementRig master("FeedbackMask", outlineSettings(1));
    for (const float d : {10.5f, 11.5f}) {
        slave.feedback.clear();
        master.feedback.clear();
        slave.feedback.add(outlines.at(150.2f, 120.0f, d, true));
        master.feedback.add(outlines.at(150.2f, 120.0f, d, true));
        cv::Mat s = background.clone(), m = background.clone();
        ASSERT_EQ(slave.run(s), RESULT_OK);
        ASSERT_EQ(master.run(m), RESULT_OK);
        const int shift = d == 10.5f ? 10 : 12;
        cv::Mat moved = background.clone();
        // Moving the master's mask left by the shift must reproduce the slave's mask exactly.
        m(cv::Rect(shift, 0, kWorkCols - shift, kWorkRows)).copyTo(moved(cv::Rect(0, 0, kWorkCols - shift, kWorkRows)));
        EXPECT_EQ(cv::norm(s, moved, cv::NORM_INF), 0.0) << d;
    }
}

TEST(PrevCandsMaskFGC, AnUnknownDrawingTypeFailsOnlyWhenSomethingIsDrawn)
{
    CapturingSink sink;
    OutlineRig outlines;
    ElementRig rig("FeedbackMask", outlineSettings(1, "FILLED"));
    cv::Mat running(kWorkRows, kWorkCols, CV_8UC1, cv::Scalar(0));
    // With no feedback nothing is drawn, so the unsupported type goes unnoticed and no error is
    // logged.
    EXPECT_EQ(rig.run(running), RESULT_OK);
    EXPECT_FALSE(sink.has("Unsupported fgc_feedback_type", 2));
    rig.feedback.add(outlines.at(100.0f, 100.0f, 10.0f, true));
    EXPECT_EQ(rig.run(running), RESULT_FAILURE);
    EXPECT_TRUE(sink.has("Unsupported fgc_feedback_type", 2));
    // The failed run leaves the running mask untouched.
    EXPECT_EQ(cv::countNonZero(running), 0);
}

} // namespace
} // namespace halvern_sdk::test
