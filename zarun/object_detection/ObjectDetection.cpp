// The factories of the per-camera object-detection families: each compares
// the configured type string exactly with its table, in the family's order.

#include "zarun/object_detection/candidate_detector/ArTagCandDetector.h"
#include "zarun/object_detection/CandidateDetector.h"
#include "zarun/object_detection/candidate_detector/TemplateMatcherInterface.h"
#include "zarun/object_detection/segmentor/FGCBuilder.h"
#include "zarun/object_detection/Segmentor.h"
#include "zarun/pipeline/TypeFactory.h"

namespace halvern_sdk::zarun {

using data_abstraction::VC_CAMERA;

namespace {

// `Base` sets the pointer type the table stores, so each member's unique_ptr converts to a pointer
// to the family's base class.
template <typename Member, typename Base>
std::unique_ptr<Base> makeDetector(PIPELINE_STATE state, VC_CAMERA camera, const ZarunCache& cache)
{
    return std::make_unique<Member>(state, camera, cache);
}

// Unlike the detector makers, the FGC builder's constructor takes the type string as its first
// argument.
std::unique_ptr<Segmentor> makeFgcBuilder(const std::string& type, PIPELINE_STATE state, VC_CAMERA camera,
                                          const ZarunCache& cache)
{
    return std::make_unique<FGCBuilder>(type, state, camera, cache);
}

} // namespace

std::unique_ptr<Segmentor> Segmentor::create(const std::string& type, PIPELINE_STATE state, VC_CAMERA camera,
                                             const ZarunCache& cache)
{
    // A function-local static, built on the first call and shared by later calls. C++ initialises
    // it only once, even when both cameras' threads reach it together.
    static const TypeFactory<Segmentor, const std::string&, PIPELINE_STATE, VC_CAMERA, const ZarunCache&> factory({
        {"STACKED_FGC", makeFgcBuilder},
    });
    // `type` is passed twice: once as the key to look up, and once as the first argument for the
    // maker.
    std::unique_ptr<Segmentor> segmentor = factory.create(type, type, state, camera, cache);
    // Only this factory reports an unknown type; the candidate-detector factory below returns null
    // silently.
    if (!segmentor) ZARUN_REPORT_ERROR("Specified Segmentor is not defined");
    return segmentor;
}

std::unique_ptr<CandidateDetector> CandidateDetector::create(const std::string& type, PIPELINE_STATE state,
                                                             VC_CAMERA camera, const ZarunCache& cache)
{
    static const TypeFactory<CandidateDetector, PIPELINE_STATE, VC_CAMERA, const ZarunCache&> factory({
        {"TEMPLATE_MATCHER", makeDetector<TemplateMatcherInterface, CandidateDetector>},
        {"ARTAG", makeDetector<ArTagCandDetector, CandidateDetector>},
    });
    // Only the exact strings "TEMPLATE_MATCHER" and "ARTAG" match; case or spacing variants give
    // null.
    return factory.create(type, state, camera, cache);
}

} // namespace halvern_sdk::zarun
