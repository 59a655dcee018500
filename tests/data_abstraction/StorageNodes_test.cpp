#include "data_abstraction/StorageNodes.h"

#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/TestSink.h"

namespace halvern_sdk::test {
namespace {

using data_abstraction::readIntNode;
using data_abstraction::readRealNode;

TEST(StorageNodes, NumbersAsTheModelFilesWereWrittenFor)
{
    CapturingSink sink;
    cv::FileStorage fs(
        "%YAML:1.0\n---\nint: 7\nreal: 2.5\nlow: -2.5\nhuge: 1.0e40\ntext: \"7\"\nlist: [ 1, 2 ]\nmap: { a: 1 }\n",
        cv::FileStorage::READ | cv::FileStorage::MEMORY);
    struct Case {
        const char* key;
        int asInt;
        double asReal;
    };
    const Case cases[] = {
        {"int", 7, 7.0},
        {"real", 2, 2.5}, // rounded to the nearest even integer, as OpenCV rounds
        {"low", -2, -2.5},
        {"huge", std::numeric_limits<int>::max(), 1.0e40},
        {"text", 2147483647, 1e30},
        {"list", 2147483647, 1e30},
        {"map", 2147483647, 1e30},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(readIntNode(fs[c.key]), c.asInt) << c.key;
        EXPECT_EQ(readRealNode(fs[c.key]), c.asReal) << c.key;
    }
    EXPECT_EQ(sink.count(), 0u);
}

} // namespace
} // namespace halvern_sdk::test
