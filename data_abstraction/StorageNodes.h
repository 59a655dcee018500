#pragma once
// Numbers read from storage nodes with the conventions the model files were
// written for: an integer node gives its value, a real node its value
// (rounded to the nearest integer where an integer is read, saturated
// beyond the int range), and a node of
// any other kind (text, sequence, map, none) gives 2147483647 where an
// integer is read and 1e30 where a real is read, so a mistyped model value
// becomes an absurd number rather than a silent 0.
//
// Matrices read from files go through readMatrixNode: the storage library's
// own matrix reader allocates rows x cols elements as the file states them
// before it looks at the values, so a damaged size asks for gigabytes.

#include <string>

#include <opencv2/core.hpp>
#include <opencv2/core/persistence.hpp>

namespace halvern_sdk::data_abstraction {

inline constexpr int STORAGE_NODE_NOT_AN_INT = 2147483647;
inline constexpr double STORAGE_NODE_NOT_A_REAL = 1e30;

int readIntNode(const cv::FileNode& node);
double readRealNode(const cv::FileNode& node);

// The largest matrix a reader accepts: rows and columns each within
// 0..maxRows / 0..maxCols, and 1..maxChannels channels.
struct MatrixNodeLimits {
    int maxRows = 0;
    int maxCols = 0;
    int maxChannels = 1;
};

// Reads a two-dimensional matrix node (the storage's matrix map with "rows",
// "cols", "dt" and "data") into `out`. Before anything is allocated it checks
// that the element type is a plain one ("u", "c", "w", "s", "i", "f", "d" or
// "h", with an optional channel count), that rows, columns and channels are
// within `limits`, and that "data" holds exactly rows x cols x channels
// values, so the matrix never takes more memory than the file's own values
// do. Gives empty text when the matrix was read (`out` replaced), else why
// not, naming the field ("cols 2147483647 is outside 0..16"); `out` is then
// left as it was. Never throws for a damaged node.
std::string readMatrixNode(const cv::FileNode& node, const MatrixNodeLimits& limits, cv::Mat& out);

} // namespace halvern_sdk::data_abstraction
