#pragma once
// The candidate records every stage exchanges: a hypothesis in one camera image
// (Candidate2D), matched in both and placed in 3-D (Candidate3D), carrying a
// track's state (TrackerCandidate); the interaction volume (PhysicalROI) and
// the special records of the context support and the wake-up stage.

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "data_abstraction/DatabaseReference.h"
#include "data_abstraction/Descriptors.h"
#include "data_abstraction/ErrorReport.h"
#include "data_abstraction/FrameRecords.h"

// Plain bounds of the interaction volume; unset bounds are -32768.0f.
struct BoundingBox3D {
    std::pair<float, float> xRange{-32768.0f, -32768.0f}; // min, max
    std::pair<float, float> yRange{-32768.0f, -32768.0f};
    std::pair<float, float> zRange{-32768.0f, -32768.0f};

    bool operator==(const BoundingBox3D& other) const;
};

// Image bounds of the interaction volume in one camera; unset bounds are -1.
struct BoundingBox2D {
    std::pair<int32_t, int32_t> rowRange{-1, -1}; // start, end
    std::pair<int32_t, int32_t> colRange{-1, -1};
};

namespace halvern_sdk::data_abstraction {

// The unset value of every float coordinate, score and 3-D bound; tested by
// exact comparison.
inline constexpr float UNSET_COORDINATE = -32768.0f;
// The largest finite float: a value not yet computed.
inline constexpr float UNSET_DISTANCE = 3.4028235e38f;

enum TEMPLATE_CLASS : int32_t {
    TEMPLATE_CLASS_FINGER = 0,
    TEMPLATE_CLASS_FINGER_INVERTED = 1,
    TEMPLATE_CLASS_NOT_SET = 2,
};

enum TRACK_STATUS : uint32_t {
    TRACK_INITIATED = 0,
    ON_TRACKING = 1,
    EXTRAPOLATING = 2,
    NOT_TRACKING = 3,
};

class Candidate2D;

class Candidate3D {
public:
    Candidate3D();
    Candidate3D(float x, float y, float z, float u, float v, float d, float confidence,
                float auxValue);
    Candidate3D(const Candidate3D& other);
    Candidate3D& operator=(const Candidate3D& other);
    virtual ~Candidate3D();

    // The candidate as seen by one camera: master (u, v), slave (u - d, v),
    // with that camera's template reference, class and (shared) descriptors
    // and score UNSET_COORDINATE. Any other camera is reported and leaves the
    // output unchanged.
    void to2Dcandidate(Candidate2D& out, VC_CAMERA camera) const;

    float x = UNSET_COORDINATE;
    float y = UNSET_COORDINATE;
    float z = UNSET_COORDINATE;
    float u = UNSET_COORDINATE; // master column
    float v = UNSET_COORDINATE; // row
    float d = UNSET_COORDINATE; // disparity; the slave column is u - d
    float confidence = UNSET_COORDINATE;
    float auxValue = UNSET_COORDINATE;
    std::array<DatabaseEntryReference, 2> templateRef;
    std::array<TEMPLATE_CLASS, 2> templateClass{TEMPLATE_CLASS_NOT_SET, TEMPLATE_CLASS_NOT_SET};
    std::array<DescriptorList, 2> descriptors;

    // Aliases of this record's own v and u, for code generic over 2-D and
    // 3-D candidates. Never rebound by copies.
    float& row = v;
    float& col = u;
};

// Component arithmetic on x, y, z, u, v and d, for trajectory predictions.
// The result is a new candidate: confidence and auxValue unset, default
// references and classes, no descriptors.
Candidate3D operator+(const Candidate3D& a, const Candidate3D& b);
Candidate3D operator-(const Candidate3D& a, const Candidate3D& b);
Candidate3D operator*(const Candidate3D& a, float factor);
Candidate3D operator/(const Candidate3D& a, float divisor);
// The absolute value of each of x, y, z, u, v and d.
Candidate3D abs(const Candidate3D& a);

class Candidate2D {
public:
    Candidate2D();
    Candidate2D(const Candidate2D& other);
    Candidate2D& operator=(const Candidate2D& other);
    ~Candidate2D() = default;

    float x = 0.0f; // column
    float y = 0.0f; // row
    DatabaseEntryReference templateRef;
    TEMPLATE_CLASS templateClass = TEMPLATE_CLASS_NOT_SET;
    float score = 0.0f;
    DescriptorList descriptors;
    // Aliases of this record's own y and x. Never rebound by copies.
    float& row = y;
    float& col = x;
    float auxValue = UNSET_DISTANCE;
};

class TrackerCandidate : public Candidate3D {
public:
    // The track's gate ellipse (semi-axes in pixels, angle in degrees; unset
    // until the data associator predicts one, so that a reader never takes a
    // track without a gate for one of size 0) and spreads, and its
    // appearance patch.
    struct Uncertainty {
        float ellipseWidth = UNSET_COORDINATE;
        float ellipseHeight = UNSET_COORDINATE;
        float ellipseAngle = UNSET_COORDINATE;
        std::array<float, 4> stateSpread{0.0f, 0.0f, 0.0f, 0.0f};
        cv::Mat patch; // pixels shared between copies
    };

    TrackerCandidate();
    TrackerCandidate(float x, float y, float z, float u, float v, float d, float confidence,
                     float auxValue);
    explicit TrackerCandidate(const Candidate3D& candidate);
    TrackerCandidate(const TrackerCandidate& other) = default;
    TrackerCandidate& operator=(const TrackerCandidate& other) = default;
    ~TrackerCandidate() override = default;

    // Takes the candidate's position, references, classes and descriptors and
    // restarts the track state; the uncertainty and the patch keep their values.
    TrackerCandidate& setCandidate(const Candidate3D& candidate);
    // Member-wise assignment of every field; the patch shares the source's
    // pixels (no copy), as handing a track's state on between modules wants.
    TrackerCandidate& assignShared(const TrackerCandidate& other);

    TRACK_STATUS trackStatus = NOT_TRACKING;
    float posterior = 0.0f;
    bool selected = false;
    Uncertainty uncertainty;
    uint32_t missedFrames = 0;
    uint32_t winFrames = 0;
};

// The interaction volume: a centre, a 3-D box and one image box per camera
// (master, slave).
struct PhysicalROI {
    Candidate3D centre;
    BoundingBox3D box3D;
    std::array<BoundingBox2D, 2> box2D;

    // Compares the centres' x, y, z, u, v, d and template classes, the eight
    // image bounds and the 3-D boxes; confidence, auxValue, references and
    // descriptors of the centres are ignored.
    bool operator==(const PhysicalROI& other) const;
    // All six 3-D bounds and the slave image box set. The master box is not
    // consulted (both image boxes are always set together); the centre is the
    // caller's to check.
    bool isValid() const;
};

// The geometry of the interaction-zone handler that the data model needs,
// without depending on the handler itself. The handler of the shared modules
// provides it.
class IPhysicalROIGeometry {
public:
    virtual ~IPhysicalROIGeometry() = default;

    // Fills `roi` from image ranges (column, row, disparity; start, end each).
    virtual RESULT xyzRanges2PhysicalROI(const std::pair<float, float>& colRange,
                                         const std::pair<float, float>& rowRange,
                                         const std::pair<float, float>& disparityRange,
                                         PhysicalROI& roi) const = 0;
    // Sets u, v and d of the candidate from its x, y and z.
    virtual void project3Dto2D(Candidate3D& candidate) const = 0;

    // What maps working-image pixels to input-frame pixels: in the
    // region-of-interest state x / scale + region origin, otherwise
    // x * inputWidth / inputHalfWidth.
    virtual bool isRegionState() const = 0;
    virtual float regionScale() const = 0;
    // Region rectangle of a camera in input-frame pixels.
    virtual cv::Rect regionRect(VC_CAMERA camera) const = 0;
    virtual int inputWidth() const = 0;
    virtual int inputHalfWidth() const = 0;
};

// One entry of a context point's motion history.
struct MotionRecord {
    float dx = 0.0f;
    float dy = 0.0f;
    bool observed = false;
    float weight = 0.0f;
};
static_assert(sizeof(MotionRecord) == 16);

class ContextCandidate : public Candidate3D {
public:
    ContextCandidate() = default;
    // Copies own their descriptor pixels.
    ContextCandidate(const ContextCandidate& other);
    ContextCandidate& operator=(const ContextCandidate& other);
    ~ContextCandidate() override = default;

    std::deque<MotionRecord> motionHistory;
    cv::Mat descriptor;
};

// A blob of the wake-up stage.
class HandBlobCandidate {
public:
    HandBlobCandidate() = default;
    HandBlobCandidate(const HandBlobCandidate& other) = default;
    HandBlobCandidate& operator=(const HandBlobCandidate& other) = default;
    ~HandBlobCandidate() = default;

    // The volume around the blob: its rectangle's column and row ranges and its
    // disparity range converted by the handler. -1 with a report for a blob
    // that was never filled (weight 0); the volume is then unchanged.
    RESULT getROIEstimate(const IPhysicalROIGeometry& handler, PhysicalROI& roi) const;

    uint64_t stamp = 0;
    std::vector<cv::Point> outline;
    float weight = 0.0f; // 0: never filled
    int32_t blobValue = 0;
    float disparityMin = 0.0f;
    float disparityMax = 0.0f;
    float blobScalar = 0.0f;
    int32_t pixelCount = 0;
    Candidate3D centre;
    float imageCentreX = 0.0f;
    float imageCentreY = 0.0f;
    cv::Rect rect; // x, y, width, height in image pixels
    Candidate3D secondCandidate;
};

} // namespace halvern_sdk::data_abstraction

namespace halvern_sdk::zarun {

// A wake-up hypothesis: the running mean of the blob centres matched to it.
class WakeupHypothesis {
public:
    // Adds a matched blob centre to the running mean of x, y, z, u, v, d; the
    // first sample is copied whole.
    void addPositionSample(const data_abstraction::Candidate3D& sample);

    data_abstraction::Candidate3D position;
    data_abstraction::HandBlobCandidate blob;
    data_abstraction::Candidate3D meanCopy; // refreshed by each averaging step
    uint32_t aliveTime = 0;                 // ms
    uint32_t missingTime = 0;               // ms
    bool positive = false;
    std::shared_ptr<void> opticalFlowDetectorData;
    std::shared_ptr<void> hogDetectorData;
    float sampleCount = 0.0f; // positions averaged so far
};

} // namespace halvern_sdk::zarun
