#pragma once
// Where the tracking pipelines' stage sets (StageSet) take their stage
// modules from: each family's create(). Tests replace single makers with
// doubles of the family bases; an empty maker keeps the family's own factory.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "data_abstraction/FrameRecords.h"
#include "zarun/api/ZarunTypes.h"

namespace halvern_sdk::zarun {

class ZarunCache;
class PredictionValidation;
class Segmentor;
class CandidateDetector;
class OutlierRemover2D;
class DenseStereo;
class SparseStereo;
class OutlierRemover3D;
class CandidatePrioritization;
class ContextSupport;
class Tracker;
class TrueNegativeDetector;
class ActionModule;

struct StageFactories {
    template <typename Module>
    using Maker = std::function<std::unique_ptr<Module>(const std::string&, PIPELINE_STATE, const ZarunCache&)>;
    template <typename Module>
    using CameraMaker = std::function<std::unique_ptr<Module>(const std::string&, PIPELINE_STATE,
                                                              data_abstraction::VC_CAMERA, const ZarunCache&)>;

    Maker<PredictionValidation> predictionValidation;
    CameraMaker<Segmentor> segmentor;
    CameraMaker<CandidateDetector> candidateDetector;
    CameraMaker<OutlierRemover2D> outlierRemover2D;
    std::function<std::unique_ptr<DenseStereo>(const std::string&, int, const ZarunCache&)> denseStereo;
    Maker<SparseStereo> sparseStereo;
    Maker<OutlierRemover3D> outlierRemover3D;
    Maker<CandidatePrioritization> candidatePrioritization;
    Maker<ContextSupport> contextSupport;
    Maker<Tracker> tracker;
    Maker<TrueNegativeDetector> trueNegativeDetector;
    Maker<ActionModule> actionModule;
    // The state word of an action module named "HarlemTap" (1 while a tap is
    // in progress). Empty: the tap module's own.
    std::function<uint32_t(const ActionModule&)> tapState;
};

// The makers in use, with every empty one filled from the families.
StageFactories resolvedStageFactories();

// Takes effect at the next pipeline initialisation. Not synchronised: set
// while no pipeline is being initialised or run.
void setStageFactories(StageFactories factories);

} // namespace halvern_sdk::zarun
