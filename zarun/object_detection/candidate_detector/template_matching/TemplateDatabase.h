#pragma once
// The templates of one template class for one camera's matcher, by index and
// by pose (rotation, scale), and the process-wide class-name map.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <opencv2/core.hpp>

#include "data_abstraction/Candidates.h"
#include "data_abstraction/DatabaseReference.h"
#include "zarun/object_detection/candidate_detector/template_matching/Template.h"

namespace halvern_sdk::zarun::linemod {

namespace TEMPLATE_CLASS_NAME_MAP {
// "finger" -> 0, "finger_inverted" -> 1; any other name is reported ("The
// name of the query class ID doesn't match any enum class") and gives 2.
data_abstraction::TEMPLATE_CLASS get(const std::string& name);
} // namespace TEMPLATE_CLASS_NAME_MAP

struct PoseKey {
    int32_t rotation = 0; // degrees
    float scale = 1.0f;   // 1.0 = the size the template was made at
};

// Hash and equality of pose keys: two keys are equal when they fall into the
// same grid bin.
struct PoseKeyHash {
    float scaleStep = 1.0f;
    int32_t rotationStep = 1;
    uint64_t scaleBins = 1;

    int64_t bin(const PoseKey& key) const;
    size_t operator()(const PoseKey& key) const { return static_cast<size_t>(bin(key)); }
    bool operator()(const PoseKey& a, const PoseKey& b) const { return bin(a) == bin(b); }
};

class TemplateDatabase : public data_abstraction::Database {
public:
    TemplateDatabase();
    ~TemplateDatabase() override;
    TemplateDatabase(const TemplateDatabase&) = delete;
    TemplateDatabase& operator=(const TemplateDatabase&) = delete;

    // By pose: the template nearest to the grid point of (rotation in
    // degrees, scale).
    const data_abstraction::DatabaseEntry& getEntry(int32_t rotation, float scale) const override;
    // Throws std::out_of_range for an index not below size().
    const data_abstraction::DatabaseEntry& getEntry(uint64_t index) const override;
    RESULT addEntry(const cv::FileNode& node) override;
    const data_abstraction::DatabaseEntryReference& getReference(int32_t rotation, float scale) const override;
    const data_abstraction::DatabaseEntryReference& getReference(uint64_t index) const override;
    uint64_t size() const override { return m_templates.size(); }

    const Template& getTemplate(uint64_t index) const { return m_templates.at(index); }
    // The index of the template of a pose; see getEntry.
    uint64_t poseIndex(int32_t rotation, float scale) const;

    // Replaces the templates with those of a class node of a template file.
    RESULT read(const cv::FileNode& classNode);
    RESULT buildPoseLut();

    const PoseKeyHash& poseKeyHash() const { return m_hash; }
    size_t poseLutSize() const { return m_poseLut.size(); }

private:
    using PoseLut = std::unordered_map<PoseKey, uint64_t, PoseKeyHash, PoseKeyHash>;

    // The template with the smallest pose cost; the first on ties.
    uint64_t nearestTemplate(int32_t rotation, float scale) const;

    std::vector<Template> m_templates;
    PoseKeyHash m_hash;
    PoseLut m_poseLut;
    // The grid of the table: its scales and its number of rotations.
    std::vector<float> m_gridScales;
    int64_t m_gridRotations = 0;
    std::vector<data_abstraction::DatabaseEntryReference> m_references;
    ModalityMap m_modalityMap;
};

} // namespace halvern_sdk::zarun::linemod
