/*
 * Checks the gradient modality and the shared static helpers of Modality. Ramps and random images
 * go through process and quantize, and the output is compared pixel by pixel with a reference
 * labelling built from Scharr derivatives and with a reference 5x5 vote. The quantized image holds
 * 1 << label for labels 0 to 7, or 0 where no orientation wins, and its two-pixel frame stays 0.
 * Further tests cover getLabel, voteLabels, selectScatteredFeatures, orderFeaturesAsChain,
 * erodeMask, the name-based factory, YAML read and write, and extraction of template features in a
 * given pose. quantizedOf bundles the required order: construct, process, then quantize.
 */
#include "zarun/object_detection/candidate_detector/template_matching/modality/GradientModality.h"

#include <algorithm>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "tests/support/TestSink.h"

namespace halvern_sdk::zarun::linemod {
namespace {

// mode is the constructor's second argument: 1 votes over a 5x5 window and 0 uses the pixel alone.
// EXPECT is used instead of ASSERT because gtest's ASSERT macros only work in functions returning
// void.
cv::Mat quantizedOf(const cv::Mat& image, const cv::Mat& mask = cv::Mat(), int mode = 1)
{
    GradientModality modality(0, mode, nullptr);
    EXPECT_EQ(modality.process(image, mask, nullptr), RESULT_OK);
    cv::Mat q;
    EXPECT_EQ(modality.quantize(q), RESULT_OK);
    return q;
}

// A 3-channel image whose green and red planes are f(x, y), blue 0.
template <typename F>
cv::Mat ramp(int rows, int cols, F f)
{
    cv::Mat image(rows, cols, CV_8UC3);
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            // Values outside 0 to 255 would clamp, but every ramp used here stays inside that
            // range; the largest is 8 x 23 = 184 for the vertical ramp.
            const uint8_t v = cv::saturate_cast<uint8_t>(f(x, y));
            image.at<cv::Vec3b>(y, x) = cv::Vec3b(0, v, v);
        }
    }
    return image;
}

// The set of values in the image inside its 2-pixel frame, and whether the
// frame is all 0.
std::pair<std::set<int>, bool> interiorValues(const cv::Mat& q)
{
    std::set<int> values;
    bool frameZero = true;
    for (int y = 0; y < q.rows; ++y) {
        for (int x = 0; x < q.cols; ++x) {
            const int v = q.at<uint8_t>(y, x);
            // The outer two rows and columns form the frame, which the vote leaves unquantised.
            if (y < 2 || x < 2 || y >= q.rows - 2 || x >= q.cols - 2) {
                frameZero = frameZero && v == 0;
            } else {
                values.insert(v);
            }
        }
    }
    return {values, frameZero};
}

TEST(GradientModality, RampsQuantiseToTheirOrientation)
{
    test::CapturingSink sink;
    struct Case {
        const char* what;
        cv::Mat image;
        int value;
    };
    // Direction is taken modulo 180, so the falling horizontal ramp gets the same label 0 as a
    // rising one. Gradients whose components have opposite signs take labels 5 to 7, and those
    // with matching signs take 1 to 3.
    const Case cases[] = {
        {"vertical gradient", ramp(24, 24, [](int, int y) { return 8 * y; }), 1 << 4},
        {"horizontal gradient", ramp(24, 24, [](int x, int) { return 8 * x; }), 1 << 0},
        {"falling horizontal gradient", ramp(24, 24, [](int x, int) { return 200 - 8 * x; }), 1 << 0},
        {"diagonal x + y", ramp(24, 24, [](int x, int y) { return 4 * (x + y); }), 1 << 2},
        {"diagonal x - y", ramp(24, 24, [](int x, int y) { return 100 + 4 * (x - y); }), 1 << 6},
        {"steep x + 3y", ramp(24, 24, [](int x, int y) { return 2 * (x + 3 * y); }), 1 << 3},
        {"shallow 3x + y", ramp(24, 24, [](int x, int y) { return 2 * (3 * x + y); }), 1 << 1},
        {"shallow 3x - y", ramp(24, 24, [](int x, int y) { return 60 + 2 * (3 * x - y); }), 1 << 7},
        {"steep x - 3y", ramp(24, 24, [](int x, int y) { return 160 + 2 * (x - 3 * y); }), 1 << 5},
    };
    for (const Case& c : cases) {
        const auto [values, frameZero] = interiorValues(quantizedOf(c.image));
        EXPECT_EQ(values, std::set<int>{c.value}) << c.what;
        EXPECT_TRUE(frameZero) << c.what;
    }
}

// The orientation label of one pixel's gradient, straight from its
// definition: eight bins of 22.5 degrees, direction modulo 180.
int labelByDefinition(int gx, int gy)
{
    // The caller never passes gx and gy both zero. A purely vertical gradient is label 4 and a
    // purely horizontal one is label 0.
    if (gx == 0) return 4;
    if (gy == 0) return 0;
    const float r = static_cast<float>(gy) / static_cast<float>(gx);
    const float t[4] = {0.19891237f, 0.66817862f, 1.4966058f, 5.0273395f};
    // When the signs match, r rises through the four boundaries to labels 0 to 4. When they
    // differ, r is negative and is checked from the largest boundary down to give labels 4 to 7,
    // falling back to 0. For example gx = 1, gy = -3 gives r = -3, which is not below -t[3] but is
    // below -t[2], so the label is 7 - 2 = 5.
    if ((gx > 0) == (gy > 0)) {
        for (int k = 0; k < 4; ++k) {
            if (r < t[k]) return k;
        }
        return 4;
    }
    for (int k = 3; k >= 0; --k) {
        if (r < -t[k]) return 7 - k;
    }
    return 0;
}

TEST(GradientModality, EveryPixelGetsTheLabelOfItsStrongerChannel)
{
    test::CapturingSink sink;
    cv::Mat image(31, 53, CV_8UC3);
    cv::randu(image, 0, 256);
    image(cv::Rect(10, 10, 8, 8)).setTo(cv::Scalar(7, 99, 140)); // flat inside
    cv::Mat gx;
    cv::Mat gy;
    // The derivatives are taken in CV_16S so their signs survive, with replicated borders; the
    // modality's labels are asserted to equal ones derived from them.
    cv::Scharr(image, gx, CV_16S, 1, 0, 1.0, 0.0, cv::BORDER_REPLICATE);
    cv::Scharr(image, gy, CV_16S, 0, 1, 1.0, 0.0, cv::BORDER_REPLICATE);
    // Mode 0 votes over the pixel alone, so the one-hot value is its label.
    const cv::Mat q = quantizedOf(image, cv::Mat(), 0);
    // Mode 0 needs no vote window, so only the outermost ring of pixels is skipped.
    for (int y = 1; y < image.rows - 1; ++y) {
        for (int x = 1; x < image.cols - 1; ++x) {
            const cv::Vec3s dx = gx.at<cv::Vec3s>(y, x);
            const cv::Vec3s dy = gy.at<cv::Vec3s>(y, x);
            // The channel with the larger |gx| + |gy| wins, and because the comparison is strict,
            // a tie goes to green (1) over red (2). Blue (channel 0) is never considered.
            const int ch = std::abs(dx[2]) + std::abs(dy[2]) > std::abs(dx[1]) + std::abs(dy[1]) ? 2 : 1;
            // A pixel with no gradient in its chosen channel quantises to 0.
            const int want = (dx[ch] == 0 && dy[ch] == 0) ? 0 : 1 << labelByDefinition(dx[ch], dy[ch]);
            ASSERT_EQ(q.at<uint8_t>(y, x), want) << y << "," << x;
        }
    }
    // Pixel (13, 13) is at least three pixels from the edge of the flat 8 x 8 patch, so its 3x3
    // Scharr kernel sees only one colour.
    EXPECT_EQ(q.at<uint8_t>(13, 13), 0);
}

TEST(GradientModality, ImagesWithoutOrientationQuantiseToZero)
{
    test::CapturingSink sink;
    struct Case {
        const char* what;
        cv::Mat image;
    };
    // An edge that exists only in blue gives nothing, because blue never takes part in the
    // gradient.
    cv::Mat blueOnly = cv::Mat::zeros(20, 20, CV_8UC3);
    blueOnly(cv::Rect(10, 0, 10, 20)).setTo(cv::Scalar(255, 0, 0));
    const Case cases[] = {
        {"uniform", cv::Mat(20, 20, CV_8UC3, cv::Scalar(90, 90, 90))},
        {"edge in blue only", blueOnly},
        {"smaller than the vote window", ramp(4, 4, [](int x, int) { return 50 * x; })},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cv::countNonZero(quantizedOf(c.image)), 0) << c.what;
    }
}

TEST(GradientModality, FlatNeighboursOutvoteASharpEdge)
{
    test::CapturingSink sink;
    // A step between rows 9 and 10: two rows of label 4 in every 5x5
    // window against three rows of flat pixels, which vote for label 0.
    const cv::Mat step = ramp(20, 20, [](int, int y) { return y < 10 ? 0 : 200; });
    const cv::Mat q = quantizedOf(step);
    // The value 1 is 1 << 0, meaning the flat pixels' label 0 outvotes the edge's label 4 by 15
    // votes to 10.
    EXPECT_EQ(q.at<uint8_t>(9, 10), 1);
    EXPECT_EQ(q.at<uint8_t>(10, 10), 1);
    EXPECT_EQ(q.at<uint8_t>(5, 10), 0); // flat itself
    // Mode 0 votes over the pixel alone.
    const cv::Mat single = quantizedOf(step, cv::Mat(), 0);
    EXPECT_EQ(single.at<uint8_t>(9, 10), 1 << 4);
}

TEST(GradientModality, VoteThresholdAndTies)
{
    // Labels of one 5x5 window around the centre pixel (2, 2) of a 5x5 image.
    const auto window = [](std::vector<std::pair<int, int>> counts, bool centreFlat = false) {
        // Labels are filled row by row from the listed (label, count) pairs, and only the centre
        // can be marked flat.
        cv::Mat labels(5, 5, CV_8UC1);
        cv::Mat flat = cv::Mat::zeros(5, 5, CV_8UC1);
        int i = 0;
        for (const auto& [label, count] : counts) {
            for (int k = 0; k < count; ++k, ++i) labels.at<uint8_t>(i / 5, i % 5) = static_cast<uint8_t>(label);
        }
        EXPECT_EQ(i, 25);
        if (centreFlat) flat.at<uint8_t>(2, 2) = 1;
        cv::Mat out;
        // With window 5 and ratio 0.33, a label needs at least 8 of the 25 votes to win, as the
        // cases here show.
        GradientModality::voteLabels(labels, flat, 5, 0.33f, out);
        return static_cast<int>(out.at<uint8_t>(2, 2));
    };
    // Label 6 has 8 votes against 6, 6 and 5, so the result is 1 << 6 = 64.
    EXPECT_EQ(window({{6, 8}, {1, 6}, {2, 6}, {3, 5}}), 1 << 6);
    EXPECT_EQ(window({{6, 7}, {1, 6}, {2, 6}, {3, 6}}), 0); // below 8 of 25
    EXPECT_EQ(window({{5, 12}, {3, 12}, {0, 1}}), 1 << 3); // a tie goes to the lower label
    EXPECT_EQ(window({{0, 15}, {4, 10}}), 1 << 0);         // flat pixels count as label 0
    EXPECT_EQ(window({{4, 25}}, true), 0);                 // a flat centre keeps 0
}

TEST(GradientModality, VoteOverAWholeImageCountsEveryWindow)
{
    std::mt19937 random(11);
    cv::Mat labels(37, 83, CV_8UC1);
    cv::Mat flat(37, 83, CV_8UC1);
    for (int y = 0; y < labels.rows; ++y) {
        for (int x = 0; x < labels.cols; ++x) {
            // Few labels, so that windows reach the threshold and tie often.
            labels.at<uint8_t>(y, x) = static_cast<uint8_t>(random() % 3 == 0 ? 0 : 2 + random() % 3);
            flat.at<uint8_t>(y, x) = static_cast<uint8_t>(random() % 7 == 0);
        }
    }
    cv::Mat out;
    GradientModality::voteLabels(labels, flat, 5, 0.33f, out);
    int quantised = 0;
    for (int y = 0; y < labels.rows; ++y) {
        for (int x = 0; x < labels.cols; ++x) {
            int want = 0;
            // The reference vote gives 0 inside the two-pixel frame and at a flat centre. Flat
            // neighbours still vote with their own label, since only the centre's flatness is
            // checked.
            if (y >= 2 && x >= 2 && y < labels.rows - 2 && x < labels.cols - 2 && flat.at<uint8_t>(y, x) == 0) {
                int counts[8] = {};
                for (int dy = -2; dy <= 2; ++dy) {
                    for (int dx = -2; dx <= 2; ++dx) ++counts[labels.at<uint8_t>(y + dy, x + dx)];
                }
                // max_element returns the first maximum, so a tie goes to the lower label,
                // matching voteLabels.
                const int best = static_cast<int>(std::max_element(counts, counts + 8) - counts);
                if (counts[best] >= 8) want = 1 << best;
            }
            ASSERT_EQ(out.at<uint8_t>(y, x), want) << y << "," << x;
            quantised += want != 0;
        }
    }
    // Requiring more than 1000 quantised pixels keeps the comparison from passing on an output
    // that is all zeros.
    EXPECT_GT(quantised, 1000);
}

TEST(GradientModality, MaskKeepsOnlyItsPixels)
{
    test::CapturingSink sink;
    const cv::Mat image = ramp(24, 24, [](int x, int) { return 8 * x; });
    cv::Mat mask = cv::Mat::zeros(24, 24, CV_8UC1);
    mask(cv::Rect(0, 0, 12, 24)).setTo(255);
    const cv::Mat q = quantizedOf(image, mask);
    // The right half lies outside the mask and stays zero. Inside it, every pixel of columns 2 to
    // 11 and rows 2 to 21, clear of the frame, carries a label.
    EXPECT_EQ(cv::countNonZero(q(cv::Rect(12, 0, 12, 24))), 0);
    EXPECT_EQ(cv::countNonZero(q(cv::Rect(2, 2, 10, 20))), 10 * 20);

    // A colour-coded mask contributes its red plane.
    GradientModality modality(0, 1, nullptr);
    cv::Mat colourMask = cv::Mat::zeros(24, 24, CV_8UC3);
    // The right half has blue and green set but no red, so it is excluded just as the single-plane
    // mask excluded it.
    colourMask(cv::Rect(12, 0, 12, 24)).setTo(cv::Scalar(255, 255, 0));
    colourMask(cv::Rect(0, 0, 12, 24)).setTo(cv::Scalar(0, 0, 255));
    ASSERT_EQ(modality.processColorCodedMask(image, colourMask, nullptr), RESULT_OK);
    cv::Mat fromColour;
    modality.quantize(fromColour);
    // The comparison gives 255 wherever the two outputs differ, so a zero count means they are
    // identical.
    EXPECT_EQ(cv::countNonZero(fromColour != q), 0);
}

TEST(GradientModality, DrawsStrokesAlongTheEdges)
{
    test::CapturingSink sink;
    GradientModality modality(0, 1, nullptr);
    ASSERT_EQ(modality.process(ramp(24, 24, [](int, int y) { return 8 * y; }), cv::Mat(), nullptr), RESULT_OK);
    cv::Mat view = cv::Mat::zeros(24, 24, CV_8UC3);
    modality.drawQuantized(view);
    // Label 4 (vertical gradient): horizontal strokes from (7, 7) and (14, 14).
    EXPECT_EQ(view.at<cv::Vec3b>(7, 10), cv::Vec3b(0, 0, 255));
    EXPECT_EQ(view.at<cv::Vec3b>(14, 19), cv::Vec3b(0, 0, 255));
    // Row 9, column 7 lies between the two stroke rows and stays black.
    EXPECT_EQ(view.at<cv::Vec3b>(9, 7), cv::Vec3b(0, 0, 0));
}

TEST(GradientModality, BadImagesAreReported)
{
    test::CapturingSink sink;
    GradientModality modality(0, 1, nullptr);
    const cv::Mat image = cv::Mat::zeros(10, 10, CV_8UC3);
    struct Case {
        const char* what;
        cv::Mat source;
        cv::Mat mask;
    };
    const Case cases[] = {
        {"no image", cv::Mat(), cv::Mat()},
        {"one channel", cv::Mat::zeros(10, 10, CV_8UC1), cv::Mat()},
        {"mask of another size", image, cv::Mat::zeros(5, 5, CV_8UC1)},
        // The mask is copied through later: one 8-bit plane only.
        {"colour mask", image, cv::Mat::zeros(10, 10, CV_8UC3)},
        {"float mask", image, cv::Mat::zeros(10, 10, CV_32FC1)},
    };
    for (const Case& c : cases) {
        // The sink is cleared before each case so that exactly one message can be counted per
        // failing call.
        sink.clear();
        EXPECT_EQ(modality.process(c.source, c.mask, nullptr), RESULT_FAILURE) << c.what;
        EXPECT_EQ(sink.count(), 1u) << c.what;
        cv::Mat quantized;
        // After any failed process call, quantize must still return without throwing.
        EXPECT_NO_THROW(modality.quantize(quantized)) << c.what;
    }
}

TEST(Modality, LabelsOfOneHotValues)
{
    for (int label = 0; label < 8; ++label) EXPECT_EQ(Modality::getLabel(1 << label), label);
    // Zero, a value with two bits set, all eight bits set, and bit 8 are all rejected.
    for (int bad : {0, 3, 255, 256}) {
        // EXPECT_THROW cannot inspect the error code, so the exception is caught and its code is
        // checked directly.
        try {
            Modality::getLabel(bad);
            ADD_FAILURE() << bad;
        } catch (const cv::Exception& e) {
            EXPECT_EQ(e.code, cv::Error::StsBadArg);
        }
    }
}

TEST(Modality, FactoryByExactName)
{
    test::CapturingSink sink;
    const std::pair<const char*, MODALITY> known[] = {
        {"SilhouetteGradient", MODALITY_SILHOUETTE_GRADIENT},
        {"SkinColor", MODALITY_SKIN_COLOR},
        {"InternalTexture", MODALITY_INTERNAL_TEXTURE},
        {"StereoSADInternal", MODALITY_STEREO_SAD_INTERNAL},
        {"StereoSADSilhouette", MODALITY_STEREO_SAD_SILHOUETTE},
    };
    for (const auto& [name, type] : known) {
        const auto modality = createModality(name, 0, 1, nullptr);
        ASSERT_TRUE(modality) << name;
        EXPECT_EQ(modality->getType(), type);
        EXPECT_EQ(modality->name(), name);
    }
    // Matching is exact and case-sensitive: a trailing space, lower case or an empty name gives no
    // modality.
    for (const char* unknown : {"SilhouetteGradient ", "skincolor", "Invalid", ""}) {
        EXPECT_FALSE(createModality(unknown, 0, 1, nullptr)) << unknown;
    }
}

TEST(Modality, ReadsItsEntry)
{
    test::CapturingSink sink;
    struct Case {
        const char* yaml;
        size_t numFeatures;
    };
    // 12.5 truncates to 12. A non-numeric value is expected to read as INT_MAX, and a missing key
    // as 0.
    const Case cases[] = {
        {"{ type: SilhouetteGradient, numFeatures: 40 }", 40},
        {"{ type: SilhouetteGradient, numFeatures: 12.5 }", 12},
        {"{ type: SilhouetteGradient, numFeatures: many }", 2147483647},
        {"{ type: SilhouetteGradient }", 0},
    };
    for (const Case& c : cases) {
        const std::string text = std::string("%YAML:1.0\n---\nm: ") + c.yaml + "\n";
        cv::FileStorage fs(text, cv::FileStorage::READ | cv::FileStorage::MEMORY);
        const auto modality = createModality(fs["m"], 0, 1, nullptr);
        ASSERT_TRUE(modality) << c.yaml;
        EXPECT_EQ(modality->getNumFeatures(), c.numFeatures) << c.yaml;
    }
    cv::FileStorage fs("%YAML:1.0\n---\nm: { type: SkinColor, numFeatures: 3 }\n",
                       cv::FileStorage::READ | cv::FileStorage::MEMORY);
    GradientModality gradient(0, 1, nullptr);
    // A gradient modality throws when given an entry whose type names a different modality.
    EXPECT_THROW(gradient.read(fs["m"]), cv::Exception);

    // What write emits reads back.
    cv::FileStorage out("out.yml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
    out << "m" << "{";
    // The count 17.9 is stored and written back as 17.
    ASSERT_EQ(gradient.setPars({17.9f}), RESULT_OK);
    gradient.write(out);
    out << "}";
    const std::string written = out.releaseAndGetString();
    cv::FileStorage back(written, cv::FileStorage::READ | cv::FileStorage::MEMORY);
    EXPECT_EQ(static_cast<std::string>(back["m"]["type"]), "SilhouetteGradient");
    EXPECT_EQ(static_cast<int>(back["m"]["numFeatures"]), 17);
    // setPars with no values fails and keeps the previous count of 17.
    EXPECT_EQ(gradient.setPars({}), RESULT_FAILURE);
    EXPECT_EQ(gradient.getNumFeatures(), 17u);
}

TEST(Modality, ScatteredSelection)
{
    std::vector<Feature> line;
    for (int i = 0; i < 10; ++i) line.push_back(Feature{3 * i, 0, 0});
    std::vector<Feature> first;
    std::vector<Feature> second;
    // The two runs on the same input must agree, so the selection does not depend on chance.
    Modality::selectScatteredFeatures(line, first, 100.0f, 10);
    Modality::selectScatteredFeatures(line, second, 100.0f, 10);
    EXPECT_EQ(first, second);
    // Once the distance has come down far enough every position is taken,
    // each once.
    EXPECT_EQ(first.size(), 10u);
    EXPECT_EQ(std::set<int>({first[0].x, first[1].x, first[2].x, first[3].x, first[4].x, first[5].x,
                             first[6].x, first[7].x, first[8].x, first[9].x})
                  .size(),
              10u);

    std::vector<Feature> spaced;
    // The ten points lie 3 apart and span 27. At distance 6, three of them can be kept with each
    // pair at least 6 apart.
    Modality::selectScatteredFeatures(line, spaced, 6.0f, 3);
    ASSERT_EQ(spaced.size(), 3u);
    for (size_t i = 0; i < spaced.size(); ++i) {
        for (size_t j = i + 1; j < spaced.size(); ++j) EXPECT_GE(std::abs(spaced[i].x - spaced[j].x), 6);
    }

    // Nine positions cannot give twenty features: a distance that is not a
    // whole number never reaches exactly 0, yet the selection ends.
    std::vector<Feature> block;
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 3; ++x) block.push_back(Feature{x, y, 0});
    }
    std::vector<Feature> few;
    Modality::selectScatteredFeatures(block, few, 2.5f, 20);
    EXPECT_LT(few.size(), 20u);
    EXPECT_GE(few.size(), 1u);
    // Nor does an infinite one: the first feature, then the end.
    Modality::selectScatteredFeatures(block, few, std::numeric_limits<float>::infinity(), 2);
    EXPECT_EQ(few.size(), 1u);

    // The output is cleared first, so a count of zero or an empty input leaves it empty even when
    // it held a feature before.
    std::vector<Feature> none{{1, 1, 1}};
    Modality::selectScatteredFeatures(line, none, 5.0f, 0);
    EXPECT_TRUE(none.empty());
    Modality::selectScatteredFeatures({}, none, 5.0f, 4);
    EXPECT_TRUE(none.empty());
}

TEST(Modality, ChainOrder)
{
    std::vector<Feature> features{{0, 0, 0}, {5, 9, 1}, {2, 9, 2}, {3, 1, 3}};
    Modality::orderFeaturesAsChain(features);
    // The chain starts at the lowest point; of the two on row 9, (2, 9) comes first. It then moves
    // to the nearest remaining point: (5, 9) at distance 3, then (3, 1) at about 8.2 ahead of (0,
    // 0) at about 10.3. Each feature keeps its label as it moves.
    EXPECT_EQ(features, (std::vector<Feature>{{2, 9, 2}, {5, 9, 1}, {3, 1, 3}, {0, 0, 0}}));
    std::vector<Feature> empty;
    Modality::orderFeaturesAsChain(empty);
    EXPECT_TRUE(empty.empty());
}

TEST(Modality, ErodeMaskStopsWhileTheFeaturesStillFit)
{
    GradientModality modality(0, 1, nullptr);
    cv::Mat square = cv::Mat::zeros(30, 30, CV_8UC1);
    square(cv::Rect(5, 5, 20, 20)).setTo(255); // 400 pixels
    cv::Mat eroded;
    modality.setPars({4.0f});                  // 4 x 25 = 100 needed
    // Here each erosion takes one pixel off every side, so the square shrinks 20 to 18 to 16 to
    // 14, and 3 is the most erosions allowed.
    modality.erodeMask(square, eroded, 5.0f, 3);
    EXPECT_EQ(cv::countNonZero(eroded), 14 * 14); // three erosions
    modality.setPars({11.0f});                  // 275 needed: 18x18 = 324 still fits, 16x16 not
    modality.erodeMask(square, eroded, 5.0f, 3);
    EXPECT_EQ(cv::countNonZero(eroded), 16 * 16);
}

TEST(GradientModality, ExtractsSpacedFeaturesInThePose)
{
    test::CapturingSink sink;
    // Vertical gradient everywhere: label 4.
    const cv::Mat image = ramp(40, 40, [](int, int y) { return 5 * y; });
    GradientModality modality(0, 1, nullptr);
    GradientTemplateShape shape;
    shape.templateCols = 40;
    shape.templateRows = 40;
    for (int x = 10; x < 30; ++x) shape.primaryPoints.emplace_back(x, 20, 0);
    shape.secondaryPoints.emplace_back(10, 20, 0); // already taken by a primary point
    shape.secondaryPoints.emplace_back(20, 30, 0);
    shape.primarySpacing = 5;
    shape.secondarySpacing = 1;
    shape.templateAnchor = cv::Point(20, 10);
    modality.setTemplateShape(shape);
    ASSERT_EQ(modality.process(image, cv::Mat(), nullptr), RESULT_OK);

    modality.setRotationAndScale(0, 100);
    std::vector<Feature> features{{1, 1, 1}};
    cv::Point anchor;
    // Each feature takes the quantized label at its point, which is 4 throughout. In the identity
    // pose the anchor is the shape's anchor unchanged.
    ASSERT_EQ(modality.extractTemplate(features, anchor), RESULT_OK);
    EXPECT_EQ(anchor, cv::Point(20, 10));
    // Appended after what was there, in chain order from the lowest point.
    // Nearest next; of two at equal distance the one earlier in the list.
    EXPECT_EQ(features, (std::vector<Feature>{{1, 1, 1}, {20, 30, 4}, {20, 20, 4}, {15, 20, 4}, {10, 20, 4},
                                              {25, 20, 4}}));

    // Twice the size about the centre (20, 20): points leaving the image or
    // landing in its unquantised frame are dropped.
    modality.setRotationAndScale(0, 200);
    features.clear();
    ASSERT_EQ(modality.extractTemplate(features, anchor), RESULT_OK);
    // Scaling about (20, 20) maps x to 2x - 20. The anchor (20, 10) becomes (20, 0), the secondary
    // point (20, 30) would land at (20, 40) outside the 40-row image, and (10, 20) would land at
    // (0, 20) inside the frame.
    EXPECT_EQ(anchor, cv::Point(20, 0));
    EXPECT_EQ(features, (std::vector<Feature>{{2, 20, 4}, {8, 20, 4}, {14, 20, 4}, {20, 20, 4}, {26, 20, 4},
                                              {32, 20, 4}}));

    // The centroid anchor needs primary points.
    shape.primaryPoints.clear();
    shape.anchorFromCentroid = true;
    modality.setTemplateShape(shape);
    features.clear();
    anchor = cv::Point(-7, -7);
    // On this failure the anchor keeps the value passed in and no features are added.
    EXPECT_EQ(modality.extractTemplate(features, anchor), RESULT_FAILURE);
    EXPECT_TRUE(sink.has("Contour doesn't exist!", 2));
    EXPECT_EQ(anchor, cv::Point(-7, -7));
    EXPECT_TRUE(features.empty());
}

} // namespace
} // namespace halvern_sdk::zarun::linemod
