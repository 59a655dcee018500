#pragma once
// Template matchers made from the generator's finger database (optionally
// with an inverted-finger class), candidates that name their templates, and
// a pipeline cache whose handler projects with a generated calibration.

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "data_abstraction/Candidates.h"
#include "tests/support/TempDir.h"
#include "tests/zarun/shared_modules/CacheTestSupport.h"
#include "tools/fixtures/zarun/TemplateDatabaseFixture.h"
#include "zarun/object_detection/candidate_detector/template_matching/TemplateMatcher.h"
#include "zarun/shared_modules/ZarunCache.h"

namespace halvern_sdk::test {

using data_abstraction::Candidate2D;
using data_abstraction::Candidate3D;
using data_abstraction::TEMPLATE_CLASS;
using zarun::linemod::Template;
using zarun::linemod::TemplateDatabase;
using zarun::linemod::TemplateMatcher;

// The generator's fingers at the scales these cases were worked out on (70,
// 100 and 130 %, off the pose table's 0.3-step grid), not the default
// database's.
inline fixtures::FingerTemplateOptions caseTemplates()
{
    fixtures::FingerTemplateOptions options;
    options.scales = {70, 100, 130};
    return options;
}

// A matcher over the generator's fingers; with `inverted` the same templates
// also form the inverted-finger class.
class MatcherFixture {
public:
    explicit MatcherFixture(const fixtures::FingerTemplateOptions& options = caseTemplates(), bool inverted = false)
    {
        const auto finger = m_dir / "fingers.yml";
        EXPECT_EQ(fixtures::writeFingerTemplates(finger, options), RESULT_OK);
        std::vector<std::string> files{finger.string()};
        if (inverted) {
            std::ifstream in(finger);
            std::stringstream text;
            text << in.rdbuf();
            std::string yaml = text.str();
            const std::string from = "class_id: finger";
            const size_t at = yaml.find(from);
            EXPECT_NE(at, std::string::npos);
            yaml.replace(at, from.size(), "class_id: finger_inverted");
            const auto invertedFile = m_dir / "fingers_inverted.yml";
            std::ofstream(invertedFile) << yaml;
            files.push_back(invertedFile.string());
        }
        matcher = std::make_unique<TemplateMatcher>(data_abstraction::VC_MASTER, files, 4,
                                                    std::vector<std::pair<std::string, float>>{{"finger", 80.0f}},
                                                    static_cast<const zarun::ZarunCache*>(nullptr));
        EXPECT_TRUE(matcher->isValid());
    }

    const TemplateDatabase& db(int cls) const { return matcher->getLineMod()->getDatabase(cls); }
    const Template& templ(int cls, uint64_t index) const { return db(cls).getTemplate(index); }
    // The index of the template with exactly this pose.
    uint64_t indexOf(int cls, int rotation, float scale) const
    {
        for (uint64_t i = 0; i < db(cls).size(); ++i) {
            if (templ(cls, i).rotation == rotation && templ(cls, i).scale == scale) return i;
        }
        ADD_FAILURE() << "no template " << rotation << " " << scale;
        return 0;
    }

    Candidate2D candidate(float x, float y, int cls, uint64_t index, float score) const
    {
        Candidate2D c;
        c.x = x;
        c.y = y;
        c.templateClass = static_cast<TEMPLATE_CLASS>(cls);
        c.templateRef = db(cls < 2 ? cls : 0).getReference(index);
        c.score = score;
        return c;
    }

    Candidate3D candidate3D(float x, float y, float z, int cls, uint64_t masterIndex, uint64_t slaveIndex,
                            float confidence) const
    {
        Candidate3D c(x, y, z, 100.0f, 100.0f, 10.0f, confidence, 0.0f);
        c.templateClass = {static_cast<TEMPLATE_CLASS>(cls), static_cast<TEMPLATE_CLASS>(cls)};
        c.templateRef[0] = db(cls).getReference(masterIndex);
        c.templateRef[1] = db(cls).getReference(slaveIndex);
        return c;
    }

    std::unique_ptr<TemplateMatcher> matcher;

private:
    TempDir m_dir;
};

// One template (upright, scale 1): the whole pose space maps to it.
inline fixtures::FingerTemplateOptions singleTemplate()
{
    fixtures::FingerTemplateOptions options;
    options.rotations = {0};
    options.scales = {100};
    return options;
}

// A cache whose handler works on the whole 640 x 480 frame with a generated
// calibration, and whose rectified ring holds one frame of `rows` x `cols`.
struct ProjectingCache {
    std::shared_ptr<zarun::ZarunCache> cache = makeCache();

    explicit ProjectingCache(int rows = 240, int cols = 320)
    {
        auto handler = std::make_shared<zarun::PhysicalROIHandler>();
        EXPECT_EQ(handler->init(handlerParams(makeTestCalibrations())), RESULT_OK);
        data_abstraction::PhysicalROI none;
        EXPECT_EQ(handler->update(none, zarun::ROI_HANDLER_WHOLE_FRAME), RESULT_OK);
        cache->m_physicalRoiHandler = handler;
        cache->m_remappedFrameBuffer = std::make_shared<zarun::RemappedFrameBuffer>(1);
        cache->m_remappedFrameBuffer->buffer[0].rows = rows;
        cache->m_remappedFrameBuffer->buffer[0].cols = cols;
    }
};

} // namespace halvern_sdk::test
