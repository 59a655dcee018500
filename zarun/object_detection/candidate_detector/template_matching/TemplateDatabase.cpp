/*
 * Holds the templates of one template class and finds the one for a pose given as rotation in
 * degrees and scale. read clears the database and maps the positions of the class's "modalities"
 * list to modalities. It then adds each template through addEntry and calls buildPoseLut.
 * buildPoseLut takes the smallest nonzero rotation and scale spacing among the templates as grid
 * steps and stores them in m_hash. It fills a table from each grid point to its nearest template.
 * poseIndex snaps a queried pose onto that grid and looks it up, falling back to a direct search
 * by the same cost.
 */
#include "zarun/object_detection/candidate_detector/template_matching/TemplateDatabase.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>

namespace halvern_sdk::zarun::linemod {

namespace TEMPLATE_CLASS_NAME_MAP {

data_abstraction::TEMPLATE_CLASS get(const std::string& name)
{
    // Names are matched exactly, case included.
    static const std::map<std::string, data_abstraction::TEMPLATE_CLASS> names = {
        {"finger", data_abstraction::TEMPLATE_CLASS_FINGER},
        {"finger_inverted", data_abstraction::TEMPLATE_CLASS_FINGER_INVERTED},
    };
    const auto it = names.find(name);
    if (it == names.end()) {
        ZARUN_REPORT_ERROR("The name of the query class ID doesn't match any enum class");
        return data_abstraction::TEMPLATE_CLASS_NOT_SET;
    }
    return it->second;
}

} // namespace TEMPLATE_CLASS_NAME_MAP

namespace {

// The float machine epsilon; scale differences not above it are not taken as a grid step.
constexpr float kFloatEpsilon = 1.1920929e-7f;

// To the nearest integer, halves to even. A pose from outside (NaN, or far
// beyond any grid) must not make the conversion undefined: NaN counts as 0
// and the result stays within +-2^62, leaving room for the bin arithmetic.
int64_t nearest(float value)
{
    constexpr float kLimit = 4.6116860e18f; // 2^62
    if (std::isnan(value)) return 0;
    return static_cast<int64_t>(std::nearbyint(std::clamp(value, -kLimit, kLimit)));
}

// Raised by poseIndex on an empty database.
[[noreturn]] void throwNoPose() { throw std::out_of_range("invalid unordered_map<K, T> key"); }

} // namespace

int64_t PoseKeyHash::bin(const PoseKey& key) const
{
    // Rotations are shifted by 90 so the grid's first row, -90 degrees, is bin 0. Example: with
    // rotationStep 10, scaleStep 0.1 and scaleBins 20, the key (-70, 0.3) gives rotationBin 2 and
    // scaleBin 3, so its bin is 2 * 20 + 3 - 1 = 42.
    const int64_t rotationBin =
        nearest(static_cast<float>(static_cast<int64_t>(key.rotation) + 90) / static_cast<float>(rotationStep));
    // A scale of one step gives bin 1, so subtracting 1 below makes the first grid scale column 0
    // of its row.
    const int64_t scaleBin = nearest(key.scale * 100.0f / (scaleStep * 100.0f));
    // Wrapping arithmetic: the grid's own keys never wrap, and a key far
    // off the grid only has to hash to something.
    return static_cast<int64_t>(static_cast<uint64_t>(rotationBin) * scaleBins +
                                static_cast<uint64_t>(scaleBin) - 1u);
}

// The table keeps its own copies of the hash and equality objects, so buildPoseLut rebuilds it
// after changing the steps in m_hash.
TemplateDatabase::TemplateDatabase() : m_poseLut(0, m_hash, m_hash) {}

TemplateDatabase::~TemplateDatabase() = default;

const data_abstraction::DatabaseEntry& TemplateDatabase::getEntry(int32_t rotation, float scale) const
{
    // poseIndex throws on an empty database before this indexes.
    return m_templates[poseIndex(rotation, scale)];
}

const data_abstraction::DatabaseEntry& TemplateDatabase::getEntry(uint64_t index) const
{
    return m_templates.at(index);
}

const data_abstraction::DatabaseEntryReference& TemplateDatabase::getReference(int32_t rotation, float scale) const
{
    return m_references[poseIndex(rotation, scale)];
}

const data_abstraction::DatabaseEntryReference& TemplateDatabase::getReference(uint64_t index) const
{
    // The bound is the template count, not m_references.size(), which can be larger after a
    // re-read with fewer templates.
    if (index >= m_templates.size()) throw std::out_of_range("invalid vector subscript");
    return m_references[index];
}

RESULT TemplateDatabase::addEntry(const cv::FileNode& node)
{
    Template entry;
    // A template that fails to read is not added, and its result is returned unchanged.
    const RESULT result = entry.read(node, m_modalityMap);
    if (result != RESULT_OK) return result;
    m_templates.push_back(entry);
    // Entry i always names (i, this database), so references kept from an
    // earlier read stay valid and are reused.
    if (m_references.size() < m_templates.size()) {
        m_references.emplace_back(m_templates.size() - 1, this);
    }
    return RESULT_OK;
}

RESULT TemplateDatabase::read(const cv::FileNode& classNode)
{
    try {
        // m_references is kept across reads, so existing reference objects are reused by addEntry.
        m_modalityMap.clear();
        m_templates.clear();
        m_poseLut.clear();
        m_gridScales.clear();
        m_gridRotations = 0;

        const cv::FileNode modalities = classNode["modalities"];
        uint64_t k = 0;
        for (cv::FileNodeIterator it = modalities.begin(); it != modalities.end(); ++it, ++k) {
            // Position k of the "modalities" list names the modality of element k of each
            // template's "templates" list.
            m_modalityMap[k] = modalityFromName(static_cast<std::string>(*it));
        }

        // The first template that fails stops the whole read with a failure, leaving the templates
        // read so far in place.
        const cv::FileNode list = classNode["template_pyramids"].empty() ? classNode["database"]
                                                                          : classNode["template_pyramids"];
        for (cv::FileNodeIterator it = list.begin(); it != list.end(); ++it) {
            if (addEntry(*it) != RESULT_OK) {
                ZARUN_REPORT_ERROR("YML parsing failed: invalid template section.");
                return RESULT_FAILURE;
            }
        }
        if (buildPoseLut() != RESULT_OK) {
            ZARUN_REPORT_ERROR("Cannot create the LUT");
            return RESULT_FAILURE;
        }
    } catch (const cv::Exception& e) {
        ZARUN_REPORT_ERROR(std::string("YML parsing failed: ") + e.what());
        return RESULT_FAILURE;
    }
    return RESULT_OK;
}

RESULT TemplateDatabase::buildPoseLut()
{
    int64_t rotationStep = std::numeric_limits<int32_t>::max();
    float scaleStep = std::numeric_limits<float>::max();
    // Every pair is compared. With a single distinct scale, scaleStep stays at the float maximum:
    // scaleBins becomes 1, the grid gets no scales and the table stays empty. A single rotation
    // leaves rotationStep at the int32 maximum and gives one row.
    for (const Template& a : m_templates) {
        for (const Template& b : m_templates) {
            const int64_t dr = std::llabs(static_cast<int64_t>(a.rotation) - b.rotation);
            if (dr != 0) rotationStep = std::min(rotationStep, dr);
            const float ds = a.scale - b.scale;
            if (ds > kFloatEpsilon) scaleStep = std::min(scaleStep, ds);
        }
    }
    m_hash.rotationStep = static_cast<int32_t>(std::min<int64_t>(rotationStep, std::numeric_limits<int32_t>::max()));
    m_hash.scaleStep = scaleStep;
    // The number of scale bins per rotation row, e.g. 2 / 0.1 gives 20 for scales up to 2.0.
    m_hash.scaleBins = static_cast<uint64_t>(std::ceil(2.0f / scaleStep));
    m_poseLut = PoseLut(0, m_hash, m_hash);

    m_gridScales.clear();
    // Grid scales are step, 2 * step and so on up to 2.0, accumulated in float; rotations run from
    // -90 to 90 in rotation steps.
    for (float s = scaleStep; s <= 2.0f; s += scaleStep) m_gridScales.push_back(s);
    m_gridRotations = 0;
    for (int64_t a = -90; a <= 90; a += m_hash.rotationStep, ++m_gridRotations) {
        for (float s : m_gridScales) {
            const PoseKey key{static_cast<int32_t>(a), s};
            // Keys that fall into the same bin replace each other, the last one staying.
            m_poseLut.insert_or_assign(key, nearestTemplate(key.rotation, key.scale));
        }
    }
    return RESULT_OK;
}

uint64_t TemplateDatabase::nearestTemplate(int32_t rotation, float scale) const
{
    uint64_t best = 0;
    float bestCost = std::numeric_limits<float>::infinity();
    for (uint64_t i = 0; i < m_templates.size(); ++i) {
        const Template& t = m_templates[i];
        // Example: for the pose (5, 1.0), a template at (0, 1.1) costs 30 * 0.1 + 5 = 8 and one at
        // (10, 1.0) costs 10, so the first wins; a scale difference of 0.1 weighs as much as 3
        // degrees.
        const float cost = 30.0f * std::fabs(scale - t.scale) +
                           static_cast<float>(std::llabs(static_cast<int64_t>(rotation) - t.rotation));
        if (cost < bestCost) {
            bestCost = cost;
            best = i;
        }
    }
    return best;
}

uint64_t TemplateDatabase::poseIndex(int32_t rotation, float scale) const
{
    if (m_templates.empty()) throwNoPose();
    if (!m_poseLut.empty()) {
        // Clamp the pose to the grid, so that a pose beyond its edge keeps to
        // its own rotation row instead of reaching into the next one.
        int64_t rotationBin =
            nearest(static_cast<float>(static_cast<int64_t>(rotation) + 90) /
                    static_cast<float>(m_hash.rotationStep));
        // Example: with rotationStep 10 there are 19 rows; rotation 100 gives bin 19, clamped to
        // 18, so the grid rotation 90 is used.
        rotationBin = std::clamp<int64_t>(rotationBin, 0, m_gridRotations - 1);
        // The 1 is subtracted before clamping so the bin indexes m_gridScales directly: scale 1.0
        // with step 0.1 gives index 9.
        int64_t scaleBin = nearest(scale * 100.0f / (m_hash.scaleStep * 100.0f)) - 1;
        scaleBin = std::clamp<int64_t>(scaleBin, 0, static_cast<int64_t>(m_gridScales.size()) - 1);
        // The key is rebuilt from the grid's own values so that it falls into a bin the table
        // filled.
        const PoseKey gridKey{static_cast<int32_t>(-90 + rotationBin * m_hash.rotationStep),
                              m_gridScales[static_cast<size_t>(scaleBin)]};
        const auto it = m_poseLut.find(gridKey);
        if (it != m_poseLut.end()) return it->second;
    }
    // No table (fewer than two scales) or no entry for the grid point: the
    // nearest template by the table's own cost.
    return nearestTemplate(rotation, scale);
}

} // namespace halvern_sdk::zarun::linemod
