// The reader of OpenCV 2.4's SVM layout against OpenCV 4's own SVM (trained,
// then written by the model generator) and against hand-written models.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <opencv2/ml.hpp>

#include "tests/support/AddressSpaceLimit.h"
#include "tests/support/TestSink.h"
#include "tools/fixtures/zarun/HogModelFixture.h"
#include "zarun/scales/algos/LinearSVM.h"

namespace halvern_sdk::test {
namespace {

using algos::LinearSVM;

// Two clouds in `dims` dimensions, labels 3 and 5, `gap` apart along every
// axis (0: they overlap heavily).
void clouds(int count, int dims, float gap, uint64_t seed, cv::Mat& samples, cv::Mat& labels)
{
    // Seeded, so one seed always gives the same clouds. Even rows get label 3 and are shifted by
    // +gap/2, odd rows get label 5 and are shifted by -gap/2, and axis j also gets 0.1 * j. With
    // gap 6, the label-3 cloud centres near 3 + 0.1j and the label-5 cloud near -3 + 0.1j on each
    // axis.
    cv::RNG rng(seed);
    samples.create(count, dims, CV_32F);
    labels.create(count, 1, CV_32S);
    for (int i = 0; i < count; ++i) {
        const bool first = i % 2 == 0;
        labels.at<int>(i) = first ? 3 : 5;
        for (int j = 0; j < dims; ++j) {
            samples.at<float>(i, j) = static_cast<float>(rng.gaussian(1.0)) + (first ? gap / 2 : -gap / 2) +
                                      0.1f * static_cast<float>(j);
        }
    }
}

// The generator's export of a trained SVM, read back.
LinearSVM exported(const cv::ml::SVM& svm)
{
    // With MEMORY, the first argument only picks the format, here YAML, and releaseAndGetString
    // hands back the text that the reader then parses.
    cv::FileStorage out(".yml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
    EXPECT_EQ(fixtures::writeClassicSvm(out, "my_svm", svm), RESULT_OK);
    const std::string text = out.releaseAndGetString();
    cv::FileStorage in(text, cv::FileStorage::READ | cv::FileStorage::MEMORY);
    LinearSVM ours;
    // The node looked up is the one writeClassicSvm was asked to name "my_svm".
    ours.read(in["my_svm"]);
    return ours;
}

TEST(LinearSVM, AgreesWithOpenCVsSVMOnWhatTheGeneratorExports)
{
    CapturingSink sink;
    struct Case {
        const char* name;
        float gap;
        double c;
    };
    // Well apart, overlapping with a small C, and overlapping with a large C, so the export is
    // checked on SVMs trained under different margins.
    for (const Case& c : {Case{"separable", 6.0f, 1.0}, Case{"overlapping", 0.6f, 0.1}, Case{"overlapping, hard margin", 0.6f, 10.0}}) {
        SCOPED_TRACE(c.name);
        cv::Mat samples, labels, tests, unused;
        // Training and test clouds come from seeds 1 and 2, so the comparison runs on 300 samples
        // the SVM was not trained on. The test labels go unused because OpenCV's own prediction is
        // the reference.
        clouds(200, 24, c.gap, 1, samples, labels);
        clouds(300, 24, c.gap, 2, tests, unused);
        const cv::Ptr<cv::ml::SVM> svm = fixtures::trainLinearSvm(samples, labels, c.c);
        const LinearSVM ours = exported(*svm);
        // With 24 variables, the detector holds one weight per variable and then the bias, hence
        // 25.
        ASSERT_EQ(ours.getVarAll(), 24);
        ASSERT_EQ(ours.getClassLabels(), (std::vector<int>{3, 5}));
        std::vector<float> detector;
        ours.getLinearDetector(detector);
        ASSERT_EQ(detector.size(), 25u);
        int disagreements = 0;
        for (int i = 0; i < tests.rows; ++i) {
            const cv::Mat row = tests.row(i);
            const float label = svm->predict(row);
            // RAW_OUTPUT gives the decision-function value instead of a label. ours.predict(x,
            // true) must match it within 1e-5 relative, with an absolute floor of 1e-5 for values
            // below 1.
            const float raw = svm->predict(row, cv::noArray(), cv::ml::StatModel::RAW_OUTPUT);
            const std::vector<float> x(row.ptr<float>(), row.ptr<float>() + row.cols);
            disagreements += ours.predict(x) != label;
            const float df = ours.predict(x, true);
            EXPECT_NEAR(df, raw, 1e-5 * std::max(1.0f, std::fabs(raw))) << "sample " << i;
            // df > 0 answers the first label.
            EXPECT_EQ(ours.predict(x), df > 0 ? 3.0f : 5.0f);
            // The detector's last entry is the bias. Weights times sample plus bias, summed in
            // double, must equal the negated decision value, the same sign convention the
            // hand-model test shows.
            double w = detector.back();
            for (size_t j = 0; j < x.size(); ++j) w += static_cast<double>(detector[j]) * x[j];
            EXPECT_NEAR(w, -df, 1e-4 * std::max(1.0f, std::fabs(df))) << "sample " << i;
        }
        // Labels must agree on every one of the 300 test samples.
        EXPECT_EQ(disagreements, 0);
    }
    EXPECT_EQ(sink.count(), 0u);
}

// A 2.4 model written by hand: three support vectors of four values, two of
// the five sample values in use, and a decision function over two of them.
const char* const kHandModel = R"(%YAML:1.0
---
my_svm: !!opencv-ml-svm
   svm_type: C_SVC
   kernel: { type:LINEAR }
   C: 1.
   term_criteria: { epsilon:1.1920928955078125e-07, iterations:1000 }
   var_all: 5
   var_count: 2
   class_count: 2
   class_labels: !!opencv-matrix
      rows: 1
      cols: 2
      dt: i
      data: [ 7, 9 ]
   var_idx: !!opencv-matrix
      rows: 1
      cols: 2
      dt: i
      data: [ 4, 1 ]
   sv_total: 3
   support_vectors:
      - [ 1., 2. ]
      - [ -0.5, 4. ]
      - [ 3., -1. ]
   decision_functions:
      -
         sv_count: 2
         rho: 0.25
         alpha: [ 0.5, -2. ]
         index: [ 2, 0 ]
)";

TEST(LinearSVM, ReadsTheClassicLayout)
{
    cv::FileStorage in(kHandModel, cv::FileStorage::READ | cv::FileStorage::MEMORY);
    LinearSVM svm;
    svm.read(in["my_svm"]);
    ASSERT_EQ(svm.getVarAll(), 5);
    ASSERT_EQ(svm.getVarCount(), 2);
    // Five values to match var_all. Only x[4] and x[1] enter the result, in var_idx order, so
    // x[0], x[2] and x[3] have no effect.
    const std::vector<float> x{10.0f, 3.0f, -7.0f, 8.0f, 2.0f};
    // Variables in use: x[4] = 2, x[1] = 3; sv 2 = (3, -1), sv 0 = (1, 2).
    const double df = 0.5 * (3 * 2 - 1 * 3) - 2.0 * (1 * 2 + 2 * 3) - 0.25;
    EXPECT_NEAR(svm.predict(x, true), df, 1e-6);
    // df is 0.5 * 3 - 2 * 8 - 0.25 = -14.75, so the second label, 9, is expected.
    EXPECT_EQ(svm.predict(x), df > 0 ? 7.0f : 9.0f);
    std::vector<float> detector;
    // Per variable in use: 0.5 * 3 - 2 * 1 = -0.5 and 0.5 * -1 - 2 * 2 = -4.5, negated to 0.5 and
    // 4.5. Rho follows unnegated.
    svm.getLinearDetector(detector);
    // -(0.5 (3, -1) - 2 (1, 2)), then rho.
    EXPECT_EQ(detector, (std::vector<float>{0.5f, 4.5f, 0.25f}));
}

TEST(LinearSVM, RefusesModelsItCannotUseSafely)
{
    struct Case {
        const char* name;
        std::string from;
        std::string to;
    };
    const std::string model = kHandModel;
    // Each case replaces one spot of the valid hand model, so a refusal can only come from that
    // single change.
    const Case cases[] = {
        {"a kernel other than LINEAR", "type:LINEAR", "type:RBF"},
        {"no rho", "rho: 0.25", "rhox: 0.25"},
        {"an index beyond the support vectors", "index: [ 2, 0 ]", "index: [ 3, 0 ]"},
        {"a negative index", "index: [ 2, 0 ]", "index: [ -1, 0 ]"},
        {"a variable beyond var_all", "data: [ 4, 1 ]", "data: [ 5, 1 ]"},
        {"a short support vector", "- [ -0.5, 4. ]", "- [ -0.5 ]"},
        {"fewer support vectors than sv_total", "sv_total: 3", "sv_total: 4"},
        {"fewer alphas than sv_count", "alpha: [ 0.5, -2. ]", "alpha: [ 0.5 ]"},
        {"a text where a number belongs", "alpha: [ 0.5, -2. ]", "alpha: [ 0.5, x ]"},
        {"no labels for two classes", "class_labels: !!opencv-matrix", "class_labelz: !!opencv-matrix"},
        {"a regression model", "svm_type: C_SVC", "svm_type: EPS_SVR"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = model;
        const size_t at = text.find(c.from);
        // A case whose text no longer occurs in kHandModel fails here instead of testing the
        // unchanged model.
        ASSERT_NE(at, std::string::npos);
        text.replace(at, c.from.size(), c.to);
        cv::FileStorage in(text, cv::FileStorage::READ | cv::FileStorage::MEMORY);
        LinearSVM svm;
        // A refused model must throw cv::Exception and still report empty afterwards, with nothing
        // half read kept.
        EXPECT_THROW(svm.read(in["my_svm"]), cv::Exception);
        EXPECT_TRUE(svm.empty());
    }
    // A sample of the wrong length, and a model that was never read.
    cv::FileStorage in(kHandModel, cv::FileStorage::READ | cv::FileStorage::MEMORY);
    LinearSVM svm;
    // Before any read, predict throws even for five values, the length the model will later
    // accept.
    EXPECT_THROW(svm.predict(std::vector<float>(5, 0.0f)), cv::Exception);
    svm.read(in["my_svm"]);
    // After reading, var_all is 5, so four values are refused.
    EXPECT_THROW(svm.predict(std::vector<float>(4, 0.0f)), cv::Exception);
}

// The hand model with a list of replacements applied.
std::string handModelWith(const std::vector<std::pair<std::string, std::string>>& edits)
{
    // Edits apply in order, each to the first occurrence in the text as edited so far. A missing
    // text is a non-fatal failure and that edit is skipped, so the remaining ones still run.
    std::string text = kHandModel;
    for (const auto& [from, to] : edits) {
        const size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) text.replace(at, from.size(), to);
    }
    return text;
}

// The message of the refusal of a model text, or "" when it reads.
std::string refusalOf(const std::string& text)
{
    cv::FileStorage in(text, cv::FileStorage::READ | cv::FileStorage::MEMORY);
    LinearSVM svm;
    try {
        svm.read(in["my_svm"]);
    } catch (const cv::Exception& e) {
        // e.err holds the message alone, without the file and function text that what() adds, so
        // cases match on it.
        return e.err;
    }
    // An empty result never contains a case's refusal, so a model that reads makes the caller's
    // check fail.
    return {};
}

// Counts a damaged model states are held against the values it holds before
// anything is allocated for them, and the refusal names the field.
TEST(LinearSVM, StatedCountsAreCheckedBeforeAnythingIsAllocated)
{
    CapturingSink sink;
    // Renaming var_idx hides it, so the support vectors are held against var_count. In the first
    // two cases var_all is set equal to var_count, so only the vector length disagrees.
    const std::pair<std::string, std::string> noVarIdx{"var_idx: !!opencv-matrix", "var_idz: !!opencv-matrix"};
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> edits;
        const char* refusal;
    };
    const Case cases[] = {
        // (2147483647 itself is what a mistyped count reads as, refused
        // on sight.)
        {"var_count in the billions",
         {noVarIdx, {"var_all: 5", "var_all: 2147483646"}, {"var_count: 2", "var_count: 2147483646"}},
         "support vector 0 has 2 values, 2147483646 expected (var_count)"},
        {"var_count one more than the vectors hold",
         {noVarIdx, {"var_all: 5", "var_all: 3"}, {"var_count: 2", "var_count: 3"}},
         "support vector 0 has 2 values, 3 expected (var_count)"},
        {"class labels in the billions", {{"rows: 1\n      cols: 2\n      dt: i\n      data: [ 7, 9 ]",
                                           "rows: 1\n      cols: 2147483647\n      dt: i\n      data: [ 7, 9 ]"}},
         "class_labels cols 2147483647 is outside 0..1000"},
        {"a variable index longer than var_count", {{"cols: 2\n      dt: i\n      data: [ 4, 1 ]",
                                                     "cols: 100000\n      dt: i\n      data: [ 4, 1 ]"}},
         "var_idx cols 100000 is outside 0..2"},
        {"a variable index stating more values than it holds",
         {{"rows: 1\n      cols: 2\n      dt: i\n      data: [ 4, 1 ]", "rows: 2\n      cols: 2\n      dt: i\n      data: [ 4, 1 ]"}},
         "var_idx data holds 2 values, 2 x 2 needs 4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Matched as a substring, and the whole message is printed when the substring is missing.
        const std::string refusal = refusalOf(handModelWith(c.edits));
        EXPECT_NE(refusal.find(c.refusal), std::string::npos) << refusal;
    }
    EXPECT_EQ(sink.count(), 0u);

    // The address-space cap below is not tried under a sanitizer with shadow memory.
    if (runsUnderShadowMemorySanitizer()) GTEST_SKIP() << "a sanitizer's shadow memory needs the address space";
    const std::string huge = handModelWith(cases[0].edits);
    // Repeats the billions case under runWithAddressSpaceHeadroom with READER_HEADROOM. 2147483646
    // floats would need about 8 GB, so the lambda returns 0 only when the count was refused before
    // any such allocation.
    const LimitedRun run = runWithAddressSpaceHeadroom(
        [&huge] { return refusalOf(huge).find("support vector 0 has 2 values") != std::string::npos ? 0 : 1; },
        READER_HEADROOM);
    // Both a normal exit and code 0 are required; describe() reports how the run ended otherwise.
    EXPECT_TRUE(run.exited && run.code == 0) << run.describe();
}

} // namespace
} // namespace halvern_sdk::test
