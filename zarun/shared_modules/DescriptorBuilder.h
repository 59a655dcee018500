#pragma once
// The appearance-descriptor module: attaches appearance descriptors (TBRIEF,
// optical flow) to 2-D and 3-D candidates on request of any stage. For every
// camera and descriptor type it keeps one concrete builder, created on first
// use, that holds what the computation needs of the current frame; once per
// frame every existing builder digests the newest rectified frame.

#include <array>
#include <functional>
#include <memory>
#include <mutex>

#include "data_abstraction/Candidates.h"
#include "data_abstraction/ErrorReport.h"
#include "data_abstraction/FrameRecords.h"
#include "data_abstraction/ParameterSet.h"
#include "zarun/shared_modules/FrameCache.h"
#include "zarun/shared_modules/SharedModule.h"

namespace halvern_sdk::zarun {
class ZarunCache;
class PhysicalROIHandler;
struct RemappedFrameBuffer;
} // namespace halvern_sdk::zarun

namespace halvern_sdk::zarun::appearance_descriptor {

// One descriptor type for one camera. An instance serves the camera of its
// slot only: every process and computeDescriptor call passes that camera.
class ConcreteDescriptorBuilder {
public:
    virtual ~ConcreteDescriptorBuilder() = default;
    // The descriptor type number it builds.
    virtual int getType() const = 0;
    virtual RESULT init(const data_abstraction::ParameterSet& params,
                        const data_abstraction::PhysicalROI& roi) = 0;
    // Digests one frame of one camera.
    virtual RESULT process(const FrameCache& frameCache, const data_abstraction::ZarunFrame& frame,
                           const data_abstraction::VC_CAMERA camera) = 0;
    // Stores a descriptor in the candidate's list of that camera.
    virtual RESULT computeDescriptor(const FrameCache& frameCache, data_abstraction::Candidate3D& candidate,
                                     const data_abstraction::VC_CAMERA camera) = 0;
    virtual RESULT computeDescriptor(const FrameCache& frameCache, data_abstraction::Candidate2D& candidate,
                                     const data_abstraction::VC_CAMERA camera) = 0;
    // Re-targets a builder that depends on the interaction zone to the zone
    // and forgets what it digested; the builders that do not depend on it
    // keep everything.
    virtual RESULT updateZone(const data_abstraction::PhysicalROI& /*zone*/) { return RESULT_OK; }
};

} // namespace halvern_sdk::zarun::appearance_descriptor

namespace halvern_sdk::zarun {

using ConcreteDescriptorBuilderPtr = std::shared_ptr<appearance_descriptor::ConcreteDescriptorBuilder>;

// A new builder of descriptor type `type`, or an empty pointer for a type
// that has no builder.
ConcreteDescriptorBuilderPtr createConcreteDescriptorBuilder(int type);

// Threads: computeDescriptor2D and computeDescriptor3D are called by the
// per-camera workers at once. Each slot (camera, type) has its own mutex,
// held while its builder is created and digests its first frame; the 2-D
// call holds it for the whole computation, the 3-D call computes outside it,
// so a concrete builder's computeDescriptor must allow overlapping calls.
// process, updateROI and reset run on the frame thread while no stage
// computes descriptors; process and reset take m_mutex.
class DescriptorBuilder : public SharedModule {
public:
    using Factory = std::function<ConcreteDescriptorBuilderPtr(int type)>;

    DescriptorBuilder();
    // Creates its builders with `factory` instead of
    // createConcreteDescriptorBuilder (a seam for tests).
    explicit DescriptorBuilder(Factory factory);
    ~DescriptorBuilder() override = default;

    // Keeps a copy of a non-empty parameter set for the builders it creates;
    // an empty set keeps the previous one. Always 0.
    RESULT init(const data_abstraction::ParameterSet& params);

    // Stores a descriptor of `type` in the candidate unless it holds one and
    // `force` is false. A builder created here first digests `frame`; a
    // failure of its init or process is returned. RESULT_BAD_PARAMETER
    // (reported) for a camera or type outside 0..1, RESULT_NOT_IMPLEMENTED
    // (reported) when no builder exists for the type.
    RESULT computeDescriptor2D(const FrameCache& frameCache, const data_abstraction::ZarunFrame& frame,
                               int type, data_abstraction::Candidate2D& candidate,
                               data_abstraction::VC_CAMERA camera, bool force);
    RESULT computeDescriptor3D(const FrameCache& frameCache, const data_abstraction::ZarunFrame& frame,
                               int type, data_abstraction::Candidate3D& candidate,
                               data_abstraction::VC_CAMERA camera, bool force);

    // Once per frame: every existing builder digests the newest rectified
    // frame of the cache, in parallel; a frame already digested is skipped.
    // The first failing builder's result is returned and the frame counts as
    // not digested.
    RESULT process(const ZarunCache& cache);

    // After a zone move: the zone-dependent builders take the handler's
    // current zone and digest the ring's newest frame anew. Always 0.
    RESULT updateROI(RemappedFrameBuffer& ring, const FrameCache& frameCache,
                     const PhysicalROIHandler& handler);

    // Drops every builder and keeps `roi` for the next ones. Always 0.
    RESULT reset(const data_abstraction::PhysicalROI& roi);

    // The builder of a slot (empty when none exists); for inspection.
    ConcreteDescriptorBuilderPtr getBuilder(int camera, int type) const;
    const data_abstraction::ParameterSet& getParams() const { return m_params; }
    const data_abstraction::PhysicalROI& getRoi() const { return m_roi; }

private:
    static constexpr int CAMERAS = 2;
    static constexpr int TYPES = 2;

    RESULT checkSlot(int camera, int type) const;
    // Finds or creates the builder of a slot; a new one is initialised and
    // digests `frame`. Called with the slot's mutex held.
    RESULT obtainBuilderLocked(const FrameCache& frameCache, const data_abstraction::ZarunFrame& frame,
                               int type, data_abstraction::VC_CAMERA camera,
                               ConcreteDescriptorBuilderPtr& builder);

    std::mutex m_mutex;
    mutable std::array<std::array<std::mutex, TYPES>, CAMERAS> m_builderMutexes;
    std::array<std::array<ConcreteDescriptorBuilderPtr, TYPES>, CAMERAS> m_builders;
    data_abstraction::ZarunFrame m_lastFrame;
    bool m_digested = false;  // m_lastFrame holds a digested frame
    data_abstraction::ParameterSet m_params;
    data_abstraction::PhysicalROI m_roi;
    Factory m_factory;
};

} // namespace halvern_sdk::zarun
