#include "platform/capture/SceneRenderer.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/core/persistence.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "data_abstraction/StorageNodes.h"
#include "platform/capture/StorageFileReader.h"

namespace halvern_sdk::platform {

// --- StereoCalibration -----------------------------------------------------

StereoCalibration StereoCalibration::builtIn()
{
    StereoCalibration c;
    for (int v = 0; v < 2; ++v) {
        c.K[v] = (cv::Mat_<double>(3, 3) << 600.0, 0.0, 320.0, 0.0, 600.0, 240.0, 0.0, 0.0, 1.0);
        c.D[v] = (cv::Mat_<double>(1, 5) << -0.05, 0.01, 0.0, 0.0, 0.0);
    }
    c.R = cv::Mat::eye(3, 3, CV_64F);
    c.T = (cv::Mat_<double>(3, 1) << -60.0, 0.0, 0.0);
    c.imageSize = cv::Size(640, 480);
    std::string error;
    c.rectify(error);  // a plain rig always rectifies
    return c;
}

bool StereoCalibration::rectify(std::string& error)
{
    try {
        cv::Mat R1, R2, P1, P2, Q;
        cv::stereoRectify(K[0], D[0], K[1], D[1], imageSize, R, T, R1, R2, P1, P2, Q, cv::CALIB_ZERO_DISPARITY,
                          1.0, imageSize);
        if (!cv::checkRange(P1) || !cv::checkRange(P2) || !cv::checkRange(R1) || !cv::checkRange(R2)) {
            error = "calibration: the rig cannot be rectified";
            return false;
        }
        rectRotation = {R1, R2};
        rectProjection = {P1, P2};
    } catch (const cv::Exception& e) {
        error = std::string("calibration: the rig cannot be rectified: ") + e.what();
        return false;
    }
    return true;
}

namespace {

// No matrix of a calibration is larger: the longest is a distortion vector
// of 14 coefficients.
constexpr data_abstraction::MatrixNodeLimits CALIBRATION_MATRIX_LIMITS{16, 16, 1};

bool readMatrix(const cv::FileStorage& fs, const char* name, int rows, int cols, cv::Mat& out, std::string& error)
{
    const cv::FileNode node = fs[name];
    if (node.empty() || node.isNone()) {
        error = std::string("calibration: node '") + name + "' missing";
        return false;
    }
    cv::Mat m;
    // The sizes the node states are checked before anything is allocated.
    const std::string problem = data_abstraction::readMatrixNode(node, CALIBRATION_MATRIX_LIMITS, m);
    if (!problem.empty()) {
        error = std::string("calibration: node '") + name + "' " + problem;
        return false;
    }
    if (m.empty()) {
        error = std::string("calibration: node '") + name + "' missing";
        return false;
    }
    m.convertTo(m, CV_64F);
    if (rows > 0 && cols > 0 && m.total() == static_cast<std::size_t>(rows * cols))
        m = m.reshape(1, rows);
    if ((rows > 0 && m.rows != rows) || (cols > 0 && m.cols != cols)) {
        error = std::string("calibration: node '") + name + "' has the wrong shape";
        return false;
    }
    if (!cv::checkRange(m)) {
        error = std::string("calibration: node '") + name + "' holds a value that is not finite";
        return false;
    }
    out = m;
    return true;
}

bool readDistortion(const cv::FileStorage& fs, const char* name, cv::Mat& out, std::string& error)
{
    cv::Mat m;
    if (!readMatrix(fs, name, 0, 0, m, error))
        return false;
    const std::size_t n = m.total();
    if (n != 4 && n != 5 && n != 8 && n != 12 && n != 14) {
        error = std::string("calibration: node '") + name + "' must hold 4, 5, 8, 12 or 14 coefficients";
        return false;
    }
    out = m.reshape(1, 1).clone();
    return true;
}

} // namespace

bool StereoCalibration::load(const std::string& path, StereoCalibration& out, std::string& error)
{
    StereoCalibration c;
    try {
        cv::FileStorage fs;
        if (!openStorageFile(path, "calibration file", fs, error))
            return false;
        if (!readMatrix(fs, "K_master", 3, 3, c.K[0], error) || !readMatrix(fs, "K_slave", 3, 3, c.K[1], error) ||
            !readDistortion(fs, "D_master", c.D[0], error) || !readDistortion(fs, "D_slave", c.D[1], error) ||
            !readMatrix(fs, "R", 3, 3, c.R, error) || !readMatrix(fs, "T", 3, 1, c.T, error))
            return false;
        for (int v = 0; v < 2; ++v) {
            if (c.K[v].at<double>(0, 0) <= 0.0 || c.K[v].at<double>(1, 1) <= 0.0) {
                error = std::string("calibration: node '") + (v == 0 ? "K_master" : "K_slave") +
                        "': focal lengths must be positive";
                return false;
            }
        }
        int width = 0, height = 0;
        if (!fs["image_width"].empty() && !fs["image_height"].empty()) {
            width = static_cast<int>(fs["image_width"]);
            height = static_cast<int>(fs["image_height"]);
        }
        if (width <= 0 || height <= 0) {
            // The frame size whose centre the principal point is nearest to.
            static const cv::Size known[] = {{320, 240}, {640, 400}, {640, 480}, {1280, 720}, {1280, 800}, {1280, 960}};
            const double cx = c.K[0].at<double>(0, 2), cy = c.K[0].at<double>(1, 2);
            double best = std::numeric_limits<double>::max();
            for (const cv::Size& s : known) {
                const double d = std::hypot(s.width / 2.0 - cx, s.height / 2.0 - cy);
                if (d < best) {
                    best = d;
                    width = s.width;
                    height = s.height;
                }
            }
        }
        c.imageSize = cv::Size(width, height);
        const char* rectNodes[4] = {"R_master", "R_slave", "P_master", "P_slave"};
        bool allThere = true;
        for (const char* n : rectNodes)
            allThere = allThere && !fs[n].empty();
        if (allThere) {
            if (!readMatrix(fs, "R_master", 3, 3, c.rectRotation[0], error) ||
                !readMatrix(fs, "R_slave", 3, 3, c.rectRotation[1], error) ||
                !readMatrix(fs, "P_master", 3, 4, c.rectProjection[0], error) ||
                !readMatrix(fs, "P_slave", 3, 4, c.rectProjection[1], error))
                return false;
        } else if (!c.rectify(error)) {
            return false;
        }
    } catch (const std::exception& e) {
        // A node of an unexpected type, out of memory for an absurd matrix
        // shape, or the like.
        error = "calibration file cannot be parsed: " + path + ": " + e.what();
        return false;
    }
    out = std::move(c);
    return true;
}

cv::Mat StereoCalibration::scaledK(int view, cv::Size frame) const
{
    cv::Mat k = K[view].clone();
    if (imageSize.width > 0 && imageSize.height > 0 && frame != imageSize) {
        const double sx = static_cast<double>(frame.width) / imageSize.width;
        const double sy = static_cast<double>(frame.height) / imageSize.height;
        k.at<double>(0, 0) *= sx;
        k.at<double>(0, 1) *= sx;
        k.at<double>(0, 2) *= sx;
        k.at<double>(1, 1) *= sy;
        k.at<double>(1, 2) *= sy;
    }
    return k;
}

cv::Mat StereoCalibration::scaledP(int view, cv::Size frame) const
{
    cv::Mat p = rectProjection[view].clone();
    if (!p.empty() && imageSize.width > 0 && imageSize.height > 0 && frame != imageSize) {
        p.row(0) *= static_cast<double>(frame.width) / imageSize.width;
        p.row(1) *= static_cast<double>(frame.height) / imageSize.height;
    }
    return p;
}

// --- hand geometry ---------------------------------------------------------

namespace {

struct Capsule {
    cv::Vec3d a, b;
    double r;
};

// A sphere around a part: rays that miss it skip the exact test.
struct Bound {
    cv::Vec3d centre;
    double radius2;
};

bool rayMisses(const cv::Vec3d& d, const Bound& b)
{
    const double along = b.centre.dot(d);
    return b.centre.dot(b.centre) - along * along > b.radius2;
}

// Whether every ray of a block passes a capsule wide: a ray within
// `spread` of the block's ray passes each point p of the capsule's axis at
// least |p x centre| - |p| spread away, and |p| is largest at an end. The
// same margin as blockMisses().
bool blockMisses(const cv::Vec3d& centre, double spread, const Capsule& c)
{
    const cv::Vec3d ax = c.a.cross(centre), bx = (c.b - c.a).cross(centre);
    const double bb = bx.dot(bx);
    const double s = bb > 0.0 ? std::clamp(-ax.dot(bx) / bb, 0.0, 1.0) : 0.0;
    const double far = std::max(cv::norm(c.a), cv::norm(c.b));
    const double nearest = cv::norm(ax + bx * s) - far * spread - 1e-6 * (far + c.r) - 1e-9;
    return nearest > c.r;
}

struct Ellipsoid {
    cv::Vec3d centre;
    cv::Matx33d axes;  // rows: unit axes
    cv::Vec3d radii;
};

struct Hand {
    std::vector<Capsule> capsules;
    Ellipsoid palm;
};

cv::Vec3d unit(const cv::Vec3d& v)
{
    const double n = cv::norm(v);
    return n > 1e-12 ? v / n : cv::Vec3d(0, 0, 1);
}

// A view's rays, made once: each pixel's as a unit vector, and per block
// of RAY_BLOCK x RAY_BLOCK pixels one ray of the block and how far any of
// the block's rays strays from it, so that a block whose rays all pass
// wide of an object is skipped whole.
constexpr int RAY_BLOCK = 8;

struct Rays {
    cv::Mat units;        // CV_64FC3, per pixel
    cv::Mat blockCentre;  // CV_64FC3, per block
    cv::Mat blockSpread;  // CV_64F, per block: largest |ray - centre ray|
};

Rays makeRays(const cv::Mat& rays)
{
    Rays r;
    r.units.create(rays.size(), CV_64FC3);
    for (int y = 0; y < rays.rows; ++y) {
        const auto* ray = rays.ptr<cv::Vec2f>(y);
        auto* u = r.units.ptr<cv::Vec3d>(y);
        for (int x = 0; x < rays.cols; ++x)
            u[x] = unit(cv::Vec3d(ray[x][0], ray[x][1], 1.0));
    }
    const cv::Size blocks((rays.cols + RAY_BLOCK - 1) / RAY_BLOCK, (rays.rows + RAY_BLOCK - 1) / RAY_BLOCK);
    r.blockCentre.create(blocks, CV_64FC3);
    r.blockSpread.create(blocks, CV_64F);
    for (int by = 0; by < blocks.height; ++by) {
        for (int bx = 0; bx < blocks.width; ++bx) {
            const int x0 = bx * RAY_BLOCK, y0 = by * RAY_BLOCK;
            const int x1 = std::min(x0 + RAY_BLOCK, rays.cols), y1 = std::min(y0 + RAY_BLOCK, rays.rows);
            const cv::Vec3d centre = r.units.at<cv::Vec3d>((y0 + y1) / 2, (x0 + x1) / 2);
            double spread = 0.0;
            for (int y = y0; y < y1; ++y)
                for (int x = x0; x < x1; ++x)
                    spread = std::max(spread, cv::norm(r.units.at<cv::Vec3d>(y, x) - centre));
            r.blockCentre.at<cv::Vec3d>(by, bx) = centre;
            r.blockSpread.at<double>(by, bx) = spread;
        }
    }
    return r;
}

// Whether every ray of a block misses a bound, as rayMisses() would find
// for each. A ray d within `spread` of the block's ray passes the bound's
// centre c at least |c x centre| - |c| spread away; the margin leaves room
// for the rounding of the per-pixel test, so a block is only skipped where
// each of its pixels would be.
bool blockMisses(const cv::Vec3d& centre, double spread, const Bound& b)
{
    const double c = cv::norm(b.centre);
    const double r = std::sqrt(b.radius2);
    const double nearest = cv::norm(b.centre.cross(centre)) - c * spread - 1e-6 * (c + r) - 1e-9;
    return nearest > r;
}

// The hand of a keyframe. `mirrored` makes the other hand: its thumb on the
// other side of the palm.
Hand buildHand(const SceneScript& s, const HandKeyframe& k, bool mirrored = false)
{
    const cv::Vec3d f = unit(k.direction);
    // The back of the hand faces the camera.
    cv::Vec3d toward{0.0, 0.0, -1.0};
    cv::Vec3d n = toward - f * toward.dot(f);
    if (cv::norm(n) < 1e-3)
        n = cv::Vec3d(0.0, -1.0, 0.0) - f * f[1] * -1.0;
    n = unit(n);
    const cv::Vec3d side = mirrored ? -unit(f.cross(n)) : unit(f.cross(n));
    const double r = s.fingerRadius;
    const double L = s.fingerLength;
    // A fist curls every finger, the index finger too.
    const double fist = std::clamp(k.fist, 0.0, 1.0);
    const double pointing = std::clamp(k.pointing, 0.0, 1.0);
    const double p = fist > 0.0 ? pointing + (1.0 - pointing) * fist : pointing;
    const double spacing = s.palmWidth / 4.0;

    const cv::Vec3d indexKnuckle = k.tip - f * L;
    const cv::Vec3d centre = indexKnuckle - f * (s.palmLength / 2.0 - r) - side * (1.5 * spacing);

    Hand h;
    const cv::Vec3d indexCurled = indexKnuckle + f * (0.9 * r) - n * (2.0 * r);
    h.capsules.push_back({indexKnuckle, fist > 0.0 ? k.tip * (1.0 - fist) + indexCurled * fist : k.tip, r});
    const double offsets[3] = {0.5, -0.5, -1.5};
    const double lengths[3] = {1.08, 1.0, 0.8};
    for (int i = 0; i < 3; ++i) {
        const cv::Vec3d knuckle = centre + f * (s.palmLength / 2.0 - r) + side * (offsets[i] * spacing);
        const cv::Vec3d stretched = knuckle + f * (L * lengths[i]);
        const cv::Vec3d curled = knuckle + f * (0.9 * r) - n * (2.0 * r);
        h.capsules.push_back({knuckle, stretched * (1.0 - p) + curled * p, r * 0.97});
    }
    const cv::Vec3d thumbBase = centre - f * (0.25 * s.palmLength) + side * (0.45 * s.palmWidth);
    const cv::Vec3d thumbOpen = thumbBase + unit(f * 0.6 + side * 0.8) * (0.7 * L);
    const cv::Vec3d thumbTucked = thumbBase + f * (0.3 * L) - n * (1.5 * r) - side * (1.0 * r);
    h.capsules.push_back({thumbBase, thumbOpen * (1.0 - p) + thumbTucked * p, r * 1.1});
    const cv::Vec3d wrist = centre - f * (s.palmLength / 2.0);
    h.capsules.push_back({wrist, wrist - f * 160.0, s.palmThickness * 0.85});
    h.palm.centre = centre;
    h.palm.axes = cv::Matx33d(side[0], side[1], side[2], f[0], f[1], f[2], n[0], n[1], n[2]);
    h.palm.radii = cv::Vec3d(s.palmWidth / 2.0, s.palmLength / 2.0, s.palmThickness / 2.0);
    return h;
}

Hand toView(const Hand& h, const cv::Matx33d& R, const cv::Vec3d& T)
{
    Hand out = h;
    for (Capsule& c : out.capsules) {
        c.a = R * c.a + T;
        c.b = R * c.b + T;
    }
    out.palm.centre = R * h.palm.centre + T;
    out.palm.axes = h.palm.axes * R.t();
    return out;
}

// What a capsule's ray test needs that no ray changes: worked out once per
// object and frame instead of once per pixel (the same sums, so the same
// bits).
struct CapsuleTerms {
    Capsule c;
    cv::Vec3d ba, oa;
    double baba = 0.0, baoa = 0.0, oaoa = 0.0, qc = 0.0;
};

CapsuleTerms capsuleTerms(const Capsule& c)
{
    CapsuleTerms k;
    k.c = c;
    k.ba = c.b - c.a;
    k.oa = -c.a;
    k.baba = k.ba.dot(k.ba);
    k.baoa = k.ba.dot(k.oa);
    k.oaoa = k.oa.dot(k.oa);
    k.qc = k.baba * k.oaoa - k.baoa * k.baoa - c.r * c.r * k.baba;
    return k;
}

// Distance along the unit ray from the origin to the capsule, or -1.
double hitCapsule(const cv::Vec3d& d, const CapsuleTerms& k)
{
    const Capsule& c = k.c;
    const cv::Vec3d& ba = k.ba;
    const cv::Vec3d& oa = k.oa;
    const double baba = k.baba, bard = ba.dot(d), baoa = k.baoa, rdoa = d.dot(oa);
    const double qa = baba - bard * bard;
    const double qb = baba * rdoa - baoa * bard;
    const double qc = k.qc;
    double h = qb * qb - qa * qc;
    if (h >= 0.0 && qa > 1e-12) {
        const double t = (-qb - std::sqrt(h)) / qa;
        const double y = baoa + t * bard;
        if (y > 0.0 && y < baba)
            return t;
        const cv::Vec3d oc = (y <= 0.0) ? oa : cv::Vec3d(-c.b);
        const double b2 = d.dot(oc);
        const double c2 = oc.dot(oc) - c.r * c.r;
        h = b2 * b2 - c2;
        if (h > 0.0)
            return -b2 - std::sqrt(h);
    } else if (qa <= 1e-12) {
        // Looking along the axis: the nearer end cap.
        double best = -1.0;
        for (const cv::Vec3d& e : {c.a, c.b}) {
            const cv::Vec3d oc = -e;
            const double b2 = d.dot(oc), c2 = oc.dot(oc) - c.r * c.r, hh = b2 * b2 - c2;
            if (hh > 0.0) {
                const double t = -b2 - std::sqrt(hh);
                if (t > 0.0 && (best < 0.0 || t < best))
                    best = t;
            }
        }
        return best;
    }
    return -1.0;
}

cv::Vec3d capsuleNormal(const cv::Vec3d& p, const Capsule& c)
{
    const cv::Vec3d ba = c.b - c.a, pa = p - c.a;
    const double h = std::clamp(pa.dot(ba) / std::max(ba.dot(ba), 1e-12), 0.0, 1.0);
    return unit(pa - ba * h);
}

// An ellipsoid's ray test terms that no ray changes (see CapsuleTerms).
struct EllipsoidTerms {
    Ellipsoid e;
    cv::Vec3d o;  // the camera in the unit sphere's frame
    double c = 0.0;
};

EllipsoidTerms ellipsoidTerms(const Ellipsoid& e)
{
    EllipsoidTerms k;
    k.e = e;
    const cv::Vec3d oLocal = e.axes * (-e.centre);
    k.o = cv::Vec3d(oLocal[0] / e.radii[0], oLocal[1] / e.radii[1], oLocal[2] / e.radii[2]);
    k.c = k.o.dot(k.o) - 1.0;
    return k;
}

// The unit ray in the ellipsoid's unit sphere frame.
cv::Vec3d ellipsoidRay(const cv::Vec3d& d, const Ellipsoid& e)
{
    const cv::Vec3d dLocal = e.axes * d;
    return {dLocal[0] / e.radii[0], dLocal[1] / e.radii[1], dLocal[2] / e.radii[2]};
}

// Distance along the unit ray to the ellipsoid, or -1.
double ellipsoidDistance(const cv::Vec3d& d, const EllipsoidTerms& k)
{
    const cv::Vec3d& o = k.o;
    const cv::Vec3d dd = ellipsoidRay(d, k.e);
    const double a = dd.dot(dd), b = o.dot(dd), c = k.c;
    const double h = b * b - a * c;
    if (h < 0.0)
        return -1.0;
    const double t = (-b - std::sqrt(h)) / a;
    if (t <= 0.0)
        return -1.0;
    return t;
}

// The ellipsoid's normal where the ray meets it at distance t.
cv::Vec3d ellipsoidNormal(const cv::Vec3d& d, const EllipsoidTerms& k, double t)
{
    const Ellipsoid& e = k.e;
    const cv::Vec3d q = k.o + ellipsoidRay(d, e) * t;
    const cv::Vec3d g(q[0] / e.radii[0], q[1] / e.radii[1], q[2] / e.radii[2]);
    return unit(e.axes.t() * g);
}

double hitEllipsoid(const cv::Vec3d& d, const EllipsoidTerms& k, cv::Vec3d& normal)
{
    const double t = ellipsoidDistance(d, k);
    if (t > 0.0)
        normal = ellipsoidNormal(d, k, t);
    return t;
}

} // namespace

// --- SceneRenderer ---------------------------------------------------------

struct SceneRenderer::ViewCache {
    cv::Size size;
    cv::Mat K;
    cv::Mat D;
    cv::Matx33d R = cv::Matx33d::eye();
    cv::Vec3d T{0, 0, 0};
    cv::Mat rays;                      // CV_32FC2: undistorted normalised x, y per pixel
    Rays units;                        // the rays as unit vectors, per pixel and per block
    std::vector<cv::Mat> backgrounds;  // noise variants
    // Under a light level or register gain other than 1 the linear light is
    // scaled first and the sensor noise (what a variant adds to this) after,
    // as a sensor does.
    cv::Mat linear;                    // CV_32FC3: the background without noise
    // With still clutter: its distance along each pixel's ray (CV_64F,
    // infinite where none) and its pixels (CV_8U, PIXEL_CLUTTER); empty
    // otherwise. The clutter itself is part of the background.
    cv::Mat staticDistance;
    cv::Mat staticLabels;
    // Per noise variant, the background under the gains it was last lit
    // with: while a sensor's exposure and the scene's light hold (most
    // frames), a frame starts from a copy of it.
    struct Lit {
        cv::Vec3d gain;
        cv::Mat image;  // CV_8UC3; empty until first lit
    };
    std::mutex litMutex;
    std::vector<Lit> lit;
};

SceneRenderer::SceneRenderer(SceneScript scene, StereoCalibration calibration)
    : m_scene(std::move(scene)), m_calibration(std::move(calibration))
{
    if (!m_scene.backdrop.image.empty()) {
        try {
            m_backdrop = cv::imread(m_scene.backdrop.image, cv::IMREAD_COLOR);
        } catch (const cv::Exception&) {
            m_backdrop.release(); // an unreadable picture leaves the plain background
        }
    }
}

bool SceneRenderer::hasRoom() const { return !m_scene.clutter.empty() || !m_scene.secondHand.path.empty(); }

std::shared_ptr<SceneRenderer::ViewCache> SceneRenderer::cacheFor(int view, cv::Size frame) const
{
    {
        std::lock_guard<std::mutex> lock(m_cacheMutex);
        const auto& slot = m_cache[view];
        if (slot && slot->size == frame)
            return slot;
    }
    // Built outside the lock: the other view's stream keeps rendering
    // meanwhile. Two builders of one view make equal tables.
    auto c = std::make_shared<ViewCache>();
    c->size = frame;
    c->K = m_calibration.scaledK(view, frame);
    c->D = m_calibration.D[view].clone();
    if (view == 1) {
        c->R = cv::Matx33d(m_calibration.R);
        c->T = cv::Vec3d(m_calibration.T.at<double>(0), m_calibration.T.at<double>(1), m_calibration.T.at<double>(2));
    }
    cv::Mat pixels(frame.height * frame.width, 1, CV_32FC2);
    for (int y = 0; y < frame.height; ++y) {
        for (int x = 0; x < frame.width; ++x)
            pixels.at<cv::Vec2f>(y * frame.width + x) = cv::Vec2f(static_cast<float>(x), static_cast<float>(y));
    }
    cv::Mat normalised;
    cv::undistortPoints(pixels, normalised, c->K, c->D, cv::noArray(), cv::noArray(),
                        cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 20, 1e-7));
    c->rays = normalised.reshape(2, frame.height);
    c->units = makeRays(c->rays);

    cv::Mat base(frame, CV_32FC3);
    for (int y = 0; y < frame.height; ++y) {
        const double shade = 1.0 - m_scene.backgroundGradient * y / std::max(1, frame.height - 1);
        auto* row = base.ptr<cv::Vec3f>(y);
        for (int x = 0; x < frame.width; ++x) {
            // A faint vignette, as lenses give.
            const double dx = (x - frame.width / 2.0) / frame.width, dy = (y - frame.height / 2.0) / frame.height;
            const double v = shade * (1.0 - 0.35 * (dx * dx + dy * dy));
            row[x] = cv::Vec3f(static_cast<float>(m_scene.backgroundColour[0] * v),
                               static_cast<float>(m_scene.backgroundColour[1] * v),
                               static_cast<float>(m_scene.backgroundColour[2] * v));
        }
    }
    paintRoom(*c, base);
    cv::RNG rng(0x5EED0000u + static_cast<unsigned>(view));
    c->linear = base;
    for (int i = 0; i < 4; ++i) {
        cv::Mat noisy = base.clone();
        if (m_scene.noise > 0.0) {
            cv::Mat noise(frame, CV_32FC3);
            rng.fill(noise, cv::RNG::NORMAL, 0.0, m_scene.noise);
            noisy += noise;
        }
        cv::Mat bytes;
        noisy.convertTo(bytes, CV_8UC3);
        c->backgrounds.push_back(bytes);
    }
    c->lit.resize(c->backgrounds.size());
    std::lock_guard<std::mutex> lock(m_cacheMutex);
    m_cache[view] = c;
    return c;
}

void SceneRenderer::prepare(int view, cv::Size frame)
{
    if (frame.width > 0 && frame.height > 0)
        cacheFor(view == 1 ? 1 : 0, frame);
}

bool SceneRenderer::prepared(int view, cv::Size frame) const
{
    std::lock_guard<std::mutex> lock(m_cacheMutex);
    const auto& slot = m_cache[view == 1 ? 1 : 0];
    return slot && slot->size == frame;
}

namespace {

// Collects the extreme points of spheres, noting one that reaches behind
// the camera.
struct Extremes {
    std::vector<cv::Point3d> points;
    bool behind = false;

    void addSphere(const cv::Vec3d& c, double r)
    {
        for (int a = 0; a < 3; ++a) {
            for (double sgn : {-1.0, 1.0}) {
                cv::Vec3d p = c;
                p[a] += sgn * r;
                if (p[2] < 5.0)
                    behind = true;
                points.emplace_back(p[0], p[1], p[2]);
            }
        }
    }
};

// The pixels of a frame that an object may cover in a view: the projection
// of its extreme points, grown by a margin. The whole frame when a part
// reaches behind the camera.
cv::Rect projectedBox(const Extremes& extremes, const cv::Mat& K, const cv::Mat& D, cv::Size frame)
{
    if (extremes.behind)
        return cv::Rect(0, 0, frame.width, frame.height);
    std::vector<cv::Point2d> projected;
    cv::projectPoints(extremes.points, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), K, D, projected);
    double x0 = 1e9, y0 = 1e9, x1 = -1e9, y1 = -1e9;
    for (const cv::Point2d& p : projected) {
        x0 = std::min(x0, p.x);
        y0 = std::min(y0, p.y);
        x1 = std::max(x1, p.x);
        y1 = std::max(y1, p.y);
    }
    const double mx = 8.0 + 0.1 * (x1 - x0), my = 8.0 + 0.1 * (y1 - y0);
    const cv::Rect2d grown(x0 - mx, y0 - my, (x1 - x0) + 2 * mx, (y1 - y0) + 2 * my);
    return cv::Rect(cv::Point(static_cast<int>(std::floor(std::max(grown.x, -1.0))),
                              static_cast<int>(std::floor(std::max(grown.y, -1.0)))),
                    cv::Point(static_cast<int>(std::ceil(std::min(grown.br().x, frame.width + 1.0))),
                              static_cast<int>(std::ceil(std::min(grown.br().y, frame.height + 1.0))))) &
           cv::Rect(0, 0, frame.width, frame.height);
}


// The pixels of a frame that the hand may cover in a view.
cv::Rect handBox(const Hand& hand, const cv::Mat& K, const cv::Mat& D, cv::Size frame)
{
    Extremes extremes;
    for (const Capsule& c : hand.capsules) {
        extremes.addSphere(c.a, c.r);
        extremes.addSphere(c.b, c.r);
    }
    const double palmR = std::max({hand.palm.radii[0], hand.palm.radii[1], hand.palm.radii[2]});
    extremes.addSphere(hand.palm.centre, palmR);
    return projectedBox(extremes, K, D, frame);
}

// Traces the rays of the box's pixels against the hand; calls
// hit(x, y, ray, distance, normal, part) for every pixel that sees it, with
// the part the pixel sees: the index of its capsule (0 the index finger),
// or -1 for the palm.
template <class Hit>
void traceHand(const Hand& hand, const Rays& rays, const cv::Rect& box, Hit&& hit)
{
    std::vector<Bound> bounds;
    std::vector<CapsuleTerms> terms;
    bounds.reserve(hand.capsules.size());
    terms.reserve(hand.capsules.size());
    for (const Capsule& c : hand.capsules) {
        const double r = cv::norm(c.b - c.a) / 2.0 + c.r;
        bounds.push_back({(c.a + c.b) * 0.5, r * r});
        terms.push_back(capsuleTerms(c));
    }
    const double palmR = std::max({hand.palm.radii[0], hand.palm.radii[1], hand.palm.radii[2]});
    const Bound palmBound{hand.palm.centre, palmR * palmR};
    const EllipsoidTerms palm = ellipsoidTerms(hand.palm);
    // Per block of the current block row: the parts its rays may meet
    // (bit i the capsule i, the palm the bit after the last capsule).
    const std::size_t palmBit = terms.size();
    std::vector<std::uint64_t> near;
    const int firstBlock = box.x / RAY_BLOCK;
    for (int y = box.y; y < box.y + box.height; ++y) {
        if (y == box.y || y % RAY_BLOCK == 0) {
            const int by = y / RAY_BLOCK;
            near.assign(static_cast<std::size_t>((box.x + box.width - 1) / RAY_BLOCK - firstBlock + 1), 0);
            for (std::size_t k = 0; k < near.size(); ++k) {
                const int bx = firstBlock + static_cast<int>(k);
                const cv::Vec3d& centre = rays.blockCentre.at<cv::Vec3d>(by, bx);
                const double spread = rays.blockSpread.at<double>(by, bx);
                for (std::size_t i = 0; i < terms.size(); ++i) {
                    if (!blockMisses(centre, spread, bounds[i]) && !blockMisses(centre, spread, terms[i].c))
                        near[k] |= std::uint64_t{1} << i;
                }
                if (!blockMisses(centre, spread, palmBound))
                    near[k] |= std::uint64_t{1} << palmBit;
            }
        }
        const auto* row = rays.units.ptr<cv::Vec3d>(y);
        for (int x = box.x; x < box.x + box.width; ++x) {
            const std::uint64_t parts = near[static_cast<std::size_t>(x / RAY_BLOCK - firstBlock)];
            if (parts == 0) {
                x = (x / RAY_BLOCK + 1) * RAY_BLOCK - 1;  // on to the next block
                continue;
            }
            const cv::Vec3d& d = row[x];
            double best = std::numeric_limits<double>::max();
            int part = 0;
            for (std::size_t i = 0; i < terms.size(); ++i) {
                if (!(parts >> i & 1) || rayMisses(d, bounds[i]))
                    continue;
                const double t = hitCapsule(d, terms[i]);
                if (t > 0.0 && t < best) {
                    best = t;
                    part = static_cast<int>(i);
                }
            }
            const double te =
                !(parts >> palmBit & 1) || rayMisses(d, palmBound) ? -1.0 : ellipsoidDistance(d, palm);
            if (te > 0.0 && te < best) {
                best = te;
                part = -1;
            }
            // The normal of the nearest part only.
            if (best != std::numeric_limits<double>::max()) {
                const cv::Vec3d normal = part < 0 ? ellipsoidNormal(d, palm, best)
                                                  : capsuleNormal(d * best, terms[static_cast<std::size_t>(part)].c);
                hit(x, y, d, best, normal, part);
            }
        }
    }
}

// --- the room ----------------------------------------------------------------

struct Box {
    cv::Vec3d centre;
    cv::Matx33d axes;  // rows: unit axes
    cv::Vec3d half;    // half sizes along them
};

// Distance along the unit ray from the origin to the box, or -1 (also from
// inside it); the normal of the face hit and the point in box coordinates.
double hitBox(const cv::Vec3d& d, const Box& b, cv::Vec3d& normal, cv::Vec3d& local)
{
    const cv::Vec3d o = b.axes * (-b.centre);
    const cv::Vec3d dl = b.axes * d;
    double tNear = -std::numeric_limits<double>::max(), tFar = std::numeric_limits<double>::max();
    int face = 0;
    for (int i = 0; i < 3; ++i) {
        if (std::abs(dl[i]) < 1e-12) {
            if (std::abs(o[i]) > b.half[i])
                return -1.0;
            continue;
        }
        double t1 = (-b.half[i] - o[i]) / dl[i], t2 = (b.half[i] - o[i]) / dl[i];
        if (t1 > t2)
            std::swap(t1, t2);
        if (t1 > tNear) {
            tNear = t1;
            face = i;
        }
        tFar = std::min(tFar, t2);
    }
    if (tNear > tFar || tNear <= 0.0)
        return -1.0;
    cv::Vec3d n(0, 0, 0);
    n[face] = dl[face] > 0.0 ? -1.0 : 1.0;
    normal = b.axes.t() * n;
    local = o + dl * tNear;
    return tNear;
}

// One clutter object placed in a view's frame.
struct Solid {
    ClutterKind kind = ClutterKind::Block;
    cv::Vec3d colour;  // colour times brightness
    double texture = 0.0;
    Capsule bar{};
    Box block{};
    Ellipsoid lamp{};
    Bound bound{};
    CapsuleTerms barTerms{};
    EllipsoidTerms lampTerms{};
};

// An axis across `u`: the one nearest to the camera's x axis.
cv::Vec3d across(const cv::Vec3d& u)
{
    cv::Vec3d w = cv::Vec3d(1.0, 0.0, 0.0) - u * u[0];
    if (cv::norm(w) < 1e-3)
        w = cv::Vec3d(0.0, 0.0, 1.0) - u * u[2];
    return unit(w);
}

Solid placeSolid(const ClutterObject& o, const ClutterKeyframe& k, const cv::Matx33d& R, const cv::Vec3d& T)
{
    Solid s;
    s.kind = o.kind;
    s.colour = o.colour * o.brightness;
    s.texture = o.texture;
    const cv::Vec3d centre = R * k.position + T;
    const cv::Vec3d u = unit(R * unit(k.direction));
    const cv::Vec3d w = across(u);
    const cv::Vec3d third = unit(u.cross(w));
    switch (o.kind) {
    case ClutterKind::Bar:
        s.bar = {centre - u * (o.size[0] / 2.0), centre + u * (o.size[0] / 2.0), o.size[1]};
        s.bound = {centre, std::pow(o.size[0] / 2.0 + o.size[1], 2.0)};
        break;
    case ClutterKind::Block:
        s.block.centre = centre;
        s.block.axes = cv::Matx33d(w[0], w[1], w[2], u[0], u[1], u[2], third[0], third[1], third[2]);
        s.block.half = o.size * 0.5;
        s.bound = {centre, cv::Vec3d(o.size * 0.5).dot(o.size * 0.5)};
        break;
    case ClutterKind::Lamp:
        s.lamp.centre = centre;
        s.lamp.axes = cv::Matx33d::eye();
        s.lamp.radii = cv::Vec3d::all(o.size[0]);
        s.bound = {centre, o.size[0] * o.size[0]};
        break;
    }
    if (o.kind == ClutterKind::Bar)
        s.barTerms = capsuleTerms(s.bar);
    else if (o.kind == ClutterKind::Lamp)
        s.lampTerms = ellipsoidTerms(s.lamp);
    return s;
}

cv::Rect solidBox(const Solid& s, const cv::Mat& K, const cv::Mat& D, cv::Size frame)
{
    Extremes extremes;
    extremes.addSphere(s.bound.centre, std::sqrt(s.bound.radius2));
    return projectedBox(extremes, K, D, frame);
}

// Distance to the solid along the unit ray, or -1; its normal there and its
// surface pattern (-1..1: stripes along a bar, a chequer on a block).
double hitSolid(const cv::Vec3d& d, const Solid& s, cv::Vec3d& normal, double& pattern)
{
    pattern = 0.0;
    if (rayMisses(d, s.bound))
        return -1.0;
    switch (s.kind) {
    case ClutterKind::Bar: {
        const double t = hitCapsule(d, s.barTerms);
        if (t > 0.0) {
            normal = capsuleNormal(d * t, s.bar);
            const cv::Vec3d axis = unit(s.bar.b - s.bar.a);
            pattern = std::sin(2.0 * CV_PI * (d * t - s.bar.a).dot(axis) / 12.0);
        }
        return t;
    }
    case ClutterKind::Block: {
        cv::Vec3d local;
        const double t = hitBox(d, s.block, normal, local);
        if (t > 0.0) {
            const long long cells = static_cast<long long>(std::floor(local[0] / 15.0)) +
                                    static_cast<long long>(std::floor(local[1] / 15.0)) +
                                    static_cast<long long>(std::floor(local[2] / 15.0));
            pattern = (cells % 2 == 0) ? 1.0 : -1.0;
        }
        return t;
    }
    case ClutterKind::Lamp:
        return hitEllipsoid(d, s.lampTerms, normal);
    }
    return -1.0;
}

// Calls hit(x, y, ray, distance, normal, pattern) for every pixel of the box
// that sees the solid.
template <class Hit>
void traceSolid(const Solid& solid, const Rays& rays, const cv::Rect& box, Hit&& hit)
{
    std::vector<bool> near;  // per block of the current block row
    const int firstBlock = box.x / RAY_BLOCK;
    for (int y = box.y; y < box.y + box.height; ++y) {
        if (y == box.y || y % RAY_BLOCK == 0) {
            near.assign(static_cast<std::size_t>((box.x + box.width - 1) / RAY_BLOCK - firstBlock + 1), false);
            for (std::size_t k = 0; k < near.size(); ++k) {
                const int bx = firstBlock + static_cast<int>(k), by = y / RAY_BLOCK;
                near[k] = !blockMisses(rays.blockCentre.at<cv::Vec3d>(by, bx), rays.blockSpread.at<double>(by, bx),
                                       solid.bound);
            }
        }
        const auto* row = rays.units.ptr<cv::Vec3d>(y);
        for (int x = box.x; x < box.x + box.width; ++x) {
            if (!near[static_cast<std::size_t>(x / RAY_BLOCK - firstBlock)]) {
                x = (x / RAY_BLOCK + 1) * RAY_BLOCK - 1;  // on to the next block
                continue;
            }
            const cv::Vec3d& d = row[x];
            cv::Vec3d normal;
            double pattern = 0.0;
            const double t = hitSolid(d, solid, normal, pattern);
            if (t > 0.0)
                hit(x, y, d, t, normal, pattern);
        }
    }
}

// The light a solid sends back along a ray: shaded as the hand is, the
// pattern brightening and darkening it; a lamp glows on its own.
cv::Vec3d solidRadiance(const Solid& s, const cv::Vec3d& d, const cv::Vec3d& normal, double pattern,
                        const cv::Vec3d& light)
{
    const double facing = std::abs(normal.dot(d));
    if (s.kind == ClutterKind::Lamp)
        return s.colour * (0.8 + 0.2 * facing);
    const double diffuse = std::max(0.0, -normal.dot(light));
    const double shade = (0.3 + 0.7 * diffuse) * (0.55 + 0.45 * facing) * (1.0 + s.texture * pattern);
    return s.colour * shade;
}

// The skin's highlight: a cosine to the 12th power, none facing away (where
// the power would be 0 anyway).
double highlight(double cosine) { return cosine > 0.0 ? std::pow(cosine, 12.0) : 0.0; }

// The light the skin sends back along a ray (the hand's shading).
cv::Vec3d skinRadiance(const cv::Vec3d& skin, const cv::Vec3d& d, const cv::Vec3d& normal, const cv::Vec3d& light)
{
    const double diffuse = std::max(0.0, -normal.dot(light));
    const double facing = std::abs(normal.dot(d));
    const cv::Vec3d reflected = light - normal * (2.0 * light.dot(normal));
    const double specular = highlight(-reflected.dot(d));
    const double shade = (0.3 + 0.7 * diffuse) * (0.55 + 0.45 * facing);
    cv::Vec3d out;
    for (int ch = 0; ch < 3; ++ch)
        out[ch] = skin[ch] * shade + 28.0 * specular;
    return out;
}

// What moves in one frame, placed in a view's frame: the clutter that is not
// still, the second hand and the hand.
struct Moving {
    std::vector<Solid> solids;
    bool second = false;
    Hand secondHand;
    cv::Vec3d secondSkin;
    bool main = false;
    Hand mainHand;
};

Moving placeMoving(const SceneScript& scene, const cv::Matx33d& R, const cv::Vec3d& T, double time,
                   const HandKeyframe* hand)
{
    Moving m;
    for (std::size_t i = 0; i < scene.clutter.size(); ++i) {
        ClutterKeyframe k;
        if (!scene.clutter[i].still() && scene.clutterAt(i, time, k))
            m.solids.push_back(placeSolid(scene.clutter[i], k, R, T));
    }
    HandKeyframe other;
    if (scene.secondHandAt(time, other)) {
        m.second = true;
        m.secondHand = toView(buildHand(scene, other, true), R, T);
        m.secondSkin = scene.secondHand.ownSkin ? scene.secondHand.skin : scene.skin;
    }
    if (hand != nullptr) {
        m.main = true;
        m.mainHand = toView(buildHand(scene, *hand), R, T);
    }
    return m;
}

// Traces what moves, nearest first wins against `nearest` (the distance
// along each pixel's ray of what is already there), and calls
// solid(x, y, ray, distance, normal, pattern, solid), second(x, y, ray,
// distance, normal) and main(x, y, ray, distance, normal, part) for each
// pixel an object is the nearest so far at; `nearest` is updated.
template <class OnSolid, class OnSecond, class OnMain>
void traceMoving(const Moving& m, const Rays& units, const cv::Mat& K, const cv::Mat& D, cv::Mat& nearest,
                 OnSolid&& onSolid, OnSecond&& onSecond, OnMain&& onMain)
{
    const cv::Size frame = nearest.size();
    const auto closer = [&nearest](int x, int y, double t) {
        double& n = nearest.at<double>(y, x);
        if (!(t < n))
            return false;
        n = t;
        return true;
    };
    for (const Solid& solid : m.solids) {
        traceSolid(solid, units, solidBox(solid, K, D, frame),
                   [&](int x, int y, const cv::Vec3d& d, double t, const cv::Vec3d& normal, double pattern) {
                       if (closer(x, y, t))
                           onSolid(x, y, d, t, normal, pattern, solid);
                   });
    }
    if (m.second) {
        traceHand(m.secondHand, units, handBox(m.secondHand, K, D, frame),
                  [&](int x, int y, const cv::Vec3d& d, double t, const cv::Vec3d& normal, int) {
                      if (closer(x, y, t))
                          onSecond(x, y, d, t, normal);
                  });
    }
    if (m.main) {
        traceHand(m.mainHand, units, handBox(m.mainHand, K, D, frame),
                  [&](int x, int y, const cv::Vec3d& d, double t, const cv::Vec3d& normal, int part) {
                      if (closer(x, y, t))
                          onMain(x, y, d, t, normal, part);
                  });
    }
}

// A noisy background under gains: the linear light scaled, then the
// variant's noise (its difference from the linear light) added, clamped
// once. Noise after the gains: a long exposure of a dim scene is not a
// noisier image than the reference, a short one of a bright scene is no
// cleaner. One pass, with OpenCV's arithmetic of the whole-image steps it
// replaces (the product in double precision, the sum in single, rounded to
// nearest), so the images are the same to the bit.
void lightBackground(const cv::Mat& linear, const cv::Mat& noisy, const cv::Vec3d& gain, cv::Mat& out)
{
    out.create(linear.size(), CV_8UC3);
    const int n = linear.cols * 3;
    for (int y = 0; y < linear.rows; ++y) {
        const float* l = linear.ptr<float>(y);
        const std::uint8_t* b = noisy.ptr<std::uint8_t>(y);
        std::uint8_t* o = out.ptr<std::uint8_t>(y);
        for (int i = 0; i < n; i += 3) {
            for (int ch = 0; ch < 3; ++ch) {
                const float noise = static_cast<float>(b[i + ch]) - l[i + ch];
                o[i + ch] = cv::saturate_cast<std::uint8_t>(static_cast<float>(l[i + ch] * gain[ch]) + noise);
            }
        }
    }
}

// What lies nearest along each ray before anything moves.
cv::Mat stillDistances(const cv::Mat& staticDistance, cv::Size frame)
{
    if (!staticDistance.empty())
        return staticDistance.clone();
    return cv::Mat(frame, CV_64F, cv::Scalar(std::numeric_limits<double>::infinity()));
}


} // namespace

void SceneRenderer::paintRoom(ViewCache& c, cv::Mat& base) const
{
    const cv::Size frame = c.size;
    if (!m_backdrop.empty()) {
        // The view's centre and rays in the master camera's frame, where the
        // picture's plane lies.
        const cv::Matx33d Rt = c.R.t();
        const cv::Vec3d centre = -(Rt * c.T);
        const Backdrop& b = m_scene.backdrop;
        const double perMm = m_backdrop.cols / b.width;
        for (int y = 0; y < frame.height; ++y) {
            const double shade = 1.0 - m_scene.backgroundGradient * y / std::max(1, frame.height - 1);
            const auto* ray = c.rays.ptr<cv::Vec2f>(y);
            auto* row = base.ptr<cv::Vec3f>(y);
            for (int x = 0; x < frame.width; ++x) {
                const cv::Vec3d d = Rt * cv::Vec3d(ray[x][0], ray[x][1], 1.0);
                if (!(d[2] > 1e-9))
                    continue;
                const double t = (b.distance - centre[2]) / d[2];
                if (!(t > 0.0))
                    continue;
                const double u = (centre[0] + t * d[0] - b.centre[0]) * perMm + m_backdrop.cols / 2.0 - 0.5;
                const double v = (centre[1] + t * d[1] - b.centre[1]) * perMm + m_backdrop.rows / 2.0 - 0.5;
                if (!(u >= 0.0 && v >= 0.0 && u <= m_backdrop.cols - 1.0 && v <= m_backdrop.rows - 1.0))
                    continue;
                const int u0 = static_cast<int>(u), v0 = static_cast<int>(v);
                const int u1 = std::min(u0 + 1, m_backdrop.cols - 1), v1 = std::min(v0 + 1, m_backdrop.rows - 1);
                const double fu = u - u0, fv = v - v0;
                const double dx = (x - frame.width / 2.0) / frame.width, dy = (y - frame.height / 2.0) / frame.height;
                const double light = shade * (1.0 - 0.35 * (dx * dx + dy * dy)) * b.brightness;
                for (int ch = 0; ch < 3; ++ch) {
                    const double top = m_backdrop.at<cv::Vec3b>(v0, u0)[ch] * (1.0 - fu) +
                                       m_backdrop.at<cv::Vec3b>(v0, u1)[ch] * fu;
                    const double bottom = m_backdrop.at<cv::Vec3b>(v1, u0)[ch] * (1.0 - fu) +
                                          m_backdrop.at<cv::Vec3b>(v1, u1)[ch] * fu;
                    row[x][ch] = static_cast<float>((top * (1.0 - fv) + bottom * fv) * light);
                }
            }
        }
    }
    bool anyStill = false;
    for (const ClutterObject& o : m_scene.clutter)
        anyStill = anyStill || o.still();
    if (!anyStill)
        return;
    c.staticDistance = cv::Mat(frame, CV_64F, cv::Scalar(std::numeric_limits<double>::infinity()));
    c.staticLabels = cv::Mat::zeros(frame, CV_8U);
    const cv::Vec3d light = unit(m_scene.light);
    for (const ClutterObject& o : m_scene.clutter) {
        if (!o.still() || o.path.empty())
            continue;
        const Solid solid = placeSolid(o, o.path.front(), c.R, c.T);
        traceSolid(solid, c.units, solidBox(solid, c.K, c.D, frame),
                   [&](int x, int y, const cv::Vec3d& d, double t, const cv::Vec3d& normal, double pattern) {
                       double& nearest = c.staticDistance.at<double>(y, x);
                       if (!(t < nearest))
                           return;
                       nearest = t;
                       c.staticLabels.at<std::uint8_t>(y, x) = PIXEL_CLUTTER;
                       const cv::Vec3d r = solidRadiance(solid, d, normal, pattern, light);
                       base.at<cv::Vec3f>(y, x) =
                           cv::Vec3f(static_cast<float>(r[0]), static_cast<float>(r[1]), static_cast<float>(r[2]));
                   });
    }
}


void SceneRenderer::render(int view, double time, cv::Size frame, const SensorResponse& response,
                           std::uint32_t variant, cv::Mat& out)
{
    view = view == 1 ? 1 : 0;
    auto cache = cacheFor(view, frame);
    const cv::Mat& background = cache->backgrounds[variant % cache->backgrounds.size()];

    // Linear light times exposure, gain and white balance, clamped once.
    const double level = m_scene.lightLevelAt(time);
    const cv::Vec3d gain = response.whiteBalance * (response.brightness * level);
    const bool neutral = std::abs(gain[0] - 1.0) < 1e-9 && std::abs(gain[1] - 1.0) < 1e-9 &&
                         std::abs(gain[2] - 1.0) < 1e-9;
    if (neutral) {
        background.copyTo(out);
    } else {
        std::lock_guard<std::mutex> lock(cache->litMutex);
        auto& lit = cache->lit[variant % cache->lit.size()];
        if (lit.image.empty() || lit.gain != gain) {
            lightBackground(cache->linear, background, gain, lit.image);
            lit.gain = gain;
        }
        lit.image.copyTo(out);
    }

    HandKeyframe key;
    const bool handThere = m_scene.handAt(time, key);
    if (hasRoom()) {
        const cv::Vec3d light = unit(m_scene.light);
        const auto put = [&](int x, int y, const cv::Vec3d& radiance) {
            auto& px = out.at<cv::Vec3b>(y, x);
            for (int ch = 0; ch < 3; ++ch)
                px[ch] = cv::saturate_cast<std::uint8_t>(neutral ? radiance[ch] : radiance[ch] * gain[ch]);
        };
        const Moving moving = placeMoving(m_scene, cache->R, cache->T, time, handThere ? &key : nullptr);
        cv::Mat nearest = stillDistances(cache->staticDistance, frame);
        traceMoving(
            moving, cache->units, cache->K, cache->D, nearest,
            [&](int x, int y, const cv::Vec3d& d, double, const cv::Vec3d& normal, double pattern, const Solid& solid) {
                put(x, y, solidRadiance(solid, d, normal, pattern, light));
            },
            [&](int x, int y, const cv::Vec3d& d, double, const cv::Vec3d& normal) {
                put(x, y, skinRadiance(moving.secondSkin, d, normal, light));
            },
            [&](int x, int y, const cv::Vec3d& d, double, const cv::Vec3d& normal, int) {
                put(x, y, skinRadiance(m_scene.skin, d, normal, light));
            });
        return;
    }
    if (!handThere)
        return;
    const Hand hand = toView(buildHand(m_scene, key), cache->R, cache->T);
    const cv::Rect box = handBox(hand, cache->K, cache->D, frame);
    const cv::Vec3d light = unit(m_scene.light);
    const cv::Vec3d skin = m_scene.skin;
    traceHand(hand, cache->units, box, [&](int x, int y, const cv::Vec3d& d, double, const cv::Vec3d& normal, int) {
        const double diffuse = std::max(0.0, -normal.dot(light));
        const double facing = std::abs(normal.dot(d));
        const cv::Vec3d reflected = light - normal * (2.0 * light.dot(normal));
        const double specular = highlight(-reflected.dot(d));
        const double shade = (0.3 + 0.7 * diffuse) * (0.55 + 0.45 * facing);
        auto& px = out.at<cv::Vec3b>(y, x);
        for (int ch = 0; ch < 3; ++ch) {
            const double radiance = skin[ch] * shade + 28.0 * specular;
            px[ch] = cv::saturate_cast<std::uint8_t>(neutral ? radiance : radiance * gain[ch]);
        }
    });
}

GroundTruthRecord SceneRenderer::groundTruth(double time, cv::Size frame, GroundTruthImages images) const
{
    GroundTruthRecord g;
    g.time = time;
    g.lightLevel = m_scene.lightLevelAt(time);
    g.labels = m_scene.labelsAt(time);
    HandKeyframe key;
    const bool present = m_scene.handAt(time, key);
    HandKeyframe other;
    g.secondHandPresent = m_scene.secondHandAt(time, other);
    if (present)
        g.fist = std::clamp(key.fist, 0.0, 1.0);
    if (images == GroundTruthImages::HandMaskAndDepth) {
        for (int v = 0; v < 2; ++v) {
            g.handMask[v] = cv::Mat::zeros(frame, CV_8UC1);
            g.depth[v] = cv::Mat::zeros(frame, CV_32FC1);
            g.pixelLabels[v] = cv::Mat::zeros(frame, CV_8UC1);
            cv::Mat& mask = g.handMask[v];
            cv::Mat& depth = g.depth[v];
            cv::Mat& labels = g.pixelLabels[v];
            const auto onHand = [&](int x, int y, const cv::Vec3d& d, double t, const cv::Vec3d&, int part) {
                mask.at<std::uint8_t>(y, x) = 255;
                depth.at<float>(y, x) = static_cast<float>(t * d[2]);
                labels.at<std::uint8_t>(y, x) = part == 0 ? PIXEL_INDEX_FINGER : PIXEL_REST_OF_HAND;
            };
            if (!present && !hasRoom())
                continue;
            auto cache = cacheFor(v, frame);
            if (!hasRoom()) {
                const Hand hand = toView(buildHand(m_scene, key), cache->R, cache->T);
                traceHand(hand, cache->units, handBox(hand, cache->K, cache->D, frame), onHand);
                continue;
            }
            if (!cache->staticLabels.empty())
                cache->staticLabels.copyTo(labels);
            const Moving moving = placeMoving(m_scene, cache->R, cache->T, time, present ? &key : nullptr);
            cv::Mat nearest = stillDistances(cache->staticDistance, frame);
            traceMoving(
                moving, cache->units, cache->K, cache->D, nearest,
                [&](int x, int y, const cv::Vec3d&, double, const cv::Vec3d&, double, const Solid&) {
                    labels.at<std::uint8_t>(y, x) = PIXEL_CLUTTER;
                },
                [&](int x, int y, const cv::Vec3d&, double, const cv::Vec3d&) {
                    labels.at<std::uint8_t>(y, x) = PIXEL_SECOND_HAND;
                },
                onHand);
        }
    }
    if (!present)
        return g;
    g.handPresent = true;
    g.tip = cv::Point3d(key.tip[0], key.tip[1], key.tip[2]);
    const std::vector<cv::Point3d> tip{g.tip};
    const cv::Matx33d Rs(m_calibration.R);
    const cv::Vec3d Ts(m_calibration.T.at<double>(0), m_calibration.T.at<double>(1), m_calibration.T.at<double>(2));
    for (int v = 0; v < 2; ++v) {
        cv::Vec3d rvec(0, 0, 0), tvec(0, 0, 0);
        if (v == 1) {
            cv::Rodrigues(m_calibration.R, rvec);
            tvec = Ts;
        }
        const cv::Matx33d R = v == 1 ? Rs : cv::Matx33d::eye();
        const cv::Vec3d inView = R * key.tip + tvec;
        if (inView[2] <= 1e-6)
            continue;
        std::vector<cv::Point2d> img;
        cv::projectPoints(tip, rvec, tvec, m_calibration.scaledK(v, frame), m_calibration.D[v], img);
        g.image[v] = img[0];
        g.inImage[v] = img[0].x >= 0.0 && img[0].y >= 0.0 && img[0].x < frame.width && img[0].y < frame.height;
    }

    // The tip in the rectified master camera's frame, then where both
    // rectified projections put it (P_slave carries the baseline in its
    // fourth column).
    if (m_calibration.rectProjection[0].empty() || m_calibration.rectProjection[1].empty() ||
        m_calibration.rectRotation[0].empty())
        return g;
    const cv::Vec3d r = cv::Matx33d(m_calibration.rectRotation[0]) * key.tip;
    for (int v = 0; v < 2; ++v) {
        const cv::Matx34d P(m_calibration.scaledP(v, frame));
        const cv::Vec3d h = P * cv::Vec4d(r[0], r[1], r[2], 1.0);
        if (!(h[2] > 1e-6))
            return g;
        g.rectified[v] = cv::Point2d(h[0] / h[2], h[1] / h[2]);
    }
    g.disparity = g.rectified[0].x - g.rectified[1].x;
    // The engine's axis signs: x to the left, y up, z the depth.
    g.engineTip = cv::Point3d(-r[0], -r[1], r[2]);
    g.inEngineFrame = g.engineTip.z > 0.0;
    return g;
}

} // namespace halvern_sdk::platform
