/*
 * Checks that a Shape factory keyed by type strings builds Square with the forwarded int argument,
 * reports each name's position, and matches names only exactly.
 */
#include "zarun/pipeline/TypeFactory.h"

#include <gtest/gtest.h>

namespace halvern_sdk::zarun {
namespace {

struct Shape {
    virtual ~Shape() = default;
    virtual int sides() const = 0;
};
struct Square : Shape {
    explicit Square(int scale) : scale(scale) {}
    int sides() const override { return 4 * scale; }
    int scale;
};

using Factory = TypeFactory<Shape, int>;

TEST(TypeFactoryTest, MatchesExactStringsOnlyAndUnbuiltMembersGiveNull)
{
    // CIRCLE is listed with a null maker: create must give null for it while indexOf still finds
    // it at position 1.
    const Factory factory({{"SQUARE", Factory::make<Square>}, {"CIRCLE", nullptr}});
    const struct {
        const char* type;
        bool made;
        int index;
    } cases[] = {{"SQUARE", true, 0}, {"CIRCLE", false, 1}, {"SQUARE ", false, -1},
                 {"square", false, -1}, {"", false, -1}};
    for (const auto& c : cases) {
        std::unique_ptr<Shape> shape = factory.create(c.type, 2);
        EXPECT_EQ(shape != nullptr, c.made) << '"' << c.type << '"';
        EXPECT_EQ(factory.indexOf(c.type), c.index) << '"' << c.type << '"';
        if (shape) {
            // The forwarded scale 2 gives 4 * 2 = 8 sides.
            EXPECT_EQ(shape->sides(), 8);
        }
    }
}

} // namespace
} // namespace halvern_sdk::zarun
