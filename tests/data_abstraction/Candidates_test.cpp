/*
 * Tests the candidate value types: their unset defaults, construction, copying and the derived
 * results they compute. `Candidate3D` keeps one template class, reference and descriptor list per
 * camera and converts to a `Candidate2D` for a chosen camera; `row` and `col` alias `v`/`u` on 3D
 * candidates and `y`/`x` on 2D ones. `TrackerCandidate` builds on a 3D candidate with tracking
 * state, `PhysicalROI` pairs a centre with 2D and 3D boxes, and `HandBlobCandidate` asks a
 * geometry handler (here `FakeRoiGeometry`) to turn its box into an ROI. The remaining tests cover
 * copy ownership of OpenCV matrices and the running position mean of a wakeup hypothesis.
 */
#include "data_abstraction/Candidates.h"

#include <gtest/gtest.h>

#include <limits>

#include "tests/data_abstraction/CandidateTestDoubles.h"
#include "tests/support/TestSink.h"

namespace halvern_sdk::data_abstraction {
namespace {

using test::CapturingSink;

// Unset references point to this shared instance with index 0, so comparing database pointers is
// enough to spot them.
const Database* invalidDatabase()
{
    return &INVALID_DB_ENTRY_REF::InvalidDatabase::instance();
}

void expectInvalidReference(const DatabaseEntryReference& ref)
{
    EXPECT_EQ(ref.index, 0u);
    EXPECT_EQ(ref.database, invalidDatabase());
}

// Every float of a default 3D candidate holds -32768. Each camera slot holds only the invalid
// descriptor, and the two slots own distinct ones.
TEST(Candidate3DTest, DefaultsAreUnset)
{
    const Candidate3D c;
    for (float value : {c.x, c.y, c.z, c.u, c.v, c.d, c.confidence, c.auxValue}) {
        EXPECT_EQ(value, -32768.0f);
    }
    EXPECT_EQ(c.row, -32768.0f);
    EXPECT_EQ(c.col, -32768.0f);
    for (int cam = 0; cam < 2; ++cam) {
        EXPECT_EQ(c.templateClass[cam], TEMPLATE_CLASS_NOT_SET);
        expectInvalidReference(c.templateRef[cam]);
        EXPECT_FALSE(c.descriptors[cam].get(DESCRIPTOR_TBRIEF));
        EXPECT_FALSE(c.descriptors[cam].get(DESCRIPTOR_OPTICAL_FLOW));
        ASSERT_TRUE(c.descriptors[cam].get(DESCRIPTOR_INVALID));
        EXPECT_EQ(c.descriptors[cam].get(DESCRIPTOR_INVALID)->getType(), DESCRIPTOR_INVALID);
    }
    // Each list makes its own invalid descriptor.
    EXPECT_NE(c.descriptors[0].get(DESCRIPTOR_INVALID), c.descriptors[1].get(DESCRIPTOR_INVALID));
}

// The value constructor takes x, y, z, u, v, d, confidence, auxiliary value, so `col` reads 4 from
// u and `row` reads 5 from v. The per-camera classes and references keep their defaults.
TEST(Candidate3DTest, ValueConstructionKeepsDefaultReferencesAndClasses)
{
    const Candidate3D c(1, 2, 3, 4, 5, 6, 0.5f, 9);
    EXPECT_EQ(c.x, 1);
    EXPECT_EQ(c.d, 6);
    EXPECT_EQ(c.confidence, 0.5f);
    EXPECT_EQ(c.auxValue, 9);
    EXPECT_EQ(c.row, 5);
    EXPECT_EQ(c.col, 4);
    EXPECT_EQ(c.templateClass[1], TEMPLATE_CLASS_NOT_SET);
    expectInvalidReference(c.templateRef[1]);
}

TEST(Candidate3DTest, CopiesKeepTheirOwnAliasesAndShareDescriptors)
{
    test::FakeTemplateDatabase db({1.0f, 2.0f});
    Candidate3D source(1, 2, 3, 4, 5, 6, 7, 8);
    source.templateRef[1] = db.getReference(uint64_t{1});
    source.templateClass[1] = TEMPLATE_CLASS_FINGER_INVERTED;
    TBriefDescriptor brief;
    brief.bits[0] = 0xAB;
    ASSERT_EQ(source.descriptors[0].set(brief), RESULT_OK);

    Candidate3D copied(source);
    Candidate3D assigned;
    assigned = source;
    for (Candidate3D* c : {&copied, &assigned}) {
        EXPECT_EQ(c->x, 1);
        EXPECT_EQ(c->auxValue, 8);
        EXPECT_EQ(c->templateRef[1].index, 1u);
        EXPECT_EQ(c->templateRef[1].database, &db);
        EXPECT_EQ(c->templateClass[1], TEMPLATE_CLASS_FINGER_INVERTED);
        EXPECT_EQ(c->descriptors[0].get(DESCRIPTOR_TBRIEF),
                  source.descriptors[0].get(DESCRIPTOR_TBRIEF));
        // Writing `row` and `col` on a copy changes that copy's v and u only. The aliases are
        // bound to the new object, and the source keeps 5 and 4.
        c->row = 100.0f;
        c->col = 200.0f;
        EXPECT_EQ(c->v, 100.0f);
        EXPECT_EQ(c->u, 200.0f);
    }
    EXPECT_EQ(source.v, 5.0f);
    EXPECT_EQ(source.u, 4.0f);
}

TEST(Candidate3DTest, ConversionTo2D)
{
    test::FakeTemplateDatabase db({1.0f, 2.0f, 3.0f});
    Candidate3D c(0, 0, 0, 100, 50, 20, 0.9f, 3);
    c.templateRef[0] = db.getReference(uint64_t{2});
    c.templateRef[1] = db.getReference(uint64_t{1});
    c.templateClass[0] = TEMPLATE_CLASS_FINGER;
    c.templateClass[1] = TEMPLATE_CLASS_FINGER_INVERTED;
    TBriefDescriptor brief;
    c.descriptors[1].set(brief);

    struct Case {
        VC_CAMERA camera;
        float x;
        uint64_t index;
        TEMPLATE_CLASS cls;
    };
    // From u 100, v 50 and d 20, the master camera gets column 100 and the slave camera gets 100 -
    // 20 = 80. Both get row 50. Class, reference and descriptors come from that camera's slot,
    // with the descriptor pointer shared.
    for (const Case& k : {Case{VC_MASTER, 100, 2, TEMPLATE_CLASS_FINGER},
                          Case{VC_SLAVE, 80, 1, TEMPLATE_CLASS_FINGER_INVERTED}}) {
        SCOPED_TRACE(k.camera);
        Candidate2D out;
        out.auxValue = 11.0f;
        c.to2Dcandidate(out, k.camera);
        EXPECT_EQ(out.x, k.x);
        EXPECT_EQ(out.y, 50);
        // The score is set to -32768 rather than taken from the confidence of 0.9, and `auxValue`
        // is left as it was.
        EXPECT_EQ(out.score, -32768.0f);
        EXPECT_EQ(out.templateRef.index, k.index);
        EXPECT_EQ(out.templateRef.database, &db);
        EXPECT_EQ(out.templateClass, k.cls);
        EXPECT_EQ(out.descriptors.get(DESCRIPTOR_TBRIEF),
                  c.descriptors[k.camera].get(DESCRIPTOR_TBRIEF));
        EXPECT_EQ(out.auxValue, 11.0f); // not touched
    }
}

// `VC_UNKNOWN` logs an error and returns without writing to the output.
TEST(Candidate3DTest, ConversionForAnUnknownCameraIsReportedAndChangesNothing)
{
    CapturingSink sink;
    const Candidate3D c(0, 0, 0, 100, 50, 20, 0.9f, 3);
    Candidate2D out;
    out.x = 7;
    out.y = 8;
    out.score = 9;
    c.to2Dcandidate(out, VC_UNKNOWN);
    EXPECT_TRUE(sink.has("Invalid CAMERA_ID. Cannot convert candidate3D to 2D", 2));
    EXPECT_EQ(out.x, 7);
    EXPECT_EQ(out.y, 8);
    EXPECT_EQ(out.score, 9);
}

// A default 2D candidate differs from the 3D one: coordinates and score are 0, `auxValue` is the
// float maximum and the reference is invalid.
TEST(Candidate2DTest, DefaultsAndCopies)
{
    Candidate2D c;
    EXPECT_EQ(c.x, 0.0f);
    EXPECT_EQ(c.y, 0.0f);
    EXPECT_EQ(c.score, 0.0f);
    EXPECT_EQ(c.templateClass, TEMPLATE_CLASS_NOT_SET);
    EXPECT_EQ(c.auxValue, std::numeric_limits<float>::max());
    expectInvalidReference(c.templateRef);

    c.x = 3;
    c.y = 4;
    c.score = 0.5f;
    Candidate2D copy(c);
    // `row` and `col` alias the copy's own y and x, so the source keeps 4 and 3.
    copy.row = 40;
    copy.col = 30;
    EXPECT_EQ(copy.y, 40);
    EXPECT_EQ(copy.x, 30);
    EXPECT_EQ(copy.score, 0.5f);
    EXPECT_EQ(c.y, 4);
    EXPECT_EQ(c.x, 3);
}

TEST(TrackerCandidateTest, ConstructionsStartUntracked)
{
    Candidate3D base(1, 2, 3, 4, 5, 6, 0.7f, 8);
    base.templateClass[0] = TEMPLATE_CLASS_FINGER;
    const TrackerCandidate fromScratch;
    const TrackerCandidate fromValues(1, 2, 3, 4, 5, 6, 0.7f, 8);
    const TrackerCandidate fromCandidate(base);
    for (const TrackerCandidate* t : {&fromScratch, &fromValues, &fromCandidate}) {
        EXPECT_EQ(t->trackStatus, NOT_TRACKING);
        // `NOT_TRACKING` has the value 3.
        EXPECT_EQ(t->trackStatus, 3u);
        EXPECT_EQ(t->posterior, 0.0f);
        EXPECT_FALSE(t->selected);
        EXPECT_EQ(t->uncertainty.ellipseWidth, UNSET_COORDINATE);
        EXPECT_EQ(t->uncertainty.ellipseHeight, UNSET_COORDINATE);
        EXPECT_EQ(t->uncertainty.stateSpread[3], 0.0f);
        EXPECT_TRUE(t->uncertainty.patch.empty());
        EXPECT_EQ(t->missedFrames, 0u);
        EXPECT_EQ(t->winFrames, 0u);
    }
    EXPECT_EQ(fromCandidate.confidence, 0.7f);
    EXPECT_EQ(fromCandidate.templateClass[0], TEMPLATE_CLASS_FINGER);
    EXPECT_EQ(fromScratch.x, -32768.0f);
}

// `setCandidate` overwrites the 3D fields and resets the tracking state (status, posterior,
// selection and frame counters) but leaves the uncertainty data alone.
TEST(TrackerCandidateTest, SetCandidateRestartsTheTrackButKeepsUncertainty)
{
    TrackerCandidate t;
    t.trackStatus = ON_TRACKING;
    t.posterior = 0.4f;
    t.selected = true;
    t.missedFrames = 3;
    t.winFrames = 5;
    t.uncertainty.ellipseAngle = 30.0f;
    t.uncertainty.patch = cv::Mat(2, 2, CV_8UC1, cv::Scalar(9));

    const Candidate3D c(10, 20, 30, 40, 50, 60, 0.9f, 1);
    t.setCandidate(c);
    EXPECT_EQ(t.x, 10);
    EXPECT_EQ(t.d, 60);
    EXPECT_EQ(t.confidence, 0.9f);
    EXPECT_EQ(t.trackStatus, NOT_TRACKING);
    EXPECT_EQ(t.posterior, 0.0f);
    EXPECT_FALSE(t.selected);
    EXPECT_EQ(t.missedFrames, 0u);
    EXPECT_EQ(t.winFrames, 0u);
    EXPECT_EQ(t.uncertainty.ellipseAngle, 30.0f);
    EXPECT_EQ(t.uncertainty.patch.at<uint8_t>(1, 1), 9);
}

TEST(TrackerCandidateTest, CopiesSharePatchPixels)
{
    TrackerCandidate source;
    source.uncertainty.patch = cv::Mat(2, 2, CV_8UC1, cv::Scalar(1));
    source.selected = true;
    source.winFrames = 4;

    TrackerCandidate copy(source);
    EXPECT_TRUE(copy.selected);
    EXPECT_EQ(copy.winFrames, 4u);
    // Copying a `cv::Mat` shares its pixel buffer, so writing 77 through the copy shows in the
    // source. Assigning a new matrix to the copy only rebinds the copy.
    copy.uncertainty.patch.at<uint8_t>(0, 0) = 77;
    EXPECT_EQ(source.uncertainty.patch.at<uint8_t>(0, 0), 77);

    copy.uncertainty.patch = cv::Mat(2, 2, CV_8UC1, cv::Scalar(5));
    EXPECT_EQ(source.uncertainty.patch.at<uint8_t>(1, 1), 1);
}

// Every range is set away from its unset marker, which is -1 for 2D ranges and -32768 for 3D ones,
// so each case below changes one thing from a valid ROI.
PhysicalROI fullySetRoi()
{
    PhysicalROI roi;
    roi.centre = Candidate3D(1, 2, 300, 40, 50, 6, 0.5f, 0);
    roi.box3D.xRange = {-10, 10};
    roi.box3D.yRange = {-20, 20};
    roi.box3D.zRange = {200, 400};
    roi.box2D[VC_MASTER].rowRange = {10, 100};
    roi.box2D[VC_MASTER].colRange = {20, 200};
    roi.box2D[VC_SLAVE].rowRange = {10, 100};
    roi.box2D[VC_SLAVE].colRange = {5, 180};
    return roi;
}

TEST(PhysicalROITest, EqualityComparesGeometryOnly)
{
    struct Case {
        const char* name;
        void (*change)(PhysicalROI&);
        bool equal;
    };
    // Equality ignores the centre's confidence, auxiliary value and template reference, but does
    // compare its coordinates, its per-camera classes and every bound of both box kinds. Each case
    // is checked in both directions.
    const Case cases[] = {
        {"unchanged", [](PhysicalROI&) {}, true},
        {"centre confidence", [](PhysicalROI& r) { r.centre.confidence = 0.9f; }, true},
        {"centre auxValue", [](PhysicalROI& r) { r.centre.auxValue = 4; }, true},
        {"centre reference",
         [](PhysicalROI& r) { r.centre.templateRef[0] = DatabaseEntryReference(7, nullptr); },
         true},
        {"centre x", [](PhysicalROI& r) { r.centre.x += 1; }, false},
        {"centre d", [](PhysicalROI& r) { r.centre.d += 1; }, false},
        {"centre class", [](PhysicalROI& r) { r.centre.templateClass[1] = TEMPLATE_CLASS_FINGER; },
         false},
        {"master row start", [](PhysicalROI& r) { r.box2D[VC_MASTER].rowRange.first = 11; },
         false},
        {"slave column end", [](PhysicalROI& r) { r.box2D[VC_SLAVE].colRange.second = 181; },
         false},
        {"3-D z max", [](PhysicalROI& r) { r.box3D.zRange.second = 401; }, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const PhysicalROI a = fullySetRoi();
        PhysicalROI b = fullySetRoi();
        k.change(b);
        EXPECT_EQ(a == b, k.equal);
        EXPECT_EQ(b == a, k.equal);
    }
}

TEST(PhysicalROITest, Validity)
{
    struct Case {
        const char* name;
        void (*change)(PhysicalROI&);
        bool valid;
    };
    // Validity needs the 3D box and the slave 2D box to be set. An unset master box or centre
    // still counts as valid.
    const Case cases[] = {
        {"all set", [](PhysicalROI&) {}, true},
        {"default", [](PhysicalROI& r) { r = PhysicalROI(); }, false},
        {"slave row start unset", [](PhysicalROI& r) { r.box2D[VC_SLAVE].rowRange.first = -1; },
         false},
        {"slave column end unset", [](PhysicalROI& r) { r.box2D[VC_SLAVE].colRange.second = -1; },
         false},
        {"y min unset", [](PhysicalROI& r) { r.box3D.yRange.first = -32768.0f; }, false},
        {"master box unset", [](PhysicalROI& r) { r.box2D[VC_MASTER] = BoundingBox2D(); }, true},
        {"centre unset", [](PhysicalROI& r) { r.centre = Candidate3D(); }, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        PhysicalROI roi = fullySetRoi();
        k.change(roi);
        EXPECT_EQ(roi.isValid(), k.valid);
    }
}

TEST(PhysicalROITest, DefaultBoundsAreUnset)
{
    const PhysicalROI roi;
    EXPECT_EQ(roi.box3D.xRange.first, -32768.0f);
    EXPECT_EQ(roi.box3D.zRange.second, -32768.0f);
    EXPECT_EQ(roi.box2D[VC_SLAVE].colRange.second, -1);
    EXPECT_EQ(roi.centre.x, -32768.0f);
}

// A blob with only its rect set is refused before the handler is called, and the ROI passed in
// stays as it was.
TEST(HandBlobCandidateTest, RoiEstimateOfAnUnfilledBlobIsRefused)
{
    CapturingSink sink;
    test::FakeRoiGeometry handler;
    HandBlobCandidate blob;
    blob.rect = cv::Rect(10, 20, 30, 40);
    PhysicalROI roi = fullySetRoi();
    EXPECT_EQ(blob.getROIEstimate(handler, roi), RESULT_FAILURE);
    EXPECT_TRUE(sink.has("uninitialized hand blob candidate, can't extract roi", 2));
    EXPECT_EQ(handler.conversions, 0);
    EXPECT_TRUE(roi == fullySetRoi());
}

TEST(HandBlobCandidateTest, RoiEstimateAsksTheHandlerForTheBlobRanges)
{
    CapturingSink sink;
    test::FakeRoiGeometry handler;
    handler.result = RESULT_BAD_PARAMETER; // the handler's result is passed on
    HandBlobCandidate blob;
    blob.weight = 2.5f;
    blob.rect = cv::Rect(10, 20, 30, 40);
    blob.disparityMin = 5;
    blob.disparityMax = 9;
    PhysicalROI roi;
    EXPECT_EQ(blob.getROIEstimate(handler, roi), RESULT_BAD_PARAMETER);
    // The rect at (10, 20) of size 30 by 40 becomes columns 10 to 40 and rows 20 to 60, with
    // disparities 5 to 9 from the blob's bounds.
    EXPECT_EQ(handler.lastCols, std::make_pair(10.0f, 40.0f));
    EXPECT_EQ(handler.lastRows, std::make_pair(20.0f, 60.0f));
    EXPECT_EQ(handler.lastDisparities, std::make_pair(5.0f, 9.0f));
    EXPECT_EQ(roi.box3D.xRange, std::make_pair(10.0f, 40.0f));
}

TEST(HandBlobCandidateTest, CopiesCopyEveryField)
{
    HandBlobCandidate blob;
    blob.stamp = 42;
    blob.outline = {cv::Point(1, 2), cv::Point(3, 4)};
    blob.weight = 1.5f;
    blob.pixelCount = 12;
    blob.centre = Candidate3D(1, 2, 3, 4, 5, 6, 7, 8);
    blob.secondCandidate.x = 99;
    blob.rect = cv::Rect(1, 2, 3, 4);

    HandBlobCandidate copy(blob);
    HandBlobCandidate assigned;
    assigned = blob;
    for (HandBlobCandidate* c : {&copy, &assigned}) {
        EXPECT_EQ(c->stamp, 42u);
        EXPECT_EQ(c->outline, blob.outline);
        EXPECT_EQ(c->weight, 1.5f);
        EXPECT_EQ(c->pixelCount, 12);
        EXPECT_EQ(c->centre.z, 3);
        EXPECT_EQ(c->secondCandidate.x, 99);
        EXPECT_EQ(c->rect, cv::Rect(1, 2, 3, 4));
        // The outline vector and the centre are copied by value, so changes to a copy leave `blob`
        // as it was.
        c->outline[0] = cv::Point(7, 7);
        c->centre.row = 55;
    }
    EXPECT_EQ(blob.outline[0], cv::Point(1, 2));
    EXPECT_EQ(blob.centre.v, 5);
}

// Unlike the tracker patch, a context candidate's descriptor matrix gets its own pixels on copy
// and on assignment, so writing 200 into a copy leaves the source at 4.
TEST(ContextCandidateTest, CopiesOwnTheirImagePixels)
{
    ContextCandidate source;
    source.x = 3;
    source.motionHistory.push_back(MotionRecord{1.0f, 2.0f, true, 0.5f});
    source.descriptor = cv::Mat(1, 64, CV_8UC1, cv::Scalar(4));

    ContextCandidate copy(source);
    ContextCandidate assigned;
    assigned = source;
    for (ContextCandidate* c : {&copy, &assigned}) {
        EXPECT_EQ(c->x, 3);
        ASSERT_EQ(c->motionHistory.size(), 1u);
        EXPECT_EQ(c->motionHistory[0].dy, 2.0f);
        c->descriptor.at<uint8_t>(0, 0) = 200;
    }
    EXPECT_EQ(source.descriptor.at<uint8_t>(0, 0), 4);
}

// `addPositionSample` keeps a running mean of x, y, z, u, v and d. The first sample is copied
// whole without touching `meanCopy`; from the second sample on, `meanCopy` follows the mean.
TEST(WakeupHypothesisTest, RunningMeanOfPositions)
{
    zarun::WakeupHypothesis h;
    h.meanCopy.x = 123.0f; // untouched by the first sample

    Candidate3D first(0, 10, 100, 0, 0, 0, 0.25f, 0);
    h.addPositionSample(first);
    EXPECT_EQ(h.sampleCount, 1.0f);
    EXPECT_EQ(h.position.x, 0.0f);
    EXPECT_EQ(h.position.confidence, 0.25f); // copied whole
    EXPECT_EQ(h.meanCopy.x, 123.0f);

    // After the second sample x is (0 + 3) / 2 = 1.5, y is (10 + 20) / 2 = 15 and z is (100 + 200)
    // / 2 = 150.
    h.addPositionSample(Candidate3D(3, 20, 200, 3, 3, 3, 0.9f, 0));
    EXPECT_EQ(h.position.x, 1.5f);
    EXPECT_EQ(h.position.y, 15.0f);
    EXPECT_EQ(h.position.z, 150.0f);
    EXPECT_EQ(h.position.confidence, 0.25f); // only x, y, z, u, v, d average
    EXPECT_EQ(h.meanCopy.x, 1.5f);

    // After the third sample x is (0 + 3 + 6) / 3 = 3, d is (0 + 3 + 6) / 3 = 3 and z is (100 +
    // 200 + 300) / 3 = 200.
    h.addPositionSample(Candidate3D(6, 30, 300, 6, 6, 6, 0.9f, 0));
    EXPECT_EQ(h.position.x, 3.0f);
    EXPECT_EQ(h.position.d, 3.0f);
    EXPECT_EQ(h.meanCopy.x, 3.0f);
    EXPECT_EQ(h.meanCopy.z, 200.0f);
    EXPECT_EQ(h.sampleCount, 3.0f);
}

} // namespace
} // namespace halvern_sdk::data_abstraction
