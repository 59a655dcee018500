/*
 * Reads a linear-kernel SVM stored in OpenCV 2.4's form and evaluates it. read checks every count,
 * index and number in the storage before it allocates, builds the model in a local object and
 * assigns it to *this only once all checks pass. predict takes one dot product per support vector,
 * then either returns the single decision value or lets the pairwise decision functions vote for a
 * class label. getLinearDetector folds the first decision function into one weight vector plus a
 * bias for a HOG detector. Every failure is raised as a cv::Exception through CV_Error.
 */
#include "zarun/scales/algos/LinearSVM.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "data_abstraction/StorageNodes.h"

namespace halvern_sdk::algos {

using data_abstraction::readIntNode;
using data_abstraction::readRealNode;

namespace {

// More classes than any classifier of the engine tells apart; the pairwise
// decision functions grow with the square of the count.
constexpr int MAX_CLASS_COUNT = 1000;

[[noreturn]] void parseError(const std::string& what)
{
    // Every refusal in read comes through here as StsParseError, so a caller catching
    // cv::Exception sees the whole model rejected.
    CV_Error(cv::Error::StsParseError, "SVM model: " + what);
}

int intEntry(const cv::FileNode& parent, const char* key, int absent)
{
    const cv::FileNode node = parent[key];
    // A missing key gives `absent`; a present node that is not an int gives whatever readIntNode
    // answers, which read compares against STORAGE_NODE_NOT_AN_INT.
    return node.empty() ? absent : readIntNode(node);
}

double numberOf(const cv::FileNode& item, const std::string& name)
{
    if (!item.isInt() && !item.isReal()) parseError(name + " holds a value that is not a number");
    const double value = readRealNode(item);
    // A value beyond the float range would turn every decision into a NaN.
    if (!std::isfinite(value) || std::fabs(value) > 3.0e38) parseError(name + " holds a value out of range");
    return value;
}

// A number, or a sequence of numbers, of exactly `count` entries; ints are
// read as the storage reads them (rounded, saturated).
template <typename T>
std::vector<T> numbers(const cv::FileNode& node, size_t count, const std::string& name)
{
    const auto one = [&name](const cv::FileNode& item) -> T {
        if constexpr (std::is_same_v<T, int>) {
            // Reals are accepted where ints are expected; readIntNode rounds them.
            if (!item.isInt() && !item.isReal()) parseError(name + " holds a value that is not a number");
            return readIntNode(item);
        } else {
            return static_cast<T>(numberOf(item, name));
        }
    };
    std::vector<T> out;
    // A bare number counts as a one-element list, so a one-value vector may be stored as a scalar.
    if (node.isInt() || node.isReal()) {
        out.push_back(one(node));
    } else if (node.isSeq()) {
        out.reserve(node.size());
        for (const cv::FileNode& item : node) out.push_back(one(item));
    } else {
        parseError(name + " is missing or not a list of numbers");
    }
    // The count is checked after reading, e.g. an alpha of 3 values under sv_count 4 is refused
    // here.
    if (out.size() != count) {
        parseError(name + " has " + std::to_string(out.size()) + " values, " + std::to_string(count) + " expected");
    }
    return out;
}

// An int matrix node (one row or one column of at most `longest` values)
// as a list. Its stated size is checked against the values it holds before
// anything is allocated.
std::vector<int> intMatrix(const cv::FileNode& node, const std::string& name, int longest)
{
    cv::Mat m;
    const std::string problem =
        data_abstraction::readMatrixNode(node, data_abstraction::MatrixNodeLimits{longest, longest, 1}, m);
    if (!problem.empty()) parseError(name + " " + problem);
    // Either orientation, 1xN or Nx1, is accepted as a list.
    if (m.empty() || m.channels() != 1 || (m.rows != 1 && m.cols != 1)) parseError(name + " is not a one-row matrix");
    if (m.depth() != CV_32S) parseError(name + " is not an int matrix");
    return std::vector<int>(m.ptr<int>(), m.ptr<int>() + m.total());
}

} // namespace

void LinearSVM::read(const cv::FileNode& node)
{
    *this = LinearSVM();
    if (node.empty() || !node.isMap()) parseError("the node is missing or not a map");

    const cv::FileNode type = node["svm_type"];
    if (!type.isString()) parseError("svm_type is missing");
    const std::string svmType = static_cast<std::string>(type);
    // Only the classifier types are taken; regression or one-class types are refused.
    if (svmType != "C_SVC" && svmType != "NU_SVC") parseError("svm_type " + svmType + " is not a classifier");
    const cv::FileNode kernel = node["kernel"];
    if (!kernel.isMap() || !kernel["type"].isString()) parseError("the kernel is missing");
    if (static_cast<std::string>(kernel["type"]) != "LINEAR") parseError("the kernel is not LINEAR");

    LinearSVM svm;
    const int svTotal = intEntry(node, "sv_total", -1);
    svm.m_varAll = intEntry(node, "var_all", -1);
    // Without var_count the model is taken to use all var_all variables.
    svm.m_varCount = intEntry(node, "var_count", svm.m_varAll);
    const int classCount = intEntry(node, "class_count", 0);
    // A class_count of 0 or 1 means a single decision function and no labels to vote between.
    if (svTotal <= 0 || svTotal == data_abstraction::STORAGE_NODE_NOT_AN_INT || svm.m_varAll <= 0 ||
        svm.m_varAll == data_abstraction::STORAGE_NODE_NOT_AN_INT || svm.m_varCount <= 0 ||
        svm.m_varCount > svm.m_varAll || classCount < 0 || classCount > MAX_CLASS_COUNT) {
        parseError("the model data is invalid, check sv_total, var_* and class_count");
    }

    if (!node["class_labels"].empty()) {
        svm.m_classLabels = intMatrix(node["class_labels"], "class_labels", MAX_CLASS_COUNT);
    }
    // With one class or none the labels are optional; with more, their count must match exactly.
    if (classCount > 1 && svm.m_classLabels.size() != static_cast<size_t>(classCount)) {
        parseError("the class labels are missing or do not match class_count");
    }
    if (!node["var_idx"].empty()) {
        svm.m_varIdx = intMatrix(node["var_idx"], "var_idx", svm.m_varCount);
        if (svm.m_varIdx.size() != static_cast<size_t>(svm.m_varCount)) parseError("var_idx does not match var_count");
        for (int v : svm.m_varIdx) {
            if (v < 0 || v >= svm.m_varAll) parseError("var_idx names a variable beyond var_all");
        }
    } else if (svm.m_varCount < svm.m_varAll) {
        parseError("var_idx is missing");
    }

    const cv::FileNode vectors = node["support_vectors"];
    if (!vectors.isSeq() || vectors.size() != static_cast<size_t>(svTotal)) {
        parseError("support_vectors is missing or does not hold sv_total vectors");
    }
    // sv_total x var_count is allocated at once: both are first held against
    // the values the file holds, so a damaged var_count asks for nothing.
    int row = 0;
    // First pass only counts the values, so nothing is allocated for a var_count the file does not
    // back.
    for (const cv::FileNode& vector : vectors) {
        const size_t held = vector.isSeq() ? vector.size() : (vector.isInt() || vector.isReal()) ? 1u : 0u;
        if (held != static_cast<size_t>(svm.m_varCount)) {
            parseError("support vector " + std::to_string(row) + " has " + std::to_string(held) + " values, " +
                       std::to_string(svm.m_varCount) + " expected (var_count)");
        }
        ++row;
    }
    svm.m_supportVectors.create(svTotal, svm.m_varCount, CV_32F);
    row = 0;
    for (const cv::FileNode& vector : vectors) {
        const std::vector<float> values =
            numbers<float>(vector, static_cast<size_t>(svm.m_varCount), "support vector " + std::to_string(row));
        std::copy(values.begin(), values.end(), svm.m_supportVectors.ptr<float>(row));
        ++row;
    }

    // One function per class pair: 3 classes give 3, 4 give 6, and at most 1000 classes give
    // 499500, which still fits an int.
    const size_t dfCount = classCount > 1 ? static_cast<size_t>(classCount * (classCount - 1) / 2) : 1u;
    const cv::FileNode functions = node["decision_functions"];
    if (!functions.isSeq() || functions.size() != dfCount) {
        parseError("decision_functions is missing or has the wrong number of elements");
    }
    for (const cv::FileNode& f : functions) {
        DecisionFunction df;
        const int svCount = intEntry(f, "sv_count", -1);
        if (svCount <= 0 || svCount == data_abstraction::STORAGE_NODE_NOT_AN_INT) {
            parseError("sv_count is missing or not positive");
        }
        if (f["rho"].empty()) parseError("rho is missing");
        df.rho = numberOf(f["rho"], "rho");
        df.alpha = numbers<double>(f["alpha"], static_cast<size_t>(svCount), "alpha");
        // Pairwise functions name the support vectors they use; a single function uses every
        // vector in order.
        if (classCount > 1) {
            df.index = numbers<int>(f["index"], static_cast<size_t>(svCount), "index");
        } else {
            if (svCount != svTotal) parseError("sv_count differs from sv_total");
            df.index.resize(static_cast<size_t>(svCount));
            for (int k = 0; k < svCount; ++k) df.index[static_cast<size_t>(k)] = k;
        }
        for (int i : df.index) {
            if (i < 0 || i >= svTotal) parseError("index names a support vector beyond sv_total");
        }
        svm.m_decisionFunctions.push_back(std::move(df));
    }
    *this = std::move(svm);
}

float LinearSVM::predict(const float* sample, int length, bool returnDFVal) const
{
    if (empty()) CV_Error(cv::Error::StsBadArg, "The SVM holds no model");
    // The sample is as long as var_all; var_idx then picks the var_count values the support
    // vectors were trained on.
    if (sample == nullptr || length != m_varAll) {
        CV_Error(cv::Error::StsBadArg, "The sample has " + std::to_string(length) + " values, the SVM expects " +
                                           std::to_string(m_varAll));
    }
    std::vector<float> used;
    const float* x = sample;
    if (!m_varIdx.empty()) {
        used.resize(m_varIdx.size());
        for (size_t k = 0; k < m_varIdx.size(); ++k) used[k] = sample[m_varIdx[k]];
        x = used.data();
    }
    // The kernel value of every support vector, kept in single precision.
    std::vector<float> kernel(static_cast<size_t>(m_supportVectors.rows));
    for (int i = 0; i < m_supportVectors.rows; ++i) {
        const float* sv = m_supportVectors.ptr<float>(i);
        double s = 0.0;
        int k = 0;
        // Unrolled by four; the loop below picks up the remaining one to three values.
        for (; k <= m_varCount - 4; k += 4) {
            s += sv[k] * x[k] + sv[k + 1] * x[k + 1] + sv[k + 2] * x[k + 2] + sv[k + 3] * x[k + 3];
        }
        for (; k < m_varCount; ++k) s += sv[k] * x[k];
        kernel[static_cast<size_t>(i)] = static_cast<float>(s);
    }

    const size_t classCount = m_classLabels.size();
    // With fewer than two labels only the decision value can be answered; asking for a label
    // throws.
    if (classCount < 2) {
        // One decision function and no pair of classes to vote between.
        const DecisionFunction& df = m_decisionFunctions.front();
        double sum = -df.rho;
        for (size_t k = 0; k < df.alpha.size(); ++k) sum += df.alpha[k] * kernel[static_cast<size_t>(df.index[k])];
        if (returnDFVal) return static_cast<float>(sum);
        CV_Error(cv::Error::StsBadArg, "The SVM has no class labels");
    }
    std::vector<int> votes(classCount, 0);
    double sum = 0.0;
    size_t f = 0;
    for (size_t i = 0; i < classCount; ++i) {
        for (size_t j = i + 1; j < classCount; ++j, ++f) {
            const DecisionFunction& df = m_decisionFunctions[f];
            sum = -df.rho;
            for (size_t k = 0; k < df.alpha.size(); ++k) {
                sum += df.alpha[k] * kernel[static_cast<size_t>(df.index[k])];
            }
            // A positive value votes for the earlier class i, otherwise for j.
            ++votes[sum > 0 ? i : j];
        }
    }
    // With two classes there is one function, so `sum` is its value; with more classes returnDFVal
    // is ignored and a label is returned.
    if (returnDFVal && classCount == 2) return static_cast<float>(sum);
    size_t best = 0;
    for (size_t i = 1; i < classCount; ++i) {
        // Strict comparison, so a tie goes to the class listed first in class_labels.
        if (votes[i] > votes[best]) best = i;
    }
    return static_cast<float>(m_classLabels[best]);
}

void LinearSVM::getLinearDetector(std::vector<float>& detector) const
{
    detector.clear();
    // An empty model gives an empty detector, never a bias alone.
    if (empty()) return;
    detector.assign(static_cast<size_t>(m_varCount), 0.0f);
    const DecisionFunction& df = m_decisionFunctions.front();
    for (size_t k = 0; k < df.alpha.size(); ++k) {
        const float alpha = static_cast<float>(df.alpha[k]);
        const float* sv = m_supportVectors.ptr<float>(df.index[k]);
        // The weights are the negated sum of alpha times support vector, and rho is appended, so
        // detector·x + rho equals minus the decision value: a window the decision function scores
        // negative gives a positive detector response.
        for (int j = 0; j < m_varCount; ++j) detector[static_cast<size_t>(j)] -= alpha * sv[j];
    }
    detector.push_back(static_cast<float>(df.rho));
}

} // namespace halvern_sdk::algos
