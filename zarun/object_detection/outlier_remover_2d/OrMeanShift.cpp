/*
 * Runs the mean-shift remover on one camera's frame. process() copies the input, clears the output
 * slot and resets the mean shift when the zone has changed. On a slave camera with apply_on_slave
 * off, the copy is passed through unchanged. Otherwise the camera's template matcher is fetched
 * from the intermediate results on first use and kept, and the mean shift writes its modes into
 * the output. visualize() draws the finger-class output candidates' template features on the
 * camera image, with the counts before and after.
 */
#include "zarun/object_detection/outlier_remover_2d/OrMeanShift.h"

#include <cstdio>

#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>

#include "data_abstraction/HeaderConstants.h"
#include "data_abstraction/ParameterReader.h"
#include "zarun/object_detection/candidate_detector/template_matching/TemplateMatcher.h"

namespace halvern_sdk::zarun {

using data_abstraction::ICandidates2D;

OrMeanShift::OrMeanShift(PIPELINE_STATE state, data_abstraction::VC_CAMERA camera, const ZarunCache& cache)
    : OutlierRemover2D("OrMeanShift", state, camera, cache), m_meanShift(state, cache)
{
}

OrMeanShift::~OrMeanShift() = default;

RESULT OrMeanShift::init(data_abstraction::ParameterSet& params)
{
    bool applyOnSlave = true;
    std::string criterion;
    data_abstraction::ParameterReader read(params);
    read("apply_on_slave", applyOnSlave)("sorting_criteria", criterion);
    // On a missing or malformed key this returns before anything is stored, so a failed init keeps
    // the earlier apply_on_slave setting and mean-shift state.
    if (!read.ok()) return read.result();
    m_applyOnSlave = applyOnSlave;
    // Without its bandwidths the mean shift cannot run: its failure is ours.
    return m_meanShift.init(params);
}

RESULT OrMeanShift::resetImpl(const data_abstraction::PhysicalROI& /*roi*/) { return RESULT_OK; }

RESULT OrMeanShift::fetchTemplateMatcher(data_abstraction::ParameterSet* intermediates)
{
    // process() calls this only while m_matcher.matcher is still null, so after one successful
    // fetch the matcher is reused for every later frame.
    return m_matcher.fetch(cameraWord(), intermediates, m_meanShift);
}

RESULT OrMeanShift::process(const data_abstraction::ZarunFrame& /*frame*/, const ICandidates2D& input,
                            ICandidates2D** output, data_abstraction::ParameterSet* intermediates)
{
    ICandidates2D& list = slotList(input, output);
    m_output = &list;
    // Copied first: the slot may hold the input itself.
    m_inputCopy = input;
    // Cleared after the copy, so each early return below leaves either an empty output or, on the
    // slave path, the unchanged input.
    list.clear();
    // Kept for visualize()'s "before" count, since the output will have replaced the candidates by
    // then.
    m_inputCount = static_cast<int32_t>(m_inputCopy.size());

    // The mean shift's state follows the zone, so it is reset only on frames where the zone
    // differs from the last one.
    if (zoneChanged()) m_meanShift.reset(m_zone);

    if (m_camera == data_abstraction::VC_SLAVE && !m_applyOnSlave) {
        list = m_inputCopy;
        return RESULT_OK;
    }
    // A failed fetch returns with the output empty, and the next frame tries the fetch again.
    if (m_matcher.matcher == nullptr) {
        const RESULT fetched = fetchTemplateMatcher(intermediates);
        if (fetched != RESULT_OK) return fetched;
    }
    ZARUN_CHECK(m_meanShift.process(m_inputCopy, &list));
    return RESULT_OK;
}

RESULT OrMeanShift::visualize(const data_abstraction::ZarunFrame& frame,
                              data_abstraction::ParameterSet& /*intermediateResults*/)
{
    // Nothing is drawn until a matcher has been fetched and a frame processed.
    if (m_matcher.matcher == nullptr || m_output == nullptr) return RESULT_OK;
    cv::Mat image;
    frame.getImage(image, m_camera);
    if (image.empty()) return RESULT_OK;
    // Fifty extra black rows below the image hold the two count lines, drawn at y = rows + 20 and
    // rows + 40.
    cv::Mat canvas = cv::Mat::zeros(image.rows + 50, image.cols, image.type());
    image.copyTo(canvas(cv::Rect(0, 0, image.cols, image.rows)));
    char text[64];
    std::snprintf(text, sizeof(text), "# matches before : %6d", m_inputCount);
    cv::putText(canvas, text, {20, image.rows + 20}, cv::FONT_HERSHEY_COMPLEX_SMALL, 0.6, {255, 255, 255}, 1,
                cv::LINE_AA);
    std::snprintf(text, sizeof(text), "# matches after  : %6d", static_cast<int>(m_output->size()));
    cv::putText(canvas, text, {20, image.rows + 40}, cv::FONT_HERSHEY_COMPLEX_SMALL, 0.6, {250, 255, 255}, 1,
                cv::LINE_AA);
    if (auto* it = m_output->createIterator()) {
        for (auto* c = it->first(); !it->isDone(); c = it->next()) {
            // Only finger-class candidates are drawn; others, and those whose template reference
            // resolves to nothing, are skipped.
            if (c->templateClass != data_abstraction::TEMPLATE_CLASS_FINGER) continue;
            const linemod::Template* t = referencedTemplate(c->templateRef);
            if (t == nullptr) continue;
            const cv::Point pixel = candidatePixel(*c);
            // Subtracting the anchor places the template so that its anchor lands on the
            // candidate's pixel.
            linemod::TemplateMatcher::drawTemplateFeatures(*t, canvas, pixel - t->anchor, 0, true, false, 1);
        }
        delete it;
    }
    cv::imshow(cameraWord() + ": meanShift", canvas);
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
