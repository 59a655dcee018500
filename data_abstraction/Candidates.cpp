/*
 * Implements the copying, conversion and arithmetic of the candidate records. Candidate3D and
 * Candidate2D copy field by field, so their row and col references keep naming the record's own
 * fields. Derived records reuse Candidate3D::operator= for the base part and then handle their own
 * state: setCandidate resets it, assignShared shares the patch, and ContextCandidate clones its
 * descriptor. The free operators build fresh candidates through componentWise, and
 * WakeupHypothesis keeps a running mean of matched positions.
 */
#include "data_abstraction/Candidates.h"

#include <cmath>

bool BoundingBox3D::operator==(const BoundingBox3D& other) const
{
    // Exact float comparison of each min and max pair.
    return xRange == other.xRange && yRange == other.yRange && zRange == other.zRange;
}

namespace halvern_sdk::data_abstraction {

// --- Candidate3D --------------------------------------------------------------

// A default reference is already the invalid one, for both cameras.
Candidate3D::Candidate3D() = default;

Candidate3D::Candidate3D(float x_, float y_, float z_, float u_, float v_, float d_,
                         float confidence_, float auxValue_)
    : x(x_), y(y_), z(z_), u(u_), v(v_), d(d_), confidence(confidence_), auxValue(auxValue_)
{
}

// The aliases are not copied: they keep naming this record's own fields.
Candidate3D::Candidate3D(const Candidate3D& other)
    : x(other.x), y(other.y), z(other.z), u(other.u), v(other.v), d(other.d),
      confidence(other.confidence), auxValue(other.auxValue), templateRef(other.templateRef),
      templateClass(other.templateClass), descriptors(other.descriptors)
{
}

Candidate3D& Candidate3D::operator=(const Candidate3D& other)
{
    // Self-assignment returns at once; copying field by field would also be harmless.
    if (this == &other) {
        return *this;
    }
    x = other.x;
    y = other.y;
    z = other.z;
    u = other.u;
    v = other.v;
    d = other.d;
    confidence = other.confidence;
    auxValue = other.auxValue;
    templateRef = other.templateRef;
    templateClass = other.templateClass;
    descriptors = other.descriptors;
    return *this;
}

Candidate3D::~Candidate3D() = default;

void Candidate3D::to2Dcandidate(Candidate2D& out, VC_CAMERA camera) const
{
    // The output is left untouched on a bad camera, so callers see whatever it held before.
    if (camera != VC_MASTER && camera != VC_SLAVE) {
        ZARUN_REPORT_ERROR("Invalid CAMERA_ID. Cannot convert candidate3D to 2D");
        return;
    }
    // The camera value indexes the per-camera arrays, as box2D[VC_SLAVE] does elsewhere.
    const size_t c = static_cast<size_t>(camera);
    // The slave column is the master column minus disparity: u = 100 and d = 12 give 88 for the
    // slave and 100 for the master.
    out.x = camera == VC_MASTER ? u : u - d;
    out.y = v;
    out.templateRef = templateRef[c];
    out.templateClass = templateClass[c];
    out.descriptors = descriptors[c];
    // A converted candidate has not been scored in that camera yet.
    out.score = UNSET_COORDINATE;
}

namespace {

template <class Op>
Candidate3D componentWise(const Candidate3D& a, const Candidate3D& b, Op op)
{
    // Starts from a default record, so only the six position fields carry values; confidence,
    // auxValue, references, classes and descriptors stay unset.
    Candidate3D out;
    out.x = op(a.x, b.x);
    out.y = op(a.y, b.y);
    out.z = op(a.z, b.z);
    out.u = op(a.u, b.u);
    out.v = op(a.v, b.v);
    out.d = op(a.d, b.d);
    return out;
}

} // namespace

Candidate3D operator+(const Candidate3D& a, const Candidate3D& b)
{
    return componentWise(a, b, [](float p, float q) { return p + q; });
}

Candidate3D operator-(const Candidate3D& a, const Candidate3D& b)
{
    return componentWise(a, b, [](float p, float q) { return p - q; });
}

Candidate3D operator*(const Candidate3D& a, float factor)
{
    // The second operand is a itself and is ignored by the lambda; only the factor scales each
    // field.
    return componentWise(a, a, [factor](float p, float) { return p * factor; });
}

Candidate3D operator/(const Candidate3D& a, float divisor)
{
    // A divisor of 0 follows float division and gives infinities or NaN in the six fields.
    return componentWise(a, a, [divisor](float p, float) { return p / divisor; });
}

Candidate3D abs(const Candidate3D& a)
{
    return componentWise(a, a, [](float p, float) { return std::fabs(p); });
}

// --- Candidate2D --------------------------------------------------------------

Candidate2D::Candidate2D() = default;

Candidate2D::Candidate2D(const Candidate2D& other)
    : x(other.x), y(other.y), templateRef(other.templateRef), templateClass(other.templateClass),
      score(other.score), descriptors(other.descriptors), auxValue(other.auxValue)
{
}

Candidate2D& Candidate2D::operator=(const Candidate2D& other)
{
    if (this == &other) {
        return *this;
    }
    x = other.x;
    y = other.y;
    templateRef = other.templateRef;
    templateClass = other.templateClass;
    score = other.score;
    descriptors = other.descriptors;
    auxValue = other.auxValue;
    return *this;
}

// --- TrackerCandidate ---------------------------------------------------------

TrackerCandidate::TrackerCandidate() = default;

TrackerCandidate::TrackerCandidate(float x_, float y_, float z_, float u_, float v_, float d_,
                                   float confidence_, float auxValue_)
    : Candidate3D(x_, y_, z_, u_, v_, d_, confidence_, auxValue_)
{
}

TrackerCandidate::TrackerCandidate(const Candidate3D& candidate) : Candidate3D(candidate) {}

TrackerCandidate& TrackerCandidate::setCandidate(const Candidate3D& candidate)
{
    // The base assignment replaces position, references, classes and descriptors, while the
    // tracker fields are reset below.
    Candidate3D::operator=(candidate);
    // The tracker fields are reset to their defaults; uncertainty and patch are not touched.
    trackStatus = NOT_TRACKING;
    posterior = 0.0f;
    selected = false;
    missedFrames = 0;
    winFrames = 0;
    return *this;
}

TrackerCandidate& TrackerCandidate::assignShared(const TrackerCandidate& other)
{
    if (this == &other) {
        return *this;
    }
    // Base part first, then each tracker field, including every uncertainty member.
    Candidate3D::operator=(other);
    trackStatus = other.trackStatus;
    posterior = other.posterior;
    selected = other.selected;
    uncertainty.ellipseWidth = other.uncertainty.ellipseWidth;
    uncertainty.ellipseHeight = other.uncertainty.ellipseHeight;
    uncertainty.ellipseAngle = other.uncertainty.ellipseAngle;
    uncertainty.stateSpread = other.uncertainty.stateSpread;
    // A cv::Mat assignment copies the header and reference count, so both records then see the
    // same pixel buffer.
    uncertainty.patch = other.uncertainty.patch; // header only: shares the pixels
    missedFrames = other.missedFrames;
    winFrames = other.winFrames;
    return *this;
}

// --- PhysicalROI --------------------------------------------------------------

bool PhysicalROI::operator==(const PhysicalROI& other) const
{
    const Candidate3D& a = centre;
    const Candidate3D& b = other.centre;
    // Only the six position fields of the centres are compared, exactly.
    if (a.x != b.x || a.y != b.y || a.z != b.z || a.u != b.u || a.v != b.v || a.d != b.d) {
        return false;
    }
    // Both cameras' classes are compared as whole arrays.
    if (a.templateClass != b.templateClass) {
        return false;
    }
    // Each camera's row and column ranges are compared; any one differing bound makes the volumes
    // unequal.
    for (size_t c = 0; c < box2D.size(); ++c) {
        if (box2D[c].rowRange != other.box2D[c].rowRange ||
            box2D[c].colRange != other.box2D[c].colRange) {
            return false;
        }
    }
    return box3D == other.box3D;
}

bool PhysicalROI::isValid() const
{
    // Any one of the six 3-D bounds still at the unset value makes the volume invalid.
    const float bounds[] = {box3D.xRange.first, box3D.xRange.second, box3D.yRange.first,
                            box3D.yRange.second, box3D.zRange.first, box3D.zRange.second};
    for (float b : bounds) {
        if (b == UNSET_COORDINATE) {
            return false;
        }
    }
    const BoundingBox2D& slave = box2D[VC_SLAVE];
    // A slave image bound still at -1 also makes the volume invalid.
    return slave.rowRange.first != -1 && slave.rowRange.second != -1 &&
           slave.colRange.first != -1 && slave.colRange.second != -1;
}

// --- ContextCandidate ---------------------------------------------------------

ContextCandidate::ContextCandidate(const ContextCandidate& other)
    : Candidate3D(other), motionHistory(other.motionHistory), descriptor(other.descriptor.clone())
{
}

ContextCandidate& ContextCandidate::operator=(const ContextCandidate& other)
{
    if (this == &other) {
        return *this;
    }
    Candidate3D::operator=(other);
    motionHistory = other.motionHistory;
    // clone gives this record its own pixels, so later edits to either descriptor stay apart.
    descriptor = other.descriptor.clone();
    return *this;
}

// --- HandBlobCandidate --------------------------------------------------------

RESULT HandBlobCandidate::getROIEstimate(const IPhysicalROIGeometry& handler,
                                         PhysicalROI& roi) const
{
    // A weight of 0 marks a blob that was never filled; the volume is not touched then.
    if (weight == 0.0f) {
        ZARUN_REPORT_ERROR("uninitialized hand blob candidate, can't extract roi");
        return RESULT_FAILURE;
    }
    // End bounds are start plus extent: a rect with x 40 and width 20 gives columns 40 to 60.
    const std::pair<float, float> cols{static_cast<float>(rect.x),
                                       static_cast<float>(rect.x + rect.width)};
    const std::pair<float, float> rows{static_cast<float>(rect.y),
                                       static_cast<float>(rect.y + rect.height)};
    const std::pair<float, float> disparities{disparityMin, disparityMax};
    // The handler's result is returned as is.
    return handler.xyzRanges2PhysicalROI(cols, rows, disparities, roi);
}

} // namespace halvern_sdk::data_abstraction

namespace halvern_sdk::zarun {

void WakeupHypothesis::addPositionSample(const data_abstraction::Candidate3D& sample)
{
    // The count is raised before averaging, so n counts this sample too.
    sampleCount += 1.0f;
    const float n = sampleCount;
    // The first sample is copied whole, including confidence and references, and meanCopy is not
    // refreshed on this path.
    if (n == 1.0f) {
        position = sample;
        return;
    }
    // Incremental mean: with a mean of 10 after one sample, a second sample of 20 gives (1·10 +
    // 20) / 2 = 15. A third sample of 30 then gives (2·15 + 30) / 3 = 20.
    position.x = ((n - 1.0f) * position.x + sample.x) / n;
    position.y = ((n - 1.0f) * position.y + sample.y) / n;
    position.z = ((n - 1.0f) * position.z + sample.z) / n;
    position.u = ((n - 1.0f) * position.u + sample.u) / n;
    position.v = ((n - 1.0f) * position.v + sample.v) / n;
    position.d = ((n - 1.0f) * position.d + sample.d) / n;
    // The copy follows the mean only from the second sample on.
    meanCopy = position;
}

} // namespace halvern_sdk::zarun
