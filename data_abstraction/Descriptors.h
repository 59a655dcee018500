#pragma once
// Appearance descriptors that candidates carry per camera, and the per-candidate
// holder with one shared slot per descriptor type.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "data_abstraction/ErrorReport.h"

namespace halvern_sdk::data_abstraction {

// Type numbers; they double as the slot index of a DescriptorList.
enum DESCRIPTOR_TYPE : int32_t {
    DESCRIPTOR_TBRIEF = 0,
    DESCRIPTOR_OPTICAL_FLOW = 1,
    DESCRIPTOR_INVALID = 2,
};
inline constexpr int DESCRIPTOR_TYPE_COUNT = 3;

class Descriptor {
public:
    virtual ~Descriptor();
    // Copies the value of a descriptor of the same type; a source of another
    // type leaves the target unchanged.
    virtual Descriptor& operator=(const Descriptor& other) = 0;
    // A distance; -1 when the two cannot be compared.
    virtual int compare(const Descriptor& other) const = 0;
    virtual int getType() const = 0;

protected:
    Descriptor() = default;
    Descriptor(const Descriptor&) = default;
};

// 128-bit binary descriptor compared by Hamming distance.
class TBriefDescriptor : public Descriptor {
public:
    TBriefDescriptor() = default;
    TBriefDescriptor(const TBriefDescriptor& other) = default;
    TBriefDescriptor& operator=(const TBriefDescriptor& other);
    Descriptor& operator=(const Descriptor& other) override;
    int compare(const Descriptor& other) const override;
    int getType() const override { return DESCRIPTOR_TBRIEF; }
    // The bits of bytes 0, step, 2*step, ... as '0'/'1', most significant bit
    // first. A step below 1 is refused with a report and an empty text.
    virtual std::string toString(int step) const;

    std::array<uint8_t, 16> bits{};
};

// Optical-flow displacement with its tracking error.
class OpticalFlowDescriptor : public Descriptor {
public:
    OpticalFlowDescriptor() = default;
    OpticalFlowDescriptor(const OpticalFlowDescriptor& other) = default;
    OpticalFlowDescriptor& operator=(const OpticalFlowDescriptor& other);
    Descriptor& operator=(const Descriptor& other) override;
    // Not available: reports and answers -1.
    int compare(const Descriptor& other) const override;
    int getType() const override { return DESCRIPTOR_OPTICAL_FLOW; }

    const std::array<float, 2>& getFlow() const { return flow; }
    float getError() const { return error; }

    std::array<float, 2> flow{0.0f, 0.0f}; // x and y displacement
    float error = 3.4028235e38f;           // not yet computed
};

// A new descriptor of the given type, or an empty handle for any type other
// than DESCRIPTOR_TBRIEF and DESCRIPTOR_OPTICAL_FLOW.
std::shared_ptr<Descriptor> createDescriptor(int type);

// One shared handle per descriptor type. Copies share the descriptor objects;
// set() replaces the object of its slot, so earlier copies keep the old one.
class DescriptorList {
public:
    class InvalidDescriptor : public Descriptor {
    public:
        InvalidDescriptor() = default;
        Descriptor& operator=(const Descriptor& other) override;
        int compare(const Descriptor& other) const override;
        int getType() const override { return DESCRIPTOR_INVALID; }
    };

    DescriptorList();
    DescriptorList(const DescriptorList& other) = default;
    DescriptorList& operator=(const DescriptorList& other) = default;

    // Stores a new copy of `descriptor` in the slot of its type. Only the TBRIEF
    // and optical-flow types can be set; any other type is reported and gives
    // RESULT_BAD_PARAMETER with the list unchanged.
    RESULT set(const Descriptor& descriptor);

    // The slot of a type number; an empty handle for a number outside 0..2.
    std::shared_ptr<Descriptor> get(int type) const;

    std::array<std::shared_ptr<Descriptor>, DESCRIPTOR_TYPE_COUNT> slots;
};

} // namespace halvern_sdk::data_abstraction
