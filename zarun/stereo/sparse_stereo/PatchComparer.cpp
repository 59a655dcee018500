/*
 * Scores how well a master-camera and a slave-camera 2-D candidate show the same thing, and moves
 * both to their best match. The metric chosen at construction picks plain colour patches (0) or
 * template feature positions read in the colour image, the gradient image or both (1 to 3). It can
 * also pick TBRIEF descriptors, alone (4) or as a gate before the mixed score (5). Callers set the
 * images with setImages and a template matcher with setTemplateMatcher before processWarpedGADTAD,
 * which fails without that matcher's detector whatever the metric. That call checks bounds, fills
 * a cost for every pair of search offsets in fillCostTable and shifts the candidates by the
 * cheapest pair.
 */
#include "zarun/stereo/sparse_stereo/PatchComparer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "zarun/object_detection/candidate_detector/template_matching/LineMod.h"
#include "zarun/object_detection/candidate_detector/template_matching/Template.h"
#include "zarun/object_detection/candidate_detector/template_matching/TemplateMatcher.h"
#include "zarun/shared_modules/ZarunCache.h"

namespace halvern_sdk::zarun {

using data_abstraction::Candidate2D;
using data_abstraction::DatabaseEntry;
using linemod::Feature;
using linemod::Template;

namespace {

// Start value of the search for the cheapest pair; a cost at or above it is never picked.
constexpr float kNoCost = 2147483648.0f;
// Indices of the two feature lists in a template: silhouette and internal.
constexpr int kListSilhouette = linemod::MODALITY_STEREO_SAD_SILHOUETTE;
constexpr int kListInternal = linemod::MODALITY_STEREO_SAD_INTERNAL;

// A Mat header with no data counts as no image.
bool hasPixels(const cv::Mat& image) { return image.data != nullptr && !image.empty(); }

// Metrics: 0 patch SAD, 1 colour at features, 2 gradient at features, 3 and 5 both, 4 and 5
// TBRIEF.
bool usesColour(int metric) { return metric == 1 || metric == 3 || metric == 5; }
bool usesGradient(int metric) { return metric == 2 || metric == 3 || metric == 5; }
bool usesTBrief(int metric) { return metric == 4 || metric == 5; }

// The template a candidate's reference names, or null when the reference
// names none of a template database.
const Template* templateOf(const Candidate2D& candidate)
{
    const auto* database = candidate.templateRef.getDatabase();
    if (database == nullptr || candidate.templateRef.getIndex() >= database->size()) return nullptr;
    // dynamic_cast gives null for an entry that is not a Template.
    return dynamic_cast<const Template*>(&database->getEntry(candidate.templateRef.getIndex()));
}

} // namespace

PatchComparer::PatchComparer() = default;

PatchComparer::PatchComparer(const ZarunCache* cache) : m_cache(cache) {}

PatchComparer::PatchComparer(const ZarunCache* cache, int metric, cv::Size patchSize, cv::Size localizationError,
                             bool slaveRefinementOnly, float gradientImageContribute, float maxHammingFraction)
    : m_metric(metric),
      m_halfPatchWidth((patchSize.width - 1) / 2),
      m_halfPatchHeight((patchSize.height - 1) / 2),
      m_slaveRefinementOnly(slaveRefinementOnly),
      m_gradientContribute(gradientImageContribute),
      m_hammingLimit(static_cast<int>(maxHammingFraction * 16.0f * 8.0f)),
      m_cache(cache)
{
    const int w = std::max(localizationError.width, 0);
    const int h = std::max(localizationError.height, 0);
    m_offsets.clear();
    // Offsets run row by row over the error rectangle, dy outer; e.g. a 1 × 1 error gives 9
    // offsets from (-1, -1) to (1, 1), the centre at index 4.
    for (int dy = -h; dy <= h; ++dy) {
        for (int dx = -w; dx <= w; ++dx) m_offsets.emplace_back(dx, dy);
    }
    const size_t n = m_offsets.size();
    m_pairMaster.resize(n * n);
    m_pairSlave.resize(n * n);
    // Pair p = i · n + j names master offset i and slave offset j, so these tables decode the cost
    // index found later; with 9 offsets, p = 40 is (4, 4), both unmoved.
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = 0; j < n; ++j) {
            m_pairMaster[i * n + j] = static_cast<uint32_t>(i);
            m_pairSlave[i * n + j] = static_cast<uint32_t>(j);
        }
    }
    // With slave refinement only the master stays put, so one row of n costs suffices; the pair
    // tables still hold n² entries, and index j there decodes to slave offset j.
    m_costs.assign(slaveRefinementOnly ? n : n * n, 0.0f);
}

PatchComparer::~PatchComparer() = default;

std::string PatchComparer::localizationErrorProblem(cv::Size localizationError)
{
    // Each side alone first, so that the product cannot overflow.
    const int64_t w = std::max(localizationError.width, 0);
    // Negative errors count as 0, as in the constructor; an empty result means the search is
    // allowed, e.g. 2 × 2 gives 5 · 5 = 25 positions against MOST_SEARCH_POSITIONS.
    const int64_t h = std::max(localizationError.height, 0);
    if (w <= MOST_SEARCH_POSITIONS && h <= MOST_SEARCH_POSITIONS && (2 * w + 1) * (2 * h + 1) <= MOST_SEARCH_POSITIONS)
        return {};
    return "max_col_localization_error " + std::to_string(localizationError.width) +
           " and max_row_localization_error " + std::to_string(localizationError.height) +
           " search more than " + std::to_string(MOST_SEARCH_POSITIONS) + " positions";
}

void PatchComparer::setImages(const data_abstraction::ZarunFrame& frame, const data_abstraction::ZarunFrame& gradients)
{
    // A copy of the frame is kept for the descriptor builder in processWarpedGADTAD.
    m_frame = frame;
    for (int k = 0; k < 2; ++k) {
        // The Mats wrap the frame's buffers without copying, so the buffers must outlive the
        // comparisons; index 0 is the master, 1 the slave.
        m_Img[k] = frame.image[k] ? cv::Mat(frame.rows, frame.cols, CV_8UC3, frame.image[k]) : cv::Mat();
        // A missing colour image clears its slot, while a missing gradient image leaves the
        // previous one in place.
        if (gradients.image[k]) {
            m_gradientImg[k] = cv::Mat(gradients.rows, gradients.cols, CV_8UC1, gradients.image[k]);
        }
    }
}

RESULT PatchComparer::setTemplateMatcher(const linemod::TemplateMatcher* matcher)
{
    m_matcher = matcher;
    m_detector = matcher ? matcher->getLineMod() : nullptr;
    // Metric 0 reads no template features, so it needs no modality indices; the matcher and
    // detector are stored regardless.
    if (m_metric == 0) return RESULT_OK;
    // Both modality indices are looked up by name; the matcher stays stored even when this fails.
    if (m_detector == nullptr || m_detector->getModalityIdx("StereoSADInternal", m_internalIdx) != RESULT_OK ||
        m_detector->getModalityIdx("StereoSADSilhouette", m_silhouetteIdx) != RESULT_OK) {
        ZARUN_REPORT_ERROR("Either internal or external stereo modalities don't exist");
        return RESULT_FAILURE;
    }
    return RESULT_OK;
}

void PatchComparer::setWorkingImageSize(int width, int height)
{
    m_workingWidth = width;
    m_workingHeight = height;
}

// Only the matcher is cleared; the detector taken from it stays, and processWarpedGADTAD keeps
// checking it.
void PatchComparer::resetTemplateMatcher() { m_matcher = nullptr; }

bool PatchComparer::inside(const Candidate2D& cand, const DatabaseEntry* entry, const cv::Point& m,
                           const cv::Mat& image) const
{
    // Coordinates are truncated toward zero.
    const int x = static_cast<int>(cand.x);
    const int y = static_cast<int>(cand.y);
    if (m_metric == 0) {
        // The working size bounds the rectangle; the image itself too, so that
        // a working size larger than the images never reads past them.
        const int width = std::min(m_workingWidth, image.cols);
        const int height = std::min(m_workingHeight, image.rows);
        // The patch grows downward from y only, matching the rows fillCostTable reads, while its
        // columns span both sides; the margin m widens every side.
        return x - m.x - m_halfPatchWidth >= 0 && y - m.y >= 0 && x + m.x + m_halfPatchWidth < width &&
               y + m.y + m_halfPatchHeight < height;
    }
    // For template metrics the entry is the one templateOf found, possibly null.
    const auto* t = static_cast<const Template*>(entry);
    if (t == nullptr) return false;
    // Metrics using TBRIEF demand one more pixel on every side.
    const int border = usesTBrief(m_metric) ? 1 : 0;
    // The template's box is placed with its anchor on the candidate and widened by the margin;
    // e.g. x 100, anchor x 10, width 30 and margin 2 give columns 88 to 122.
    const int left = x - t->anchor.x - m.x;
    const int right = x + (t->width - t->anchor.x) + m.x;
    const int top = y - t->anchor.y - m.y;
    const int bottom = y - t->anchor.y + t->height + m.y;
    return left >= border && top >= border && right < image.cols - border && bottom < image.rows - border;
}

bool PatchComparer::fillCostTable(const Candidate2D& master, const Candidate2D& slave, const DatabaseEntry* masterEntry,
                                  const DatabaseEntry* slaveEntry)
{
    const auto* tA = static_cast<const Template*>(masterEntry);
    const auto* tB = static_cast<const Template*>(slaveEntry);
    const size_t n = m_offsets.size();
    // Without slave refinement every master offset is tried against every slave offset; e.g. 9
    // offsets give 81 costs.
    const size_t nI = m_slaveRefinementOnly ? 1 : n;
    const bool colour = usesColour(m_metric);
    const bool gradient = usesGradient(m_metric);

    size_t nSil = 0;
    size_t nInt = 0;
    if (m_metric != 0) {
        nSil = tA->features[kListSilhouette].size();
        nInt = tA->features[kListInternal].size();
        // Feature k of one template corresponds to feature k of the other; a
        // slave list shorter than the master's has no partner to read.
        if ((colour || gradient) && tB->features[kListInternal].size() < nInt) return false;
        if (gradient && tB->features[kListSilhouette].size() < nSil) return false;
    }

    // Feature positions are relative to the template, so the anchor is subtracted and the
    // candidate's offset position added.
    const cv::Point mA = m_metric != 0 ? tA->anchor : cv::Point();
    const cv::Point mB = m_metric != 0 ? tB->anchor : cv::Point();
    const cv::Point master0(static_cast<int>(master.x), static_cast<int>(master.y));
    const cv::Point slave0(static_cast<int>(slave.x), static_cast<int>(slave.y));
    const float g = m_gradientContribute;

    for (size_t i = 0; i < nI; ++i) {
        const cv::Point pm = m_slaveRefinementOnly ? master0 : master0 + m_offsets[i];
        for (size_t j = 0; j < n; ++j) {
            const cv::Point ps = slave0 + m_offsets[j];
            float cost = 0.0f;
            if (m_metric == 0) {
                float sad = 0.0f;
                // shift maps each slave row to the master row at the same height in the patch.
                const int shift = pm.y - ps.y;
                // The patch covers rows ps.y to ps.y + half height - 1 and columns -half width to
                // half width - 1; e.g. halves 3 and 3 give 3 × 6 pixels.
                for (int r = ps.y; r < ps.y + m_halfPatchHeight; ++r) {
                    const auto* a = m_Img[0].ptr<cv::Vec3b>(r + shift);
                    const auto* b = m_Img[1].ptr<cv::Vec3b>(r);
                    for (int c = -m_halfPatchWidth; c < m_halfPatchWidth; ++c) {
                        const cv::Vec3b& p = a[pm.x + c];
                        const cv::Vec3b& q = b[ps.x + c];
                        sad += static_cast<float>(std::abs(p[0] - q[0]) + std::abs(p[1] - q[1]) +
                                                  std::abs(p[2] - q[2]));
                    }
                }
                // The sum is divided by half height · (2 · half width - 1) · 3 · 255; with halves
                // 3 and 3 that is 3 · 5 · 765.
                cost = sad / static_cast<float>(m_halfPatchHeight) / static_cast<float>(2 * m_halfPatchWidth - 1) /
                       3.0f / 255.0f;
            } else {
                float tad = 0.0f;
                float gad = 0.0f;
                const auto& fA4 = tA->features[kListInternal];
                const auto& fB4 = tB->features[kListInternal];
                // Internal features feed both the colour and the gradient sums; silhouette
                // features feed only the gradient sum.
                for (size_t k = 0; k < nInt; ++k) {
                    const cv::Point p(pm.x + fA4[k].x - mA.x, pm.y + fA4[k].y - mA.y);
                    const cv::Point q(ps.x + fB4[k].x - mB.x, ps.y + fB4[k].y - mB.y);
                    if (colour) {
                        const cv::Vec3b& a = m_Img[0].at<cv::Vec3b>(p);
                        const cv::Vec3b& b = m_Img[1].at<cv::Vec3b>(q);
                        tad += static_cast<float>(std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]) +
                                                  std::abs(a[2] - b[2]));
                    }
                    if (gradient) {
                        gad += static_cast<float>(
                            std::abs(m_gradientImg[0].at<uint8_t>(p) - m_gradientImg[1].at<uint8_t>(q)));
                    }
                }
                if (gradient) {
                    const auto& fA3 = tA->features[kListSilhouette];
                    const auto& fB3 = tB->features[kListSilhouette];
                    for (size_t k = 0; k < nSil; ++k) {
                        const cv::Point p(pm.x + fA3[k].x - mA.x, pm.y + fA3[k].y - mA.y);
                        const cv::Point q(ps.x + fB3[k].x - mB.x, ps.y + fB3[k].y - mB.y);
                        gad += static_cast<float>(
                            std::abs(m_gradientImg[0].at<uint8_t>(p) - m_gradientImg[1].at<uint8_t>(q)));
                    }
                }
                const float fInt = static_cast<float>(nInt);
                const float fSil = static_cast<float>(nSil);
                // Each cost is a mean absolute difference scaled by 255; metric 1 averages per
                // channel and internal feature, metric 2 per feature of both lists.
                if (m_metric == 1) {
                    cost = tad / (fInt * 3.0f * 255.0f);
                } else if (m_metric == 2) {
                    cost = gad / ((fInt + fSil) * 255.0f);
                } else {
                    // Metrics 3 and 5 blend, weight g on the colour term and 1 - g on the gradient
                    // term; g = 0 gives metric 2's cost and g = 1 metric 1's.
                    cost = ((1.0f - g) * gad / (fSil + fInt) + g * tad / (3.0f * fInt)) / 255.0f;
                }
            }
            // Indexed i · n + j; with slave refinement only, i is 0, so the index is j.
            m_costs[i * n + j] = cost;
        }
    }
    return true;
}

RESULT PatchComparer::processWarpedGADTAD(Candidate2D& master, Candidate2D& slave,
                                          data_abstraction::VC_CAMERA masterCamera,
                                          data_abstraction::VC_CAMERA slaveCamera, const cv::Point& margin,
                                          float& cost)
{
    // The detector is required for every metric, even 0.
    if (m_detector == nullptr || m_detector->getModalities().empty()) {
        ZARUN_REPORT_ERROR("linemod detector and hence template matcher has not been defined");
        return RESULT_FAILURE;
    }
    for (int k = 0; k < 2; ++k) {
        if (!hasPixels(m_Img[k])) {
            ZARUN_REPORT_ERROR("m_Img has not been set");
            return RESULT_FAILURE;
        }
        // A gradient image of another size than its colour image would be read
        // out of its bounds at the colour image's positions.
        if (usesGradient(m_metric) && (!hasPixels(m_gradientImg[k]) || m_gradientImg[k].size() != m_Img[k].size())) {
            ZARUN_REPORT_ERROR("m_gradientImg has not been set");
            return RESULT_FAILURE;
        }
    }

    // Metric 0 uses no templates; for the others a reference naming no template gives null, which
    // inside refuses.
    const Template* tA = m_metric == 0 ? nullptr : templateOf(master);
    const Template* tB = m_metric == 0 ? nullptr : templateOf(slave);
    // Each candidate is tested against the image it is read from.
    if (!inside(master, tA, margin, m_Img[0]) || !inside(slave, tB, margin, m_Img[1])) {
        // 1 is the cost given to any pair that cannot be compared, and both candidates then keep
        // their positions.
        cost = 1.0f;
        return RESULT_OK;
    }

    if (usesTBrief(m_metric)) {
        float distance = -1.0f;
        // Descriptors need both the builder and the frame cache from the shared cache; they are
        // computed into each candidate's descriptor set and compared there.
        if (m_cache != nullptr && m_cache->m_descriptorBuilder && m_cache->m_frameCache) {
            auto& builder = *m_cache->m_descriptorBuilder;
            const auto type = data_abstraction::DESCRIPTOR_TBRIEF;
            if (builder.computeDescriptor2D(*m_cache->m_frameCache, m_frame, type, master, masterCamera, false) ==
                    RESULT_OK &&
                builder.computeDescriptor2D(*m_cache->m_frameCache, m_frame, type, slave, slaveCamera, false) ==
                    RESULT_OK) {
                const auto a = master.descriptors.get(type);
                const auto b = slave.descriptors.get(type);
                if (a && b) distance = static_cast<float>(a->compare(*b));
            }
        }
        // Without two comparable descriptors the pair cannot be compared.
        if (distance < 0.0f) {
            cost = 1.0f;
            return RESULT_OK;
        }
        if (m_metric == 4) {
            // Metric 4 stops here with the distance over 128 and moves neither candidate; e.g. 32
            // gives 0.25.
            cost = distance * 0.0078125f;
            return RESULT_OK;
        }
        // Metric 5 refuses pairs at or over the Hamming limit, then goes on to the mixed cost.
        if (distance >= static_cast<float>(m_hammingLimit)) {
            cost = 1.0f;
            return RESULT_OK;
        }
    }

    if (!fillCostTable(master, slave, tA, tB)) {
        cost = 1.0f;
        return RESULT_OK;
    }
    float best = kNoCost;
    size_t bestIndex = m_costs.size();
    // The strict comparison keeps the first cheapest index, so ties go to the lowest master
    // offset, then the lowest slave offset, in row-by-row order.
    for (size_t p = 0; p < m_costs.size(); ++p) {
        if (m_costs[p] < best) {
            best = m_costs[p];
            bestIndex = p;
        }
    }
    // No usable cost (lists without features): nothing to refine by.
    if (bestIndex == m_costs.size()) {
        cost = 1.0f;
        return RESULT_OK;
    }
    // Both candidates move by the offsets of the cheapest pair; with a 1 × 1 error, p = 0 moves
    // both by (-1, -1).
    if (!m_slaveRefinementOnly) {
        const cv::Point& o = m_offsets[m_pairMaster[bestIndex]];
        master.x += static_cast<float>(o.x);
        master.y += static_cast<float>(o.y);
    }
    const cv::Point& o = m_offsets[m_pairSlave[bestIndex]];
    slave.x += static_cast<float>(o.x);
    slave.y += static_cast<float>(o.y);
    // The reported cost is the cheapest pair's.
    cost = best;
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
