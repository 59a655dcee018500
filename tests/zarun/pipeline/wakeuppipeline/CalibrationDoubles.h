#pragma once
// Stage doubles the calibration pipeline's tests share: a master detector
// that publishes a real template matcher over a generated finger database,
// as the template-matching detector publishes its own, and a sparse stereo
// that hands out the candidates a test feeds it. Also the zone a rendered
// scene's test resets the pipeline with.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "tests/zarun/pipeline/PipelineDoubles.h"
#include "tests/zarun/pipeline/PipelineTestSupport.h"
#include "tests/zarun/shared_modules/HandlerTestSupport.h"
#include "tools/fixtures/zarun/TemplateDatabaseFixture.h"
#include "zarun/object_detection/candidate_detector/template_matching/TemplateMatcher.h"
#include "zarun/pipeline/wakeuppipeline/CalibrationPipeline.h"

namespace halvern_sdk::test {

// The finger database every double's matcher loads, written once.
inline const std::string& calibrationTemplateFile()
{
    static const std::string file = [] {
        const std::filesystem::path path = PipelineDataFolders::zarunData / "calibration_doubles" / "fingers.yml";
        EXPECT_EQ(fixtures::writeFingerTemplates(path), RESULT_OK);
        return path.string();
    }();
    return file;
}

// What the sparse-stereo double hands out in the next frames, and the
// matcher the master detector double publishes (tests pick template
// entries from it).
struct CandidateFeed {
    std::vector<data_abstraction::Candidate3D> candidates;
    const zarun::linemod::TemplateMatcher* matcher = nullptr;
};

class PublishingDetector : public zarun::CandidateDetector {
public:
    PublishingDetector(CandidateFeed& feed, PIPELINE_STATE st, VC_CAMERA camera, const ZarunCache& c)
        : CandidateDetector("PublishingDetector", st, camera, c),
          m_matcher(camera, std::vector<std::string>{calibrationTemplateFile()}, 4,
                    std::vector<std::pair<std::string, float>>{{"finger", 80.0f}}, c)
    {
        EXPECT_EQ(m_matcher.init(), 0);
        if (camera == data_abstraction::VC_MASTER) feed.matcher = &m_matcher;
    }
    RESULT init(ParameterSet&) override { return RESULT_OK; }
    RESULT resetImpl(const PhysicalROI&) override { return RESULT_OK; }
    VC_CAMERA camera() const { return m_camera; }
    RESULT process(const ZarunFrame&, const ICandidates2D& in, ICandidates2D** out, ParameterSet* ir) override
    {
        ICandidates2D& list = outputList(in, out);
        list.clear();
        list.add(candidate2D(50.0f, 60.0f));
        const std::string key = data_abstraction::CAMERA_NAMES[m_camera] + "_template_matcher";
        if (ir != nullptr && !ir->isDefined(key)) {
            ir->set(key, static_cast<const zarun::linemod::TemplateMatcher*>(&m_matcher));
        }
        return RESULT_OK;
    }
    zarun::linemod::TemplateMatcher m_matcher;
};

class FedSparseStereo : public zarun::SparseStereo {
public:
    FedSparseStereo(CandidateFeed& feed, PIPELINE_STATE st, const ZarunCache& c)
        : SparseStereo("FedSparseStereo", st, c), m_feed(feed)
    {
    }
    RESULT init(ParameterSet&) override { return RESULT_OK; }
    RESULT resetImpl(const PhysicalROI&) override { return RESULT_OK; }
    RESULT exportIntermediateResults(data_abstraction::InterRltWriter&) const override { return RESULT_OK; }
    RESULT process(const ZarunFrame&, const ICandidates2D&, const ICandidates2D&, ICandidates3D** out,
                   ParameterSet*) override
    {
        *out = &m_list;
        m_list.clear();
        for (const data_abstraction::Candidate3D& c : m_feed.candidates) m_list.add(c);
        return RESULT_OK;
    }
    RESULT processImpl(const ZarunFrame&, ICandidates2D&, ICandidates2D&, ICandidates3D**, ParameterSet*) override
    {
        return RESULT_OK;
    }
    RESULT initImpl(ParameterSet&) override { return RESULT_OK; }
    data_abstraction::ListCandidates3D m_list;
    CandidateFeed& m_feed;
};

// Resets the pipeline with the zone the flow-control pipeline would hand
// over around a fingertip (engine frame, mm): the hand's size about it,
// brought into the handler's window. Returns the zone.
inline PhysicalROI resetAroundTip(zarun::CalibrationPipeline& pipeline, const cv::Point3d& tip)
{
    PhysicalROI zone;
    zone.box3D = box(static_cast<float>(tip.x - 100), static_cast<float>(tip.x + 100),
                     static_cast<float>(tip.y - 110), static_cast<float>(tip.y + 70),
                     static_cast<float>(tip.z - 60), static_cast<float>(tip.z + 100));
    zarun::PhysicalROIHandler& handler = *pipeline.getCache().m_physicalRoiHandler;
    EXPECT_EQ(handler.update(zone, zarun::ROI_HANDLER_WINDOW), RESULT_OK);
    zone = handler.getRoi();
    EXPECT_EQ(pipeline.reset(zone), RESULT_OK);
    return zone;
}

} // namespace halvern_sdk::test
