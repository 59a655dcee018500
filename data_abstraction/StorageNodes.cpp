#include "data_abstraction/StorageNodes.h"

#include <cmath>
#include <limits>

#include <opencv2/core.hpp>

namespace halvern_sdk::data_abstraction {

int readIntNode(const cv::FileNode& node)
{
    if (node.isInt()) return static_cast<int>(node);
    if (node.isReal()) {
        // Rounding a value beyond the integers (or not a number) would be
        // undefined; it saturates instead.
        const double value = static_cast<double>(node);
        if (std::isnan(value)) return STORAGE_NODE_NOT_AN_INT;
        if (value >= 2147483647.0) return std::numeric_limits<int>::max();
        if (value <= -2147483648.0) return std::numeric_limits<int>::min();
        return cvRound(value);
    }
    return STORAGE_NODE_NOT_AN_INT;
}

double readRealNode(const cv::FileNode& node)
{
    if (node.isInt()) return static_cast<double>(static_cast<int>(node));
    if (node.isReal()) return static_cast<double>(node);
    return STORAGE_NODE_NOT_A_REAL;
}

} // namespace halvern_sdk::data_abstraction
