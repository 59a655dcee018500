#pragma once
// The per-camera owner of a matcher and of the template databases it loads,
// plus the drawing and mask operations on one matched template.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "data_abstraction/DatabaseReference.h"
#include "data_abstraction/FrameRecords.h"
#include "zarun/object_detection/candidate_detector/template_matching/LineMod.h"

namespace halvern_sdk::zarun::linemod {

class TemplateMatcher {
public:
    // The result of a failed init (E_FAIL).
    static constexpr long kInitFailed = -2147467259L;

    // Loads every file (plain or enciphered storage) in order. A threshold
    // outside [0, 100] or a file that does not open leaves the matcher
    // without a LineMod (isValid() false).
    TemplateMatcher(data_abstraction::VC_CAMERA camera, const std::vector<std::string>& files, int T,
                    const std::vector<std::pair<std::string, float>>& thresholds, const ZarunCache& cache);
    TemplateMatcher(data_abstraction::VC_CAMERA camera, const std::vector<std::string>& files, int T,
                    const std::vector<std::pair<std::string, float>>& thresholds, const ZarunCache* cache);
    ~TemplateMatcher();
    TemplateMatcher(const TemplateMatcher&) = delete;
    TemplateMatcher& operator=(const TemplateMatcher&) = delete;

    // Initialises every modality: 0, or kInitFailed.
    long init();
    bool isValid() const { return static_cast<bool>(m_lineMod); }
    LineMod* getLineMod() const { return m_lineMod.get(); }
    const std::vector<std::shared_ptr<Modality>>& getModalities() const;
    // std::out_of_range for a class other than 0 or 1.
    int getNumTemplates(int templateClass) const;
    data_abstraction::DatabaseEntryReference& getReference(data_abstraction::DatabaseEntryReference& out,
                                                           int templateClass, uint64_t templateIndex) const;

    // Debug drawing of a template placed at `offset` into a BGR image.
    static void drawTemplateFeatures(const Template& t, cv::Mat& image, const cv::Point& offset,
                                     int colourIndex, bool drawAnchor, bool drawOrientations,
                                     int colourShift);
    // The filled convex hull of the template's gradient features, placed so
    // that its anchor lies at `position`, optionally eroded by an elliptic
    // kernel of erodeSize x the template's scale, turned by its rotation.
    void createTemplateHullMask(int templateClass, uint64_t templateIndex, const cv::Point& position,
                                const cv::Size& imageSize, cv::Mat& mask, const cv::Size& erodeSize) const;

    // The quantised images of the last match and the size first matched.
    std::vector<cv::Mat> images;
    int imageRows = 0;
    int imageCols = 0;

private:
    std::unique_ptr<LineMod> m_lineMod;
    const ZarunCache* m_cache;
    data_abstraction::VC_CAMERA m_camera;
};

// The template files among the names listed in `folder`, in list order: a
// name containing ".bin" unless the ".yml" file of the same stem (the text
// before the last ".") opens beside it, else a name containing ".yml".
// Returned as paths inside the folder.
std::vector<std::string> selectTemplateFiles(const std::string& folder, const std::vector<std::string>& names);

} // namespace halvern_sdk::zarun::linemod
