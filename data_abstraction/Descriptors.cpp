/*
 * Implements the descriptor types and the per-candidate DescriptorList. Assignment and comparison
 * through the base class downcast with dynamic_cast. When the types differ, assignment does
 * nothing and comparison returns -1. DescriptorList::set builds a fresh descriptor of the source's
 * type with createDescriptor, copies into it through the virtual assignment, and puts it in the
 * slot numbered by the type.
 */
#include "data_abstraction/Descriptors.h"

#include <bit>

namespace halvern_sdk::data_abstraction {

Descriptor::~Descriptor() = default;

// Derived copy assignments may call the base one; the base holds no data.
Descriptor& Descriptor::operator=(const Descriptor&)
{
    return *this;
}

// Copies all 16 bytes.
TBriefDescriptor& TBriefDescriptor::operator=(const TBriefDescriptor& other)
{
    bits = other.bits;
    return *this;
}

Descriptor& TBriefDescriptor::operator=(const Descriptor& other)
{
    if (const auto* source = dynamic_cast<const TBriefDescriptor*>(&other)) {
        *this = *source;
    }
    return *this;
}

int TBriefDescriptor::compare(const Descriptor& other) const
{
    // Only another binary descriptor has bits to compare with.
    const auto* source = dynamic_cast<const TBriefDescriptor*>(&other);
    if (source == nullptr) {
        return -1;
    }
    // The Hamming distance XORs each of the 16 byte pairs and counts the set bits, so it lies in
    // 0..128. For example, bytes 0x0F and 0x03 differ in 2 bits.
    int distance = 0;
    for (size_t i = 0; i < bits.size(); ++i) {
        // XOR promotes to int, and std::popcount only takes unsigned types, hence the cast back to
        // uint8_t.
        distance += std::popcount(static_cast<uint8_t>(bits[i] ^ source->bits[i]));
    }
    return distance;
}

std::string TBriefDescriptor::toString(int step) const
{
    std::string text;
    if (step < 1) {
        ZARUN_REPORT_ERROR("Invalid step " + std::to_string(step) +
                           " for the descriptor text: it must be at least 1");
        return text;
    }
    // Step 2 prints bytes 0, 2, …, 14, which is 64 characters; a step above 15 prints only byte 0.
    for (size_t i = 0; i < bits.size(); i += static_cast<size_t>(step)) {
        for (int bit = 7; bit >= 0; --bit) {
            text += ((bits[i] >> bit) & 1) ? '1' : '0';
        }
    }
    return text;
}

OpticalFlowDescriptor& OpticalFlowDescriptor::operator=(const OpticalFlowDescriptor& other)
{
    // Copies both the displacement and its error.
    flow = other.getFlow();
    error = other.getError();
    return *this;
}

Descriptor& OpticalFlowDescriptor::operator=(const Descriptor& other)
{
    if (const auto* source = dynamic_cast<const OpticalFlowDescriptor*>(&other)) {
        *this = *source;
    }
    return *this;
}

int OpticalFlowDescriptor::compare(const Descriptor&) const
{
    ZARUN_REPORT_ERROR("Cannot compare descriptors: not implemented");
    return -1;
}

// The invalid descriptor ignores any assignment and is never comparable.
Descriptor& DescriptorList::InvalidDescriptor::operator=(const Descriptor&)
{
    return *this;
}

int DescriptorList::InvalidDescriptor::compare(const Descriptor&) const
{
    return -1;
}

std::shared_ptr<Descriptor> createDescriptor(int type)
{
    switch (type) {
    case DESCRIPTOR_TBRIEF:
        return std::make_shared<TBriefDescriptor>();
    case DESCRIPTOR_OPTICAL_FLOW:
        return std::make_shared<OpticalFlowDescriptor>();
    default:
        return {};
    }
}

DescriptorList::DescriptorList()
{
    // Only the invalid slot is filled here; the TBRIEF and optical-flow slots stay empty handles
    // until set() fills them.
    slots[DESCRIPTOR_INVALID] = std::make_shared<InvalidDescriptor>();
}

RESULT DescriptorList::set(const Descriptor& descriptor)
{
    const int type = descriptor.getType();
    std::shared_ptr<Descriptor> fresh = createDescriptor(type);
    if (!fresh) {
        ZARUN_REPORT_ERROR("Cannot set a descriptor of type " + std::to_string(type));
        return RESULT_BAD_PARAMETER;
    }
    *fresh = descriptor;
    // type is 0 or 1 here, since createDescriptor succeeded only for those.
    slots[static_cast<size_t>(type)] = std::move(fresh);
    return RESULT_OK;
}

std::shared_ptr<Descriptor> DescriptorList::get(int type) const
{
    // Guards the array index, since callers pass plain ints.
    if (type < 0 || type >= DESCRIPTOR_TYPE_COUNT) {
        return {};
    }
    return slots[static_cast<size_t>(type)];
}

} // namespace halvern_sdk::data_abstraction
