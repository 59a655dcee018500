#pragma once
// The appearance member of the wake-up gesture detectors
// ("HOG_WAKEUP_DETECTOR"): places the window of a HOG/SVM hand model over a
// grid of 3-D shifts around a hypothesis's fingertip estimate, at the image
// scale that the model's standard depth implies, classifies every window and
// counts the frames in which the share of windows labelled "positive_label"
// exceeds "positive_thresh". After "min_positive_count" such frames the
// hypothesis has confidence 1.0 for the rest of its life.
//
// Threads: runs on the coarse listening pipeline's thread and takes no lock.
// prepare keeps the frame's padded grey image (and mask) for every
// hypothesis of the frame; the per-hypothesis record lives in the
// hypothesis's HOG slot.

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "zarun/scales/algos/GestureDetector.h"
#include "zarun/scales/algos/HogSvmClassifier.h"

namespace halvern_sdk::zarun {
class PhysicalROIHandler;
}

namespace halvern_sdk::algos {

class HogDetector : public GestureDetector {
public:
    // What a hypothesis carries for this detector.
    struct HogDetectorData {
        uint32_t positiveFrames = 0;  // only grows
        float confidence = 0.0f;      // the last answer
        std::vector<float> scores;    // the last frame's window labels
    };

    // The cache is the pipeline's; it outlives the detector.
    explicit HogDetector(const zarun::ZarunCache& cache);
    ~HogDetector() override;

    // The twelve shift, threshold and depth keys, "positive_label" and the
    // model (-2 for a missing or mistyped key). A model without the nodes
    // "standardDepth" and "useMasks": -1 without a report. A shift step or a
    // standard depth that is not above 0: reported, -2.
    RESULT init(data_abstraction::ParameterSet& params) override;
    // The master image in grey, padded with zeros by a quarter of its size on
    // every side (and the mask, when the model uses one; an empty mask or
    // one of another size is reported, -1).
    RESULT prepare(const data_abstraction::ZarunFrame& frame, const cv::Mat& mask) override;
    RESULT computeDescriptorAndConfidence(const data_abstraction::ZarunFrame& frame,
                                          zarun::WakeupHypothesis& hypothesis, const cv::Mat& mask,
                                          float& confidence) override;

    // The shift grid (mm) and the model's scale: where the windows of a
    // hypothesis lie.
    struct WindowGrid {
        float xMin = 0.0f, xMax = 0.0f, xStep = 1.0f;
        float yMin = 0.0f, yMax = 0.0f, yStep = 1.0f;
        cv::Size window;          // the model's window
        float standardDepth = 0;  // mm at which the window has its nominal size
    };

    // The grey master image padded with zeros by a quarter of its size on
    // every side, as prepare keeps it.
    static void padImage(const cv::Mat& bgr, cv::Mat& padded, int& padX, int& padY);

    // The windows of one depth step around `centre` (engine frame, the depth
    // step already added): the region of `padded` that holds them resized to
    // the model's scale into `patch`, and their rectangles in `patch`. False,
    // with no window, when the region leaves the padded image or has no
    // size, or when the scale would make the patch more than four times the
    // padded image on a side. Training code cuts its windows through this too, so a model sees
    // what the detector will show it.
    static bool cutWindows(const zarun::PhysicalROIHandler& handler, const cv::Mat& padded, int padX, int padY,
                           const WindowGrid& grid, const data_abstraction::Candidate3D& centre, cv::Mat& patch,
                           std::vector<cv::Rect>& windows, cv::Rect* region = nullptr);

    // The detector's record in a hypothesis (null when it has none yet).
    static HogDetectorData* stateOf(const zarun::WakeupHypothesis& hypothesis);

    float standardDepth() const { return m_standardDepth; }
    bool usesMasks() const { return m_useMasks; }
    const cv::Mat& paddedImage() const { return m_padded; }
    int horizontalPadding() const { return m_padX; }
    int verticalPadding() const { return m_padY; }
    const HogSvmClassifier& classifier() const { return m_classifier; }

private:
    // Classifies the windows of one depth step into `scores`; false when the
    // step's region lies outside the padded image.
    RESULT scoreDepthStep(const data_abstraction::Candidate3D& blobPoint, float dz, std::vector<float>& scores);

    const zarun::ZarunCache& m_cache;
    float m_shiftXMin = 0.0f, m_shiftXMax = 0.0f, m_shiftYMin = 0.0f, m_shiftYMax = 0.0f;
    float m_shiftZMin = 0.0f, m_shiftZMax = 0.0f;
    float m_shiftXStep = 0.0f, m_shiftYStep = 0.0f, m_shiftZStep = 0.0f;
    float m_positiveThresh = 0.0f;
    int m_minPositiveCount = 0;
    float m_standardDepth = 0.0f;
    bool m_useMasks = false;
    float m_positiveLabel = 0.0f;
    cv::Mat m_padded;
    cv::Mat m_paddedMask;
    int m_padX = 0;
    int m_padY = 0;
    HogSvmClassifier m_classifier;
    // Buffers reused from window to window.
    cv::Mat m_patch;
    cv::Mat m_maskPatch;
    std::vector<cv::Rect> m_windows;
};

} // namespace halvern_sdk::algos
