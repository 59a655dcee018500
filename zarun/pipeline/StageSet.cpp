/*
 * Turns a StageRecipe into owned stage modules and drives them through their life. build checks
 * the required keys, creates each stage through one resolved copy of the stage factories, merges
 * the pipeline's parameters into its modules' entries, then initialises the stages in recipe order
 * and both trajectories last. modulesOf maps a slot to its BaseModule pointers for initialisation
 * and listing, so a new Stage enumerator needs a case there and in createStage. reset fans most
 * stage resets out to std::async tasks and joins them all before the sequential ones run.
 */
#include "zarun/pipeline/StageSet.h"

#include <future>
#include <iostream>
#include <string>
#include <tuple>

#include "data_abstraction/ErrorReport.h"
#include "data_abstraction/InterRltWriter.h"
#include "zarun/object_detection/CandidateDetector.h"
#include "zarun/object_detection/OutlierRemover2D.h"
#include "zarun/object_detection/Segmentor.h"
#include "zarun/object_detection/candidate_detector/TemplateMatcherInterface.h"
#include "zarun/pipeline/StageCalls.h"
#include "zarun/shared_modules/PhysicalROIHandler.h"
#include "zarun/prediction/PredictionValidation.h"
#include "zarun/stereo/OutlierRemover3D.h"
#include "zarun/stereo/SparseStereo.h"
#include "zarun/stereo/dense_stereo/DenseStereo.h"
#include "zarun/tracking/ActionModule.h"
#include "zarun/tracking/CandidatePrioritization.h"
#include "zarun/tracking/ContextSupport.h"
#include "zarun/tracking/Tracker.h"
#include "zarun/tracking/TrueNegativeDetector.h"

namespace halvern_sdk::zarun {

using data_abstraction::ParameterSet;
using data_abstraction::PipelineModuleMap;

namespace {

// Both trajectories are initialised from this key's parameters, or from an empty set when the map
// lacks it.
const char* const TRAJECTORY_KEY = "visualization_param";

void reportInit(const char* context, const std::string& message)
{
    data_abstraction::reportMessage(context, message.c_str(), 2, std::cerr);
}

// An absent entry has an empty type, which no factory accepts.
std::string typeOf(const PipelineModuleMap& modules, const std::string& key)
{
    auto entry = modules.find(key);
    return entry == modules.end() ? std::string() : entry->second.type;
}

// The entry's parameters, or `none` when the map has no such entry (which
// gains none).
ParameterSet& paramsOf(PipelineModuleMap& modules, const std::string& key, ParameterSet& none)
{
    // find rather than operator[], so an absent key adds no entry and anything written into the
    // result lands in the caller's local `none`.
    auto entry = modules.find(key);
    return entry != modules.end() ? entry->second.params : none;
}

} // namespace

StageSet::StageSet(const StageRecipe& recipe) : m_recipe(recipe) {}

StageSet::~StageSet() = default;

// ---------------------------------------------------------------- build

RESULT StageSet::build(data_abstraction::PIPELINE_PARAMS& params, PIPELINE_STATE state, const ZarunCache& cache)
{
    // Each step returns early, so a missing key creates nothing, and stages made before a failed
    // creation stay in their slots with no parameters merged.
    if (const RESULT r = checkRequiredModules(params.modules); r != RESULT_OK) return r;
    if (const RESULT r = createStages(params.modules, state, cache); r != RESULT_OK) return r;
    // The merge comes before initialisation so each stage's init already sees the pipeline-level
    // parameters under its own key.
    inheritPipelineParameters(params);
    if (const RESULT r = initialiseStages(params.modules); r != RESULT_OK) return r;
    return initialiseTrajectories(params.modules);
}

RESULT StageSet::checkRequiredModules(const PipelineModuleMap& modules) const
{
    // Checked in recipe order and stopped at the first miss, so a map lacking several keys reports
    // only the earliest.
    for (const auto& [key, message] : m_recipe.required) {
        if (modules.count(key) == 0) {
            reportInit(m_recipe.context, message);
            return RESULT_BAD_PARAMETER;
        }
    }
    return RESULT_OK;
}

RESULT StageSet::createStages(const PipelineModuleMap& modules, PIPELINE_STATE state, const ZarunCache& cache)
{
    // Resolved once per build, so makers set during a build count only from the next one; the tap
    // reader is kept beside the modules it will read.
    const StageFactories make = resolvedStageFactories();
    tapState = make.tapState;
    bool complete = true;
    for (const StageRecipe::Creation& entry : m_recipe.creation) {
        // An optional creation whose key is absent is skipped without a report; with the key
        // present it is attempted like any other.
        if (entry.onlyWhenKeyPresent && modules.count(entry.key) == 0) continue;
        // An absent key gives "", which reaches the factory as the type.
        const std::string type = typeOf(modules, entry.key);
        if (createStage(entry.stage, type, make, state, cache)) continue;
        // An entry named "tracker" whose type is "Foo" reports "Cannot create tracker: Foo"; an
        // entry's own context takes precedence over the recipe's.
        reportInit(entry.context != nullptr ? entry.context : m_recipe.context,
                   "Cannot create " + std::string(entry.name) + ": " + type);
        // Under EndInit the first failure returns at once and later entries are never tried.
        if (m_recipe.onFailedCreation == StageRecipe::OnFailedCreation::EndInit) return RESULT_BAD_PARAMETER;
        // Under ReportEach every remaining entry is still tried; a failed optional entry is only
        // reported, while a failed mandatory one turns the final result into RESULT_BAD_PARAMETER.
        if (!entry.onlyWhenKeyPresent) complete = false;
    }
    return complete ? RESULT_OK : RESULT_BAD_PARAMETER;
}

bool StageSet::createStage(Stage stage, const std::string& type, const StageFactories& make, PIPELINE_STATE state,
                           const ZarunCache& cache)
{
    // Both cameras are attempted before the pair is judged.
    auto pair = [&](auto& slots, const auto& maker) {
        // Index 0 is the master and 1 the slave, matching every per-camera array of the set.
        const data_abstraction::VC_CAMERA cameras[2] = {data_abstraction::VC_MASTER, data_abstraction::VC_SLAVE};
        for (size_t c = 0; c < 2; ++c) slots[c] = maker(type, state, cameras[c], cache);
        // The pair counts as failed if either camera's maker gave null, though the other slot
        // keeps its module.
        return slots[0] != nullptr && slots[1] != nullptr;
    };
    auto single = [&](auto& slot, const auto& maker) {
        slot = maker(type, state, cache);
        return slot != nullptr;
    };
    switch (stage) {
    case Stage::PredictionValidator: return single(predictionValidator, make.predictionValidation);
    case Stage::Segmentors: return pair(segmentors, make.segmentor);
    case Stage::CandidateDetectors: return pair(candidateDetectors, make.candidateDetector);
    case Stage::OutlierRemovers2D: return pair(outlierRemovers2D, make.outlierRemover2D);
    case Stage::DenseStereo:
        // The dense-stereo family takes no state.
        denseStereo = make.denseStereo(type, 0, cache);
        // The state argument is not passed here; 0 goes in its place.
        return denseStereo != nullptr;
    case Stage::SparseStereo: return single(sparseStereo, make.sparseStereo);
    case Stage::OutlierRemover3D: return single(outlierRemover3D, make.outlierRemover3D);
    case Stage::CandidatePrioritization: return single(candidatePrioritization, make.candidatePrioritization);
    case Stage::ContextSupport: return single(contextSupport, make.contextSupport);
    case Stage::Tracker: return single(tracker, make.tracker);
    case Stage::TrueNegativeDetector: return single(trueNegativeDetector, make.trueNegativeDetector);
    case Stage::ActionModule0: return single(actionModules[0], make.actionModule);
    case Stage::ActionModule1: return single(actionModules[1], make.actionModule);
    }
    // Reached only for a value outside the enumerators, which then counts as a failed creation.
    return false;
}

void StageSet::inheritPipelineParameters(data_abstraction::PIPELINE_PARAMS& params) const
{
    for (const char* key : m_recipe.inheriting) {
        auto found = params.modules.find(key);
        // Without inheritingAddsEntries a missing key is passed over; with it operator[] adds a
        // default entry, so a stage later initialised from that key also receives the pipeline
        // parameters.
        if (found == params.modules.end() && !m_recipe.inheritingAddsEntries) continue;
        data_abstraction::PIPELINE_MODULE_PARAMS& entry =
            found != params.modules.end() ? found->second : params.modules[key];
        // Only an entry with no name takes the key as its name; a named entry keeps its own.
        if (m_recipe.inheritingAddsEntries && entry.name.empty()) entry.name = key;
        entry.params.merge(params.params);
    }
}

RESULT StageSet::initialiseStages(PipelineModuleMap& modules)
{
    // A stage reports its own cause.
    auto fails = [](auto* stage, ParameterSet& params) { return stage != nullptr && stage->init(params) != RESULT_OK; };
    // A null stage counts as success in `fails`, so slots the recipe leaves empty or optional
    // creations that were skipped are passed over rather than failing the build.
    for (const auto& [stage, key] : m_recipe.initialisation) {
        // A fresh empty set for each entry, so changes one stage makes to `none` cannot reach the
        // next.
        ParameterSet none;
        ParameterSet& params = paramsOf(modules, key, none);
        // Dense stereo is no BaseModule, so modulesOf gives it two nulls; it is initialised
        // through its own pointer instead.
        if (stage == Stage::DenseStereo) {
            if (fails(denseStereo.get(), params)) return RESULT_BAD_PARAMETER;
            continue;
        }
        // Both cameras of a per-camera slot get the same parameter set, master first; the first
        // failing init ends the whole build.
        for (BaseModule* module : modulesOf(stage)) {
            if (fails(module, params)) return RESULT_BAD_PARAMETER;
        }
    }
    return RESULT_OK;
}

RESULT StageSet::initialiseTrajectories(PipelineModuleMap& modules)
{
    ParameterSet none;
    // One parameter set serves both trajectories; the first failing init returns.
    ParameterSet& params = paramsOf(modules, TRAJECTORY_KEY, none);
    for (auto& trajectory : trajectories) {
        if (trajectory.init(params) != RESULT_OK) return RESULT_BAD_PARAMETER;
    }
    return RESULT_OK;
}

std::array<BaseModule*, 2> StageSet::modulesOf(Stage stage) const
{
    switch (stage) {
    case Stage::PredictionValidator: return {predictionValidator.get(), nullptr};
    case Stage::Segmentors: return {segmentors[0].get(), segmentors[1].get()};
    case Stage::CandidateDetectors: return {candidateDetectors[0].get(), candidateDetectors[1].get()};
    case Stage::OutlierRemovers2D: return {outlierRemovers2D[0].get(), outlierRemovers2D[1].get()};
    case Stage::DenseStereo: return {nullptr, nullptr}; // no BaseModule
    case Stage::SparseStereo: return {sparseStereo.get(), nullptr};
    case Stage::OutlierRemover3D: return {outlierRemover3D.get(), nullptr};
    case Stage::CandidatePrioritization: return {candidatePrioritization.get(), nullptr};
    case Stage::ContextSupport: return {contextSupport.get(), nullptr};
    case Stage::Tracker: return {tracker.get(), nullptr};
    case Stage::TrueNegativeDetector: return {trueNegativeDetector.get(), nullptr};
    case Stage::ActionModule0: return {actionModules[0].get(), nullptr};
    case Stage::ActionModule1: return {actionModules[1].get(), nullptr};
    }
    return {nullptr, nullptr};
}

// ---------------------------------------------------------------- reset and queries

RESULT StageSet::reset(const data_abstraction::PhysicalROI& roi)
{
    // The tasks capture `roi` by reference, which holds because every future is joined with get()
    // below before reset returns.
    std::vector<std::future<RESULT>> tasks;
    auto resetAsync = [&](auto* stage, const char* what) {
        if (stage == nullptr) return;
        // std::launch::async starts each reset on its own thread, up to twelve at once; guarded
        // turns a thrown exception into RESULT_FAILURE with a quiet report, so get() does not
        // rethrow it.
        tasks.push_back(std::async(std::launch::async, [stage, what, &roi] {
            return stage_calls::guarded(what, [&] { return stage->reset(roi); });
        }));
    };
    resetAsync(segmentors[0].get(), "Segmentor reset");
    resetAsync(segmentors[1].get(), "Segmentor reset");
    resetAsync(candidateDetectors[0].get(), "Candidate detector reset");
    resetAsync(candidateDetectors[1].get(), "Candidate detector reset");
    resetAsync(outlierRemovers2D[0].get(), "2-D outlier remover reset");
    resetAsync(outlierRemovers2D[1].get(), "2-D outlier remover reset");
    resetAsync(sparseStereo.get(), "Sparse stereo reset");
    resetAsync(outlierRemover3D.get(), "3-D outlier remover reset");
    resetAsync(candidatePrioritization.get(), "Candidate prioritization reset");
    resetAsync(contextSupport.get(), "Context support reset");
    resetAsync(tracker.get(), "Tracker reset");
    resetAsync(denseStereo.get(), "Dense stereo reset");
    RESULT failed = RESULT_OK;
    for (auto& task : tasks) {
        // Every task is awaited even after a failure, and each failure overwrites the last: a
        // slave segmentor giving RESULT_BAD_PARAMETER and the tracker giving RESULT_FAILURE make
        // reset return RESULT_FAILURE.
        const RESULT r = task.get();
        if (r != RESULT_OK) failed = r;
    }
    // After a parallel failure the action modules, the true-negative detector and the trajectories
    // are left as they were.
    if (failed != RESULT_OK) return failed;

    // These run one at a time, only after all parallel resets have finished.
    for (auto& module : actionModules) {
        if (module) ZARUN_CHECK(module->reset(roi));
    }
    if (trueNegativeDetector) ZARUN_CHECK(trueNegativeDetector->reset(roi));
    // Only the trajectories' candidate lists are cleared; what their init set up stays.
    for (auto& trajectory : trajectories) trajectory.candidates.clear();
    return RESULT_OK;
}

void StageSet::registerCallback(const EventCallback& callback)
{
    for (auto& module : actionModules) {
        // Empty action slots are skipped.
        if (module) module->registerCallback(callback);
    }
    // The detector's callback is a public member assigned directly, not passed through a
    // registration method.
    if (trueNegativeDetector) trueNegativeDetector->m_eventCallback = callback;
}

RESULT StageSet::getModules(std::vector<BaseModule*>& modules) const
{
    // Only slots in the listing are appended, even if others were created; a listed dense-stereo
    // slot contributes nothing, since modulesOf gives it only nulls.
    for (Stage stage : m_recipe.listing) {
        for (BaseModule* module : modulesOf(stage)) {
            if (module != nullptr) ZARUN_CHECK(module->getModules(modules));
        }
    }
    return RESULT_OK;
}

bool StageSet::tapInProgress() const
{
    // Empty until a build has resolved the factories, so before build no tap is ever reported.
    if (!tapState) return false;
    bool tap = false;
    for (const auto& module : actionModules) {
        // Only a state word of exactly 1 counts; each matching slot overwrites `tap`, so slot 1
        // decides when both are named "HarlemTap".
        if (module && module->getName() == "HarlemTap") tap = tapState(*module) == 1u;
    }
    return tap;
}

RESULT StageSet::getInfo(PIPELINE_INFO& info, MatcherOf matcherOf) const
{
    // Both detectors must exist before either is queried, so nothing in `info` changes in this
    // case.
    if (!candidateDetectors[0] || !candidateDetectors[1]) return RESULT_FAILURE;
    // A master without a matcher is reported and its scale fields in `info` keep what they held,
    // while the slave is still read.
    if (const TemplateMatcherInterface* master = matcherOf(candidateDetectors[0].get())) {
        std::tie(info.masterMinScale, info.masterMaxScale) = master->getScaleRange();
    } else {
        ZARUN_REPORT_ERROR(data_abstraction::failedCalleeMessage(RESULT_FAILURE, __FILE__, __LINE__));
    }
    const TemplateMatcherInterface* slave = matcherOf(candidateDetectors[1].get());
    // The master's range, if already written, stays in `info` when the slave fails.
    if (slave == nullptr) {
        ZARUN_REPORT_ERROR(data_abstraction::failedCalleeMessage(RESULT_FAILURE, __FILE__, __LINE__));
        return RESULT_FAILURE;
    }
    std::tie(info.slaveMinScale, info.slaveMaxScale) = slave->getScaleRange();
    return RESULT_OK;
}

void StageSet::writeRows2D(data_abstraction::InterRltWriter& results, const PhysicalROIHandler& handler,
                           const std::array<data_abstraction::ICandidates2D*, 2>& survivors) const
{
    // Tags are indexed by camera, master first, like `cameras` below.
    const char* const detectorTags[2] = {"FCD_M", "FCD_S"};
    const char* const removerTags[2] = {"OR2_M", "OR2_S"};
    const data_abstraction::VC_CAMERA cameras[2] = {data_abstraction::VC_MASTER, data_abstraction::VC_SLAVE};
    for (size_t c = 0; c < 2; ++c) {
        const data_abstraction::ICandidates2D* detections =
            candidateDetectors[c] ? candidateDetectors[c]->getOutput() : nullptr;
        // A detector with no output writes no row.
        if (detections != nullptr) results.insertRlt(handler, detectorTags[c], *detections, cameras[c]);
    }
    for (size_t c = 0; c < 2; ++c) {
        if (survivors[c] != nullptr) results.insertRlt(handler, removerTags[c], *survivors[c], cameras[c]);
    }
    for (size_t c = 0; c < 2; ++c) {
        // The removers' own exports come after all survivor rows, so the rows run detectors,
        // survivors, then exports.
        if (outlierRemovers2D[c]) outlierRemovers2D[c]->exportTaggedResults(results, removerTags[c]);
    }
}

} // namespace halvern_sdk::zarun
