/*
 * Checks the storage node readers on YAML parsed from memory by cv::FileStorage. readIntNode and
 * readRealNode are tried on numbers and on non-numbers, and readMatrixNode on well-formed and
 * malformed matrix nodes under MatrixNodeLimits. readMatrixNode returns an empty text when it
 * reads the node. Otherwise it returns a text naming the problem and leaves the destination Mat
 * holding its old buffer. The last test repeats an oversized read with little address space to
 * spare, to show the stated sizes are refused before any memory is reserved.
 */
#include "data_abstraction/StorageNodes.h"

#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/AddressSpaceLimit.h"
#include "tests/support/TestSink.h"

namespace halvern_sdk::test {
namespace {

using data_abstraction::MatrixNodeLimits;
using data_abstraction::readIntNode;
using data_abstraction::readMatrixNode;
using data_abstraction::readRealNode;

TEST(StorageNodes, NumbersAsTheModelFilesWereWrittenFor)
{
    CapturingSink sink;
    // The MEMORY flag makes FileStorage parse the string itself instead of opening a file by that
    // name.
    cv::FileStorage fs(
        "%YAML:1.0\n---\nint: 7\nreal: 2.5\nlow: -2.5\nhuge: 1.0e40\ntext: \"7\"\nlist: [ 1, 2 ]\nmap: { a: 1 }\n",
        cv::FileStorage::READ | cv::FileStorage::MEMORY);
    struct Case {
        const char* key;
        int asInt;
        double asReal;
    };
    // "huge" saturates the int read at its maximum while the real read keeps 1.0e40. A quoted
    // text, a sequence and a map all read as 2147483647 and 1e30, so every kind of non-number
    // gives the caller the same pair.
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
    // None of these reads, the non-numbers included, writes to the sink.
    EXPECT_EQ(sink.count(), 0u);
}

// A matrix node in the storage's own layout, with its fields as given.
std::string matrixText(const std::string& rows, const std::string& cols, const std::string& dt,
                       const std::string& data)
{
    // The fields are pasted in as raw text, so a case can state things the library would never
    // write, such as a word or a fraction for rows or a count that disagrees with the data.
    return "%YAML:1.0\n---\nm: !!opencv-matrix\n   rows: " + rows + "\n   cols: " + cols + "\n   dt: \"" + dt + "\"" +
           "\n   data: " + data + "\n";
}

TEST(StorageNodes, MatricesAreReadOnlyWithinTheirLimitsAndWithTheValuesTheyState)
{
    CapturingSink sink;
    // At most 4 rows, 4 columns and 2 channels. The cases step just past a limit (5 rows, 3
    // channels) or far past one (2147483647 columns).
    const MatrixNodeLimits limits{4, 4, 2};
    struct Case {
        const char* name;
        std::string text;
        std::string problem; // "": read
    };
    // Each problem is a fragment found anywhere in the returned text. Worked: "fewer values than
    // stated" lists 3 values, but a 2 x 2 single-channel matrix needs 4. The two-channel case
    // needs 1 x 2 x 2 = 4 and lists 4.
    const Case cases[] = {
        {"a 2 x 3 matrix", matrixText("2", "3", "d", "[ 1, 2, 3, 4, 5, 6 ]"), ""},
        {"two channels", matrixText("1", "2", "2f", "[ 1, 2, 3, 4 ]"), ""},
        {"an empty matrix", matrixText("0", "0", "u", "[]"), ""},
        {"rows beyond the limit", matrixText("5", "1", "d", "[ 1, 2, 3, 4, 5 ]"), "rows 5 is outside 0..4"},
        {"columns in the billions", matrixText("3", "2147483647", "d", "[ 1, 2, 3 ]"),
         "cols 2147483647 is outside 0..4"},
        {"negative rows", matrixText("-1", "2", "d", "[ 1, 2 ]"), "rows -1 is outside 0..4"},
        {"rows as a text", matrixText("three", "1", "d", "[ 1, 2, 3 ]"), "rows is not a number"},
        {"rows as a fraction", matrixText("1.5", "2", "d", "[ 1, 2 ]"), "rows is not a whole number"},
        {"fewer values than stated", matrixText("2", "2", "d", "[ 1, 2, 3 ]"), "data holds 3 values, 2 x 2 needs 4"},
        {"more values than stated", matrixText("1", "1", "d", "[ 1, 2 ]"), "data holds 2 values, 1 x 1 needs 1"},
        {"channels beyond the limit", matrixText("1", "1", "3d", "[ 1, 2, 3 ]"), "has 3 channels, at most 2"},
        {"channels in the billions", matrixText("1", "1", "2147483647d", "[ 1 ]"), "is not a plain element type"},
        {"an unknown element type", matrixText("1", "1", "q", "[ 1 ]"), "dt 'q' is not a plain element type"},
        {"a compound element type", matrixText("1", "1", "2if", "[ 1, 2, 3 ]"), "is not a plain element type"},
        {"no element type", "%YAML:1.0\n---\nm: { rows: 1, cols: 1, data: [ 1 ] }\n", "has no element type"},
        {"no data", "%YAML:1.0\n---\nm: { rows: 1, cols: 1, dt: d }\n", "data holds 0 values"},
        {"the n-dimensional form", "%YAML:1.0\n---\nm: { sizes: [ 100000, 100000, 100000 ], dt: d, data: [ 1 ] }\n",
         "is not a two-dimensional matrix"},
        {"a sequence", "%YAML:1.0\n---\nm: [ 1, 2 ]\n", "is not a matrix"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::FileStorage fs(c.text, cv::FileStorage::READ | cv::FileStorage::MEMORY);
        // The destination starts as a 1x1 matrix holding 42, so comparing data pointers shows
        // whether a refused read replaced it.
        const cv::Mat before = (cv::Mat_<double>(1, 1) << 42.0);
        cv::Mat m = before;
        const std::string problem = readMatrixNode(fs["m"], limits, m);
        if (c.problem.empty()) {
            EXPECT_EQ(problem, "");
            // An accepted matrix holds exactly the listed values: 2 x 3 x 1 = 6, 1 x 2 x 2 = 4,
            // and 0 for the empty one.
            EXPECT_EQ(m.total() * m.channels(), fs["m"]["data"].size());
        } else {
            EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
            EXPECT_EQ(m.data, before.data) << "a refused node replaced the matrix";
        }
    }
    // A last read checks type and placement: "d" gives CV_64FC1, and the sixth value lands at row
    // 1, column 2, in row-major order.
    cv::FileStorage fs(matrixText("2", "3", "d", "[ 1, 2, 3, 4, 5, 6 ]"), cv::FileStorage::READ | cv::FileStorage::MEMORY);
    cv::Mat m;
    ASSERT_EQ(readMatrixNode(fs["m"], limits, m), "");
    EXPECT_EQ(m.type(), CV_64FC1);
    EXPECT_EQ(m.at<double>(1, 2), 6.0);
    EXPECT_EQ(sink.count(), 0u);
}

// The storage library would reserve rows x cols elements before it looks at
// the values; the sizes are refused before that, so the read asks for no
// memory even where the stated sizes come to gigabytes.
TEST(StorageNodes, AMatrixStatedInTheBillionsAsksForNoMemory)
{
    if (runsUnderShadowMemorySanitizer()) GTEST_SKIP() << "a sanitizer's shadow memory needs the address space";
    const std::string text = matrixText("3", "2147483647", "d", "[ 1, 2, 3 ]");
    // With only READER_HEADROOM of address space to spare, reserving 3 x 2147483647 doubles would
    // fail. The callable's return value becomes the run's exit code, and it is 0 only when the
    // refusal cites the value count.
    const LimitedRun run = runWithAddressSpaceHeadroom(
        [&text] {
            cv::FileStorage fs(text, cv::FileStorage::READ | cv::FileStorage::MEMORY);
            cv::Mat m;
            // Both size limits are set to the largest int so rows and columns pass, leaving the
            // count of listed values as the only ground to refuse the node.
            const std::string problem =
                readMatrixNode(fs["m"], MatrixNodeLimits{2147483647, 2147483647, 1}, m);
            // Refused for its values, not for want of memory.
            return problem.find("data holds 3 values") != std::string::npos ? 0 : 1;
        },
        READER_HEADROOM);
    EXPECT_TRUE(run.exited && run.code == 0) << run.describe();
}

} // namespace
} // namespace halvern_sdk::test
