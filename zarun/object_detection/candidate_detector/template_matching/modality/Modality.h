#pragma once
// The feature kinds of the matcher. A modality turns an image (and a mask)
// into a one-hot quantised image and, when a template is made, extracts the
// template's features of its kind.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "data_abstraction/ErrorReport.h"
#include "zarun/object_detection/candidate_detector/template_matching/LinemodTypes.h"

namespace halvern_sdk::data_abstraction {
class ParameterSet;
}
namespace halvern_sdk::zarun {
class ZarunCache;
}

namespace halvern_sdk::zarun::linemod {

class Modality {
public:
    virtual ~Modality();

    RESULT process(const cv::Mat& src, const cv::Mat& mask, data_abstraction::ParameterSet* context);
    // For a colour-coded template mask; the base uses the mask as it is.
    virtual RESULT processColorCodedMask(const cv::Mat& src, const cv::Mat& mask,
                                         data_abstraction::ParameterSet* context);
    // numFeatures = the first value (fraction dropped); -1 for no value.
    virtual RESULT setPars(const std::vector<float>& values);
    // Reads the modality's entry of a template file. A "type" other than
    // name() raises cv::Exception (-215, "type == name()").
    virtual void read(const cv::FileNode& node);
    // Writes the entry into the currently open mapping of `fs`.
    virtual void write(cv::FileStorage& fs) const;
    virtual RESULT quantize(cv::Mat& dst) const;
    virtual RESULT extractTemplate(std::vector<Feature>& features, cv::Point& anchor) const = 0;
    void setRotationAndScale(int32_t rotationDegrees, int32_t scalePercent);
    virtual RESULT initImpl() = 0;

    const std::string& name() const { return modalityName(type); }
    MODALITY getType() const { return type; }
    size_t getNumFeatures() const { return numFeatures; }
    int32_t getRotation() const { return rotation; }
    int32_t getScale() const { return scale; }

    // Debug windows (template making only) open only when asked for.
    void setDebugViews(bool enabled) { debugViews = enabled; }

    // The orientation label of a one-hot value; cv::Exception (-5) otherwise.
    static int getLabel(int quantized);

    // Erodes a copy of `src` (3x3, replicated border) at most `maxIterations`
    // times, stopping while numFeatures features `distance` apart still fit.
    void erodeMask(const cv::Mat& src, cv::Mat& dst, float distance, int maxIterations) const;

    // Draws up to `count` candidates at least `distance` apart, the same way
    // for the same input. Every 501 draws without a new feature lower the
    // distance by one; the selection ends when it is no longer positive.
    static void selectScatteredFeatures(const std::vector<Feature>& candidates,
                                        std::vector<Feature>& out, float distance, size_t count);

    // The lowest feature first, then always the nearest remaining one.
    static void orderFeaturesAsChain(std::vector<Feature>& features);

protected:
    Modality(MODALITY type, int32_t camera, const ZarunCache* cache);

    virtual RESULT processImpl(const cv::Mat& src, const cv::Mat& mask,
                               data_abstraction::ParameterSet* context);
    // Shows `image` in a window titled `title` when debug views are on.
    void debugShow(const std::string& title, const cv::Mat& image) const;
    // A colour-coded template mask reduced to its red plane (channel 2); any
    // mask without exactly 3 channels as it is.
    static cv::Mat redPlaneOf(const cv::Mat& mask);
    // The pose of setRotationAndScale as a 2x3 matrix: turned by `rotation`
    // degrees and scaled by scale / 100 about the integer centre of a
    // cols x rows template area.
    cv::Mat poseTransform(int32_t cols, int32_t rows) const;
    // A point through that matrix, each coordinate truncated toward zero.
    static cv::Point mapPoint(const cv::Mat& transform, int x, int y);

    int32_t rotation = 0;
    int32_t scale = 100;
    MODALITY type;
    int32_t camera;
    size_t numFeatures = 0;
    const ZarunCache* cache;
    bool debugViews = false;
};

// By type name, exactly: "SilhouetteGradient", "SkinColor", "InternalTexture",
// "StereoSADInternal", "StereoSADSilhouette"; null for any other text.
std::shared_ptr<Modality> createModality(const std::string& type, int32_t camera, int32_t mode,
                                         const ZarunCache* cache);
// From a template file's modality entry: built by its "type", then read.
std::shared_ptr<Modality> createModality(const cv::FileNode& node, int32_t camera, int32_t mode,
                                         const ZarunCache* cache);

} // namespace halvern_sdk::zarun::linemod
