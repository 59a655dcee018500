/*
 * Computes 16-byte TBRIEF descriptors for candidates from the blurred camera image. process hands
 * the image to a Tbrief object, which keeps its own copy. The first describe call builds the test
 * pattern from the candidate's template database, and later calls reuse it. compute then looks up
 * the tests of the candidate's template entry, runs pairTest on each point pair around the
 * candidate and packs the 64 results with packDescriptor. Both computeDescriptor overloads store
 * the bytes in the candidate's descriptor set, so process must run for a frame before its
 * candidates are described.
 */
#include "zarun/shared_modules/TBriefDescriptorBuilder.h"

#include <random>
#include <string>

#include "zarun/object_detection/candidate_detector/template_matching/LinemodTypes.h"
#include "zarun/object_detection/candidate_detector/template_matching/Template.h"

namespace halvern_sdk::zarun::appearance_descriptor {

using data_abstraction::Candidate2D;
using data_abstraction::Candidate3D;
using data_abstraction::Database;
using data_abstraction::VC_CAMERA;

RESULT Tbrief::setImage(const FrameDescriptor& image)
{
    // On failure the previous image stays in place.
    if (!image.image.data || image.image.empty()) {
        ZARUN_REPORT_ERROR("It is not possible to set an empty image for the computation of a TBRIEF descriptor");
        return RESULT_FAILURE;
    }
    image.image.copyTo(m_image);
    return RESULT_OK;
}

RESULT Tbrief::buildTestPattern(const Database& database)
{
    // Cleared first so that every failure leaves hasPattern false, and the next describe call
    // tries again.
    m_pattern.clear();
    const uint64_t entries = database.size();
    // Entry 0 must be a linemod template. A database whose first entry is of another type fails
    // here, just like an empty one.
    const auto* first = entries > 0 ? dynamic_cast<const linemod::Template*>(&database.getEntry(uint64_t{0}))
                                    : nullptr;
    if (!first) {
        ZARUN_REPORT_ERROR("No template to build a TBRIEF test pattern from");
        return RESULT_FAILURE;
    }
    // The pairs are drawn against template 0's feature count only, then applied to every template.
    const int n = static_cast<int>(first->features[linemod::MODALITY_STEREO_SAD_INTERNAL].size());
    // With fewer than two features no test can compare two distinct points.
    if (n < 2) {
        ZARUN_REPORT_ERROR("Template 0 has " + std::to_string(n) +
                           " StereoSADInternal features; a TBRIEF test pattern needs at least 2");
        return RESULT_FAILURE;
    }

    // Seeded right before the draws: the pairs depend on n alone.
    std::minstd_rand generator(0);
    // Each pair gets two distinct indices in [0, n). The do-while always ends because n is at
    // least 2.
    for (std::pair<int, int>& pair : m_pairs) {
        pair.first = static_cast<int>(generator() % static_cast<unsigned>(n));
        do {
            pair.second = static_cast<int>(generator() % static_cast<unsigned>(n));
        } while (pair.second == pair.first);
    }

    // One element per entry, so the pattern index equals the database entry. Entries that are not
    // templates keep an empty element.
    m_pattern.resize(entries);
    for (uint64_t e = 0; e < entries; ++e) {
        const auto* templ = dynamic_cast<const linemod::Template*>(&database.getEntry(e));
        if (!templ) continue;
        const std::vector<linemod::Feature>& features = templ->features[linemod::MODALITY_STEREO_SAD_INTERNAL];
        bool complete = true;
        TestPoints tests;
        for (int k = 0; k < kTests && complete; ++k) {
            const auto [i, j] = m_pairs[k];
            // A template with fewer features than the highest index a pair names gets no tests,
            // and compute refuses its candidates.
            if (static_cast<size_t>(std::max(i, j)) >= features.size()) {
                complete = false;
                break;
            }
            // Stored as offsets from the template anchor, so compute only adds the candidate
            // position.
            tests[k][0] = cv::Point(features[i].x, features[i].y) - templ->anchor;
            tests[k][1] = cv::Point(features[j].x, features[j].y) - templ->anchor;
        }
        // Each element holds at most one TestPoints; compute reads only the front one.
        if (complete) m_pattern[e].push_back(tests);
    }
    return RESULT_OK;
}

int Tbrief::pairTest(const cv::Point& p1, const cv::Point& p2) const
{
    const auto I = [this](const cv::Point& p, int dy, int dx) {
        // Reads channel index 2 of the pixel at row p.y+dy, column p.x+dx. The caller ensures both
        // points lie one pixel inside the border.
        return m_image.ptr<uint8_t>(p.y + dy)[(p.x + dx) * m_image.channels() + 2];
    };
    int count = 0;
    // Nine comparisons over the 3x3 neighbourhood, mixing >= and >. The sum runs from 0 to 9.
    count += I(p1, -1, -1) >= I(p2, -1, -1);
    count += I(p1, -1, 0) > I(p2, -1, 0);
    count += I(p1, -1, 1) >= I(p2, -1, 1);
    count += I(p1, 0, -1) > I(p2, 0, -1);
    count += I(p1, 0, 0) > I(p2, 0, 0);
    count += I(p1, 0, 1) >= I(p2, 0, 1);
    count += I(p1, 1, -1) > I(p2, 1, -1);
    count += I(p1, 1, 0) >= I(p2, 1, 0);
    count += I(p1, 1, 1) > I(p2, 1, 1);
    return count;
}

void Tbrief::packDescriptor(const std::array<int, kTests>& values, Bytes& out)
{
    out.fill(0);
    for (int k = 0; k < kTests; ++k) {
        // Bits are filled most significant first. Test 0 sets 0x80 of byte 0, and test 9 sets 0x40
        // of byte 1.
        const uint8_t bit = static_cast<uint8_t>(1u << (7 - k % 8));
        // A value of 7 sets byte k/8, a value of 2 sets byte 8+k/8, and values 3 to 6 leave both
        // halves clear.
        if (values[k] > 6) out[k / 8] |= bit;
        if (values[k] < 3) out[8 + k / 8] |= bit;
    }
}

RESULT Tbrief::compute(const Candidate2D& candidate, Bytes& out) const
{
    if (!m_image.data || m_image.empty()) {
        ZARUN_REPORT_ERROR("Empty image");
        return RESULT_FAILURE;
    }
    // Zeroed before any check, so every early return leaves 16 zero bytes.
    out.fill(0);
    const uint64_t entry = candidate.templateRef.index;
    if (entry >= m_pattern.size() || m_pattern[entry].empty()) {
        ZARUN_REPORT_ERROR("No TBRIEF tests for template entry " + std::to_string(entry));
        return RESULT_FAILURE;
    }
    // The image channel read below is the third; a grey image has none.
    if (m_image.channels() < 3 || m_image.depth() != CV_8U) {
        ZARUN_REPORT_ERROR("A TBRIEF descriptor needs an 8-bit image of three channels");
        return RESULT_FAILURE;
    }
    // The candidate position is truncated toward zero to a whole pixel.
    const cv::Point centre(static_cast<int>(candidate.x), static_cast<int>(candidate.y));
    const TestPoints& tests = m_pattern[entry].front();
    const auto inside = [this](const cv::Point& p) {
        // A one-pixel margin keeps the 3x3 neighbourhood of pairTest inside the image.
        return p.x >= 1 && p.x < m_image.cols - 1 && p.y >= 1 && p.y < m_image.rows - 1;
    };
    std::array<int, kTests> values{};
    for (int k = 0; k < kTests; ++k) {
        const cv::Point p1 = centre + tests[k][0];
        const cv::Point p2 = centre + tests[k][1];
        // One point off the image stops the whole descriptor. The result is 0 with the zero bytes
        // set above, and no value is packed.
        if (!inside(p1) || !inside(p2)) {
            ZARUN_REPORT_WARNING("Out of bound feature");
            return RESULT_OK;
        }
        values[k] = pairTest(p1, p2);
    }
    packDescriptor(values, out);
    return RESULT_OK;
}

RESULT TBriefDescriptorBuilder::init(const data_abstraction::ParameterSet&, const data_abstraction::PhysicalROI&)
{
    return RESULT_OK;
}

RESULT TBriefDescriptorBuilder::process(const FrameCache& frameCache, const data_abstraction::ZarunFrame&,
                                        const VC_CAMERA camera)
{
    FrameDescriptor smoothed;
    // Index 0 of the blurred kind for this camera. It stays until the next process call and is
    // read for every candidate.
    ZARUN_CHECK(frameCache.getImage(camera, 0, FrameCache::KIND_BLURRED, smoothed));
    m_tbrief.setImage(smoothed);
    return RESULT_OK;
}

RESULT TBriefDescriptorBuilder::describe(const Candidate2D& candidate, Tbrief::Bytes& out)
{
    // Only the first candidate's database builds the pattern, and later candidates reuse it.
    if (!m_tbrief.hasPattern()) {
        const Database* database = candidate.templateRef.database;
        if (!database) {
            ZARUN_REPORT_ERROR("The candidate names no template database");
            return RESULT_FAILURE;
        }
        ZARUN_CHECK(m_tbrief.buildTestPattern(*database));
    }
    ZARUN_CHECK(m_tbrief.compute(candidate, out));
    return RESULT_OK;
}

RESULT TBriefDescriptorBuilder::computeDescriptor(const FrameCache&, Candidate2D& candidate, const VC_CAMERA)
{
    Tbrief::Bytes bytes{};
    // On failure the candidate's descriptors are left unchanged.
    if (const RESULT r = describe(candidate, bytes); r != RESULT_OK) return r;
    data_abstraction::TBriefDescriptor descriptor;
    descriptor.bits = bytes;
    return candidate.descriptors.set(descriptor);
}

RESULT TBriefDescriptorBuilder::computeDescriptor(const FrameCache&, Candidate3D& candidate, const VC_CAMERA camera)
{
    // Checked before descriptors[camera] is indexed with the camera value.
    if (camera != data_abstraction::VC_MASTER && camera != data_abstraction::VC_SLAVE) {
        ZARUN_REPORT_ERROR("A TBRIEF descriptor needs the master or the slave camera");
        return RESULT_BAD_PARAMETER;
    }
    Candidate2D view;
    // The candidate's position in the chosen camera becomes a 2-D candidate, and the pattern is
    // looked up through its template reference.
    candidate.to2Dcandidate(view, camera);
    Tbrief::Bytes bytes{};
    if (const RESULT r = describe(view, bytes); r != RESULT_OK) return r;
    data_abstraction::TBriefDescriptor descriptor;
    descriptor.bits = bytes;
    return candidate.descriptors[camera].set(descriptor);
}

} // namespace halvern_sdk::zarun::appearance_descriptor
