#pragma once
// The detection stages of a tracking pipeline, and what such a pipeline does
// with them as a whole: test its module map for the required keys, create
// the stages through the stage factories, hand its own parameters down to
// them, initialise them with the two display trajectories, reset them, pass
// its event callback on, list them and read the detectors' scale ranges.
//
// A pipeline describes its stages once, in a StageRecipe: the keys it
// requires and the report for each, the stages it creates in creation order
// with the names its reports give them, the keys that inherit its
// parameters, the initialisation order and the order getModules lists them
// in. A stage its recipe leaves out stays null.
//
// Threads: the owning pipeline's, one call at a time, never while its
// workers run a frame; reset runs the stages' own resets on tasks of its own
// and waits for all of them.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "data_abstraction/Candidates.h"
#include "data_abstraction/PipelineParams.h"
#include "data_abstraction/TrajectoryCandidates3D.h"
#include "zarun/api/ZarunTypes.h"
#include "zarun/pipeline/StageFactories.h"

namespace halvern_sdk::data_abstraction {
class ICandidates2D;
class InterRltWriter;
}

namespace halvern_sdk::zarun {

class BaseModule;
class PhysicalROIHandler;
class TemplateMatcherInterface;

// One slot of the set; a per-camera slot holds the master's and the slave's.
enum class Stage : uint8_t {
    PredictionValidator,
    Segmentors,
    CandidateDetectors,
    OutlierRemovers2D,
    DenseStereo,
    SparseStereo,
    OutlierRemover3D,
    CandidatePrioritization,
    ContextSupport,
    Tracker,
    TrueNegativeDetector,
    ActionModule0,
    ActionModule1,
};

struct StageRecipe {
    // A key the module map must hold, and the report when it does not.
    struct Required {
        const char* key;
        const char* message;
    };
    // A stage made from the type string of `key`. A factory that gives null
    // is reported as "Cannot create " + name + ": " + type (one report for
    // both cameras of a per-camera slot).
    struct Creation {
        Stage stage;
        const char* key;
        const char* name;
        bool onlyWhenKeyPresent = false;
        const char* context = nullptr; // of the report; null: the recipe's
    };
    // A stage initialised with the parameters of `key` (an empty set when
    // the map has no such entry); a stage that was not made is passed over.
    struct Initialisation {
        Stage stage;
        const char* key;
    };
    enum class OnFailedCreation {
        // The first stage that cannot be made ends the initialisation.
        EndInit,
        // Every stage that cannot be made is reported; the initialisation
        // then fails when one made whatever the map holds is missing, and
        // goes on without one made only for a present key.
        ReportEach,
    };

    const char* context; // of every initialisation report
    std::span<const Required> required;
    std::span<const Creation> creation;
    OnFailedCreation onFailedCreation;
    std::span<const char* const> inheriting;
    // A key of `inheriting` the map lacks gets an entry of its own first.
    bool inheritingAddsEntries;
    std::span<const Initialisation> initialisation;
    std::span<const Stage> listing;
};

class StageSet {
public:
    // The recipe lives as long as the set (a constant of its pipeline).
    explicit StageSet(const StageRecipe& recipe);
    // Frees the stages; the owning pipeline has stopped every thread that
    // runs them.
    ~StageSet();

    StageSet(const StageSet&) = delete;
    StageSet& operator=(const StageSet&) = delete;

    // The initialisation up to the pipeline's own steps: required keys,
    // creation, the pipeline's parameters merged into its modules' (their
    // own keys win), the stages' init in the recipe's order, then both
    // trajectories from "visualization_param". 0, or -2 after the recipe's
    // report (a stage or trajectory whose init fails reports its own cause).
    RESULT build(data_abstraction::PIPELINE_PARAMS& params, PIPELINE_STATE state, const ZarunCache& cache);

    // The stages' resets with `roi`: every stage but the validator, the
    // action modules and the true-negative detector at once, each on a task
    // of its own; when any fails, the last failure in slot order, with no
    // report but a thrown exception's. Then the action modules (slot 0
    // first) and the true-negative detector, one after another, a failure
    // reported and returned; then both trajectories are emptied.
    RESULT reset(const data_abstraction::PhysicalROI& roi);

    // The action modules get a copy, and so does the true-negative
    // detector's event callback.
    void registerCallback(const EventCallback& callback);

    // Appends the stages in the recipe's listing order; the first failure is
    // reported and returned.
    RESULT getModules(std::vector<BaseModule*>& modules) const;

    // An action module named "HarlemTap" is in the middle of a tap (the last
    // such slot decides).
    bool tapInProgress() const;

    // The template-scale ranges of both candidate detectors into bytes 40
    // to 55 of `info`: -1 with no report when either detector is missing;
    // a detector without its template matcher is reported, the master's
    // then goes on and the slave's ends with -1. `matcherOf` is the owning
    // pipeline's view of a detector's template matcher.
    using MatcherOf = const TemplateMatcherInterface* (*)(const CandidateDetector*);
    RESULT getInfo(PIPELINE_INFO& info, MatcherOf matcherOf) const;

    // The results-file rows of the 2-D stages: "FCD_M" and "FCD_S" with each
    // candidate detector's latest output, "OR2_M" and "OR2_S" with
    // `survivors` (the 2-D removers' lists, master first), then the same
    // tags again through each 2-D remover's own export.
    void writeRows2D(data_abstraction::InterRltWriter& results, const PhysicalROIHandler& handler,
                     const std::array<data_abstraction::ICandidates2D*, 2>& survivors) const;

    // Null where the recipe makes no such stage, or before build.
    std::unique_ptr<PredictionValidation> predictionValidator;
    std::array<std::unique_ptr<Segmentor>, 2> segmentors; // master, slave
    std::array<std::unique_ptr<CandidateDetector>, 2> candidateDetectors;
    std::array<std::unique_ptr<OutlierRemover2D>, 2> outlierRemovers2D;
    std::unique_ptr<DenseStereo> denseStereo;
    std::unique_ptr<SparseStereo> sparseStereo;
    std::unique_ptr<OutlierRemover3D> outlierRemover3D;
    std::unique_ptr<CandidatePrioritization> candidatePrioritization;
    std::unique_ptr<ContextSupport> contextSupport;
    std::unique_ptr<Tracker> tracker;
    std::unique_ptr<TrueNegativeDetector> trueNegativeDetector;
    std::array<std::unique_ptr<ActionModule>, 2> actionModules;
    // From the stage factories in use at build.
    std::function<uint32_t(const ActionModule&)> tapState;
    std::array<data_abstraction::TrajectoryCandidates3D, 2> trajectories;

private:
    RESULT checkRequiredModules(const data_abstraction::PipelineModuleMap& modules) const;
    RESULT createStages(const data_abstraction::PipelineModuleMap& modules, PIPELINE_STATE state,
                        const ZarunCache& cache);
    bool createStage(Stage stage, const std::string& type, const StageFactories& make, PIPELINE_STATE state,
                     const ZarunCache& cache);
    void inheritPipelineParameters(data_abstraction::PIPELINE_PARAMS& params) const;
    RESULT initialiseStages(data_abstraction::PipelineModuleMap& modules);
    RESULT initialiseTrajectories(data_abstraction::PipelineModuleMap& modules);
    // The modules of a slot (the second null for a single stage; both null
    // for dense stereo, which is no BaseModule).
    std::array<BaseModule*, 2> modulesOf(Stage stage) const;

    const StageRecipe& m_recipe;
};

} // namespace halvern_sdk::zarun
