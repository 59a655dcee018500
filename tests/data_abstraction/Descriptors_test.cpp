/*
 * Covers the two descriptor kinds, the factory and the per-type descriptor list. TBriefDescriptor
 * compares its 16 bytes by Hamming distance and prints its bits as text with a byte step. The
 * optical-flow kind can be copied through a base reference, but comparing two of them is not
 * implemented. createDescriptor maps a type number to a new object. DescriptorList keeps one
 * shared slot per type and shares slots between copies until set replaces one. CapturingSink
 * collects the reports that refused calls produce, so tests can count them.
 */
#include "data_abstraction/Descriptors.h"

#include <gtest/gtest.h>

#include <limits>

#include "tests/support/TestSink.h"

namespace halvern_sdk::data_abstraction {
namespace {

using test::CapturingSink;

TEST(TBriefDescriptorTest, HammingDistance)
{
    struct Case {
        const char* name;
        std::array<uint8_t, 16> a;
        std::array<uint8_t, 16> b;
        int distance;
    };
    // Distances are counted over all 128 bits. For "two nibbles", mixed has 4 bits set in byte 3
    // and 4 in byte 8, so against all ones 128 - 8 = 120 bits differ. Each case is also checked in
    // reverse order to prove the distance is symmetric.
    std::array<uint8_t, 16> zero{};
    std::array<uint8_t, 16> lowAndHigh{};
    lowAndHigh[0] = 0x01;
    lowAndHigh[15] = 0x80;
    std::array<uint8_t, 16> ones;
    ones.fill(0xFF);
    std::array<uint8_t, 16> mixed{};
    mixed[3] = 0xF0;
    mixed[8] = 0x0F;
    const Case cases[] = {
        {"identical", mixed, mixed, 0},
        {"lowest bit of byte 0 and highest of byte 15", zero, lowAndHigh, 2},
        {"all bits", zero, ones, 128},
        {"two nibbles", ones, mixed, 120},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TBriefDescriptor a;
        TBriefDescriptor b;
        a.bits = k.a;
        b.bits = k.b;
        EXPECT_EQ(a.compare(b), k.distance);
        EXPECT_EQ(b.compare(a), k.distance);
    }
}

TEST(TBriefDescriptorTest, ComparingWithAnotherKindGivesMinusOne)
{
    CapturingSink sink;
    TBriefDescriptor brief;
    OpticalFlowDescriptor flow;
    DescriptorList::InvalidDescriptor invalid;
    // A mismatch of kind on either side gives -1. The list's invalid descriptor gives -1 even
    // against itself.
    EXPECT_EQ(brief.compare(flow), -1);
    EXPECT_EQ(brief.compare(invalid), -1);
    EXPECT_EQ(invalid.compare(brief), -1);
    EXPECT_EQ(invalid.compare(invalid), -1);
}

TEST(TBriefDescriptorTest, TextOfTheBits)
{
    TBriefDescriptor d;
    // Bytes print most significant bit first: 0x80 gives 10000000, 0x01 gives 00000001 and 0xA5
    // gives 10100101. With step 1 all 16 bytes give 128 characters, and the zero bytes after the
    // third hold no '1'.
    d.bits[0] = 0x80;
    d.bits[1] = 0x01;
    d.bits[2] = 0xA5;

    const std::string step1 = d.toString(1);
    ASSERT_EQ(step1.size(), 128u);
    EXPECT_EQ(step1.substr(0, 24), "100000000000000110100101");
    EXPECT_EQ(step1.find('1', 24), std::string::npos);

    const std::string step2 = d.toString(2); // bytes 0, 2, ..., 14
    ASSERT_EQ(step2.size(), 64u);
    EXPECT_EQ(step2.substr(0, 16), "1000000010100101");

    // A step of 16 or more reaches only byte 0, so just its 8 characters appear.
    EXPECT_EQ(d.toString(16), "10000000");
    EXPECT_EQ(d.toString(100), "10000000");
}

TEST(TBriefDescriptorTest, TextRefusesAStepBelowOne)
{
    CapturingSink sink;
    const TBriefDescriptor d;
    // Each refused step returns an empty string and adds one report, hence two for the two calls.
    EXPECT_EQ(d.toString(0), "");
    EXPECT_EQ(d.toString(-3), "");
    EXPECT_EQ(sink.count(), 2u);
}

TEST(OpticalFlowDescriptorTest, NewValuesCopyAndCompare)
{
    CapturingSink sink;
    OpticalFlowDescriptor a;
    EXPECT_EQ(a.flow[0], 0.0f);
    EXPECT_EQ(a.flow[1], 0.0f);
    EXPECT_EQ(a.error, std::numeric_limits<float>::max());
    EXPECT_EQ(a.getType(), DESCRIPTOR_OPTICAL_FLOW);

    OpticalFlowDescriptor b;
    b.flow = {1.5f, -2.0f};
    b.error = 0.25f;
    // Assigning through a Descriptor reference must still copy both flow values and the error into
    // the derived object.
    Descriptor& target = a;
    target = static_cast<const Descriptor&>(b);
    EXPECT_EQ(a.getFlow()[0], 1.5f);
    EXPECT_EQ(a.getFlow()[1], -2.0f);
    EXPECT_EQ(a.getError(), 0.25f);

    // Comparing two optical-flow descriptors is refused with -1 and the "not implemented" report.
    EXPECT_EQ(a.compare(b), -1);
    EXPECT_TRUE(sink.has("Cannot compare descriptors: not implemented", 2));
}

TEST(DescriptorFactoryTest, CreatesKnownTypesOnly)
{
    struct Case {
        int type;
        bool made;
    };
    // Only types 0 and 1 produce an object, whose getType equals the number asked for. Any other
    // number, negative included, gives an empty pointer.
    for (const Case& k : {Case{0, true}, Case{1, true}, Case{2, false}, Case{7, false},
                          Case{-1, false}}) {
        SCOPED_TRACE(k.type);
        const std::shared_ptr<Descriptor> d = createDescriptor(k.type);
        ASSERT_EQ(static_cast<bool>(d), k.made);
        if (d) {
            EXPECT_EQ(d->getType(), k.type);
        }
    }
    const auto flow = std::dynamic_pointer_cast<OpticalFlowDescriptor>(createDescriptor(1));
    ASSERT_TRUE(flow);
    EXPECT_EQ(flow->error, std::numeric_limits<float>::max());
}

TEST(DescriptorListTest, FreshListHoldsOnlyAnInvalidDescriptor)
{
    // A fresh list fills only the invalid slot. Unknown type numbers such as 3 and -1 give an
    // empty pointer.
    const DescriptorList list;
    EXPECT_FALSE(list.get(DESCRIPTOR_TBRIEF));
    EXPECT_FALSE(list.get(DESCRIPTOR_OPTICAL_FLOW));
    ASSERT_TRUE(list.get(DESCRIPTOR_INVALID));
    EXPECT_EQ(list.get(DESCRIPTOR_INVALID)->getType(), DESCRIPTOR_INVALID);
    EXPECT_FALSE(list.get(3));
    EXPECT_FALSE(list.get(-1));
}

TEST(DescriptorListTest, CopiesShareUntilSetReplacesTheSlot)
{
    DescriptorList source;
    TBriefDescriptor first;
    first.bits[0] = 1;
    ASSERT_EQ(source.set(first), RESULT_OK);
    const std::shared_ptr<Descriptor> held = source.get(DESCRIPTOR_TBRIEF);
    ASSERT_TRUE(held);
    // set stores a copy of its argument, not the caller's object, yet the copy compares equal to
    // it.
    EXPECT_NE(held.get(), &first); // the list keeps its own copy
    EXPECT_EQ(held->compare(first), 0);

    DescriptorList copy(source);
    EXPECT_EQ(copy.get(DESCRIPTOR_TBRIEF), held);

    TBriefDescriptor second;
    second.bits[0] = 3;
    ASSERT_EQ(copy.set(second), RESULT_OK);
    EXPECT_EQ(source.get(DESCRIPTOR_TBRIEF), held); // the earlier copy keeps the old object
    // Byte 0 of 3 against 1 differs in one bit, so the replaced slot holds the second descriptor.
    EXPECT_EQ(copy.get(DESCRIPTOR_TBRIEF)->compare(first), 1);

    DescriptorList fresh;
    DescriptorList assigned;
    // Setting a slot on an assigned list must not reach the list it was assigned from.
    assigned = fresh;
    ASSERT_EQ(assigned.set(second), RESULT_OK);
    EXPECT_FALSE(fresh.get(DESCRIPTOR_TBRIEF));
}

TEST(DescriptorListTest, SetStoresOpticalFlowInItsSlot)
{
    DescriptorList list;
    OpticalFlowDescriptor flow;
    flow.flow = {4.0f, 5.0f};
    ASSERT_EQ(list.set(flow), RESULT_OK);
    const auto stored = std::dynamic_pointer_cast<OpticalFlowDescriptor>(
        list.get(DESCRIPTOR_OPTICAL_FLOW));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->flow[1], 5.0f);
    EXPECT_FALSE(list.get(DESCRIPTOR_TBRIEF));
}

TEST(DescriptorListTest, SetRefusesTheInvalidType)
{
    CapturingSink sink;
    DescriptorList list;
    // Refusing the invalid type must leave the existing invalid slot pointer in place and add
    // exactly one report.
    const std::shared_ptr<Descriptor> before = list.get(DESCRIPTOR_INVALID);
    EXPECT_EQ(list.set(DescriptorList::InvalidDescriptor()), RESULT_BAD_PARAMETER);
    EXPECT_EQ(list.get(DESCRIPTOR_INVALID), before);
    EXPECT_EQ(sink.count(), 1u);
}

} // namespace
} // namespace halvern_sdk::data_abstraction
