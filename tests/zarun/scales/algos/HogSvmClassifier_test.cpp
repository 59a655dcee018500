// The three HOG + linear-SVM classifiers: loading the model file (names,
// cipher, missing nodes and keys), the window classification, the upright
// crop and its verdict, and the point classification's stripe and depth
// channel.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "data_abstraction/CandidateContainers.h"
#include "data_abstraction/ParameterSet.h"
#include "tests/data_abstraction/CandidateTestDoubles.h"
#include "tests/platform/crypto/ScopedCipherEnvironment.h"
#include "tests/support/AddressSpaceLimit.h"
#include "tests/support/TestSink.h"
#include "tests/zarun/scales/algos/HogTestSupport.h"
#include "tests/zarun/shared_modules/CacheTestSupport.h"
#include "zarun/scales/algos/HogSvmClassifier.h"

namespace halvern_sdk::test {
namespace {

namespace fs = std::filesystem;
using algos::HogSvmClassifier;
using algos::PointHogSvmClassifier;
using algos::UprightHogSvmClassifier;
using data_abstraction::Candidate3D;
using data_abstraction::ParameterSet;

// Key and IV handed to ScopedCipherEnvironment by every test that writes or reads an enciphered
// model, so a .bin written here can be deciphered again when it is loaded.
constexpr const char* kTestKey = "00112233445566778899aabbccddeeff";
constexpr const char* kTestIv = "0f0e0d0c0b0a09080706050403020100";

// Builds the parameters each classifier's init reads: the model name, hog_svm_thresh 0 and
// stripe_height 40. A key named in omit is skipped, so a case can check the report for that one
// missing parameter while the other two stay present.
ParameterSet keys(const std::string& model, std::vector<std::string> omit = {})
{
    ParameterSet p;
    const auto put = [&](const std::string& key, const auto& value) {
        if (std::find(omit.begin(), omit.end(), key) == omit.end()) p.set(key, value);
    };
    put("model_file", model);
    put("hog_svm_thresh", 0.0f);
    put("stripe_height", 40);
    return p;
}

// Selects which of the three classifiers load and loadAs construct, so one table of cases can run
// against each of them.
enum class Kind { Base, Upright, Point };

// Constructs a fresh classifier of the given kind, calls init with a null second argument and
// returns only the result. The classifier is destroyed on return, so callers see the load only
// through its RESULT and the reports the sink caught.
RESULT load(Kind kind, const ParameterSet& params)
{
    switch (kind) {
    case Kind::Base: {
        HogSvmClassifier c;
        return c.init(params, nullptr);
    }
    case Kind::Upright: {
        UprightHogSvmClassifier c;
        return c.init(params, nullptr);
    }
    case Kind::Point: {
        PointHogSvmClassifier c;
        return c.init(params, nullptr);
    }
    }
    // Reached only for a Kind value outside the three enumerators.
    return RESULT_FAILURE;
}

// Each case writes or edits its model inside setUp and then loads it once. A report of "" demands
// that the load emitted nothing at all, while a non-empty report only has to appear among the
// captured messages.
TEST(HogSvmClassifierLoading, FindsReadsAndRefusesModelFiles)
{
    ScopedCipherEnvironment cipher(kTestKey, kTestIv);
    struct Case {
        const char* name;
        Kind kind;
        std::function<ParameterSet()> setUp;
        RESULT result;
        std::string report; // "": no report at all
    };
    // Cases run in table order, and several later ones reuse "plain" with one key omitted. They
    // depend on the first case having written plain.yml, so moving them earlier would turn them
    // into missing-file failures.
    const std::vector<Case> cases{
        {"a plain model", Kind::Upright, [] { return keys(writeSyntheticHogModel("plain")); }, RESULT_OK, ""},
        {"an enciphered model alone", Kind::Point,
         [] {
             // Removing cipher.yml after the enciphered write means the point classifier can
             // succeed only by finding and deciphering cipher.bin.
             writeSyntheticHogModel("cipher", {}, true);
             fs::remove(zarunDataRoot() / "cipher.yml");
             return keys("cipher");
         },
         RESULT_OK, ""},
        {"a model under the last suffix", Kind::Base,
         [] {
             writeSyntheticHogModel("odd");
             // Renamed to the .notExist suffix, the model still loads, which shows the loader also
             // searches that suffix once the text name is gone.
             fs::rename(zarunDataRoot() / "odd.yml", zarunDataRoot() / "odd.notExist");
             return keys("odd");
         },
         RESULT_OK, ""},
        {"no file under any suffix", Kind::Upright, [] { return keys("missing"); }, RESULT_BAD_PARAMETER,
         "invalid hog-svm file"},
        {"no model_file", Kind::Point, [] { return keys("plain", {"model_file"}); }, RESULT_BAD_PARAMETER,
         "Parameter model_file not found!"},
        {"no hog node", Kind::Base,
         [] {
             writeSyntheticHogModel("nohog");
             // Renaming the hog: key hides the descriptor node; the load fails with RESULT_FAILURE
             // and, unlike the missing-parameter cases, writes no report.
             editModelFile("nohog", "hog:", "gho:");
             return keys("nohog");
         },
         RESULT_FAILURE, ""},
        {"a broken SVM", Kind::Base,
         [] {
             writeSyntheticHogModel("badsvm");
             // A POLY kernel makes OpenCV throw while the model is read. The loader turns the
             // exception into RESULT_BAD_PARAMETER and a report that starts "opencv exception: ".
             editModelFile("badsvm", "type:LINEAR", "type:POLY");
             return keys("badsvm");
         },
         RESULT_BAD_PARAMETER, "opencv exception: "},
        {"upright without cropRatioUp", Kind::Upright,
         [] {
             writeSyntheticHogModel("noup");
             // Each upright-only key (cropRatioUp, cropRatioLeft, useDepth) is hidden by renaming
             // it, and each absence gives a silent RESULT_FAILURE.
             editModelFile("noup", "cropRatioUp:", "cropRatioUpper:");
             return keys("noup");
         },
         RESULT_FAILURE, ""},
        {"upright without cropRatioLeft", Kind::Upright,
         [] {
             writeSyntheticHogModel("noleft");
             editModelFile("noleft", "cropRatioLeft:", "cropRatioRight:");
             return keys("noleft");
         },
         RESULT_FAILURE, ""},
        {"upright without useDepth", Kind::Upright,
         [] {
             writeSyntheticHogModel("nodepth");
             editModelFile("nodepth", "useDepth:", "useDepths:");
             return keys("nodepth");
         },
         RESULT_FAILURE, ""},
        {"upright without hog_svm_thresh", Kind::Upright, [] { return keys("plain", {"hog_svm_thresh"}); },
         RESULT_BAD_PARAMETER, "Parameter hog_svm_thresh not found!"},
        {"point without class labels", Kind::Point,
         [] {
             writeSyntheticHogModel("nolabels");
             // Deletes the class_count line and renames class_labels, so neither is present when
             // the point classifier reads its labels.
             editModelFile("nolabels", "class_count: 2", "");
             editModelFile("nolabels", "class_labels:", "class_names:");
             return keys("nolabels");
         },
         RESULT_FAILURE, ""},
        {"point without useDepth", Kind::Point,
         [] {
             writeSyntheticHogModel("nodepth2");
             editModelFile("nodepth2", "useDepth:", "useDepths:");
             return keys("nodepth2");
         },
         RESULT_FAILURE, ""},
        {"point without stripe_height", Kind::Point, [] { return keys("plain", {"stripe_height"}); },
         RESULT_BAD_PARAMETER, "Parameter stripe_height not found!"},
    };
    for (const Case& c : cases) {
        // SCOPED_TRACE tags every failure reported below with the case's name.
        SCOPED_TRACE(c.name);
        // The model is written before the sink exists, so the sink holds only what the load itself
        // reports.
        const ParameterSet params = c.setUp();
        CapturingSink sink;
        EXPECT_EQ(load(c.kind, params), c.result);
        if (c.report.empty()) {
            EXPECT_EQ(sink.count(), 0u);
        } else {
            // On a mismatch, the first captured message (or "no report") is printed to show what
            // was reported instead.
            EXPECT_TRUE(sink.contains(c.report)) << (sink.count() ? sink.reports().front().message : "no report");
        }
    }
}

TEST(HogSvmClassifierLoading, TheTextModelWinsAndTheCipherCopyLoadsAsItsTwin)
{
    CapturingSink sink;
    ScopedCipherEnvironment cipher(kTestKey, kTestIv);
    // m.yml and a different m.bin: the text one is loaded.
    writeSyntheticHogModel("both", {{32, 64}, 0, -1, 0.4f, 30.0f, 5}, true);
    writeSyntheticHogModel("both", {{48, 64}, 0, -1, 0.4f, 36.0f, 6}, false);
    UprightHogSvmClassifier text;
    ASSERT_EQ(text.init(keys("both"), nullptr), RESULT_OK);
    // The 48 x 64 window and the 36 crop width come only from the text write, which shows that
    // both.yml was chosen over both.bin.
    EXPECT_EQ(text.descriptor()->winSize, cv::Size(48, 64));
    EXPECT_FLOAT_EQ(text.cropWidth(), 36.0f);

    // The enciphered copy alone reads as the plain file it was made from.
    writeSyntheticHogModel("twin", {{48, 64}, 0, -1, 0.3f, 40.0f, 7}, true);
    // twin_cipher has a .bin and no .yml, so the second classifier must take the cipher path while
    // the first reads twin's text.
    fs::copy_file(zarunDataRoot() / "twin.bin", zarunDataRoot() / "twin_cipher.bin");
    UprightHogSvmClassifier plain, enciphered;
    ASSERT_EQ(plain.init(keys("twin"), nullptr), RESULT_OK);
    ASSERT_EQ(enciphered.init(keys("twin_cipher"), nullptr), RESULT_OK);
    EXPECT_FLOAT_EQ(enciphered.cropWidth(), plain.cropWidth());
    EXPECT_FLOAT_EQ(enciphered.cropOffsetRatio(), plain.cropOffsetRatio());
    const cv::Mat window = texturedImage({48, 64}, 3);
    float a = 0, b = 0;
    ASSERT_EQ(plain.classify(window, a), RESULT_OK);
    ASSERT_EQ(enciphered.classify(window, b), RESULT_OK);
    // Exact equality: the same model on the same window must give an identical label, not merely a
    // close one.
    EXPECT_EQ(a, b);
    std::vector<float> da, db;
    // Comparing the linear detector weights checks that the whole SVM came through deciphering,
    // not just the values this one label depends on.
    plain.svm()->getLinearDetector(da);
    enciphered.svm()->getLinearDetector(db);
    EXPECT_EQ(da, db);
    // Neither load, nor the choice between the two files for "both", may produce a report.
    EXPECT_EQ(sink.count(), 0u);
}

TEST(HogSvmClassifier, ClassifiesAWindowOfTheModelsSizeOnly)
{
    CapturingSink sink;
    HogSvmClassifier c;
    ASSERT_EQ(c.init(keys(writeSyntheticHogModel("window")), nullptr), RESULT_OK);
    float label = 0.0f;
    // A 48 x 64 window, exactly the synthetic model's window size, is the only size accepted.
    ASSERT_EQ(c.classify(texturedImage({48, 64}, 1), label), RESULT_OK);
    // The synthetic SVM's two labels are 3 and 5; either may come out for this texture at
    // threshold 0, so only the label set is checked.
    EXPECT_TRUE(label == 3.0f || label == 5.0f) << label;
    // The buffer that classify fills holds exactly one descriptor: 1260 values for this model.
    EXPECT_EQ(c.descriptorBuffer().size(), c.descriptor()->getDescriptorSize());
    EXPECT_EQ(sink.count(), 0u);
    // One pixel too wide or one too short is enough to be refused, because the window is never
    // resized.
    for (const cv::Size size : {cv::Size(49, 64), cv::Size(48, 63)}) {
        sink.clear();
        label = -1.0f;
        EXPECT_EQ(c.classify(texturedImage(size, 1), label), RESULT_FAILURE);
        EXPECT_TRUE(sink.has("invalid window size", 2));
        // A refused window leaves the output label untouched, so the -1 written before the call is
        // still there.
        EXPECT_EQ(label, -1.0f);
    }
}

// An upright classifier, its frame and a candidate whose master template
// turns by `angle`.
struct UprightSetup {
    // The second list holds the turns of entries 0 to 3: 0, 30, -45 and 90 degrees. Entry 1 gives
    // the 30-degree crop checked below.
    FakeTemplateDatabase database{{1.0f, 1.0f, 1.0f, 1.0f}, {0, 30, -45, 90}};
    // One classifier per setup. Tests call init on it themselves, so a candidate can be built
    // before any model is loaded.
    UprightHogSvmClassifier classifier;

    // Builds a candidate at pixel (u, v) whose master template reference points at the given entry
    // of the member database. It is valid only while this setup, which owns the database, is
    // alive.
    Candidate3D candidate(float u, float v, uint64_t entry) const
    {
        Candidate3D c;
        c.u = u;
        c.v = v;
        c.templateRef[0] = data_abstraction::DatabaseEntryReference(entry, &database);
        return c;
    }
};

TEST(UprightHogSvmClassifier, CutsTheCropBelowThePointTurnedByTheTemplate)
{
    CapturingSink sink;
    UprightSetup s;
    ASSERT_EQ(s.classifier.init(keys(writeSyntheticHogModel("upright")), nullptr), RESULT_OK);
    EXPECT_FLOAT_EQ(s.classifier.cropWidth(), 36.0f);
    EXPECT_FLOAT_EQ(s.classifier.cropHeight(), 48.0f); // 4/3 of the width for a 48 x 64 window
    // The crop is resampled to the window height: a scale of 64 / 48 turns the 36 x 48 crop into
    // the 48 x 64 window.
    EXPECT_EQ(s.classifier.windowHeight(), 64);
    const cv::Mat image = texturedImage({200, 160}, 2);
    ImageFrame frame(image);
    // The crop's centre lies the crop offset ratio 0.4 times the crop height below the candidate:
    // 48 × 0.4 = 19.2 pixels.
    const float offset = 48.0f * 0.4f;

    float verdict = 0.0f;
    ASSERT_EQ(s.classifier.classify(frame.frame, s.candidate(90.0f, 50.0f, 0), verdict, nullptr,
                                    data_abstraction::VC_MASTER),
              RESULT_OK);
    // Entry 0 does not turn, so the centre moves straight down to (90, 69.2) and the angle stays
    // 0.
    EXPECT_NEAR(s.classifier.lastCrop().center.x, 90.0f, 1e-4);
    EXPECT_NEAR(s.classifier.lastCrop().center.y, 50.0f + offset, 1e-4);
    EXPECT_EQ(s.classifier.lastCrop().angle, 0.0f);

    // At 30 degrees (counter-clockwise on screen) the hand lies down and to
    // the right; the patch is the crop turned upright, as a warp with the
    // matrix built by hand shows.
    ASSERT_EQ(s.classifier.classify(frame.frame, s.candidate(90.0f, 50.0f, 1), verdict, nullptr,
                                    data_abstraction::VC_MASTER),
              RESULT_OK);
    const cv::RotatedRect crop = s.classifier.lastCrop();
    // Turned by 30 degrees, the 19.2-pixel offset splits into 19.2 × sin 30 = 9.6 to the right and
    // 19.2 × cos 30 ≈ 16.63 down, giving a centre near (99.6, 66.63).
    EXPECT_NEAR(crop.center.x, 90.0f + offset * 0.5f, 1e-3);
    EXPECT_NEAR(crop.center.y, 50.0f + offset * std::sqrt(3.0f) / 2.0f, 1e-3);
    // The rectangle carries the negated turn of the template, -30.
    EXPECT_EQ(crop.angle, -30.0f);
    const double scale = 64.0 / 48.0, a = -30.0 * CV_PI / 180.0;
    const double alpha = scale * std::cos(a), beta = scale * std::sin(a);
    const double cx = crop.center.x, cy = crop.center.y;
    // This is the rotation-about-centre matrix scaled by 64 / 48, then shifted so the scaled
    // crop's top-left corner (cx − 24, cy − 32) lands at the origin of the 48 x 64 output.
    const cv::Mat m = (cv::Mat_<double>(2, 3) << alpha, beta, (1 - alpha) * cx - beta * cy - (cx - scale * 36.0 / 2),
                       -beta, alpha, beta * cx + (1 - alpha) * cy - (cy - scale * 48.0 / 2));
    cv::Mat expected;
    // Nearest-neighbour sampling with a zero border: the zero-difference check below passes only
    // if the classifier samples the same way.
    cv::warpAffine(image, expected, m, cv::Size(48, 64), cv::INTER_NEAREST, cv::BORDER_CONSTANT, cv::Scalar());
    ASSERT_EQ(s.classifier.lastPatch().size(), cv::Size(48, 64));
    // A NORM_INF of 0 means every pixel equals the hand-built warp exactly.
    EXPECT_EQ(cv::norm(s.classifier.lastPatch(), expected, cv::NORM_INF), 0.0);
    EXPECT_EQ(sink.count(), 0u);
}

TEST(UprightHogSvmClassifier, ADecisionValueMustExceedTheThreshold)
{
    CapturingSink sink;
    UprightSetup s;
    const std::string model = writeSyntheticHogModel("threshold");
    ASSERT_EQ(s.classifier.init(keys(model), nullptr), RESULT_OK);
    ImageFrame frame(texturedImage({160, 160}, 4));
    const Candidate3D c = s.candidate(80.0f, 40.0f, 0);
    float verdict = 0.0f;
    // This first run at threshold 0 only serves to read the decision value df that this crop
    // produces.
    ASSERT_EQ(s.classifier.classify(frame.frame, c, verdict, nullptr, data_abstraction::VC_MASTER), RESULT_OK);
    const float df = s.classifier.lastDecisionValue();
    struct Case {
        float threshold;
        float verdict;
    };
    // With the threshold equal to df the verdict is 5, one float below df gives 3, and one float
    // above gives 5. So only a decision value strictly greater than the threshold yields 3.
    for (const Case k : {Case{df, 5.0f}, Case{std::nextafter(df, -1e9f), 3.0f}, Case{std::nextafter(df, 1e9f), 5.0f}}) {
        ParameterSet p = keys(model);
        p.set("hog_svm_thresh", k.threshold);
        // Re-initialising the same classifier with a new threshold reloads the model; the decision
        // value must stay the same and only the verdict may change.
        ASSERT_EQ(s.classifier.init(p, nullptr), RESULT_OK);
        ASSERT_EQ(s.classifier.classify(frame.frame, c, verdict, nullptr, data_abstraction::VC_MASTER), RESULT_OK);
        EXPECT_EQ(s.classifier.lastDecisionValue(), df);
        EXPECT_EQ(verdict, k.verdict) << "threshold " << k.threshold << ", decision value " << df;
    }
    EXPECT_EQ(sink.count(), 0u);
}

TEST(UprightHogSvmClassifier, ADepthModelSeesTheImageThenTheDepthDescriptor)
{
    CapturingSink sink;
    RectifiedCache rectified;
    UprightSetup s;
    SyntheticHogModel m;
    // useDepth 5 is the depth mode the upright classifier has a channel for, so both an image and
    // a depth descriptor go to the SVM.
    m.useDepth = 5;
    ASSERT_EQ(s.classifier.init(keys(writeSyntheticHogModel("withdepth", m)), nullptr), RESULT_OK);
    const cv::Mat image = texturedImage({160, 120}, 5);
    ImageFrame frame(image);
    // The frame is set in the cache before the depth image is stored for it.
    ASSERT_EQ(rectified.cache->m_frameCache->setFrame(frame.frame), RESULT_OK);
    cv::Mat depth(image.size(), CV_16SC1);
    // Random depths from -1000 to 2000 give the crop a spread to stretch over 0..255.
    cv::randu(depth, -1000, 2000);
    ASSERT_EQ(rectified.cache->m_frameCache->storeImage(0, 1, depth), RESULT_OK);

    float verdict = 0.0f;
    const Candidate3D c = s.candidate(70.0f, 30.0f, 1);
    ASSERT_EQ(s.classifier.classify(frame.frame, c, verdict, rectified.cache.get(), data_abstraction::VC_MASTER),
              RESULT_OK);
    const std::vector<float>& both = s.classifier.descriptorBuffer();
    const size_t d = s.classifier.descriptor()->getDescriptorSize();
    // Two descriptors side by side: 2 × 1260 values for this window.
    ASSERT_EQ(both.size(), 2 * d);
    std::vector<float> image8, depth8;
    s.classifier.descriptor()->compute(s.classifier.lastPatch(), image8);
    cv::Mat stretched;
    // The static depthPatch rebuilds the depth crop from the same rectangle and the 64 / 48 scale,
    // separately from classify.
    ASSERT_EQ(UprightHogSvmClassifier::depthPatch(depth, s.classifier.lastCrop(), 64.0f / 48.0f, stretched),
              RESULT_OK);
    double min = 0, max = 0;
    cv::minMaxLoc(stretched, &min, &max);
    // The patch is stretched so its smallest depth maps to 0 and its largest to 255.
    EXPECT_EQ(min, 0.0);
    EXPECT_EQ(max, 255.0);
    s.classifier.descriptor()->compute(stretched, depth8);
    // The image descriptor fills the first half of the buffer and the depth one the second;
    // swapping them would fail both checks.
    EXPECT_TRUE(std::equal(image8.begin(), image8.end(), both.begin()));
    EXPECT_TRUE(std::equal(depth8.begin(), depth8.end(), both.begin() + static_cast<long>(d)));

    // Depth without a cache, or a depth mode the classifier has no channel for.
    sink.clear();
    // A depth model with a null cache is refused during classify, not during init.
    EXPECT_EQ(s.classifier.classify(frame.frame, c, verdict, nullptr, data_abstraction::VC_MASTER), RESULT_FAILURE);
    EXPECT_TRUE(sink.has("depth feature requires zarun cache", 2));
    m.useDepth = 3;
    // useDepth 3 loads without complaint; only classify finds that there is no channel for it.
    ASSERT_EQ(s.classifier.init(keys(writeSyntheticHogModel("odddepth", m)), nullptr), RESULT_OK);
    sink.clear();
    EXPECT_EQ(s.classifier.classify(frame.frame, c, verdict, rectified.cache.get(), data_abstraction::VC_MASTER),
              RESULT_FAILURE);
    EXPECT_TRUE(sink.has("Unsupported depth feature for hogsvm classifier", 2));
}

TEST(UprightHogSvmClassifier, AFlatDepthPatchGivesAZeroChannel)
{
    // A patch of one depth would be stretched by 255 / 0.
    for (const int16_t value : {int16_t(-1000), int16_t(350)}) {
        // The whole patch is filled once with the invalid -1000 and once with an ordinary 350.
        const cv::Mat depth(100, 100, CV_16SC1, cv::Scalar(value));
        cv::Mat depth8;
        // A 36 x 48 crop turned 20 degrees, at a scale of 64 / 48, still yields the 48 x 64 window
        // size.
        ASSERT_EQ(UprightHogSvmClassifier::depthPatch(depth, cv::RotatedRect({50, 50}, {36, 48}, 20.0f), 64.0f / 48.0f,
                                                      depth8),
                  RESULT_OK);
        EXPECT_EQ(depth8.size(), cv::Size(48, 64));
        // Instead of dividing by the zero spread, the channel comes out all zeros.
        EXPECT_EQ(cv::countNonZero(depth8), 0);
    }
}

// --- point classifier --------------------------------------------------------

struct PointSetup {
    // Holds the cache into which the depth tests publish their frame and depth image.
    RectifiedCache rectified;
    PointHogSvmClassifier classifier;

    // A 64 x 128 model that accepts every window (or, with a finite
    // threshold, about half of them).
    RESULT init(int useDepth, float threshold = -3.0e38f, int svmChannels = -1)
    {
        // A 64 x 128 window, so the stripe tests count in steps of this height.
        SyntheticHogModel m;
        m.window = {64, 128};
        m.useDepth = useDepth;
        m.svmChannels = svmChannels;
        // The file name encodes useDepth and svmChannels, so setups with different modes never
        // read one another's model.
        ParameterSet p = keys(writeSyntheticHogModel("point" + std::to_string(useDepth) + "_" +
                                                         std::to_string(svmChannels),
                                                     m));
        // The threshold goes under svm_threshold, a key keys() does not write. The -3.0e38 default
        // is close to the lowest float, so every window passes.
        p.set("svm_threshold", threshold);
        return classifier.init(p, nullptr);
    }
    // Only the row decides the point classifier's stripe; u stays 0.
    Candidate3D at(float v) const
    {
        Candidate3D c;
        c.u = 0.0f;
        c.v = v;
        return c;
    }
};

// Collects the distinct y values of the hits in the order they are first met, giving the stripe's
// window rows to compare with a table.
std::vector<int> rowsOf(const std::vector<cv::Point>& hits)
{
    std::vector<int> rows;
    for (const cv::Point& p : hits) {
        if (std::find(rows.begin(), rows.end(), p.y) == rows.end()) rows.push_back(p.y);
    }
    return rows;
}

TEST(PointHogSvmClassifier, SearchesAStripeOfAtLeastOneWindowAboutTheRow)
{
    CapturingSink sink;
    PointSetup s;
    ASSERT_EQ(s.init(0), RESULT_OK);
    // stripe_height 40, set by keys(), is how far above the candidate's row the stripe starts.
    EXPECT_EQ(s.classifier.stripeHeight(), 40);
    ImageFrame frame(texturedImage({96, 240}, 6));
    struct Case {
        float row;
        std::vector<int> windowRows; // the stripe's window rows, image coordinates
    };
    // Row 10: rows 0..137 (two window rows 8 apart); row 230: raised to one
    // window height, rows 112..239; row 100: rows 60..227.
    for (const Case& c : {Case{10.0f, {0, 8}}, Case{230.0f, {112}}, Case{100.0f, {60, 68, 76, 84, 92, 100}}}) {
        std::vector<cv::Point> hits;
        ASSERT_EQ(s.classifier.classify(frame.frame, s.at(c.row), hits, data_abstraction::VC_MASTER, nullptr),
                  RESULT_OK);
        EXPECT_EQ(rowsOf(hits), c.windowRows) << "row " << c.row;
        // Columns every 8 pixels (the cell) over the 96 columns.
        EXPECT_EQ(hits.size(), c.windowRows.size() * 5u);
    }
    // An image lower than the window: nothing searched, the list untouched.
    ImageFrame low(texturedImage({96, 120}, 6));
    std::vector<cv::Point> hits{{7, 7}};
    // 120 rows are fewer than the 128-row window, so classify succeeds, searches nothing and keeps
    // the {7, 7} already in the list; it does not clear its output.
    ASSERT_EQ(s.classifier.classify(low.frame, s.at(50.0f), hits, data_abstraction::VC_MASTER, nullptr), RESULT_OK);
    EXPECT_EQ(hits, std::vector<cv::Point>{cv::Point(7, 7)});
    EXPECT_EQ(sink.count(), 0u);
}

// What the classifier must find for a stripe: the descriptor's own detection
// on [grey, depth8].
std::vector<cv::Point> expectedHits(const PointHogSvmClassifier& c, const cv::Mat& image, int start, int end,
                                    const cv::Mat& depth8)
{
    cv::Mat grey;
    // Only the stripe's rows are converted to grey, with RGB2GRAY.
    cv::cvtColor(image.rowRange(start, end), grey, cv::COLOR_RGB2GRAY);
    std::vector<cv::Point> hits;
    std::vector<double> weights;
    // Uses the default stride and padding and the classifier's own threshold; any difference from
    // what classify uses would show up as differing hits.
    c.descriptor()->detect(std::vector<cv::Mat>{grey, depth8}, hits, weights, c.detectionThreshold(), cv::Size(),
                           cv::Size(), {});
    // detect reports stripe coordinates; adding start moves them into image rows, as classify
    // returns them.
    for (cv::Point& p : hits) p.y += start;
    return hits;
}

TEST(PointHogSvmClassifier, TheDepthChannelStretchesValidDepthAndZeroesTheRest)
{
    CapturingSink sink;
    PointSetup s;
    // useDepth 5 with threshold 0, so only part of the windows pass and the hit list depends on
    // what the depth channel holds.
    ASSERT_EQ(s.init(5, 0.0f), RESULT_OK);
    const cv::Mat image = texturedImage({128, 200}, 7);
    ImageFrame frame(image);
    zarun::FrameCache& cache = *s.rectified.cache->m_frameCache;
    ASSERT_EQ(cache.setFrame(frame.frame), RESULT_OK);
    // Row 100 in a 200-row image: rows 60 to 100 + 127, clipped at 199.
    const Candidate3D c = s.at(100.0f); // rows 60..199
    const int start = 60, end = 200;

    struct Case {
        const char* name;
        std::function<cv::Mat()> depth; // the published depth image (empty: none)
        std::function<cv::Mat(const cv::Mat&)> expected8;
    };
    // The all-zero channel that three of the cases expect, sized to the stripe: 140 rows by 128
    // columns.
    const cv::Mat zeros = cv::Mat::zeros(end - start, 128, CV_8UC1);
    const std::vector<Case> cases{
        {"no depth image", [] { return cv::Mat(); }, [&](const cv::Mat&) { return zeros; }},
        {"valid depth 100..300 with invalid pixels",
         [] {
             cv::Mat d(200, 128, CV_16SC1);
             cv::RNG rng(3);
             rng.fill(d, cv::RNG::UNIFORM, 100, 301);
             // Pinning 100 and 300 inside the stripe fixes its minimum and maximum, so the stretch
             // is exactly (v − 100) × 255 / 200.
             d.at<int16_t>(70, 10) = 100;
             d.at<int16_t>(80, 20) = 300;
             // Pixels at -1000 and below are invalid and expected as 0; the -20000 rows check that
             // values far below are treated the same way.
             d.rowRange(90, 120).colRange(30, 90).setTo(-1000);
             d.rowRange(130, 140).setTo(-20000);
             // Outside the stripe, so out of its minimum and maximum.
             d.rowRange(0, 60).setTo(5000);
             return d;
         },
         [&](const cv::Mat& d) {
             cv::Mat e(end - start, 128, CV_8UC1);
             for (int y = 0; y < e.rows; ++y) {
                 for (int x = 0; x < e.cols; ++x) {
                     const int v = d.at<int16_t>(y + start, x);
                     // For example, v = 150 gives 50 × 255 / 200 = 63.75, rounded to 64; v = 300
                     // gives 255; any v ≤ -1000 gives 0.
                     e.at<uint8_t>(y, x) = v <= -1000 ? 0 : cv::saturate_cast<uint8_t>((v - 100) * 255.0 / 200.0);
                 }
             }
             return e;
         }},
        {"one depth everywhere", [] { return cv::Mat(200, 128, CV_16SC1, cv::Scalar(420)); },
         [&](const cv::Mat&) { return zeros; }},
        {"no valid pixel", [] { return cv::Mat(200, 128, CV_16SC1, cv::Scalar(-1000)); },
         [&](const cv::Mat&) { return zeros; }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_EQ(cache.setFrame(frame.frame), RESULT_OK);
        const cv::Mat depth = k.depth();
        if (!depth.empty()) {
            // The no-depth case stores nothing, so the cache holds only the frame.
            ASSERT_EQ(cache.storeImage(0, 1, depth), RESULT_OK);
        }
        std::vector<cv::Point> hits;
        ASSERT_EQ(s.classifier.classify(frame.frame, c, hits, data_abstraction::VC_MASTER, s.rectified.cache.get()),
                  RESULT_OK);
        const std::vector<cv::Point> expected = expectedHits(s.classifier, image, start, end, k.expected8(depth));
        EXPECT_EQ(hits, expected);
        // A non-empty expectation keeps the comparison from passing only because both sides found
        // nothing.
        EXPECT_FALSE(expected.empty());
    }
    EXPECT_EQ(sink.count(), 0u);

    sink.clear();
    std::vector<cv::Point> hits;
    // The depth mode needs the cache, so a null one fails with a report.
    EXPECT_EQ(s.classifier.classify(frame.frame, c, hits, data_abstraction::VC_MASTER, nullptr), RESULT_FAILURE);
    EXPECT_TRUE(sink.has("Need a zarun cache to use depth map", 2));
}

TEST(PointHogSvmClassifier, RefusesADetectorThatDoesNotFitItsDepthMode)
{
    struct Case {
        const char* name;
        int useDepth;
        int svmChannels;
        RESULT result;
    };
    // svmChannels 1 is a grey detector and 2 a two-channel one; only the pairs whose detector
    // matches the model's depth mode load.
    for (const Case& c : {Case{"grey model, grey detector", 0, 1, RESULT_OK},
                          Case{"depth model, two-channel detector", 5, 2, RESULT_OK},
                          Case{"depth model, grey detector", 5, 1, RESULT_FAILURE},
                          Case{"grey model, two-channel detector", 0, 2, RESULT_FAILURE}}) {
        SCOPED_TRACE(c.name);
        CapturingSink sink;
        PointSetup s;
        EXPECT_EQ(s.init(c.useDepth, 0.0f, c.svmChannels), c.result);
        // A refused pair gives exactly one report, and an accepted pair none.
        EXPECT_EQ(sink.count(), c.result == RESULT_OK ? 0u : 1u);
    }
    // A depth mode without a channel is refused when classifying.
    CapturingSink sink;
    PointSetup s;
    // useDepth 3 with a grey detector passes init; the unsupported mode shows only when classify
    // runs with a cache.
    ASSERT_EQ(s.init(3, 0.0f, 1), RESULT_OK);
    ImageFrame frame(texturedImage({96, 160}, 8));
    std::vector<cv::Point> hits;
    EXPECT_EQ(s.classifier.classify(frame.frame, s.at(60.0f), hits, data_abstraction::VC_MASTER,
                                    s.rectified.cache.get()),
              RESULT_FAILURE);
    EXPECT_TRUE(sink.has("Unsupported depth mode", 2));
}

// Replaces the value of the first "<key>:" line of a written model's text.
void setModelLine(const std::string& name, const std::string& key, const std::string& value)
{
    // Always edits the model's text .yml, never an enciphered copy.
    const fs::path file = zarunDataRoot() / (name + ".yml");
    std::string text = readFile(file);
    // Matches the first "key:" anywhere in the text, so a key that also ends an earlier key's name
    // would hit the wrong line.
    const size_t at = text.find(key + ":");
    // A failed ASSERT returns only from this helper; the caller then carries on with the unchanged
    // model.
    ASSERT_NE(at, std::string::npos) << key;
    const size_t end = text.find('\n', at);
    // Replaces from the key to the end of its line. On a last line without a newline, end is npos
    // and replace takes the rest of the text.
    text.replace(at, end - at, key + ": " + value);
    writeFile(file, text);
}

// Like load, but hands the camera image size to the classifier before init, since the window is
// checked against that size while loading.
RESULT loadAs(Kind kind, const ParameterSet& params, cv::Size cameraImage)
{
    switch (kind) {
    case Kind::Base: {
        HogSvmClassifier c;
        c.setCameraImageSize(cameraImage);
        return c.init(params, nullptr);
    }
    case Kind::Upright: {
        UprightHogSvmClassifier c;
        c.setCameraImageSize(cameraImage);
        return c.init(params, nullptr);
    }
    case Kind::Point: {
        PointHogSvmClassifier c;
        c.setCameraImageSize(cameraImage);
        return c.init(params, nullptr);
    }
    }
    return RESULT_FAILURE;
}

// A damaged copy of a generated model: one line of its descriptor replaced.
struct ModelDamage {
    // The case name for the trace, followed by the key and value that setModelLine writes.
    const char* name;
    const char* key;
    const char* value;
    // After "HOG model <file> refused: "; or, where OpenCV's own reader may
    // refuse the value first, a fragment either refusal names.
    std::string report;
    bool ours = true;
};

// Every size the model states that a classification allocates by is refused
// when the model is loaded, by every classifier, with a report that names
// the file and the field.
TEST(HogSvmClassifierLoading, SizesThatDoNotFitAreRefusedWhenLoading)
{
    // The synthetic model: window 48 x 64, block 16 x 16, stride 8 x 8,
    // cell 8 x 8, 9 bins, so one descriptor of 5 x 7 blocks x 36 values.
    const std::vector<ModelDamage> damages{
        {"window in the tens of thousands", "winSize", "[ 65536, 65536 ]",
         "hog.winSize 65536 x 65536 does not fit the camera image of 1280 x 800"},
        {"window of no width", "winSize", "[ 0, 64 ]", "winSize", false},
        {"block beyond the window", "blockSize", "[ 100000, 100000 ]",
         "hog.blockSize 100000 x 100000 does not fit the window of 48 x 64"},
        {"a million bins", "nbins", "1000000", "hog.nbins 1000000 is outside 1..256"},
        {"no bins", "nbins", "0", "nbins", false},
        {"a stride that misses the window's edge", "blockStride", "[ 7, 8 ]",
         "hog.blockStride 7 x 8 does not step the block of 16 x 16 to the edges of the window of 48 x 64"},
        {"a stride of zero", "blockStride", "[ 8, 0 ]", "blockStride", false},
        {"a cell that does not divide the block", "cellSize", "[ 5, 8 ]",
         "hog.cellSize 5 x 8 does not divide the block of 16 x 16"},
        {"a negative cell", "cellSize", "[ -8, 8 ]", "cellSize", false},
        // One block of one-pixel cells over the whole window: a sound
        // geometry whose block histograms across a camera image take
        // gigabytes.
        {"one block of one-pixel cells", "cellSize", "[ 1, 1 ]",
         "hog.winSize, blockSize, blockStride, cellSize and nbins need "},
    };
    // The path every report of the loader's own must quote: the damaged model's .yml under
    // zarunDataRoot.
    const std::string file = (zarunDataRoot() / "damaged.yml").string();
    for (const Kind kind : {Kind::Base, Kind::Upright, Kind::Point}) {
        for (const ModelDamage& d : damages) {
            SCOPED_TRACE(std::string(d.name) + ", classifier " + std::to_string(static_cast<int>(kind)));
            // The model is rewritten for every case, because setModelLine damages it in place.
            const std::string model = writeSyntheticHogModel("damaged");
            setModelLine(model, d.key, d.value);
            // One-pixel cells pass the geometry checks only with a block the size of the window,
            // 48 x 64: one block of 3072 cells, or 27 648 values per descriptor. That leaves only
            // the size check to refuse it.
            if (std::string(d.value) == "[ 1, 1 ]") setModelLine(model, "blockSize", "[ 48, 64 ]");
            CapturingSink sink;
            // load sets no camera image size, hence the window report naming 1280 x 800.
            EXPECT_EQ(load(kind, keys(model)), RESULT_BAD_PARAMETER);
            EXPECT_TRUE(sink.contains(d.ours ? "HOG model " + file + " refused: " + d.report : d.report))
                << (sink.count() ? sink.reports().front().message : "no report");
        }
    }

    // An SVM that does not take the descriptor: every prediction would fail.
    SyntheticHogModel twoChannels;
    twoChannels.svmChannels = 2;
    // A grey model whose SVM expects two descriptors: 2520 inputs against 1260 = 5 × 7 blocks × 36
    // values. It is refused with RESULT_FAILURE rather than RESULT_BAD_PARAMETER.
    const std::string model = writeSyntheticHogModel("damaged", twoChannels);
    {
        CapturingSink sink;
        EXPECT_EQ(load(Kind::Base, keys(model)), RESULT_FAILURE);
        EXPECT_TRUE(sink.contains("HOG model " + file +
                                  " refused: my_svm.var_all 2520 differs from the 1260 values of one descriptor of hog"));
    }

    // A refused model leaves nothing to classify with.
    setModelLine(model, "winSize", "[ 65536, 65536 ]");
    CapturingSink sink;
    HogSvmClassifier c;
    ASSERT_EQ(c.init(keys(model), nullptr), RESULT_BAD_PARAMETER);
    float label = 0.0f;
    // After a refused load, classify fails with a report instead of working from a partly read
    // model.
    EXPECT_EQ(c.classify(texturedImage({48, 64}, 1), label), RESULT_FAILURE);
    EXPECT_TRUE(sink.has("hog-svm classifier is not initialised", 2));
}

// The window must fit the camera image the owner says it works on; without
// one, the sensors' largest frame.
TEST(HogSvmClassifierLoading, TheWindowMustFitTheCameraImage)
{
    const std::string model = writeSyntheticHogModel("camera"); // 48 x 64
    struct Case {
        cv::Size camera;
        RESULT result;
    };
    // 48 x 64 fits exactly, and one pixel less in either dimension is refused. 0 x 0 loads,
    // because a zero size falls back to the default camera size.
    for (const Case& c : {Case{{640, 480}, RESULT_OK}, Case{{48, 64}, RESULT_OK}, Case{{47, 480}, RESULT_BAD_PARAMETER},
                          Case{{640, 63}, RESULT_BAD_PARAMETER}, Case{{0, 0}, RESULT_OK}}) {
        for (const Kind kind : {Kind::Base, Kind::Upright, Kind::Point}) {
            SCOPED_TRACE(std::to_string(c.camera.width) + " x " + std::to_string(c.camera.height));
            CapturingSink sink;
            EXPECT_EQ(loadAs(kind, keys(model), c.camera), c.result);
            if (c.result != RESULT_OK) {
                // The report quotes the window and the camera size that was given.
                EXPECT_TRUE(sink.contains("hog.winSize 48 x 64 does not fit the camera image of " +
                                          std::to_string(c.camera.width) + " x " + std::to_string(c.camera.height)));
            }
        }
    }
    HogSvmClassifier c;
    c.setCameraImageSize({320, 240});
    EXPECT_EQ(c.cameraImageSize(), cv::Size(320, 240));
    // A zero side resets both dimensions to the defaults, not just the width.
    c.setCameraImageSize({0, 240});
    EXPECT_EQ(c.cameraImageSize(), cv::Size(algos::HOG_DEFAULT_CAMERA_WIDTH, algos::HOG_DEFAULT_CAMERA_HEIGHT));
}

// The upright classifier resamples its crop by window height / crop height,
// and its SVM sees one descriptor, or two with a depth channel.
TEST(UprightHogSvmClassifier, ACropOrSVMItCannotUseIsRefused)
{
    struct Case {
        const char* name;
        std::function<std::string()> model;
        RESULT result;
        std::string report;
    };
    // Returns a model factory rather than a model, so each case writes its file only when it runs,
    // after the previous case's edit.
    const auto withCrop = [](const char* value) {
        return [value] {
            const std::string model = writeSyntheticHogModel("crop");
            setModelLine(model, "cropRatioLeft", value);
            return model;
        };
    };
    const std::vector<Case> cases{
        {"a crop of no width", withCrop("0."), RESULT_BAD_PARAMETER, "cropRatioLeft 0 gives no crop"},
        {"a negative crop", withCrop("-36."), RESULT_BAD_PARAMETER, "cropRatioLeft -36 gives no crop"},
        {"a crop below a pixel", withCrop("0.5"), RESULT_BAD_PARAMETER,
         "cropRatioLeft 0.5 gives no crop of at least one pixel a side"},
        {"a crop beyond the floats", withCrop("1.0e39"), RESULT_BAD_PARAMETER, "cropRatioLeft 1e+39 gives no crop"},
        {"a crop as a text", withCrop("wide"), RESULT_OK, ""}, // 1e30 pixels: a patch of zeros, no harm
        {"a depth model with a grey SVM",
         [] {
             SyntheticHogModel m;
             m.useDepth = 5;
             m.svmChannels = 1;
             return writeSyntheticHogModel("depth_grey", m);
         },
         RESULT_FAILURE, "my_svm.var_all 1260 differs from the 2520 values of 2 descriptors of hog"},
        {"a grey model with a depth SVM",
         [] {
             SyntheticHogModel m;
             m.svmChannels = 2;
             return writeSyntheticHogModel("grey_depth", m);
         },
         RESULT_FAILURE, "my_svm.var_all 2520 differs from the 1260 values of one descriptor of hog"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string model = c.model();
        CapturingSink sink;
        UprightHogSvmClassifier classifier;
        EXPECT_EQ(classifier.init(keys(model), nullptr), c.result);
        if (c.report.empty()) {
            EXPECT_EQ(sink.count(), 0u);
        } else {
            // The file named is the model's .yml, after the fixed "HOG model" prefix.
            EXPECT_TRUE(sink.contains("HOG model " + (zarunDataRoot() / (model + ".yml")).string() + " refused: " +
                                      c.report))
                << (sink.count() ? sink.reports().front().message : "no report");
        }
    }
}

// The first classification after loading a window in the tens of thousands
// once asked for gigabytes; the load now refuses it, and nothing asks for
// more than a reader needs.
TEST(HogSvmClassifierLoading, AWindowInTheTensOfThousandsAsksForNoMemory)
{
    // Skipped where a sanitizer's shadow memory needs the address space that the limit would take
    // away.
    if (runsUnderShadowMemorySanitizer()) GTEST_SKIP() << "a sanitizer's shadow memory needs the address space";
    // These three fields are the sizes from the earlier table with the largest values.
    for (const auto& [key, value] : {std::pair<const char*, const char*>{"winSize", "[ 65536, 65536 ]"},
                                     {"blockSize", "[ 100000, 100000 ]"},
                                     {"nbins", "1000000"}}) {
        SCOPED_TRACE(key);
        const std::string model = writeSyntheticHogModel("huge");
        setModelLine(model, key, value);
        const ImageFrame frame(texturedImage({320, 240}, 9));
        CapturingSink sink;
        // The body runs through runWithAddressSpaceHeadroom with READER_HEADROOM; run reports
        // whether it exited and with which code.
        const LimitedRun run = runWithAddressSpaceHeadroom(
            [&] {
                UprightSetup upright;
                float verdict = 0.0f;
                const RESULT loaded = upright.classifier.init(keys(model), nullptr);
                // classify runs only if a load accepts the model, so an accepted size would be
                // exercised under the limit.
                if (loaded == RESULT_OK) {
                    upright.classifier.classify(frame.frame, upright.candidate(160.0f, 60.0f, 0), verdict, nullptr,
                                                data_abstraction::VC_MASTER);
                }
                PointHogSvmClassifier point;
                const RESULT pointLoaded = point.init(keys(model), nullptr);
                if (pointLoaded == RESULT_OK) {
                    std::vector<cv::Point> hits;
                    Candidate3D c;
                    c.v = 60.0f;
                    point.classify(frame.frame, c, hits, data_abstraction::VC_MASTER, nullptr);
                }
                // Code 1 means a classifier did not refuse with RESULT_BAD_PARAMETER. Code 2 means
                // the report did not name the hog field, or OpenCV threw. Code 0 means both
                // refused because of the size.
                if (loaded != RESULT_BAD_PARAMETER || pointLoaded != RESULT_BAD_PARAMETER) return 1;
                // Refused for their sizes, not for want of memory.
                return sink.contains(std::string("refused: hog.") + key) && !sink.contains("opencv exception") ? 0 : 2;
            },
            READER_HEADROOM);
        // Passes only on a normal exit with code 0; describe() otherwise tells which of the other
        // outcomes happened.
        EXPECT_TRUE(run.exited && run.code == 0) << run.describe();
    }
}

} // namespace
} // namespace halvern_sdk::test
