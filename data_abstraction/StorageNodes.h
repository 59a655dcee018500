#pragma once
// Numbers read from storage nodes with the conventions the model files were
// written for: an integer node gives its value, a real node its value
// (rounded to the nearest integer where an integer is read, saturated
// beyond the int range), and a node of
// any other kind (text, sequence, map, none) gives 2147483647 where an
// integer is read and 1e30 where a real is read, so a mistyped model value
// becomes an absurd number rather than a silent 0.

#include <opencv2/core/persistence.hpp>

namespace halvern_sdk::data_abstraction {

inline constexpr int STORAGE_NODE_NOT_AN_INT = 2147483647;
inline constexpr double STORAGE_NODE_NOT_A_REAL = 1e30;

int readIntNode(const cv::FileNode& node);
double readRealNode(const cv::FileNode& node);

} // namespace halvern_sdk::data_abstraction
