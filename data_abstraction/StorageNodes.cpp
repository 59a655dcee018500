/*
 * Reads numbers and matrices from OpenCV FileStorage nodes without letting a conversion become
 * undefined or an exception escape. Integer and real nodes convert into each other, and any other
 * node kind yields a sentinel. readMatrixNode checks a matrix map step by step: element type,
 * channel limit, rows and cols, then the data count. Only after those checks does it let cv::read
 * build the matrix. It returns the first problem as text, or an empty string on success, and
 * writes `out` only on success.
 */
#include "data_abstraction/StorageNodes.h"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace halvern_sdk::data_abstraction {

int readIntNode(const cv::FileNode& node)
{
    if (node.isInt()) return static_cast<int>(node);
    if (node.isReal()) {
        // Rounding a value beyond the integers (or not a number) would be
        // undefined; it saturates instead.
        const double value = static_cast<double>(node);
        if (std::isnan(value)) return STORAGE_NODE_NOT_AN_INT;
        // Out-of-range reals saturate: 3e9 gives 2147483647 and -3e9 gives -2147483648. Values in
        // range are rounded to the nearest integer by cvRound.
        if (value >= 2147483647.0) return std::numeric_limits<int>::max();
        if (value <= -2147483648.0) return std::numeric_limits<int>::min();
        return cvRound(value);
    }
    // Strings, maps, sequences and empty nodes all give the sentinel.
    return STORAGE_NODE_NOT_AN_INT;
}

double readRealNode(const cv::FileNode& node)
{
    if (node.isInt()) return static_cast<double>(static_cast<int>(node));
    if (node.isReal()) return static_cast<double>(node);
    return STORAGE_NODE_NOT_A_REAL;
}

namespace {

// The element type of a plain "dt" text (a channel count, then one depth
// letter), or -1. `channels` receives the count as written, which may be
// far beyond what a matrix can have.
int plainElementType(const std::string& dt, long long& channels)
{
    static const char kDepths[] = "ucwsifdh"; // CV_8U .. CV_16F, in depth order
    channels = 1;
    size_t k = 0;
    // Leading digits are the channel count: "3u" gives 3 channels of depth 0, and a bare letter
    // means 1 channel. Counting stops past 1000000, so the long long cannot overflow.
    if (k < dt.size() && std::isdigit(static_cast<unsigned char>(dt[k]))) {
        channels = 0;
        for (; k < dt.size() && std::isdigit(static_cast<unsigned char>(dt[k])); ++k) {
            channels = channels * 10 + (dt[k] - '0');
            if (channels > 1000000) return -1;
        }
    }
    // Exactly one character must follow the digits, and a count of 0 is refused.
    if (k + 1 != dt.size() || channels < 1) return -1;
    const char* depth = std::strchr(kDepths, dt[k]);
    // strchr also matches the terminating NUL of kDepths, so a NUL character in dt has to be
    // refused explicitly.
    if (dt[k] == '\0' || depth == nullptr) return -1;
    if (channels > CV_CN_MAX) return -1;
    // For "3f" the letter 'f' sits at index 5, so the result is depth 5 with 3 channels.
    return CV_MAKETYPE(static_cast<int>(depth - kDepths), static_cast<int>(channels));
}

// A size field of the matrix map: an integer number, else why not.
std::string sizeField(const cv::FileNode& map, const char* name, int limit, int& value)
{
    const cv::FileNode field = map[name];
    if (field.empty() || field.isNone()) return std::string("has no ") + name;
    if (!field.isInt() && !field.isReal()) return std::string(name) + " is not a number";
    value = readIntNode(field);
    // A real field must be whole: 12.0 passes as 12 and 12.5 fails. A saturated value also fails
    // here, because the clamped int no longer equals the real.
    if (field.isReal() && static_cast<double>(value) != static_cast<double>(field)) {
        return std::string(name) + " is not a whole number";
    }
    if (value < 0 || value > limit) {
        return std::string(name) + " " + std::to_string(value) + " is outside 0.." + std::to_string(limit);
    }
    return {};
}

} // namespace

std::string readMatrixNode(const cv::FileNode& node, const MatrixNodeLimits& limits, cv::Mat& out)
{
    try {
        if (!node.isMap()) return "is not a matrix";
        const cv::FileNode dtNode = node["dt"];
        if (!dtNode.isString()) return "has no element type (dt)";
        const std::string dt = static_cast<std::string>(dtNode);
        long long channels = 0;
        const int type = plainElementType(dt, channels);
        if (type < 0) return "dt '" + dt + "' is not a plain element type";
        if (channels > limits.maxChannels) {
            return "dt '" + dt + "' has " + std::to_string(channels) + " channels, at most " +
                   std::to_string(limits.maxChannels) + " are accepted";
        }
        // The n-dimensional form ("sizes") is no shape a file of this system
        // holds.
        if (node["rows"].empty() && !node["sizes"].empty()) return "is not a two-dimensional matrix";
        // Both sizeField calls run before the loop, so rows and cols are both filled, and a
        // problem with rows is reported first.
        int rows = 0, cols = 0;
        for (const std::string& problem :
             {sizeField(node, "rows", limits.maxRows, rows), sizeField(node, "cols", limits.maxCols, cols)}) {
            if (!problem.empty()) return problem;
        }
        const cv::FileNode data = node["data"];
        // For example, a 3 x 4 matrix with 2 channels needs 24 data values.
        const uint64_t needed =
            static_cast<uint64_t>(rows) * static_cast<uint64_t>(cols) * static_cast<uint64_t>(channels);
        const uint64_t held = data.empty() ? 0u : static_cast<uint64_t>(data.size());
        if (held != needed) {
            return "data holds " + std::to_string(held) + " values, " + std::to_string(rows) + " x " +
                   std::to_string(cols) + (channels > 1 ? " x " + std::to_string(channels) : std::string()) +
                   " needs " + std::to_string(needed);
        }
        cv::Mat m;
        cv::read(node, m, cv::Mat());
        // The built matrix is checked again against the stated shape and type before `out` is
        // touched.
        if (m.dims != 2 || m.rows != rows || m.cols != cols || m.type() != type) {
            return "is not the " + std::to_string(rows) + " x " + std::to_string(cols) + " matrix it states";
        }
        out = m;
        return {};
    } catch (const cv::Exception& e) {
        return std::string("is not a readable matrix (") + e.err + ")";
    } catch (const std::exception& e) {
        return std::string("is not a readable matrix (") + e.what() + ")";
    }
}

} // namespace halvern_sdk::data_abstraction
