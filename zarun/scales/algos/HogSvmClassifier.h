#pragma once
// Window classifiers with a HOG descriptor and a linear SVM, both read from
// one model file:
// - HogSvmClassifier classifies one window of exactly the model's window
//   size and answers the SVM's class label;
// - UprightHogSvmClassifier cuts a patch next to a tracked candidate, turned
//   upright by the rotation of the candidate's matched template, and answers
//   3.0 (the model's positive class, decision value above "hog_svm_thresh")
//   or 5.0;
// - PointHogSvmClassifier slides the model window over a horizontal stripe
//   of the image at the candidate's row, optionally over a depth channel
//   beside the grey one, and answers the accepted window positions.
//
// The model file is ZARUN_DATA + "model_file" + the first of ".yml", ".xml",
// ".bin", ".notExist" that opens, a storage (plain or enciphered) with the
// top-level nodes "hog" (cv::HOGDescriptor's own form), "my_svm" (an SVM in
// OpenCV 2.4's form, see LinearSVM.h) and by kind "cropRatioUp",
// "cropRatioLeft", "useDepth" (0 no depth, 5 a depth channel). Numbers are
// read with data_abstraction::readIntNode / readRealNode.
//
// Every size the model states is checked when it is loaded, before any
// classification allocates by it: the window must fit the camera image
// (setCameraImageSize; the sensors' largest frame unless the owner knows
// its own), block, cell and stride must fit each other as the descriptor
// steps them, the bins must fit the 8-bit bin indices of the gradient, the
// working memory of one classification must stay within
// HOG_WORKING_MEMORY_LIMIT, and the SVM must take exactly the descriptor the
// classifier hands it. A model that fails is refused with a report that names
// the file and the field.
//
// Every classification works on the master camera's image of the frame and
// on the candidate's master-image coordinates (for a tracking frame: the
// rectified interaction-zone window). The depth image is the frame cache's
// master channel-0 kind-1 image (pixels at or below -1000 are invalid).
//
// Threads: no locks. A classification writes the descriptor buffer and (the
// upright classifier) the last patch and crop, so one instance serves one
// thread at a time; every owner holds its own instance. init runs before any
// classification (again on every owner init).

#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "data_abstraction/Candidates.h"
#include "data_abstraction/EncryptedFileStorage.h"
#include "data_abstraction/ErrorReport.h"
#include "data_abstraction/FrameRecords.h"
#include "data_abstraction/ParameterSet.h"
#include "zarun/scales/algos/LinearSVM.h"
#include "zarun/scales/algos/MultiModalHogDescriptor.h"

namespace halvern_sdk::zarun {
class ZarunCache;
}

namespace halvern_sdk::algos {

// The depth modes of "useDepth".
inline constexpr int HOG_DEPTH_NONE = 0;
inline constexpr int HOG_DEPTH_CHANNEL = 5;

// The camera image a model's window must fit unless the owner gives its own:
// the largest frame the sensors deliver.
inline constexpr int HOG_DEFAULT_CAMERA_WIDTH = 1280;
inline constexpr int HOG_DEFAULT_CAMERA_HEIGHT = 800;
// The gradient keeps its orientation bins as 8-bit indices.
inline constexpr int HOG_MAX_BINS = 256;
// The most memory one classification of a camera-sized image may keep for the
// model's geometry (block histograms of one window height across the image,
// the per-pixel table of a block, the descriptor). The engine's models take a
// few hundred kilobytes; a model beyond this could not keep up with the
// frames anyway.
inline constexpr size_t HOG_WORKING_MEMORY_LIMIT = size_t{64} << 20;

// Empty text when the descriptor's geometry can be used on images of
// `cameraImage`, else why not, naming the field ("hog.blockStride ...").
std::string hogGeometryProblem(const cv::HOGDescriptor& hog, cv::Size cameraImage);
// The bytes one classification keeps for the geometry of `hog` on an image of
// `image` (see HOG_WORKING_MEMORY_LIMIT); the geometry must be sound.
size_t hogWorkingBytes(const cv::HOGDescriptor& hog, cv::Size image);

// The input frame of the cache's interaction-zone handler, what an owner
// hands setCameraImageSize; an empty size while the handler knows none.
cv::Size cameraImageOf(const zarun::ZarunCache& cache);

// The upright classifier's answers.
inline constexpr float HOG_VERDICT_POSITIVE = 3.0f;
inline constexpr float HOG_VERDICT_NEGATIVE = 5.0f;

class HogSvmClassifier {
public:
    HogSvmClassifier() = default;
    virtual ~HogSvmClassifier() = default;
    HogSvmClassifier(const HogSvmClassifier&) = delete;
    HogSvmClassifier& operator=(const HogSvmClassifier&) = delete;

    // Loads "model_file" (required: -2 with "Parameter model_file not
    // found!"). No file under any suffix: "invalid hog-svm file", -2. No
    // top-level "hog" node: -1 without a report. A library exception (a
    // malformed storage or SVM): "opencv exception: " + message, -2. A
    // descriptor geometry that cannot be used (see above): reported, -2; an
    // SVM that does not take one descriptor: reported, -1. With a
    // null `storage` the classifier opens and releases one of its own; a
    // storage given by the caller is left open on the model file, so the
    // caller can read further nodes. A failed init keeps whatever it had
    // already replaced, except that a refused geometry leaves no descriptor
    // and no SVM (classifications then report that nothing is loaded).
    virtual RESULT init(const data_abstraction::ParameterSet& params, data_abstraction::EncryptedFileStorage* storage);

    // The camera image (input frame) the classifier will see; the next init
    // refuses a model whose window is larger. A size with a zero or negative
    // side restores the sensors' largest frame.
    void setCameraImageSize(cv::Size size);
    cv::Size cameraImageSize() const { return m_cameraImage; }

    // The SVM's class label of one window of the model's window size
    // (another size: "invalid window size", -1; a library exception:
    // "opencv exception: " + message, -2).
    RESULT classify(const cv::Mat& window, float& label);

    const std::shared_ptr<zarun::MultiModalHogDescriptor>& descriptor() const { return m_hog; }
    const std::shared_ptr<LinearSVM>& svm() const { return m_svm; }
    // The last descriptor computed.
    const std::vector<float>& descriptorBuffer() const { return m_descriptors; }

protected:
    // The load every init shares: the model file, its descriptor (checked as
    // described above) and its SVM. `file` receives the model file's name.
    RESULT load(const data_abstraction::ParameterSet& params, data_abstraction::EncryptedFileStorage* storage,
                std::string& file);
    // Refuses (reported, -1) an SVM whose samples are not `channels`
    // descriptors long: every prediction would fail on them.
    RESULT checkSampleLength(size_t channels, const std::string& file) const;

    // The HOG descriptor of one window-sized image into the buffer
    // (replaced, or appended when `append`).
    void computeWindowDescriptor(const cv::Mat& window, bool append);

    std::shared_ptr<LinearSVM> m_svm;
    std::shared_ptr<zarun::MultiModalHogDescriptor> m_hog;
    std::vector<float> m_descriptors;
    cv::Size m_cameraImage{HOG_DEFAULT_CAMERA_WIDTH, HOG_DEFAULT_CAMERA_HEIGHT};
};

class UprightHogSvmClassifier : public HogSvmClassifier {
public:
    // The base's load, then "hog_svm_thresh" (required, -2) and the model
    // nodes "cropRatioUp", "cropRatioLeft" and "useDepth" (any missing: -1
    // without a report). A crop ("cropRatioLeft" wide) that is not finite
    // and at least a pixel a side would leave the patch's resampling, and so
    // its size, undefined: reported, -2. An SVM whose samples are not one
    // descriptor (two with depth mode 5) long: reported, -1.
    RESULT init(const data_abstraction::ParameterSet& params,
                data_abstraction::EncryptedFileStorage* storage) override;

    using HogSvmClassifier::classify;
    // Cuts the crop at the candidate's master (u, v) turned by its master
    // template's angle, resamples it upright to the window size, computes
    // its HOG descriptor (and with depth mode 5 the depth patch's descriptor
    // after it) and answers 3.0 when the SVM's decision value is above the
    // threshold, else 5.0. The camera argument is handed to the depth step
    // only. A library exception: "opencv exception: " + message, -1.
    RESULT classify(const data_abstraction::ZarunFrame& frame, const data_abstraction::Candidate3D& candidate,
                    float& result, const zarun::ZarunCache* cache, data_abstraction::VC_CAMERA camera);

    // Appends the HOG descriptor of the depth patch (the last crop cut from
    // the frame cache's depth image at `scale`, stretched from its minimum
    // to its maximum over 0..255; all zeros when they are equal).
    RESULT computeDepthDescriptor(const zarun::ZarunCache* cache, data_abstraction::VC_CAMERA camera, float scale);

    // The rotated rectangle cut for a point (u, v) and a template angle in
    // degrees (counter-clockwise on screen, 0 = pointing up): width x
    // height, centred height x offsetRatio pixels from the point along the
    // finger towards the hand, turned by -angle. For angle 0 the centre lies
    // straight below the point.
    static cv::RotatedRect uprightCrop(float u, float v, int angleDegrees, float width, float height,
                                       float offsetRatio);
    cv::RotatedRect cropAt(float u, float v, int angleDegrees) const
    {
        return uprightCrop(u, v, angleDegrees, m_cropWidth, m_cropHeight, m_cropOffsetRatio);
    }
    // The depth patch of a crop: `depth` cut and resampled as the image patch
    // is, then stretched from its minimum to its maximum over 0..255 (8 bits,
    // saturated; all zeros when the two are equal). A failed cut is reported
    // and returned.
    static RESULT depthPatch(const cv::Mat& depth, const cv::RotatedRect& crop, float scale, cv::Mat& depth8);

    float cropWidth() const { return m_cropWidth; }
    float cropHeight() const { return m_cropHeight; }
    int windowHeight() const { return m_windowHeight; }
    float cropOffsetRatio() const { return m_cropOffsetRatio; }
    int depthMode() const { return m_depthMode; }
    float threshold() const { return m_threshold; }
    const cv::Mat& lastPatch() const { return m_patch; }
    const cv::RotatedRect& lastCrop() const { return m_crop; }
    // The decision value of the last classification.
    float lastDecisionValue() const { return m_decisionValue; }

private:
    float m_cropWidth = 0.0f;
    float m_cropHeight = 0.0f;
    int m_windowHeight = 0;
    float m_cropOffsetRatio = 0.0f;
    int m_depthMode = HOG_DEPTH_NONE;
    float m_threshold = 0.0f;
    cv::Mat m_patch;
    cv::RotatedRect m_crop;
    float m_decisionValue = 0.0f;
};

// Rows [start, end) of a published disparity image (CV_16S, -1000 where
// there is none) stretched to 8 bits over the valid values of those rows, as
// the point classifier hands them to its depth channel: zeros when the rows
// hold no range. Training cuts its depth stripes with it too.
cv::Mat depthStripeTo8Bits(const cv::Mat& depth, int start, int end);

class PointHogSvmClassifier : public HogSvmClassifier {
public:
    ~PointHogSvmClassifier() override = default;

    // The base's load, then the model nodes "cropRatioUp" and "useDepth" and
    // the SVM's "class_labels" (any missing: -1), "svm_threshold" (optional,
    // 0 by default), "stripe_height" (required, -2), and installs the SVM's
    // linear detector. A detector whose length is not one (no depth) or two
    // (depth mode 5) descriptors plus a bias is refused: reported, -1.
    RESULT init(const data_abstraction::ParameterSet& params,
                data_abstraction::EncryptedFileStorage* storage) override;

    using HogSvmClassifier::classify;
    // The top-left corners (master-image coordinates) of the windows that the
    // linear SVM accepts in the stripe from "stripe_height" rows above the
    // candidate's row to one window height below it (at least one window
    // tall, inside the image). An image lower than the window leaves
    // `detections` as it was. Library exceptions reach the caller.
    RESULT classify(const data_abstraction::ZarunFrame& frame, const data_abstraction::Candidate3D& candidate,
                    std::vector<cv::Point>& detections, data_abstraction::VC_CAMERA camera,
                    const zarun::ZarunCache* cache);

    int depthMode() const { return m_depthMode; }
    float detectionThreshold() const { return m_threshold; }
    int stripeHeight() const { return m_stripeHeight; }

private:
    int m_depthMode = HOG_DEPTH_NONE;
    float m_threshold = 0.0f;
    int m_stripeHeight = 0;
};

} // namespace halvern_sdk::algos
