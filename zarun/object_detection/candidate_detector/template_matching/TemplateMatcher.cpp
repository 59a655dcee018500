/*
 * Loads template files into one LineMod per camera and exposes its templates for drawing and
 * masking. The constructor checks every threshold and creates the LineMod. For each file it reads
 * the root and then each entry of "classes"; a failure resets the LineMod. Every later call checks
 * that pointer: init fails, getModalities returns an empty list, getNumTemplates and getReference
 * throw, and createTemplateHullMask leaves a blank mask. drawTemplateFeatures and
 * createTemplateHullMask place a template's features in image coordinates. selectTemplateFiles
 * picks which files of a folder to load.
 */
#include "zarun/object_detection/candidate_detector/template_matching/TemplateMatcher.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>

#include <opencv2/imgproc.hpp>

#include "data_abstraction/EncryptedFileStorage.h"
#include "data_abstraction/ParameterReader.h"
#include "zarun/scales/utils/ImageOperations.h"

namespace halvern_sdk::zarun::linemod {

namespace {

// Eight colours in OpenCV's BGR order, chosen through paletteEntry.
const std::array<cv::Scalar, 8> kPalette = {
    cv::Scalar(0, 0, 255),   cv::Scalar(0, 102, 255), cv::Scalar(0, 204, 255),
    cv::Scalar(0, 255, 0),   cv::Scalar(255, 0, 0),   cv::Scalar(0, 0, 0),
    cv::Scalar(255, 255, 255), cv::Scalar(128, 128, 128)};

// Indices outside 0..7 clamp to the first or last colour, so any colour index or shift is
// accepted.
const cv::Scalar& paletteEntry(int index) { return kPalette[std::clamp(index, 0, 7)]; }


} // namespace

// The matcher keeps the cache's address, so the cache has to outlive it.
TemplateMatcher::TemplateMatcher(data_abstraction::VC_CAMERA camera, const std::vector<std::string>& files,
                                 int T, const std::vector<std::pair<std::string, float>>& thresholds,
                                 const ZarunCache& cache)
    : TemplateMatcher(camera, files, T, thresholds, &cache)
{
}

TemplateMatcher::TemplateMatcher(data_abstraction::VC_CAMERA camera, const std::vector<std::string>& files,
                                 int T, const std::vector<std::pair<std::string, float>>& thresholds,
                                 const ZarunCache* cache)
    : m_cache(cache), m_camera(camera)
{
    for (const auto& threshold : thresholds) {
        // The negated range test refuses a NaN threshold too; returning here means no LineMod is
        // created.
        if (!(threshold.second >= 0.0f && threshold.second <= 100.0f)) {
            ZARUN_REPORT_ERROR("Invalid threshold.");
            return;
        }
    }
    // LineMod gets a single pyramid value, T.
    m_lineMod = std::make_unique<LineMod>(camera, std::vector<int>{T}, cache);
    for (const std::string& file : files) {
        data_abstraction::EncryptedFileStorage storage;
        bool opened = false;
        try {
            opened = storage.open(file, cv::FileStorage::READ);
        } catch (const cv::Exception& e) {
            // The file is there but malformed: that report is the whole story.
            ZARUN_REPORT_ERROR(std::string("Cannot parse the template file ") + file + ": " + e.what());
            m_lineMod.reset();
            return;
        }
        if (!opened) {
            ZARUN_REPORT_ERROR("The YML file does not exist." + file);
            m_lineMod.reset();
            return;
        }
        try {
            // Each entry of "classes" is read with TEMPLATE_CLASS_NOT_SET passed as its class.
            m_lineMod->read(storage.root());
            const cv::FileNode classes = storage["classes"];
            for (cv::FileNodeIterator it = classes.begin(); it != classes.end(); ++it) {
                m_lineMod->readClass(*it, data_abstraction::TEMPLATE_CLASS_NOT_SET);
            }
        } catch (const cv::Exception& e) {
            // A modality entry that does not read; the file is unusable.
            ZARUN_REPORT_ERROR(std::string("Cannot parse the template file ") + file + ": " + e.what());
            m_lineMod.reset();
            return;
        }
        storage.release();
    }
    // The thresholds are handed over only once every file has loaded.
    m_lineMod->setMatchThreshMap(thresholds);
}

TemplateMatcher::~TemplateMatcher() = default;

long TemplateMatcher::init()
{
    if (!m_lineMod) return kInitFailed;
    // Stops at the first modality that is null or fails to initialise.
    for (const std::shared_ptr<Modality>& modality : m_lineMod->getModalities()) {
        if (!modality) return kInitFailed;
        const RESULT result = modality->initImpl();
        if (result != RESULT_OK) {
            ZARUN_REPORT_ERROR(data_abstraction::failedCalleeMessage(result, __FILE__, __LINE__));
            return kInitFailed;
        }
    }
    return 0;
}

const std::vector<std::shared_ptr<Modality>>& TemplateMatcher::getModalities() const
{
    // A static empty list gives a reference that stays valid when there is no LineMod.
    static const std::vector<std::shared_ptr<Modality>> none;
    return m_lineMod ? m_lineMod->getModalities() : none;
}

int TemplateMatcher::getNumTemplates(int templateClass) const
{
    if (!m_lineMod) throw std::out_of_range("the template matcher has no templates");
    return static_cast<int>(m_lineMod->getDatabase(templateClass).size());
}

data_abstraction::DatabaseEntryReference& TemplateMatcher::getReference(
    data_abstraction::DatabaseEntryReference& out, int templateClass, uint64_t templateIndex) const
{
    if (!m_lineMod) throw std::out_of_range("the template matcher has no templates");
    // The reference is copied into out, and out is returned as well.
    out = m_lineMod->getDatabase(templateClass).getReference(templateIndex);
    return out;
}

void TemplateMatcher::drawTemplateFeatures(const Template& t, cv::Mat& image, const cv::Point& offset,
                                           int colourIndex, bool drawAnchor, bool drawOrientations,
                                           int colourShift)
{
    constexpr double kDegrees = 3.14159265358979323846 / 180.0;
    // Without orientations only list 0 is drawn, as dots; with them every modality list is drawn,
    // list 0 as orientation strokes and the others as dots.
    const size_t lists = drawOrientations ? t.features.size() : 1;
    const cv::Point anchor = offset + t.anchor;
    for (size_t l = 0; l < lists; ++l) {
        // Each list gets the next palette colour; dots move two more colours per colourShift, and
        // paletteEntry clamps the result to 0..7.
        const int k = colourIndex + static_cast<int>(l);
        for (const Feature& f : t.features[l]) {
            const cv::Point p = offset + cv::Point(f.x, f.y);
            if (l == 0 && drawOrientations) {
                // Labels step by 22.5 degrees, so 0..7 cover 0 to 157.5 and the stroke runs both
                // ways through the feature. Example: label 2 at p = (10, 10) gives 45 degrees and
                // e = (12, 12) after truncation, so the stroke goes from (12, 12) to (8, 8).
                const double angle = f.label * 22.5 * kDegrees;
                const cv::Point e(static_cast<int>(p.x + 4.0 * std::cos(angle)),
                                  static_cast<int>(p.y + 4.0 * std::sin(angle)));
                cv::line(image, e, 2 * p - e, paletteEntry(k), 1, cv::LINE_8);
            } else {
                cv::circle(image, p, 1, paletteEntry(k + 2 * colourShift), 1, cv::LINE_8);
            }
        }
        // An anchor of 0 on either axis is not drawn.
        if (drawAnchor && anchor.x > 0 && anchor.y > 0) {
            cv::circle(image, anchor, 3, cv::Scalar(255, 0, 0), 2, cv::LINE_8);
        }
    }
}

void TemplateMatcher::createTemplateHullMask(int templateClass, uint64_t templateIndex,
                                             const cv::Point& position, const cv::Size& imageSize,
                                             cv::Mat& mask, const cv::Size& erodeSize) const
{
    // Zeroing first means every early return leaves a blank mask of the image size.
    mask = cv::Mat::zeros(imageSize, CV_8UC1);
    if (!m_lineMod) return;
    const Template& t = m_lineMod->getDatabase(templateClass).getTemplate(templateIndex);

    std::vector<cv::Point> points;
    int mx = -1;
    int my = -1;
    // mx and my track the largest feature column and row; the box starts at the template's origin
    // whatever the smallest feature coordinates are.
    for (const Feature& f : t.features[MODALITY_SILHOUETTE_GRADIENT]) {
        points.emplace_back(f.x, f.y);
        mx = std::max(mx, f.x);
        my = std::max(my, f.y);
    }
    if (points.empty()) return;
    std::vector<cv::Point> hull;
    // The hull's points stay in template coordinates.
    cv::convexHull(points, hull, false, true);

    // The box holds the features' columns 0..mx and rows 0..my, both ends
    // included, so the hull's last column and row are not cut off.
    const cv::Point origin = position - t.anchor;
    // Example: position (50, 40) and anchor (8, 12) put the template origin at (42, 28); with mx
    // 19 and my 29 the box is 20 by 30 pixels.
    const int x = origin.x;
    const int y = origin.y;
    const int width = mx + 1;
    const int height = my + 1;
    const int cols = imageSize.width;
    const int rows = imageSize.height;
    // The box is clipped to the image, and nothing is drawn if none of it lies inside.
    const int xc = std::clamp(x, 0, cols);
    const int yc = std::clamp(y, 0, rows);
    const int wc = std::min(width, cols - xc);
    const int hc = std::min(height, rows - yc);
    if (wc <= 0 || hc <= 0) return;

    cv::Mat sub = mask(cv::Rect(xc, yc, wc, hc));
    const std::vector<std::vector<cv::Point>> polygons{hull};
    // The hull is filled in coordinates local to the clipped box, so any part beyond its edges is
    // cut off.
    cv::fillPoly(sub, polygons, cv::Scalar(255), cv::LINE_8, 0, cv::Point(0, 0));

    // A zero erosion width or height means no erosion.
    if (erodeSize.width == 0 || erodeSize.height == 0) return;
    // Example: erodeSize 10 by 6 at scale 1.5 gives an element of 15 by 9 pixels; fractions are
    // cut, so at scale 0.05 the element is 0 by 0 and no erosion happens.
    const float kernelWidth = static_cast<float>(erodeSize.width) * t.scale;
    const float kernelHeight = static_cast<float>(erodeSize.height) * t.scale;
    // A scale from a template file could make the element absurdly large
    // (or its size undefined as an integer).
    constexpr auto kLargestKernel = static_cast<float>(data_abstraction::LARGEST_IMAGE_SIDE);
    // The negated test refuses a NaN size as well.
    if (!(kernelWidth < kLargestKernel && kernelHeight < kLargestKernel)) {
        ZARUN_REPORT_ERROR("Template hull mask: erosion element of " + std::to_string(kernelWidth) + " x " +
                           std::to_string(kernelHeight) + " pixels refused");
        return;
    }
    const cv::Size kernelSize(static_cast<int>(kernelWidth), static_cast<int>(kernelHeight));
    if (kernelSize.width <= 0 || kernelSize.height <= 0) return;
    const cv::Mat kernel = utils::rotateAndCrop(kernelSize, t.rotation);
    // The eroded region spans one box size before the box and two after it, clipped to the image;
    // cv::Rect(from, to) leaves out the to corner.
    const cv::Point from(std::max(xc - wc, 0), std::max(yc - hc, 0));
    const cv::Point to(std::min(xc + 3 * wc, cols - 1), std::min(yc + 3 * hc, rows - 1));
    if (to.x <= from.x || to.y <= from.y) return;
    cv::Mat region = mask(cv::Rect(from, to));
    // morphologyDefaultBorderValue makes the border no constraint for erosion, so the region's
    // edges are not eaten from outside.
    cv::erode(region, region, kernel, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT,
              cv::morphologyDefaultBorderValue());
}

std::vector<std::string> selectTemplateFiles(const std::string& folder, const std::vector<std::string>& names)
{
    std::vector<std::string> files;
    const std::filesystem::path base(folder);
    for (const std::string& name : names) {
        // The plain name swaps the part after the last dot for ".yml": "hand.bin" gives
        // "hand.yml", and a name without a dot just gets ".yml" appended.
        const std::string plainName = name.substr(0, name.rfind('.')) + ".yml";
        // "x.bin.yml" is the plain file of its own stem, not a cipher copy
        // to be skipped in its own favour.
        if (name.find(".bin") != std::string::npos && plainName != name) {
            const std::ifstream plain(base / plainName);
            if (!plain.is_open()) files.push_back((base / name).string());
        } else if (name.find(".yml") != std::string::npos) {
            files.push_back((base / name).string());
        }
    }
    return files;
}

} // namespace halvern_sdk::zarun::linemod
