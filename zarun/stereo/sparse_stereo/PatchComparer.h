#pragma once
// Cost of putting one 2-D candidate's neighbourhood in one image onto another
// candidate's neighbourhood in a second image, with an optional search over
// small displacements of both. The neighbourhood follows the matched
// template: its stereo feature points (colour and gradient differences) or,
// for metric 0, a fixed rectangle.
//
//   metric 0  colour SAD over a fixed rectangle
//          1  colour differences at the "StereoSADInternal" features (TAD)
//          2  gradient differences at both stereo feature lists (GAD)
//          3  (1 - g) GAD + g TAD
//          4  TBRIEF Hamming distance / 128
//          5  TBRIEF gate, then as metric 3
//
// Costs are 0 for identical neighbourhoods and 1.0 for a pair that cannot be
// compared (a template outside the image, a TBRIEF distance at the limit,
// templates whose stereo lists do not correspond).
//
// The comparer wraps the images it is given (no copies): the frame handed to
// setImages must outlive the comparisons that follow. Everything that a
// comparison needs is sized at construction, so a comparison allocates
// nothing (apart from TBRIEF descriptors).
//
// Threads: one thread at a time per comparer; each owner holds its own. The
// TBRIEF metrics go through the cache's DescriptorBuilder, which locks itself.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "data_abstraction/Candidates.h"
#include "data_abstraction/ErrorReport.h"
#include "data_abstraction/FrameRecords.h"

namespace halvern_sdk::zarun {

class ZarunCache;

namespace linemod {
class LineMod;
class TemplateMatcher;
} // namespace linemod

class PatchComparer {
public:
    // No cache, metric unset: only a target of assignment.
    PatchComparer();
    explicit PatchComparer(const ZarunCache* cache);
    PatchComparer(const ZarunCache* cache, int metric, cv::Size patchSize, cv::Size localizationError,
                  bool slaveRefinementOnly, float gradientImageContribute, float maxHammingFraction);
    virtual ~PatchComparer();
    PatchComparer(const PatchComparer&) = default;
    // Copies every member; the images are shared headers.
    PatchComparer& operator=(const PatchComparer&) = default;

    // A localization error of w x h searches (2w + 1)(2h + 1) positions, and
    // the comparer holds a pair for every two of them: an error read from a
    // file is checked here before a comparer is built. Empty when the search
    // has at most MOST_SEARCH_POSITIONS positions, else why not, naming the
    // two keys that set it.
    static constexpr int64_t MOST_SEARCH_POSITIONS = 1024;
    static std::string localizationErrorProblem(cv::Size localizationError);

    // Wraps the frame's two buffers as the colour images and, for each
    // non-null buffer of `gradients`, that buffer as the gradient image.
    void setImages(const data_abstraction::ZarunFrame& frame, const data_abstraction::ZarunFrame& gradients);
    // Keeps the matcher (not owned) and its LINE-MOD detector. With a metric
    // other than 0 both stereo modalities must exist ("Either internal or
    // external stereo modalities don't exist", -1).
    RESULT setTemplateMatcher(const linemod::TemplateMatcher* matcher);
    void setWorkingImageSize(int width, int height);
    // Forgets the matcher; the detector stays for the modality check.
    void resetTemplateMatcher();

    // Compares master (slot 0) with slave (slot 1), may move both within
    // `margin` and writes `cost`. The cameras name the TBRIEF descriptors.
    // -1 with a report when no detector or no images are set; then the
    // candidates and cost are unchanged.
    RESULT processWarpedGADTAD(data_abstraction::Candidate2D& master, data_abstraction::Candidate2D& slave,
                               data_abstraction::VC_CAMERA masterCamera, data_abstraction::VC_CAMERA slaveCamera,
                               const cv::Point& margin, float& cost);

    int getMetric() const { return m_metric; }
    int getHalfPatchWidth() const { return m_halfPatchWidth; }
    int getHalfPatchHeight() const { return m_halfPatchHeight; }
    int getHammingLimit() const { return m_hammingLimit; }
    const std::vector<cv::Point>& getOffsets() const { return m_offsets; }
    size_t getCostTableSize() const { return m_costs.size(); }
    const linemod::TemplateMatcher* getTemplateMatcher() const { return m_matcher; }

private:
    bool inside(const data_abstraction::Candidate2D& cand, const data_abstraction::DatabaseEntry* t,
                const cv::Point& margin, const cv::Mat& image) const;
    // False when the pair cannot be compared at these lists (see the header).
    bool fillCostTable(const data_abstraction::Candidate2D& master, const data_abstraction::Candidate2D& slave,
                       const data_abstraction::DatabaseEntry* masterEntry,
                       const data_abstraction::DatabaseEntry* slaveEntry);

    data_abstraction::ZarunFrame m_frame;
    std::array<cv::Mat, 2> m_Img;
    std::array<cv::Mat, 2> m_gradientImg;
    int m_workingWidth = 0;
    int m_workingHeight = 0;
    int m_metric = -1;
    int m_halfPatchWidth = 0;
    int m_halfPatchHeight = 0;
    const linemod::TemplateMatcher* m_matcher = nullptr;
    const linemod::LineMod* m_detector = nullptr;
    std::vector<cv::Point> m_offsets{cv::Point(0, 0)};
    std::vector<uint32_t> m_pairMaster{0};
    std::vector<uint32_t> m_pairSlave{0};
    std::vector<float> m_costs{0.0f};
    bool m_slaveRefinementOnly = false;
    float m_gradientContribute = 0.0f;
    int m_internalIdx = -1;
    int m_silhouetteIdx = -1;
    int m_hammingLimit = 0;
    const ZarunCache* m_cache = nullptr;
};

} // namespace halvern_sdk::zarun
