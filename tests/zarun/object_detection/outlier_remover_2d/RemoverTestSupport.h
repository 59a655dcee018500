#pragma once
// Frames, candidates and parameter sets for the 2-D removers' cases.

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "data_abstraction/CandidateContainers.h"
#include "data_abstraction/Candidates.h"
#include "data_abstraction/ParameterSet.h"
#include "tests/support/TempDir.h"
#include "tests/zarun/shared_modules/CacheTestSupport.h"
#include "tools/fixtures/zarun/TemplateDatabaseFixture.h"
#include "zarun/object_detection/candidate_detector/template_matching/TemplateMatcher.h"

namespace halvern_sdk::test {

// A frame whose two cameras show `master` and `slave` (8-bit BGR, one size),
// with buffers of its own.
struct ImageFrame {
    OwnedFrame owned;
    explicit ImageFrame(const cv::Mat& master, const cv::Mat& slave = cv::Mat())
        : owned(makeRawFrame(master.rows, master.cols, 1000))
    {
        master.copyTo(imageOf(owned.frame, 0));
        (slave.empty() ? master : slave).copyTo(imageOf(owned.frame, 1));
    }
    const data_abstraction::ZarunFrame& frame() const { return owned.frame; }
    cv::Mat image(int camera) const { return imageOf(owned.frame, camera); }
};

// A frame of rows x cols without images (what a camera that delivered
// nothing leaves).
inline data_abstraction::ZarunFrame sizedFrame(int rows, int cols)
{
    data_abstraction::ZarunFrame frame;
    frame.rows = rows;
    frame.cols = cols;
    return frame;
}

inline data_abstraction::Candidate2D candidateAt(float x, float y, int cls = 0, uint64_t index = 0,
                                                 float score = 1.0f)
{
    data_abstraction::Candidate2D c;
    c.x = x;
    c.y = y;
    c.templateClass = static_cast<data_abstraction::TEMPLATE_CLASS>(cls);
    c.templateRef.index = index;
    c.score = score;
    return c;
}

inline data_abstraction::ListCandidates2D listOf(const std::vector<data_abstraction::Candidate2D>& candidates,
                                                 uint32_t rows = 480, uint32_t cols = 640)
{
    data_abstraction::ListCandidates2D list(rows, cols);
    for (const auto& c : candidates) list.add(c);
    return list;
}

inline std::vector<data_abstraction::Candidate2D> candidatesIn(const data_abstraction::ICandidates2D& list)
{
    std::vector<data_abstraction::Candidate2D> out;
    std::unique_ptr<data_abstraction::ICandidatesIterator<data_abstraction::Candidate2D>> it(list.createIterator());
    for (auto* c = it ? it->first() : nullptr; it && !it->isDone(); c = it->next()) out.push_back(*c);
    return out;
}

// The candidates' positions, for comparing lists in order.
inline std::vector<cv::Point2f> positionsIn(const data_abstraction::ICandidates2D& list)
{
    std::vector<cv::Point2f> out;
    for (const auto& c : candidatesIn(list)) out.emplace_back(c.x, c.y);
    return out;
}

inline data_abstraction::ParameterSet without(const data_abstraction::ParameterSet& params, const std::string& key)
{
    data_abstraction::ParameterSet out;
    for (const auto& [k, value] : params.entries()) {
        if (k != key) out.set(k, value);
    }
    return out;
}

// One upright finger template at scale 1 with `skin` skin-colour and
// `texture` internal-texture features, loaded by a matcher whose modalities
// are those named in `order`, in that order (the templates keep every
// modality's features).
class OrderedMatcher {
public:
    OrderedMatcher(const std::vector<std::string>& order, int skin = 9, int texture = 10)
    {
        fixtures::FingerTemplateOptions options;
        options.rotations = {0};
        options.scales = {100};
        options.skinFeatures = skin;
        options.textureFeatures = texture;
        const auto file = m_dir.path() / "fingers.yml";
        EXPECT_EQ(fixtures::writeFingerTemplates(file, options), RESULT_OK);
        std::stringstream text;
        text << std::ifstream(file).rdbuf();
        std::string yaml = text.str();
        // The file's own modality list: one "   -" entry per modality.
        const size_t begin = yaml.find("modalities:\n") + std::string("modalities:\n").size();
        const size_t end = yaml.find("classes:");
        std::vector<std::string> entries;
        const std::string block = yaml.substr(begin, end - begin);
        for (size_t at = 0; at < block.size();) {
            const size_t next = block.find("   -\n", at + 1);
            entries.push_back(block.substr(at, next == std::string::npos ? std::string::npos : next - at));
            at = next == std::string::npos ? block.size() : next;
        }
        std::string reordered;
        for (const std::string& name : order) {
            for (const std::string& entry : entries) {
                if (entry.find("type: " + name + "\n") != std::string::npos) reordered += entry;
            }
        }
        yaml.replace(begin, end - begin, reordered);
        std::ofstream(file) << yaml;
        matcher = std::make_unique<zarun::linemod::TemplateMatcher>(
            data_abstraction::VC_MASTER, std::vector<std::string>{file.string()}, 4,
            std::vector<std::pair<std::string, float>>{{"finger", 80.0f}}, static_cast<const zarun::ZarunCache*>(nullptr));
        EXPECT_TRUE(matcher->isValid());
    }

    const zarun::linemod::LineMod* lineMod() const { return matcher->getLineMod(); }
    const zarun::linemod::Template& finger() const { return matcher->getLineMod()->getDatabase(0).getTemplate(0); }
    // A finger candidate (class `cls`) with this template at (x, y).
    data_abstraction::Candidate2D candidate(float x, float y, int cls = 0) const
    {
        data_abstraction::Candidate2D c = candidateAt(x, y, cls, 0);
        c.templateRef = matcher->getLineMod()->getDatabase(0).getReference(uint64_t{0});
        return c;
    }
    // Where feature k of a modality lands for a candidate at (x, y).
    cv::Point featureAt(int x, int y, zarun::linemod::MODALITY kind, size_t k) const
    {
        const auto& t = finger();
        return cv::Point(x - t.anchor.x + t.features[kind][k].x, y - t.anchor.y + t.features[kind][k].y);
    }

    std::unique_ptr<zarun::linemod::TemplateMatcher> matcher;

private:
    TempDir m_dir;
};

} // namespace halvern_sdk::test
