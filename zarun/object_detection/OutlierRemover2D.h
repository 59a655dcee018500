#pragma once
// The 2-D outlier-remover family: per camera, the stage between candidate
// detection and sparse stereo that drops false finger candidates from the
// detector's list. Members are built by type string through create().
//
// Output slots. process() takes the address of the caller's slot. A null
// slot is given a list of the input's image size; a filled slot is reused
// (a member that hands out a list of its own puts that list into the slot
// instead). A slot never owns what it points at: a list a remover makes is
// the remover's and lives until the remover is destroyed; a list the caller
// put into the slot stays the caller's, and the caller keeps its own owning
// handle to it. So the caller never frees a slot's list, and a remover never
// frees a list it did not make.
//
// Threads: the pipeline runs the two cameras' removers at once on its worker
// threads; one instance is only ever entered by one thread at a time. The
// frame, the input and the cache are shared read-only; no lock is taken here.

#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "data_abstraction/CandidateContainers.h"
#include "data_abstraction/Candidates.h"
#include "data_abstraction/ErrorReport.h"
#include "data_abstraction/FrameRecords.h"
#include "data_abstraction/ParameterSet.h"
#include "zarun/object_detection/candidate_detector/template_matching/LinemodTypes.h"
#include "zarun/pipeline/BaseModule.h"
#include "zarun/pipeline/TypeFactory.h"

namespace halvern_sdk::zarun {

namespace linemod {
class LineMod;
}

class OutlierRemover2D : public BaseModule {
public:
    using Factory = TypeFactory<OutlierRemover2D, PIPELINE_STATE, data_abstraction::VC_CAMERA, const ZarunCache&>;

    // A new, not yet initialised member for an exact type string, or null
    // (without a report) for any other string or a member not in this build.
    static std::unique_ptr<OutlierRemover2D> create(const std::string& type, PIPELINE_STATE state,
                                                    data_abstraction::VC_CAMERA camera, const ZarunCache& cache);
    // The type-string table of create(), in the family's order.
    static const Factory& factory();

    OutlierRemover2D(std::string name, PIPELINE_STATE state, data_abstraction::VC_CAMERA camera,
                     const ZarunCache& cache);
    ~OutlierRemover2D() override;

    RESULT init(data_abstraction::ParameterSet& params) override;
    // Writes the output list under "OR2_M" (master) or "OR2_S" (any other
    // camera); nothing and 0 before the first process(). A writer failure is
    // reported and returned.
    RESULT exportIntermediateResults(data_abstraction::InterRltWriter& writer) const override;

    virtual RESULT process(const data_abstraction::ZarunFrame& frame, const data_abstraction::ICandidates2D& input,
                           data_abstraction::ICandidates2D** output,
                           data_abstraction::ParameterSet* intermediates) = 0;
    // Writes the output list under `tag`: -1 before the first process(),
    // else 0 (the writer's result is not passed on).
    virtual RESULT exportTaggedResults(data_abstraction::InterRltWriter& writer, const std::string& tag) const;

    data_abstraction::VC_CAMERA getCamera() const { return m_camera; }
    // The list the last process() handed out; null before the first call.
    const data_abstraction::ICandidates2D* getOutput() const { return m_output; }

    // A candidate's pixel: its column and row truncated toward zero
    // (saturated to the int range).
    static cv::Point candidatePixel(const data_abstraction::Candidate2D& candidate);
    // The share (in percent) of a template's features, placed with the
    // template's anchor on the candidate's pixel, that fall on set pixels
    // (255) of an 8-bit one-channel map; features outside the map are not
    // counted. 0 when none is counted.
    static float featureCoverageScore(const data_abstraction::Candidate2D& candidate, const cv::Point& anchor,
                                      const std::vector<linemod::Feature>& features, const cv::Mat& map);

protected:
    // Steps shared by most members: make or reuse the slot's list (the
    // returned list), make it the output and copy the input into it.
    data_abstraction::ICandidates2D& prepareOutput(const data_abstraction::ICandidates2D& input,
                                                   data_abstraction::ICandidates2D** output);
    // The slot's list, or a list of the input's image size when the slot is
    // null (made once, owned by this remover, reused by later null slots).
    data_abstraction::ICandidates2D& slotList(const data_abstraction::ICandidates2D& input,
                                              data_abstraction::ICandidates2D** output);
    // True (and the zone stored) when the handler's zone differs from the
    // one seen at the last call; members then rebuild their work images.
    bool zoneChanged();
    // True when a member's frame-sized work images must be made anew: the
    // zone changed (and is stored), or `probe`, one of those images, is not
    // of the frame's size. A first zone equal to the unset one is no change,
    // so the size test is what gives a member its images on the first frame.
    bool workImagesOutdated(const cv::Mat& probe, const data_abstraction::ZarunFrame& frame);

    RESULT writeOutput(data_abstraction::InterRltWriter& writer, const std::string& tag) const;
    // Writes `list` as this camera's candidates under `tag`.
    RESULT writeList(data_abstraction::InterRltWriter& writer, const std::string& tag,
                     const data_abstraction::ICandidates2D& list) const;

    // Keeps the output list's candidates for which keep(candidate) is true,
    // in their order. Nothing without an output list.
    template <class Keep>
    void keepInOutput(Keep&& keep)
    {
        if (m_output == nullptr) return;
        data_abstraction::ListCandidates2D kept(m_output->getHeight(), m_output->getWidth());
        std::unique_ptr<data_abstraction::ICandidatesIterator<data_abstraction::Candidate2D>> it(
            m_output->createIterator());
        for (auto* c = it ? it->first() : nullptr; it && !it->isDone(); c = it->next()) {
            if (keep(static_cast<const data_abstraction::Candidate2D&>(*c))) kept.add(*c);
        }
        it.reset();
        *m_output = kept;
    }

    // "master", "slave" (or "unknown"): the prefix of this camera's
    // intermediate results and window names.
    const std::string& cameraWord() const;

    data_abstraction::VC_CAMERA m_camera;
    int32_t m_modalityIndex = -1;
    data_abstraction::ListCandidates2D m_inputCopy;
    data_abstraction::ICandidates2D* m_output = nullptr; // not owned
    const linemod::LineMod* m_detector = nullptr;
    data_abstraction::PhysicalROI m_zone;

private:
    std::unique_ptr<data_abstraction::ListCandidates2D> m_madeOutput;
};

} // namespace halvern_sdk::zarun
