/*
 * A descriptor builder for tests that logs each init, digest, computation and zone update into a
 * BuilderLog shared by every builder one factory makes. init and process return results preset in
 * that log. process keeps the master time stamp of its frame, and each computed descriptor carries
 * that stamp, so a test can see which frame a builder last digested. Every write the builders make
 * to the log holds the log's mutex.
 */
#pragma once
// A concrete descriptor builder for tests: it records what it is asked to do
// and stores TBRIEF or optical-flow descriptors that name the frame it last
// digested.

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "data_abstraction/Descriptors.h"
#include "zarun/shared_modules/DescriptorBuilder.h"

namespace halvern_sdk::test {

// What every builder of one factory did.
struct BuilderLog {
    // Locked by every builder method that writes to the log; tests read the fields directly.
    std::mutex mutex;
    int inits = 0;
    std::vector<uint64_t> digested;  // master time stamps, in order
    int computes = 0;
    int zoneUpdates = 0;
    data_abstraction::PhysicalROI lastZone;
    data_abstraction::ParameterSet lastParams;
    // Preset by a test to make init or process of every builder of the factory return a failure.
    RESULT initResult = RESULT_OK;
    RESULT processResult = RESULT_OK;
};

class RecordingBuilder : public zarun::appearance_descriptor::ConcreteDescriptorBuilder {
public:
    RecordingBuilder(int type, std::shared_ptr<BuilderLog> log) : m_type(type), m_log(std::move(log)) {}

    int getType() const override { return m_type; }
    RESULT init(const data_abstraction::ParameterSet& params, const data_abstraction::PhysicalROI& roi) override
    {
        std::lock_guard<std::mutex> lock(m_log->mutex);
        ++m_log->inits;
        m_log->lastParams = params;
        m_log->lastZone = roi;
        // The preset result is returned after the call is logged, so a failing init is still
        // counted.
        return m_log->initResult;
    }
    RESULT process(const zarun::FrameCache&, const data_abstraction::ZarunFrame& frame,
                   const data_abstraction::VC_CAMERA) override
    {
        std::lock_guard<std::mutex> lock(m_log->mutex);
        m_log->digested.push_back(frame.timeStamp[0]);
        // The stamp is kept even when processResult is a failure, so later descriptors name this
        // frame.
        m_stamp = frame.timeStamp[0];
        return m_log->processResult;
    }
    RESULT computeDescriptor(const zarun::FrameCache&, data_abstraction::Candidate3D& candidate,
                             const data_abstraction::VC_CAMERA camera) override
    {
        count();
        // The descriptor goes into the list of the given camera, and set's result is passed back.
        return candidate.descriptors[camera].set(*make());
    }
    RESULT computeDescriptor(const zarun::FrameCache&, data_abstraction::Candidate2D& candidate,
                             const data_abstraction::VC_CAMERA) override
    {
        count();
        return candidate.descriptors.set(*make());
    }
    RESULT updateZone(const data_abstraction::PhysicalROI& zone) override
    {
        std::lock_guard<std::mutex> lock(m_log->mutex);
        ++m_log->zoneUpdates;
        m_log->lastZone = zone;
        return RESULT_OK;
    }

private:
    void count()
    {
        std::lock_guard<std::mutex> lock(m_log->mutex);
        ++m_log->computes;
    }
    // A descriptor that names the last digested frame.
    std::shared_ptr<data_abstraction::Descriptor> make() const
    {
        if (m_type == data_abstraction::DESCRIPTOR_TBRIEF) {
            auto d = std::make_shared<data_abstraction::TBriefDescriptor>();
            // Only the low byte of the stamp fits, so 300 would be stored as 44.
            d->bits[0] = static_cast<uint8_t>(m_stamp);
            return d;
        }
        auto d = std::make_shared<data_abstraction::OpticalFlowDescriptor>();
        d->flow = {static_cast<float>(m_stamp), 0.0f};
        return d;
    }

    int m_type;
    std::shared_ptr<BuilderLog> m_log;
    uint64_t m_stamp = 0;
};

// A factory of recording builders for types 0 and 1.
inline zarun::DescriptorBuilder::Factory recordingFactory(std::shared_ptr<BuilderLog> log)
{
    return [log](int type) -> zarun::ConcreteDescriptorBuilderPtr {
        // Any other type gets an empty pointer.
        if (type != 0 && type != 1) {
            return {};
        }
        return std::make_shared<RecordingBuilder>(type, log);
    };
}

} // namespace halvern_sdk::test
