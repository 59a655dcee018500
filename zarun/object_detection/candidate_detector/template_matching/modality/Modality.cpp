/*
 * Base behaviour shared by every modality, plus the factory that builds them by name. process
 * forwards to the virtual processImpl, which the base reports as not implemented. read and write
 * round-trip "type" and "numFeatures". The static helpers turn masks into features: erodeMask
 * shrinks a mask while enough area remains, selectScatteredFeatures draws spaced points
 * repeatably, orderFeaturesAsChain orders them into a nearest-neighbour path, and poseTransform
 * with mapPoint places points under rotation and scale. The node overload of createModality builds
 * by "type" and then calls read.
 */
#include "zarun/object_detection/candidate_detector/template_matching/modality/Modality.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>

#include "zarun/object_detection/candidate_detector/template_matching/modality/GradientModality.h"
#include "zarun/object_detection/candidate_detector/template_matching/modality/InternalTextureModality.h"
#include "zarun/object_detection/candidate_detector/template_matching/modality/SkinColorModality.h"
#include "zarun/object_detection/candidate_detector/template_matching/modality/StereoSADModalities.h"
#include "zarun/pipeline/TypeFactory.h"

namespace halvern_sdk::zarun::linemod {

Modality::Modality(MODALITY type, int32_t camera, const ZarunCache* cache)
    : type(type), camera(camera), cache(cache)
{
}

Modality::~Modality() = default;

RESULT Modality::process(const cv::Mat& src, const cv::Mat& mask,
                         data_abstraction::ParameterSet* context)
{
    return processImpl(src, mask, context);
}

RESULT Modality::processColorCodedMask(const cv::Mat& src, const cv::Mat& mask,
                                       data_abstraction::ParameterSet* context)
{
    return process(src, mask, context);
}

RESULT Modality::setPars(const std::vector<float>& values)
{
    if (values.empty()) return RESULT_FAILURE;
    numFeatures = static_cast<size_t>(values[0]);
    return RESULT_OK;
}

void Modality::read(const cv::FileNode& node)
{
    const std::string type = static_cast<std::string>(node["type"]);
    CV_Assert(type == name());
    // The count is read as int and written as int below, so the two round-trip.
    numFeatures = static_cast<size_t>(static_cast<int>(node["numFeatures"]));
}

void Modality::write(cv::FileStorage& fs) const
{
    fs << "type" << name();
    fs << "numFeatures" << static_cast<int>(numFeatures);
}

RESULT Modality::quantize(cv::Mat& /*dst*/) const { return RESULT_NOT_IMPLEMENTED; }

void Modality::setRotationAndScale(int32_t rotationDegrees, int32_t scalePercent)
{
    rotation = rotationDegrees;
    scale = scalePercent;
}

RESULT Modality::processImpl(const cv::Mat& /*src*/, const cv::Mat& /*mask*/,
                             data_abstraction::ParameterSet* /*context*/)
{
    return RESULT_NOT_IMPLEMENTED;
}

void Modality::debugShow(const std::string& title, const cv::Mat& image) const
{
    if (!debugViews || image.empty()) return;
    cv::imshow(title, image);
    cv::waitKey(1);
}

cv::Mat Modality::redPlaneOf(const cv::Mat& mask)
{
    // A 1- or 4-channel mask comes back as a header that shares the caller's data.
    if (mask.channels() != 3) return mask;
    cv::Mat red;
    // In OpenCV's BGR order, channel 2 is red.
    cv::extractChannel(mask, red, 2);
    return red;
}

cv::Mat Modality::poseTransform(int32_t cols, int32_t rows) const
{
    // cols / 2 is integer division, so a 101-wide area turns about x = 50 rather than 50.5. A
    // scale of 150 gives a factor of 1.5.
    return cv::getRotationMatrix2D(cv::Point2f(static_cast<float>(cols / 2), static_cast<float>(rows / 2)),
                                   rotation, scale / 100.0);
}

cv::Point Modality::mapPoint(const cv::Mat& transform, int x, int y)
{
    const double* r0 = transform.ptr<double>(0);
    const double* r1 = transform.ptr<double>(1);
    // The transform must be a 2x3 CV_64F matrix, as getRotationMatrix2D returns. Truncation maps
    // -0.7 to 0, so points just left of or above the origin fold onto it.
    return cv::Point(static_cast<int>(r0[0] * x + r0[1] * y + r0[2]), static_cast<int>(r1[0] * x + r1[1] * y + r1[2]));
}

int Modality::getLabel(int quantized)
{
    switch (quantized) {
    // Each power of two maps to its bit index, e.g. 16 gives 4. Zero and any value with more than
    // one bit set raise the error.
    case 1: return 0;
    case 2: return 1;
    case 4: return 2;
    case 8: return 3;
    case 16: return 4;
    case 32: return 5;
    case 64: return 6;
    case 128: return 7;
    default: CV_Error(cv::Error::StsBadArg, "Invalid value of quantized parameter");
    }
}

void Modality::erodeMask(const cv::Mat& src, cv::Mat& dst, float distance, int maxIterations) const
{
    if (src.empty()) return;
    src.copyTo(dst);
    // For example, 100 features at distance 5 need 2500 pixels. Each pass erodes only if the count
    // still reaches that, so the last pass may leave fewer.
    const float needed = static_cast<float>(numFeatures) * distance * distance;
    for (int i = 0; i < maxIterations; ++i) {
        if (needed > static_cast<float>(cv::countNonZero(dst))) break;
        // An empty kernel means the default 3x3 rectangle. The replicated border keeps mask pixels
        // on the image edge from eroding from outside.
        cv::erode(dst, dst, cv::Mat(), cv::Point(-1, -1), 1, cv::BORDER_REPLICATE);
    }
}

void Modality::selectScatteredFeatures(const std::vector<Feature>& candidates,
                                       std::vector<Feature>& out, float distance, size_t count)
{
    out.clear();
    if (count == 0 || candidates.empty()) return;
    // The image library's multiply-with-carry generator from its default
    // state, so that the same input always gives the same selection.
    uint64_t state = 0xFFFFFFFFull;
    float distanceSq = distance * distance;
    size_t draws = 0;
    // When `count` exceeds the distinct candidates, the loop ends only through the distance break
    // below, so `out` can hold fewer than `count`.
    while (out.size() < count) {
        // The low 32 bits times the multiplier plus the high 32 bits as carry; the index is the
        // new low 32 bits modulo the candidate count.
        state = static_cast<uint64_t>(static_cast<uint32_t>(state)) * 4164903690ull + (state >> 32);
        const Feature& candidate = candidates[static_cast<uint32_t>(state) % candidates.size()];
        bool keep = true;
        for (const Feature& taken : out) {
            const int64_t dx = static_cast<int64_t>(candidate.x) - taken.x;
            const int64_t dy = static_cast<int64_t>(candidate.y) - taken.y;
            // Squared distances are compared, so no square root is taken. Drawing the same
            // candidate again gives 0, which is always rejected while distanceSq is positive.
            if (static_cast<float>(dx * dx + dy * dy) < distanceSq) {
                keep = false;
                break;
            }
        }
        if (keep) {
            out.push_back(candidate);
            draws = 0;
            continue;
        }
        // `draws` resets at each accepted point, so only consecutive rejections count. From 11.5,
        // the distance steps through 10.5, 9.5 and so on to 0.5, and then stops at -0.5.
        if (++draws >= 501) {
            // A distance that is not a whole number never reaches 0 exactly:
            // stop once it is no longer positive (an infinite one never
            // comes down at all).
            distance -= 1.0f;
            distanceSq = distance * distance;
            draws = 0;
            if (distance <= 0.0f || std::isinf(distance)) break;
        }
    }
}

void Modality::orderFeaturesAsChain(std::vector<Feature>& features)
{
    if (features.empty()) return;
    size_t best = 0;
    int32_t bestY = 0;
    for (size_t i = 0; i < features.size(); ++i) {
        const Feature& f = features[i];
        // Picks the largest y, the lowest point in the image, with the smaller x breaking ties.
        if (f.y > bestY || (f.y == bestY && f.x < features[best].x)) {
            best = i;
            bestY = f.y;
        }
    }
    // The others keep their current order, which decides ties.
    std::rotate(features.begin(), features.begin() + static_cast<std::ptrdiff_t>(best),
                features.begin() + static_cast<std::ptrdiff_t>(best) + 1);
    // Greedy nearest neighbour: each position takes the closest of the remaining points to the one
    // before it. The strict < keeps the earliest of equally near points.
    for (size_t i = 1; i < features.size(); ++i) {
        const Feature& previous = features[i - 1];
        size_t nearest = i;
        int64_t nearestSq = std::numeric_limits<int64_t>::max();
        for (size_t j = i; j < features.size(); ++j) {
            const int64_t dx = static_cast<int64_t>(features[j].x) - previous.x;
            const int64_t dy = static_cast<int64_t>(features[j].y) - previous.y;
            const int64_t sq = dx * dx + dy * dy;
            if (sq < nearestSq) {
                nearestSq = sq;
                nearest = j;
            }
        }
        // Moves the nearest point to position i and shifts the points between by one, keeping
        // their relative order.
        std::rotate(features.begin() + static_cast<std::ptrdiff_t>(i),
                    features.begin() + static_cast<std::ptrdiff_t>(nearest),
                    features.begin() + static_cast<std::ptrdiff_t>(nearest) + 1);
    }
}

namespace {

using ModalityFactory = TypeFactory<Modality, int32_t, int32_t, const ZarunCache*>;

// Only the gradient modality has a mode.
template <typename Member>
std::unique_ptr<Modality> makeWithoutMode(int32_t camera, int32_t /*mode*/, const ZarunCache* cache)
{
    return std::make_unique<Member>(camera, cache);
}

} // namespace

std::shared_ptr<Modality> createModality(const std::string& type, int32_t camera, int32_t mode,
                                         const ZarunCache* cache)
{
    // The table is built once, on the first call.
    static const ModalityFactory factory({
        {"SilhouetteGradient", ModalityFactory::make<GradientModality>},
        {"SkinColor", makeWithoutMode<SkinColorModality>},
        {"InternalTexture", makeWithoutMode<InternalTextureModality>},
        {"StereoSADInternal", makeWithoutMode<StereoSADInternalModality>},
        {"StereoSADSilhouette", makeWithoutMode<StereoSADSilhouetteModality>},
    });
    // Per the header, any name not in the table gives a null pointer.
    return factory.create(type, camera, mode, cache);
}

std::shared_ptr<Modality> createModality(const cv::FileNode& node, int32_t camera, int32_t mode,
                                         const ZarunCache* cache)
{
    std::shared_ptr<Modality> modality =
        createModality(static_cast<std::string>(node["type"]), camera, mode, cache);
    // read asserts that the node's "type" matches name(). A null modality is returned without
    // reading.
    if (modality) modality->read(node);
    return modality;
}

} // namespace halvern_sdk::zarun::linemod
