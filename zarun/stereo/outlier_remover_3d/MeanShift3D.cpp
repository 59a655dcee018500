/*
 * Wraps the mean-shift clustering as a 3-D outlier remover. process copies the input candidates,
 * lets the base class prepare the output list, and clusters the copy into that list. The first
 * process call also fetches the master camera's template matcher from the intermediate results. It
 * hands that matcher, its pair of template databases and a class table pointing into them to the
 * mean shift, and later calls reuse it. init forwards the parameters to both the base class and
 * the mean shift.
 */
#include "zarun/stereo/outlier_remover_3d/MeanShift3D.h"

#include <string>
#include <vector>

#include <opencv2/highgui.hpp>

#include "zarun/object_detection/candidate_detector/template_matching/TemplateMatcher.h"

namespace halvern_sdk::zarun {

using data_abstraction::Candidate3D;
using data_abstraction::ICandidates3D;

MeanShift3D::MeanShift3D(PIPELINE_STATE state, const ZarunCache& cache)
    : OutlierRemover3D("MeanShift3D", state, cache), m_meanShift(state, cache)
{
}

MeanShift3D::~MeanShift3D() = default;

RESULT MeanShift3D::init(data_abstraction::ParameterSet& params)
{
    OutlierRemover3D::init(params);
    return m_meanShift.init(params);
}

RESULT MeanShift3D::resetImpl(const data_abstraction::PhysicalROI& /*roi*/) { return RESULT_OK; }

RESULT MeanShift3D::process(const data_abstraction::ZarunFrame& frame, const ICandidates3D& input,
                            ICandidates3D** output, data_abstraction::ParameterSet* intermediates)
{
    // The copy is taken before the base step runs, so the clustering reads the input as it
    // arrived, whatever that step does with the lists.
    std::vector<Candidate3D> candidates;
    candidates.reserve(input.size());
    if (auto* it = input.createIterator()) {
        for (Candidate3D* c = it->first(); !it->isDone(); c = it->next()) candidates.push_back(*c);
        delete it;
    }
    ZARUN_CHECK(OutlierRemover3D::process(frame, input, output, intermediates));

    // Once fetched, the matcher is kept, so a later frame whose intermediate results lack it still
    // clusters.
    if (m_templateMatcher == nullptr) {
        const std::string key = "master_template_matcher";
        const linemod::TemplateMatcher* matcher = nullptr;
        if (intermediates != nullptr && intermediates->isDefined(key)) {
            (*intermediates)[key] >> matcher;
        }
        if (matcher == nullptr || !matcher->isValid()) {
            ZARUN_REPORT_ERROR("Parameter " + key + " not found!");
            return RESULT_BAD_PARAMETER;
        }
        m_templateMatcher = matcher;
        const MeanShift::DatabasePair& databases = matcher->getLineMod()->databases();
        // The table holds pointers into the matcher's own databases, so it stays valid only as
        // long as those databases do.
        m_classTable = {&databases[0], &databases[1]};
        // A mean shift that already has a matcher keeps it; only this class's own pointer and
        // table are filled.
        if (m_meanShift.getTemplateMatcher() == nullptr) {
            m_meanShift.setTemplateMatcher(matcher, &databases, &m_classTable);
        }
    }
    ZARUN_CHECK(m_meanShift.cluster(candidates, **output));
    return RESULT_OK;
}

RESULT MeanShift3D::visualize(const data_abstraction::ZarunFrame& frame,
                              data_abstraction::ParameterSet& /*intermediateResults*/)
{
    // The size comes from the frame of the last process(); its pixels may be gone.
    const int rows = m_frame.rows;
    const int cols = m_frame.cols;
    // Nothing is drawn unless the master buffer holds at least rows × cols three-byte pixels; e.g.
    // 640 × 480 needs 921600 bytes.
    if (rows <= 0 || cols <= 0 || frame.image[0] == nullptr ||
        frame.size[0] < static_cast<uint64_t>(rows) * static_cast<uint64_t>(cols) * 3) {
        return RESULT_OK;
    }
    // The Mat wraps the frame's buffer without copying; hconcat then lays two clones side by side
    // into a view twice as wide.
    const cv::Mat master(rows, cols, CV_8UC3, frame.image[0]);
    cv::Mat view;
    cv::hconcat(master.clone(), master.clone(), view);
    cv::imshow("Mean Shift 3D", view);
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
