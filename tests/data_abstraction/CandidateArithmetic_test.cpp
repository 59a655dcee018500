// The candidate arithmetic of trajectory predictions and the shared
// assignment of tracker candidates.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "data_abstraction/Candidates.h"

using namespace halvern_sdk::data_abstraction;

namespace {

// FLOAT_EQ allows a few units in the last place, and the sums below are exact in float anyway.
void expectPosition(const Candidate3D& c, float x, float y, float z, float u, float v, float d)
{
    EXPECT_FLOAT_EQ(c.x, x);
    EXPECT_FLOAT_EQ(c.y, y);
    EXPECT_FLOAT_EQ(c.z, z);
    EXPECT_FLOAT_EQ(c.u, u);
    EXPECT_FLOAT_EQ(c.v, v);
    EXPECT_FLOAT_EQ(c.d, d);
}

TEST(CandidateArithmetic, WorksOnTheSixCoordinatesAndGivesAFreshCandidate)
{
    // The arguments are x, y, z, u, v, d, then confidence and auxValue, as the assignment test
    // reads them back.
    Candidate3D a(1, -2, 3, 4, 5, 6, 0.9f, 7.0f);
    a.templateClass = {TEMPLATE_CLASS_FINGER, TEMPLATE_CLASS_FINGER};
    const Candidate3D b(10, 20, -30, 40, 50, 60, 0.5f, 1.0f);

    expectPosition(a + b, 11, 18, -27, 44, 55, 66);
    expectPosition(a - b, -9, -22, 33, -36, -45, -54);
    expectPosition(a * 2.0f, 2, -4, 6, 8, 10, 12);
    expectPosition(b / 2.0f, 5, 10, -15, 20, 25, 30);
    // `abs` acts on each coordinate: a - b = (-9, -22, 33, ...) becomes (9, 22, 33, ...).
    expectPosition(abs(a - b), 9, 22, 33, 36, 45, 54);
    // The midpoint and the extrapolations of the jump test.
    expectPosition((a + b) / 2.0f, 5.5f, 9, -13.5f, 22, 27.5f, 33);
    // 2 * 1 - 10 = -8 and 2 * -2 - 20 = -24, and so on for each coordinate.
    expectPosition(a * 2.0f - b, -8, -24, 36, -32, -40, -48);

    // Even though `a` carries finger classes, every result has them cleared, with confidence and
    // auxValue unset.
    for (const Candidate3D& r : {a + b, a - b, a * 2.0f, a / 2.0f, abs(a)}) {
        EXPECT_EQ(r.confidence, UNSET_COORDINATE);
        EXPECT_EQ(r.auxValue, UNSET_COORDINATE);
        EXPECT_EQ(r.templateClass[0], TEMPLATE_CLASS_NOT_SET);
        EXPECT_EQ(r.templateClass[1], TEMPLATE_CLASS_NOT_SET);
    }
}

TEST(TrackerCandidateAssignShared, CopiesEveryFieldAndSharesThePatch)
{
    TrackerCandidate source(1, 2, 3, 4, 5, 6, 0.7f, 8.0f);
    source.templateClass = {TEMPLATE_CLASS_FINGER, TEMPLATE_CLASS_FINGER_INVERTED};
    source.trackStatus = EXTRAPOLATING;
    source.posterior = 0.25f;
    source.selected = true;
    source.uncertainty.ellipseWidth = 1.5f;
    source.uncertainty.ellipseHeight = 2.5f;
    source.uncertainty.ellipseAngle = 30.0f;
    source.uncertainty.stateSpread = {1, 2, 3, 4};
    source.uncertainty.patch = cv::Mat(4, 4, CV_8UC1, cv::Scalar(9));
    source.missedFrames = 3;
    source.winFrames = 11;

    TrackerCandidate target;
    target.assignShared(source);
    expectPosition(target, 1, 2, 3, 4, 5, 6);
    EXPECT_EQ(target.confidence, 0.7f);
    EXPECT_EQ(target.auxValue, 8.0f);
    EXPECT_EQ(target.templateClass, source.templateClass);
    EXPECT_EQ(target.trackStatus, EXTRAPOLATING);
    EXPECT_EQ(target.posterior, 0.25f);
    EXPECT_TRUE(target.selected);
    EXPECT_EQ(target.uncertainty.ellipseWidth, 1.5f);
    EXPECT_EQ(target.uncertainty.ellipseHeight, 2.5f);
    EXPECT_EQ(target.uncertainty.ellipseAngle, 30.0f);
    EXPECT_EQ(target.uncertainty.stateSpread, source.uncertainty.stateSpread);
    EXPECT_EQ(target.missedFrames, 3u);
    EXPECT_EQ(target.winFrames, 11u);
    // The same pixels, not a copy of them.
    EXPECT_EQ(target.uncertainty.patch.data, source.uncertainty.patch.data);
    // The aliases keep naming the target's own fields.
    target.row = 50.0f;
    // `row` is the target's own v; writing it leaves the source's v at 5.
    EXPECT_EQ(target.v, 50.0f);
    EXPECT_EQ(source.v, 5.0f);
    // Assigning a candidate to itself returns that same object.
    EXPECT_EQ(&target.assignShared(target), &target);
}

} // namespace
