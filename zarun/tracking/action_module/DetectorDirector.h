#pragma once
// What the steady and flick detector directors share: several detectors of
// one family run on the same frame ("additional_module_" 1, 2, ...; each gets
// the director's keys where it lacks them), and the first, in configuration
// order, whose state differs from the director's decides the director's new
// state and position. Runs on its owner's thread.
//
// `Detector` is the family's base class (a public m_state and m_position);
// `Traits` gives the family's
//   kIdleState           the state after init,
//   kFamilyName          the name in the unknown-type report,
//   builds(type)         whether the factory may be asked for `type`,
//   kPositionFromEvery   whether every detector up to the deciding one leaves
//                        its position (else only the deciding one does).

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "data_abstraction/PipelineParams.h"
#include "zarun/scales/utils/Environment.h"
#include "zarun/tracking/ActionModule.h"

namespace halvern_sdk::zarun {

template <typename Detector, typename Traits>
class DetectorDirector : public Detector {
public:
    DetectorDirector(std::string name, PIPELINE_STATE state, const ZarunCache& cache)
        : Detector(std::move(name), state, cache)
    {
    }

    // Every entry must name a detector of the family the factory builds; else -2.
    RESULT initImpl(data_abstraction::ParameterSet& params) override
    {
        this->m_state = Traits::kIdleState;
        m_detectors.clear();
        m_count = 0;
        int count = 0;
        ZARUN_CHECK(utils::countSubmodules(params, count));

        std::vector<std::shared_ptr<Detector>> detectors(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) {
            data_abstraction::PIPELINE_MODULE_PARAMS entry;
            ZARUN_CHECK(utils::getSubmoduleParams(i, params, entry));
            std::shared_ptr<ActionModule> module;
            if (Traits::builds(entry.type)) {
                module = ActionModule::create(entry.type, this->getState(), this->getCache());
            }
            // The factory also builds modules of the other action families;
            // only one of this family has the state this director reads.
            auto detector = std::dynamic_pointer_cast<Detector>(module);
            if (!detector) {
                ZARUN_REPORT_ERROR(std::string("No ") + Traits::kFamilyName + " of type \"" + entry.type + "\"");
                ZARUN_CHECK(RESULT_BAD_PARAMETER);
            }
            ZARUN_CHECK(detector->initImpl(entry.params));
            detectors[static_cast<size_t>(i)] = std::move(detector);
        }
        m_detectors = std::move(detectors);
        m_count = count;
        return RESULT_OK;
    }

    RESULT processImpl(const data_abstraction::ZarunFrame& frame,
                       const data_abstraction::ITrackerCandidates& candidates,
                       data_abstraction::ParameterSet* intermediateResults) override
    {
        for (const auto& detector : m_detectors) {
            detector->m_state = this->m_state;
        }
        RESULT last = RESULT_OK;
        for (const auto& detector : m_detectors) {
            last = detector->processImpl(frame, candidates, intermediateResults);
        }
        ZARUN_CHECK(last);
        for (const auto& detector : m_detectors) {
            if (Traits::kPositionFromEvery) {
                this->m_position = detector->m_position;
            }
            if (detector->m_state != this->m_state) {
                this->m_position = detector->m_position;
                this->m_state = detector->m_state;
                break;
            }
        }
        return RESULT_OK;
    }

    RESULT resetImpl(const data_abstraction::PhysicalROI& roi) override
    {
        Detector::resetImpl(roi);
        for (const auto& detector : m_detectors) {
            ZARUN_CHECK(detector->reset(roi));
        }
        return RESULT_OK;
    }

    RESULT visualize(const data_abstraction::ZarunFrame& frame,
                     data_abstraction::ParameterSet& intermediateResults) override
    {
        std::unique_lock<std::mutex> lock = this->lockAgainstWorker();
        for (const auto& detector : m_detectors) {
            detector->visualize(frame, intermediateResults);
        }
        return RESULT_OK;
    }

    const std::vector<std::shared_ptr<Detector>>& detectors() const { return m_detectors; }

private:
    std::vector<std::shared_ptr<Detector>> m_detectors;
    int m_count = 0;
};

} // namespace halvern_sdk::zarun
