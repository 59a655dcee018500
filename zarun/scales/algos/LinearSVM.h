#pragma once
// A linear support-vector classifier read from OpenCV 2.4's own storage form
// of an SVM (the node a 2.4 program wrote with CvSVM::write): the classic
// layout survives in the classifier models, while OpenCV 4 reads only its
// newer one.
//
// The node holds "svm_type" (C_SVC or NU_SVC), "kernel" { type: LINEAR },
// "var_all", "var_count", "class_count", "class_labels" (an int matrix, one
// row), the optional "var_idx" (the indices of the variables in use),
// "sv_total", "support_vectors" (one sequence of var_count numbers each) and
// "decision_functions", one per pair of classes, each with "sv_count",
// "rho", "alpha" and, with more than one class, "index" (the support vectors
// it uses). For classes i < j the decision value is
//     df = sum_k alpha_k <sv_index[k], x> - rho,
// and df > 0 votes for class_labels[i]; with two classes that is the one
// decision function, so df > 0 answers class_labels[0].
//
// Threads: read replaces the model; predict and getLinearDetector are const
// and keep no state, so any number of threads may call them at once between
// reads.

#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace halvern_sdk::algos {

class LinearSVM {
public:
    LinearSVM() = default;

    // Replaces the model by the one stored in `node`. A node that does not
    // hold a usable linear classifier (missing or malformed entries, a
    // kernel other than LINEAR, an index outside the support vectors or the
    // variables) raises cv::Exception (StsParseError) naming what is wrong,
    // and the SVM is left empty. Every count the node states (sv_total,
    // var_count, the rows and columns of its matrices) is held against the
    // values it actually holds before anything is allocated for it.
    void read(const cv::FileNode& node);

    bool empty() const { return m_supportVectors.empty(); }
    // The number of values a sample has (the model's "var_all").
    int getVarAll() const { return m_varAll; }
    // The number of values the model uses (the "var_idx" length, or var_all).
    int getVarCount() const { return m_varCount; }
    const std::vector<int>& getClassLabels() const { return m_classLabels; }

    // The predicted class label of a sample of getVarAll() values; with
    // returnDFVal and two classes the decision value instead (as a float). A
    // sample of another length, or a label asked of a model without class
    // labels, raises cv::Exception (StsBadArg).
    float predict(const float* sample, int length, bool returnDFVal = false) const;
    float predict(const std::vector<float>& sample, bool returnDFVal = false) const
    {
        return predict(sample.data(), static_cast<int>(sample.size()), returnDFVal);
    }

    // The first decision function as a HOG detector: getVarCount() weights
    // w = -sum_k alpha_k sv_index[k], then rho as the bias, so that
    // w . x + rho = -df. A HOG hit threshold t therefore accepts a window
    // whose decision value is at most -t. Empty for an empty model.
    void getLinearDetector(std::vector<float>& detector) const;

private:
    struct DecisionFunction {
        double rho = 0.0;
        std::vector<double> alpha;
        std::vector<int> index; // into the support vectors
    };

    int m_varAll = 0;
    int m_varCount = 0;
    std::vector<int> m_classLabels;
    std::vector<int> m_varIdx;
    cv::Mat m_supportVectors; // sv_total x var_count, CV_32F
    std::vector<DecisionFunction> m_decisionFunctions;
};

} // namespace halvern_sdk::algos
