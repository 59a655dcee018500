/*
 * Attaches appearance descriptors through one concrete builder per (camera, type) slot, created
 * lazily by a replaceable factory. A builder is created on its slot's first descriptor request,
 * using the parameters from init and the current ROI, and digests the request's frame at once.
 * After that, process hands each new frame to every existing builder in parallel. The module
 * remembers the last frame fully digested so that the same frame is not digested twice. Per-slot
 * mutexes guard the creation and reading of builders, m_mutex serialises process against reset,
 * and reset empties every slot so the next requests create fresh builders.
 */
#include "zarun/shared_modules/DescriptorBuilder.h"

#include <exception>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "zarun/shared_modules/FrameBuffers.h"
#include "zarun/shared_modules/OpticalFlowDescriptorBuilder.h"
#include "zarun/shared_modules/PhysicalROIHandler.h"
#include "zarun/shared_modules/TBriefDescriptorBuilder.h"
#include "zarun/shared_modules/ZarunCache.h"

namespace halvern_sdk::zarun {

using data_abstraction::Candidate2D;
using data_abstraction::Candidate3D;
using data_abstraction::ParameterSet;
using data_abstraction::PhysicalROI;
using data_abstraction::VC_CAMERA;
using data_abstraction::ZarunFrame;

ConcreteDescriptorBuilderPtr createConcreteDescriptorBuilder(int type)
{
    // An unknown type returns an empty pointer, which obtainBuilderLocked turns into
    // RESULT_NOT_IMPLEMENTED.
    switch (type) {
    case data_abstraction::DESCRIPTOR_TBRIEF:
        return std::make_shared<appearance_descriptor::TBriefDescriptorBuilder>();
    case data_abstraction::DESCRIPTOR_OPTICAL_FLOW:
        return std::make_shared<appearance_descriptor::OpticalFlowDescriptorBuilder>();
    default:
        return {};
    }
}

DescriptorBuilder::DescriptorBuilder() : m_factory(createConcreteDescriptorBuilder) {}

DescriptorBuilder::DescriptorBuilder(Factory factory)
    : m_factory(factory ? std::move(factory) : Factory(createConcreteDescriptorBuilder))
{
}

RESULT DescriptorBuilder::init(const ParameterSet& params)
{
    if (!params.empty()) {
        m_params = params;
    }
    return RESULT_OK;
}

RESULT DescriptorBuilder::checkSlot(int camera, int type) const
{
    if (camera < 0 || camera >= CAMERAS || type < 0 || type >= TYPES) {
        ZARUN_REPORT_ERROR("No descriptor builder slot for camera " + std::to_string(camera) +
                           " and descriptor type " + std::to_string(type));
        return RESULT_BAD_PARAMETER;
    }
    return RESULT_OK;
}

RESULT DescriptorBuilder::obtainBuilderLocked(const FrameCache& frameCache, const ZarunFrame& frame, int type,
                                              VC_CAMERA camera, ConcreteDescriptorBuilderPtr& builder)
{
    // An existing builder is returned as it is, with no new init and no new digest of `frame`.
    builder = m_builders[camera][type];
    if (builder) {
        return RESULT_OK;
    }
    builder = m_factory(type);
    if (!builder) {
        ZARUN_REPORT_ERROR("No descriptor builder for descriptor type " + std::to_string(type));
        return RESULT_NOT_IMPLEMENTED;
    }
    // A builder whose init or process fails stays in its slot and is not
    // initialised again.
    m_builders[camera][type] = builder;
    // New builders take the parameters and ROI held at this moment, so init and process (which
    // updates m_roi) should come before the first request.
    RESULT result = builder->init(m_params, m_roi);
    if (result == RESULT_OK) {
        result = builder->process(frameCache, frame, camera);
    }
    return result;
}

RESULT DescriptorBuilder::computeDescriptor2D(const FrameCache& frameCache, const ZarunFrame& frame, int type,
                                              Candidate2D& candidate, VC_CAMERA camera, bool force)
{
    if (const RESULT r = checkSlot(camera, type); r != RESULT_OK) {
        return r;
    }
    // This check runs before the lock and before any builder lookup. A candidate that already
    // holds a descriptor therefore never triggers builder creation here, unlike in the 3-D path.
    if (candidate.descriptors.get(type) && !force) {
        return RESULT_OK;
    }
    // The lock is held through computeDescriptor as well, so 2-D computations of one slot never
    // overlap.
    std::lock_guard<std::mutex> lock(m_builderMutexes[camera][type]);
    try {
        ConcreteDescriptorBuilderPtr builder;
        const RESULT result = obtainBuilderLocked(frameCache, frame, type, camera, builder);
        if (result != RESULT_OK) {
            return result;
        }
        // The builder reports its own failures.
        builder->computeDescriptor(frameCache, candidate, camera);
    } catch (const std::exception& e) {
        ZARUN_REPORT_ERROR(std::string("Descriptor computation failed: ") + e.what());
        return RESULT_FAILURE;
    }
    return RESULT_OK;
}

RESULT DescriptorBuilder::computeDescriptor3D(const FrameCache& frameCache, const ZarunFrame& frame, int type,
                                              Candidate3D& candidate, VC_CAMERA camera, bool force)
{
    if (const RESULT r = checkSlot(camera, type); r != RESULT_OK) {
        return r;
    }
    try {
        ConcreteDescriptorBuilderPtr builder;
        {
            // Only the creation is guarded: two first uses of a slot from
            // different threads must not both create and store a builder.
            std::lock_guard<std::mutex> lock(m_builderMutexes[camera][type]);
            const RESULT result = obtainBuilderLocked(frameCache, frame, type, camera, builder);
            if (result != RESULT_OK) {
                return result;
            }
        }
        // 3-D candidates keep one descriptor list per camera, so the existence check is made on
        // that camera's list.
        if (candidate.descriptors[camera].get(type) && !force) {
            return RESULT_OK;
        }
        builder->computeDescriptor(frameCache, candidate, camera);
    } catch (const std::exception& e) {
        ZARUN_REPORT_ERROR(std::string("Descriptor computation failed: ") + e.what());
        return RESULT_FAILURE;
    }
    return RESULT_OK;
}

RESULT DescriptorBuilder::process(const ZarunCache& cache)
{
    if (!cache.m_remappedFrameBuffer || cache.m_remappedFrameBuffer->buffer.empty() || !cache.m_frameCache) {
        ZARUN_REPORT_ERROR("No rectified frame to build descriptors from");
        return RESULT_FAILURE;
    }

    // Held for the whole digest, so reset cannot empty the slots while tasks are being gathered.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (cache.m_physicalRoiHandler) {
        const PhysicalROI& current = cache.m_physicalRoiHandler->getRoi();
        if (!(current == m_roi)) {
            m_roi = current;
        }
    }

    // The frame is copied by value because each task below captures it.
    const ZarunFrame frame = cache.m_remappedFrameBuffer->buffer.front();
    // Keyed on a digested frame, so that a first frame with time stamp 0 is
    // not taken for one seen already.
    if (m_digested && frame.timeStamp[0] == m_lastFrame.timeStamp[0]) {
        return RESULT_OK;
    }

    const FrameCache& frameCache = *cache.m_frameCache;
    std::vector<std::future<RESULT>> tasks;
    try {
        for (int camera = 0; camera < CAMERAS; ++camera) {
            for (int type = 0; type < TYPES; ++type) {
                // Under the slot's lock: a first descriptor computation may
                // be storing the slot's builder.
                ConcreteDescriptorBuilderPtr builder = getBuilder(camera, type);
                if (!builder) {
                    continue;
                }
                // Capturing the builder by shared pointer keeps it alive for the task even if its
                // slot is emptied. frameCache is captured by reference, which holds because every
                // future is waited on before the function returns.
                tasks.push_back(std::async(std::launch::async, [builder, &frameCache, frame, camera]() {
                    try {
                        return builder->process(frameCache, frame, static_cast<VC_CAMERA>(camera));
                    } catch (const std::exception& e) {
                        ZARUN_REPORT_ERROR(std::string("Descriptor builder failed: ") + e.what());
                    } catch (...) {
                        ZARUN_REPORT_ERROR("Descriptor builder failed");
                    }
                    return RESULT_FAILURE;
                }));
            }
        }
    } catch (const std::exception& e) {
        // No thread for a task: the tasks started already finish before
        // their futures go, and the frame counts as not digested.
        ZARUN_REPORT_ERROR(std::string("Descriptor builder tasks could not start: ") + e.what());
        return RESULT_FAILURE;
    }

    RESULT result = RESULT_OK;
    // Every future is waited on, even after a failure, so no task outlives the call. Only the
    // first non-OK result is kept.
    for (std::future<RESULT>& task : tasks) {
        const RESULT r = task.get();
        if (result == RESULT_OK && r != RESULT_OK) {
            result = r;
        }
    }
    // A frame is recorded only on full success, so a frame with a failing builder is digested
    // again on the next call.
    if (result == RESULT_OK) {
        m_lastFrame = frame;
        m_digested = true;
    }
    return result;
}

// Unlike process, this does not take m_mutex and does not update m_roi. It reaches the builders
// only through getBuilder's per-slot locks.
RESULT DescriptorBuilder::updateROI(RemappedFrameBuffer& ring, const FrameCache& frameCache,
                                    const PhysicalROIHandler& handler)
{
    for (int camera = 0; camera < CAMERAS; ++camera) {
        for (int type = 0; type < TYPES; ++type) {
            const ConcreteDescriptorBuilderPtr builder = getBuilder(camera, type);
            // Only optical-flow builders are re-targeted here; the other types keep their digested
            // state.
            if (!builder || builder->getType() != data_abstraction::DESCRIPTOR_OPTICAL_FLOW) {
                continue;
            }
            try {
                builder->updateZone(handler.getRoi());
                if (!ring.buffer.empty()) {
                    builder->process(frameCache, ring.buffer.front(), static_cast<VC_CAMERA>(camera));
                }
            } catch (const std::exception& e) {
                ZARUN_REPORT_ERROR(std::string("Descriptor builder failed: ") + e.what());
            }
        }
    }
    return RESULT_OK;
}

RESULT DescriptorBuilder::reset(const PhysicalROI& roi)
{
    // The locks are taken m_mutex first, then one slot mutex at a time, each released before the
    // next is taken.
    std::lock_guard<std::mutex> lock(m_mutex);
    for (int camera = 0; camera < CAMERAS; ++camera) {
        for (int type = 0; type < TYPES; ++type) {
            std::lock_guard<std::mutex> slot(m_builderMutexes[camera][type]);
            m_builders[camera][type].reset();
        }
    }
    m_roi = roi;
    return RESULT_OK;
}

ConcreteDescriptorBuilderPtr DescriptorBuilder::getBuilder(int camera, int type) const
{
    // An out-of-range slot gives an empty pointer without a report, unlike checkSlot.
    if (camera < 0 || camera >= CAMERAS || type < 0 || type >= TYPES) {
        return {};
    }
    // The slot mutexes are mutable, which lets this const accessor lock one while copying the
    // pointer.
    std::lock_guard<std::mutex> slot(m_builderMutexes[camera][type]);
    return m_builders[camera][type];
}

} // namespace halvern_sdk::zarun
