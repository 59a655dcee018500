/*
 * Tests the LineMod template matcher with GoogleTest, first stage by stage and then end to end.
 * The stage tests call the static steps in pipeline order: spreading a quantised orientation
 * image, turning spread bytes into eight response maps, linearising those maps into per-offset
 * memories, and summing them into similarity maps. Each step is checked against a direct
 * recomputation such as responseByDefinition or a sliding sum. The parallel tests check how
 * chunkRanges splits jobs and how parallelFor reports a failing job. The match tests build
 * templates as in-memory YAML through TemplateRecord, classYaml and load, then match them on
 * synthetic images. They check positions, scores, ordering, class lists, selection masks, sharing
 * one ThreadPool, and reports caught by a CapturingSink.
 */
#include "zarun/object_detection/candidate_detector/template_matching/LineMod.h"

#include <algorithm>
#include <atomic>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "tests/support/TestSink.h"
#include "zarun/object_detection/candidate_detector/template_matching/ThreadPool.h"
#include "zarun/object_detection/candidate_detector/template_matching/modality/GradientModality.h"

namespace halvern_sdk::zarun::linemod {
namespace {

using data_abstraction::VC_MASTER;

// One template as it is written into the YAML. In the selection test, scale reads as a percentage:
// a 0.8 to 1.0 range keeps scales 80 and 100 and drops 120.
struct TemplateRecord {
    int width;
    int height;
    int scale;
    int rotation;
    // Each feature is {x, y, label}, relative to the template's top-left corner; every label used
    // here is an orientation from 0 to 7.
    std::vector<Feature> features;
};

// Renders the features as "[ x, y, label ]" entries, adding the comma separator only once text
// already holds an entry.
std::string featureList(const std::vector<Feature>& features)
{
    std::string text;
    for (const Feature& f : features) {
        text += (text.empty() ? "" : ", ") + std::string("[ ") + std::to_string(f.x) + ", " +
                std::to_string(f.y) + ", " + std::to_string(f.label) + " ]";
    }
    return text;
}

std::string classYaml(const std::string& name, const std::vector<TemplateRecord>& templates)
{
    // Each record becomes its own template_pyramids entry holding a single template, so template
    // ids follow record order within the class; tip is always [ 0, 0 ].
    std::string text = "  - class_id: " + name + "\n    modalities: [ SilhouetteGradient ]\n    template_pyramids:\n";
    for (const TemplateRecord& t : templates) {
        text += "      - templates:\n          - { width: " + std::to_string(t.width) +
                ", height: " + std::to_string(t.height) + ", scale: " + std::to_string(t.scale) +
                ", rotation: " + std::to_string(t.rotation) + ", tip: [ 0, 0 ], features: [ " +
                featureList(t.features) + " ] }\n";
    }
    return text;
}

// Loads one class-0 list (and optionally a class-1 list) into the matcher.
void load(LineMod& lm, const std::vector<TemplateRecord>& fingers, const std::vector<TemplateRecord>& inverted = {})
{
    std::string text = "%YAML:1.0\n---\nmodalities:\n  - { type: SilhouetteGradient, numFeatures: 10 }\nclasses:\n" +
                       classYaml("finger", fingers);
    if (!inverted.empty()) text += classYaml("finger_inverted", inverted);
    cv::FileStorage fs(text, cv::FileStorage::READ | cv::FileStorage::MEMORY);
    lm.read(fs.root());
    // Classes are read one by one after read() has taken the modality list from the root, so
    // "finger" becomes class 0 and "finger_inverted" class 1.
    const cv::FileNode classes = fs["classes"];
    for (cv::FileNodeIterator it = classes.begin(); it != classes.end(); ++it) {
        // readClass must give each class a number other than TEMPLATE_CLASS_NOT_SET; a failing
        // ASSERT returns from load early.
        ASSERT_NE(lm.readClass(*it, data_abstraction::TEMPLATE_CLASS_NOT_SET), data_abstraction::TEMPLATE_CLASS_NOT_SET);
    }
    // The masks are built only after every class is in; SelectionBySizeAndNearness rebuilds them
    // with 30 in place of 10.
    ASSERT_EQ(lm.initTemplateMasks(0.1f, 10), RESULT_OK);
}

// Green and red planes rise to the right: label 0 everywhere inside.
cv::Mat horizontalRamp(int rows, int cols)
{
    cv::Mat image(rows, cols, CV_8UC3);
    // Blue stays 0 while green and red grow by 2 per column, so the gradient is horizontal
    // everywhere; the widest ramp here (128 columns) peaks at 254, below the % 256 wrap.
    for (int x = 0; x < cols; ++x) image.col(x).setTo(cv::Scalar(0, 2 * x % 256, 2 * x % 256));
    return image;
}

// Reference response: the best score over every orientation bit set in spreadByte, by circular
// distance to orientation. Example: byte 3 (bits 0 and 1) against orientation 7 gives distances 1
// and 2, hence max(3, 1) = 3.
uint8_t responseByDefinition(uint8_t spreadByte, int orientation)
{
    static const int score[5] = {4, 3, 1, 0, 0};
    int best = 0;
    for (int o = 0; o < 8; ++o) {
        if ((spreadByte & (1 << o)) == 0) continue;
        // Orientations wrap around 8, so 0 and 7 are 1 apart, and no distance exceeds 4.
        const int d = std::min(std::abs(o - orientation), 8 - std::abs(o - orientation));
        best = std::max(best, score[d]);
    }
    return static_cast<uint8_t>(best);
}

TEST(LineModStages, SpreadReachesUpAndLeft)
{
    // A bit must land on every pixel whose T x T window, reaching down and right, covers it. The 4
    // at (10, 10) fills rows and columns 7 to 10, while the 1 at (0, 0) has nothing above or left
    // of it to reach.
    cv::Mat q = cv::Mat::zeros(16, 16, CV_8U);
    q.at<uint8_t>(10, 10) = 4;
    q.at<uint8_t>(0, 0) = 1;
    cv::Mat s;
    LineMod::spread(q, s, 4);
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            const int want = ((y >= 7 && y <= 10 && x >= 7 && x <= 10) ? 4 : 0) | ((x == 0 && y == 0) ? 1 : 0);
            EXPECT_EQ(s.at<uint8_t>(y, x), want) << y << "," << x;
        }
    }
}

TEST(LineModStages, ResponseTable)
{
    // Byte 3 holds orientations 0 and 1; orientation 5 is 3 and 4 steps away from them, and both
    // distances score 0.
    EXPECT_EQ(LineMod::response(3, 0), 4);
    EXPECT_EQ(LineMod::response(3, 2), 3);
    EXPECT_EQ(LineMod::response(3, 5), 0);
    EXPECT_EQ(LineMod::response(3, 7), 3);
    for (int ori = 0; ori < 8; ++ori) EXPECT_EQ(LineMod::response(0, ori), 0);

    // Every byte, through the response maps (the vector path included).
    cv::Mat spread(16, 16, CV_8U);
    // All 256 byte values, one per pixel, so every map is checked against responseByDefinition for
    // every possible spread byte.
    for (int i = 0; i < 256; ++i) spread.at<uint8_t>(i / 16, i % 16) = static_cast<uint8_t>(i);
    std::vector<cv::Mat> maps;
    LineMod::computeResponseMaps(spread, maps);
    ASSERT_EQ(maps.size(), 8u);
    for (int ori = 0; ori < 8; ++ori) {
        for (int i = 0; i < 256; ++i) {
            ASSERT_EQ(maps[ori].at<uint8_t>(i / 16, i % 16), responseByDefinition(static_cast<uint8_t>(i), ori))
                << "byte " << i << " orientation " << ori;
        }
    }
    // A second call of the same size must write into the same buffers, so map 0's data pointer may
    // not change.
    const uint8_t* before = maps[0].data;
    LineMod::computeResponseMaps(spread, maps);
    EXPECT_EQ(maps[0].data, before); // buffers are kept

    // A 3 x 5 input must be rejected with a cv::Error::StsAssert exception rather than processed.
    try {
        LineMod::computeResponseMaps(cv::Mat::zeros(3, 5, CV_8U), maps);
        ADD_FAILURE() << "15 pixels must be refused";
    } catch (const cv::Exception& e) {
        EXPECT_EQ(e.code, cv::Error::StsAssert);
    }
}

TEST(LineModStages, Linearize)
{
    cv::Mat map(8, 8, CV_8U);
    for (int i = 0; i < 64; ++i) map.at<uint8_t>(i / 8, i % 8) = static_cast<uint8_t>(i);
    cv::Mat memory;
    // With T = 4 the 8 x 8 map splits into 2 x 2 cells. Memory gets T * T = 16 rows, one per
    // offset inside a cell, and 4 columns, one per cell in row-major order.
    LineMod::linearize(map, memory, 4);
    ASSERT_EQ(memory.rows, 16);
    ASSERT_EQ(memory.cols, 4);
    // Row 5 is offset (1, 1), since 5 = 1 * 4 + 1. Its columns read that offset in cells (0,0),
    // (0,1), (1,0) and (1,1), that is, map pixels (1,1), (1,5), (5,1) and (5,5).
    const uint8_t* row5 = memory.ptr<uint8_t>(5);
    EXPECT_EQ(row5[0], map.at<uint8_t>(1, 1));
    EXPECT_EQ(row5[1], map.at<uint8_t>(1, 5));
    EXPECT_EQ(row5[2], map.at<uint8_t>(5, 1));
    EXPECT_EQ(row5[3], map.at<uint8_t>(5, 5));
    // A dimension not divisible by T (10 with T = 4) must throw, whether it is the rows or the
    // columns.
    EXPECT_THROW(LineMod::linearize(cv::Mat::zeros(10, 8, CV_8U), memory, 4), cv::Exception);
    EXPECT_THROW(LineMod::linearize(cv::Mat::zeros(8, 10, CV_8U), memory, 4), cv::Exception);
}

TEST(LineModStages, PositionCount)
{
    // All memories 1: the map counts the positions the template can take.
    std::vector<cv::Mat> memories(8, cv::Mat(16, 80 * 60, CV_8U, cv::Scalar(1)));
    Template t;
    t.width = 40;
    t.height = 48;
    cv::Mat map;
    // A 320 x 240 image with T = 4 gives an 80 x 60 map. The 40 x 48 template spans wf = 39 / 4 +
    // 1 = 10 and hf = 47 / 4 + 1 = 12 cells, so there are (80 - 10) + (60 - 12) * 80 + 1 = 3911
    // linear positions, each scoring 1.
    LineMod::similarityMap(memories, t, {{0, 0, 3}}, cv::Size(320, 240), 4, map);
    EXPECT_EQ(map.size(), cv::Size(80, 60));
    EXPECT_EQ(cv::countNonZero(map), 3911);
    // A template larger than the image adds nothing.
    t.height = 250;
    LineMod::similarityMap(memories, t, {{0, 0, 3}}, cv::Size(320, 240), 4, map);
    EXPECT_EQ(cv::countNonZero(map), 0);
}

TEST(LineModStages, SimilarityMapEqualsASlidingSum)
{
    // The fixed seed keeps the random image and features identical on every run.
    std::mt19937 random(7);
    const int T = 4;
    const cv::Size size(96, 64);
    cv::Mat q(size, CV_8U);
    for (int y = 0; y < size.height; ++y) {
        for (int x = 0; x < size.width; ++x) {
            const int r = static_cast<int>(random() % 10);
            // Eight of ten draws set a single orientation bit; the other two leave the pixel
            // unquantised (0).
            q.at<uint8_t>(y, x) = r < 8 ? static_cast<uint8_t>(1 << r) : 0;
        }
    }
    cv::Mat spread;
    LineMod::spread(q, spread, T);
    std::vector<cv::Mat> maps;
    LineMod::computeResponseMaps(spread, maps);
    std::vector<cv::Mat> memories(8);
    for (int i = 0; i < 8; ++i) LineMod::linearize(maps[i], memories[i], T);

    Template t;
    t.width = 30;
    t.height = 21;
    std::vector<Feature> features;
    // 63 features scoring at most 4 each sum to at most 252, so the 8-bit similarity map cannot
    // saturate and must equal the plain sum.
    for (int i = 0; i < 63; ++i) {
        features.push_back(Feature{static_cast<int>(random() % 30), static_cast<int>(random() % 21),
                                   static_cast<int>(random() % 8)});
    }
    const int W = size.width / T;
    const int H = size.height / T;
    // A buffer reused from another template: nothing of it may show.
    cv::Mat map(H, W, CV_8U, cv::Scalar(255));
    LineMod::similarityMap(memories, t, features, size, T, map);
    // On the 24 x 16 cell grid, the 30 x 21 template covers wf = 29 / 4 + 1 = 8 and hf = 20 / 4 +
    // 1 = 6 cells, giving 17 x 11 = 187 in-bounds positions.
    const int wf = (t.width - 1) / T + 1;
    const int hf = (t.height - 1) / T + 1;
    int compared = 0;
    // Only positions that keep the whole template inside the image are compared here; positions
    // that wrap into the next cell row are checked in MatchesEqualTheSumOfResponsesByDefinition.
    for (int r = 0; r + hf <= H; ++r) {
        for (int c = 0; c + wf <= W; ++c) {
            int sum = 0;
            for (const Feature& f : features) {
                sum += LineMod::response(spread.at<uint8_t>(r * T + f.y, c * T + f.x), f.label);
            }
            ASSERT_EQ(map.at<uint8_t>(r, c), sum) << r << "," << c;
            ++compared;
        }
    }
    EXPECT_GT(compared, 100);
    // Cells past the last position are no position at all and stay 0.
    const int positions = (W - wf) + (H - hf) * W + 1;
    EXPECT_EQ(cv::countNonZero(map.reshape(1, 1).colRange(positions, W * H)), 0);

    // Several maps add up in 16 bits, saturating.
    cv::Mat total;
    // 200 + 100 = 300 does not fit in 8 bits, so the total must come back as CV_16U.
    LineMod::sumSimilarityMaps({cv::Mat(2, 2, CV_8U, cv::Scalar(200)), cv::Mat(2, 2, CV_8U, cv::Scalar(100))}, total);
    EXPECT_EQ(total.type(), CV_16U);
    EXPECT_EQ(total.at<uint16_t>(1, 1), 300);
}

TEST(LineModParallel, ChunksCoverEveryJob)
{
    using Ranges = std::vector<std::pair<size_t, size_t>>;
    // The expected ranges fit chunks of n / k + 1 jobs, clamped to n, one chunk per worker: 10 / 4
    // + 1 = 3 gives chunk sizes 3, 3, 3 and 1.
    EXPECT_EQ(LineMod::chunkRanges(10, 4), (Ranges{{0, 3}, {3, 6}, {6, 9}, {9, 10}}));
    // 3 / 4 + 1 = 1, so the fourth worker gets the empty range [3, 3).
    EXPECT_EQ(LineMod::chunkRanges(3, 4), (Ranges{{0, 1}, {1, 2}, {2, 3}, {3, 3}}));
    // Zero jobs still yield one empty range per worker.
    EXPECT_EQ(LineMod::chunkRanges(0, 2), (Ranges{{0, 0}, {0, 0}}));
    // A worker count of 0 yields a single range covering all jobs.
    EXPECT_EQ(LineMod::chunkRanges(5, 0), (Ranges{{0, 5}}));
}

TEST(LineModParallel, AFailingJobFailsTheLoopAfterAllChunksEnd)
{
    test::CapturingSink sink;
    ThreadPool pool(4);
    // One atomic counter per job lets concurrent chunks record their runs; each counter must end
    // at exactly 0 or 1.
    std::vector<std::atomic<int>> runs(100);
    const auto job = [&runs](size_t i) {
        if (i == 5) throw std::runtime_error("template job failed");
        runs[i].fetch_add(1);
    };
    EXPECT_THROW(LineMod::parallelFor(pool, job, runs.size()), std::runtime_error);
    // The failing chunk stops at its failure; every other chunk has run.
    const size_t chunk = 100 / 4 + 1;
    for (size_t i = 0; i < runs.size(); ++i) {
        const bool skipped = i >= 5 && i < chunk;
        EXPECT_EQ(runs[i].load(), skipped ? 0 : 1) << i;
    }
    // The pool must stay usable after a failed loop, running all 37 jobs once each.
    std::atomic<int> all{0};
    LineMod::parallelFor(pool, [&all](size_t) { all.fetch_add(1); }, 37);
    EXPECT_EQ(all.load(), 37);
}

// Fixture for the match tests: the sink collects reports so tests can count and read them, and
// most tests attach the three-thread pool with setThreadPool.
class LineModMatch : public ::testing::Test {
protected:
    test::CapturingSink sink;
    ThreadPool pool{3};
};

TEST_F(LineModMatch, MatchesOnTheDecimatedGrid)
{
    // Covers one even and one odd T, since the expected offset inside a cell, T / 2 + T % 2 - 1,
    // is 1 for T = 4 and 2 for T = 5.
    for (const int T : {4, 5}) {
        LineMod lm(VC_MASTER, {T}, nullptr);
        lm.setThreadPool(&pool);
        std::vector<Feature> edge;
        // Ten label-0 features each respond 4 on the ramp: sum 40 against 2 * nf = 20, so
        // similarity is (40 - 20) * 100 / 20 = 100, above the 90 threshold.
        for (int y = 0; y < 10; ++y) edge.push_back(Feature{5, y, 0});
        load(lm, {{10, 10, 100, 0, edge}});
        lm.setMatchThreshMap({{"finger", 90.0f}});
        std::vector<std::vector<Match>> matches(2);
        std::vector<cv::Mat> quantized;
        // Two lists for two class slots although only class 0 is loaded, so list 1 must stay
        // empty. The quantized vector receives one full-size image per modality.
        lm.match(horizontalRamp(80, 80), matches, {}, quantized, cv::Mat(), 0, nullptr);
        ASSERT_FALSE(matches[0].empty()) << T;
        EXPECT_TRUE(matches[1].empty());
        ASSERT_EQ(quantized.size(), 1u);
        EXPECT_EQ(quantized[0].size(), cv::Size(80, 80));
        for (const Match& m : matches[0]) {
            EXPECT_EQ(m.x % T, T / 2 + T % 2 - 1) << T;
            EXPECT_EQ(m.y % T, T / 2 + T % 2 - 1) << T;
            EXPECT_FLOAT_EQ(m.similarity, 100.0f);
            EXPECT_EQ(m.classId, 0);
            // Every match here must carry distanceSq equal to the largest finite float.
            EXPECT_EQ(m.distanceSq, 3.4028235e38f);
        }
    }
}

TEST_F(LineModMatch, ThresholdIsStrict)
{
    // On the ramp every spread byte is 1: label 0 responds 4, label 2
    // responds 1, label 4 responds 0.
    std::vector<Feature> exact;   // 5 x 4 = 20 = 2 x nf: not above threshold 0
    std::vector<Feature> oneMore; // 21
    for (int i = 0; i < 10; ++i) {
        exact.push_back(Feature{2 + i, 5, i < 5 ? 0 : 4});
        oneMore.push_back(Feature{2 + i, 5, i < 5 ? 0 : (i == 5 ? 2 : 4)});
    }
    LineMod lm(VC_MASTER, {4}, nullptr);
    lm.setThreadPool(&pool);
    load(lm, {{16, 16, 100, 0, exact}, {16, 16, 100, 0, oneMore}});
    lm.setMatchThreshMap({{"finger", 0.0f}});
    std::vector<std::vector<Match>> matches(2);
    // {0} restricts matching to class 0, and cv::noArray() asks for no quantised images.
    lm.match(horizontalRamp(64, 64), matches, {0}, cv::noArray(), cv::Mat(), 0, nullptr);
    ASSERT_FALSE(matches[0].empty());
    for (const Match& m : matches[0]) {
        EXPECT_EQ(m.templateId, 1);
        // oneMore scores (21 - 20) * 100 / 20 = 5. exact scores 0, equal to the threshold, and so
        // is absent.
        EXPECT_FLOAT_EQ(m.similarity, 5.0f);
    }
}

TEST_F(LineModMatch, MatchesEqualTheSumOfResponsesByDefinition)
{
    // Shapes on a plain ground and templates cut from the image's own
    // orientations (so that they match somewhere): every match equals what
    // the definitions give from the quantised image, position by position,
    // the positions that wrap into the next cell row included.
    std::mt19937 random(11);
    const int T = 4;
    // The plain grey ground makes gradients, and thus nonzero quantised pixels, appear only at the
    // shapes' edges.
    cv::Mat image(64, 96, CV_8UC3, cv::Scalar(60, 70, 80));
    for (int i = 0; i < 12; ++i) {
        const cv::Point a(static_cast<int>(random() % 96), static_cast<int>(random() % 64));
        const cv::Scalar colour(random() % 256, random() % 256, random() % 256);
        if (i % 2 == 0) {
            cv::circle(image, a, static_cast<int>(random() % 12) + 4, colour, cv::FILLED, cv::LINE_AA);
        } else {
            cv::rectangle(image, a, a + cv::Point(static_cast<int>(random() % 20) + 4, 12), colour, cv::FILLED);
        }
    }
    // This separate GradientModality only supplies labels for the template features; the expected
    // scores use the quantised image that match hands back.
    GradientModality gradient(0, 1, nullptr);
    ASSERT_EQ(gradient.process(image, cv::Mat(), nullptr), RESULT_OK);
    std::vector<TemplateRecord> templates;
    for (const cv::Rect box : {cv::Rect(10, 6, 30, 21), cv::Rect(41, 20, 26, 26), cv::Rect(60, 3, 22, 31)}) {
        TemplateRecord t{box.width, box.height, 100, static_cast<int>(templates.size()) * 10, {}};
        // Features sit on every second row and every third column, with the start shifted by y %
        // 4. Only nonzero pixels are taken, and sampling stops at 40; a template needs more than
        // 10 to be used.
        for (int y = 0; y < box.height && t.features.size() < 40; y += 2) {
            for (int x = y % 4; x < box.width && t.features.size() < 40; x += 3) {
                const uint8_t value = gradient.quantizedImage().at<uint8_t>(box.y + y, box.x + x);
                if (value != 0) t.features.push_back(Feature{x, y, Modality::getLabel(value)});
            }
        }
        ASSERT_GT(t.features.size(), 10u);
        templates.push_back(t);
    }
    LineMod lm(VC_MASTER, {T}, nullptr);
    lm.setThreadPool(&pool);
    load(lm, templates);
    lm.setMatchThreshMap({{"finger", 0.0f}});
    std::vector<std::vector<Match>> matches(2);
    std::vector<cv::Mat> quantized;
    lm.match(image, matches, {0}, quantized, cv::Mat(), 0, nullptr);
    ASSERT_EQ(quantized.size(), 1u);
    const cv::Mat& q = quantized[0];

    // Spread byte at (y, x): the OR of the quantised T x T window reaching down and right, clipped
    // at the image border.
    const auto spreadAt = [&](int y, int x) {
        uint8_t value = 0;
        for (int dr = 0; dr < T && y + dr < q.rows; ++dr) {
            for (int dc = 0; dc < T && x + dc < q.cols; ++dc) value |= q.at<uint8_t>(y + dr, x + dc);
        }
        return value;
    };
    const int W = q.cols / T;
    const int H = q.rows / T;
    const auto key = [](const Match& m) { return std::make_tuple(m.templateId, m.y, m.x, m.similarity); };
    std::vector<std::tuple<int, int, int, float>> expected;
    for (size_t id = 0; id < templates.size(); ++id) {
        const TemplateRecord& t = templates[id];
        const int wf = (t.width - 1) / T + 1;
        const int hf = (t.height - 1) / T + 1;
        // Counts linear positions as the similarity map does, so positions at a row's end, whose
        // window runs past the right edge, are counted too.
        const int positions = (W - wf) + (H - hf) * W + 1;
        // At threshold 0 the raw bar is 2 * nf rounded, and a match needs a sum strictly above it.
        const float twoNf = 2.0f * static_cast<float>(t.features.size());
        const int rawThreshold = static_cast<int>(twoNf + 0.5f);
        for (int j = 0; j < positions; ++j) {
            int sum = 0;
            for (const Feature& f : t.features) {
                // Adds the feature's cell offset to position j in linear cell order. Example with
                // W = 24: a feature at (5, 6) at j = 23 gives cell 24 + 1 + 23 = 48, which is cell
                // row 2, column 0, so it reads pixel (10, 1) in the next cell row.
                const int cell = (f.y / T) * W + f.x / T + j;
                sum += responseByDefinition(spreadAt((cell / W) * T + f.y % T, (cell % W) * T + f.x % T), f.label);
            }
            if (sum > rawThreshold) {
                // The reported position is the cell's top-left corner plus 1 on each axis for T =
                // 4, and the similarity is (sum - 2 * nf) * 100 / (2 * nf).
                expected.emplace_back(static_cast<int>(id), (j / W) * T + 1, (j % W) * T + 1,
                                      (static_cast<float>(sum) - twoNf) * 100.0f / twoNf);
            }
        }
    }
    std::vector<std::tuple<int, int, int, float>> found;
    for (const Match& m : matches[0]) found.push_back(key(m));
    std::sort(expected.begin(), expected.end());
    std::sort(found.begin(), found.end());
    EXPECT_GT(expected.size(), 10u);
    // The sorted tuples are compared exactly, similarities included, so this float formula must
    // give values identical to the matcher's.
    EXPECT_EQ(found, expected);
}

TEST_F(LineModMatch, TwoCamerasMatchAtOnceOnOnePool)
{
    // The matchers of both cameras share the pool and interleave their
    // chunks; each must get exactly what it gets alone.
    std::vector<TemplateRecord> templates;
    for (int k = 0; k < 24; ++k) {
        std::vector<Feature> features;
        // Labels 0, 1 and 7 respond 4, 3 and 3 to the ramp's label 0.
        const int labels[] = {0, 1, 7};
        // Positions (i * 5 + k) % 16 and (i * 3) % 16 stay inside the 16 x 16 template and vary
        // with k. Four features of each label sum to 4 * 4 + 8 * 3 = 40 against 2 * nf = 24.
        for (int i = 0; i < 12; ++i) features.push_back(Feature{(i * 5 + k) % 16, (i * 3) % 16, labels[(i + k) % 3]});
        templates.push_back({16, 16, 100, k, features});
    }
    LineMod master(VC_MASTER, {4}, nullptr);
    LineMod slave(data_abstraction::VC_SLAVE, {4}, nullptr);
    for (LineMod* lm : {&master, &slave}) {
        lm->setThreadPool(&pool);
        load(*lm, templates);
        lm->setMatchThreshMap({{"finger", 0.0f}});
    }
    const cv::Mat image = horizontalRamp(96, 128);
    const auto key = [](const std::vector<Match>& list) {
        std::vector<std::tuple<int, int, int, float>> keys;
        for (const Match& m : list) keys.emplace_back(m.templateId, m.y, m.x, m.similarity);
        std::sort(keys.begin(), keys.end());
        return keys;
    };
    std::vector<std::vector<Match>> alone(2);
    // The master's result alone, taken before any concurrent round, is the reference for every
    // round.
    master.match(image, alone, {}, cv::noArray(), cv::Mat(), 0, nullptr);
    ASSERT_FALSE(alone[0].empty());
    for (int round = 0; round < 20; ++round) {
        std::vector<std::vector<Match>> a(2);
        std::vector<std::vector<Match>> b(2);
        // The slave matches on a second thread while the master matches on this one, so chunks of
        // both enter the pool together; 20 rounds give the interleaving room to vary.
        std::thread other([&] { slave.match(image, b, {}, cv::noArray(), cv::Mat(), 0, nullptr); });
        master.match(image, a, {}, cv::noArray(), cv::Mat(), 0, nullptr);
        other.join();
        EXPECT_EQ(key(a[0]), key(alone[0])) << round;
        EXPECT_EQ(key(b[0]), key(alone[0])) << round;
    }
}

TEST_F(LineModMatch, OrderAndMasksAndClassLists)
{
    std::vector<Feature> strong;
    std::vector<Feature> weaker;
    for (int i = 0; i < 8; ++i) {
        strong.push_back(Feature{i, 3, 0});
        weaker.push_back(Feature{i, 3, i == 0 ? 1 : 0}); // one feature responds 3
    }
    LineMod lm(VC_MASTER, {4}, nullptr);
    lm.setThreadPool(&pool);
    // Class 0 holds weaker, strong and strong as templates 0, 1 and 2; class 1 holds one strong
    // template. strong scores (32 - 16) * 100 / 16 = 100 and weaker (31 - 16) * 100 / 16 = 93.75,
    // both above 50.
    load(lm, {{8, 8, 100, 0, weaker}, {8, 8, 100, 0, strong}, {8, 8, 100, 0, strong}}, {{8, 8, 100, 0, strong}});
    // thumb names no loaded class, so setting its threshold must produce the report checked below.
    lm.setMatchThreshMap({{"finger", 50.0f}, {"finger_inverted", 50.0f}, {"thumb", 1.0f}});
    EXPECT_TRUE(sink.has("The class name doesn't exist", 2));

    std::vector<std::vector<Match>> matches(3);
    // Entries go into a list beyond the loaded classes in ascending similarity, so the later check
    // shows they were re-sorted.
    matches[2].push_back(Match{1, 1, 10.0f, 0, 9});
    matches[2].push_back(Match{1, 1, 20.0f, 0, 9});
    lm.match(horizontalRamp(64, 64), matches, {}, cv::noArray(), cv::Mat(), 0, nullptr);
    ASSERT_FALSE(matches[0].empty());
    for (size_t i = 1; i < matches[0].size(); ++i) {
        const Match& a = matches[0][i - 1];
        const Match& b = matches[0][i];
        EXPECT_TRUE(a.similarity > b.similarity || (a.similarity == b.similarity && a.templateId <= b.templateId));
    }
    // Ties at 100 between templates 1 and 2 go to the lower id, and the lower-scoring template 0
    // (weaker) ends the list.
    EXPECT_EQ(matches[0].front().templateId, 1);
    EXPECT_EQ(matches[0].back().templateId, 0);
    EXPECT_FALSE(matches[1].empty());
    for (const Match& m : matches[1]) EXPECT_EQ(m.classId, 1);
    // An untouched list keeps its content, re-sorted.
    ASSERT_EQ(matches[2].size(), 2u);
    EXPECT_EQ(matches[2][0].similarity, 20.0f);

    // Scale range [1.0, 1.0] keeps every template; a disabled template is gone.
    LineMod narrow(VC_MASTER, {4}, nullptr);
    narrow.setThreadPool(&pool);
    // Same feature lists as before, but strong now has scale 120, outside the [1.0, 1.0] range set
    // below.
    load(narrow, {{8, 8, 100, 0, weaker}, {8, 8, 120, 0, strong}});
    narrow.setMatchThreshMap({{"finger", 50.0f}});
    ASSERT_EQ(narrow.setRotationScaleThresholds({}, {1.0f, 1.0f}), RESULT_OK);
    // matches still holds the earlier results, so finding only template 0 in list 0 shows that the
    // list was replaced, not appended to.
    narrow.match(horizontalRamp(64, 64), matches, {0}, cv::noArray(), cv::Mat(), 0, nullptr);
    ASSERT_FALSE(matches[0].empty());
    for (const Match& m : matches[0]) EXPECT_EQ(m.templateId, 0);

    // narrow has only class 0, so asking for class 2 must throw std::out_of_range.
    EXPECT_THROW(narrow.match(horizontalRamp(64, 64), matches, {2}, cv::noArray(), cv::Mat(), 0, nullptr),
                 std::out_of_range);
}

TEST_F(LineModMatch, SelectionBySizeAndNearness)
{
    LineMod lm(VC_MASTER, {4}, nullptr);
    const std::vector<Feature> one{{0, 0, 0}};
    load(lm, {{10, 12, 80, -30, one}, {20, 24, 100, 0, one}, {30, 36, 120, 30, one}, {40, 48, 100, 60, one}},
         {{50, 50, 100, 0, one}});
    // Rebuilds the masks with 30 as the second argument, where load had used 10.
    ASSERT_EQ(lm.initTemplateMasks(0.1f, 30), RESULT_OK);
    struct Case {
        std::vector<size_t> references;
        std::pair<float, float> range;
        std::vector<uint8_t> mask;
        std::pair<int, int> largest;
    };
    // Each case gives the class-0 references, a scale range, the expected class-0 mask and the
    // largest template; class 1's 50 x 50 template stays largest throughout. Without references
    // the range decides alone. With references the 0 to 2 range passes everything, and the masks
    // fit keeping a template whose scale is within 0.1 and whose rotation is within 30 of some
    // reference's.
    const Case cases[] = {
        {{}, {0.8f, 1.0f}, {1, 1, 0, 1}, {50, 50}},
        {{}, {0.9f, 1.1f}, {0, 1, 0, 1}, {50, 50}},
        {{1}, {0.0f, 2.0f}, {0, 1, 0, 0}, {50, 50}},
        // Scale from one reference, rotation from the other.
        {{0, 3}, {0.0f, 2.0f}, {1, 1, 0, 1}, {50, 50}},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(lm.setRotationScaleThresholds({c.references, {}}, c.range), RESULT_OK);
        EXPECT_EQ(lm.getTemplateMask(0), c.mask);
        EXPECT_EQ(lm.maxTemplateSize(), c.largest);
    }
    // A 5 to 6 range drops every template of both classes, leaving no largest size, reported as
    // (-1, -1).
    ASSERT_EQ(lm.setRotationScaleThresholds({std::vector<size_t>{}, {}}, {5.0f, 6.0f}), RESULT_OK);
    EXPECT_EQ(lm.maxTemplateSize(), (std::pair<int, int>{-1, -1}));

    // Another object of the same camera (another pipeline's detector) keeps
    // its own size, and changes nothing of the first's.
    LineMod other(VC_MASTER, {4}, nullptr);
    load(other, {{10, 12, 80, -30, one}, {20, 24, 100, 0, one}}, {{50, 50, 100, 0, one}});
    ASSERT_EQ(other.initTemplateMasks(0.1f, 30), RESULT_OK);
    ASSERT_EQ(other.setRotationScaleThresholds({std::vector<size_t>{}, {}}, {0.0f, 2.0f}), RESULT_OK);
    EXPECT_EQ(other.maxTemplateSize(), (std::pair<int, int>{50, 50}));
    EXPECT_EQ(lm.maxTemplateSize(), (std::pair<int, int>{-1, -1}));
}

TEST_F(LineModMatch, ARefusedFrameHandsBackNoMatchesOfTheFrameBefore)
{
    LineMod lm(VC_MASTER, {4}, nullptr);
    lm.setThreadPool(&pool);
    std::vector<Feature> edge;
    for (int y = 0; y < 10; ++y) edge.push_back(Feature{5, y, 0});
    load(lm, {{10, 10, 100, 0, edge}});
    lm.setMatchThreshMap({{"finger", 90.0f}});

    const struct {
        const char* name;
        cv::Mat image;
        cv::Mat mask;
        size_t lists;
        bool throws;
    } refusals[] = {
        {"image the modality cannot take", cv::Mat::zeros(80, 80, CV_8UC1), cv::Mat(), 2, false},
        {"too few lists for the classes", horizontalRamp(80, 80), cv::Mat(), 1, false},
        {"mask of another size", horizontalRamp(80, 80), cv::Mat::zeros(8, 8, CV_8U), 2, true},
    };
    for (const auto& refusal : refusals) {
        std::vector<std::vector<Match>> matches(2);
        // First leaves fresh matches behind; the ASSERT makes sure there is something the refusal
        // must clear.
        lm.match(horizontalRamp(80, 80), matches, {}, cv::noArray(), cv::Mat(), 0, nullptr);
        ASSERT_FALSE(matches[0].empty()) << refusal.name;
        // Shrinking to one list sets up the too-few-lists case; the other refusals keep two lists.
        matches.resize(refusal.lists);
        if (refusal.throws) {
            // Even when match throws on the wrong-sized mask, the lists must come back empty.
            EXPECT_THROW(lm.match(refusal.image, matches, {}, cv::noArray(), refusal.mask, 0, nullptr),
                         cv::Exception)
                << refusal.name;
        } else {
            sink.clear();
            // Refusals that do not throw must leave at least one report in the sink.
            lm.match(refusal.image, matches, {}, cv::noArray(), refusal.mask, 0, nullptr);
            EXPECT_GE(sink.count(), 1u) << refusal.name;
        }
        for (const std::vector<Match>& list : matches) EXPECT_TRUE(list.empty()) << refusal.name;
    }
}

TEST_F(LineModMatch, ModalityLookupAndBadCalls)
{
    LineMod lm(VC_MASTER, {4}, nullptr);
    // idx starts at 5 so the test can see it overwritten with -1 on failure.
    int idx = 5;
    EXPECT_EQ(lm.getModalityIdx("SilhouetteGradient", idx), RESULT_FAILURE);
    EXPECT_EQ(idx, -1);
    // Before load the matcher has no modality; load adds SilhouetteGradient as modality 0.
    load(lm, {{8, 8, 100, 0, {{0, 0, 0}}}});
    EXPECT_EQ(lm.getModalityIdx("SilhouetteGradient", idx), RESULT_OK);
    EXPECT_EQ(idx, 0);
    sink.clear();
    EXPECT_EQ(lm.getModalityIdx("SkinColor", idx), RESULT_FAILURE);
    EXPECT_EQ(idx, -1);
    // The failed lookup must leave exactly one report, and its context names
    // PatchComparer::getModalityIdx.
    ASSERT_EQ(sink.count(), 1u);
    EXPECT_EQ(sink.reports()[0].context, "PatchComparer::getModalityIdx");
    EXPECT_EQ(sink.reports()[0].message, "Considered modality is not present in the template matcher");

    // Too few lists, or an image the modality cannot take: a report, no crash.
    std::vector<std::vector<Match>> one(1);
    sink.clear();
    // This matcher never gets a pool. One list for its single class is still refused, with exactly
    // one report.
    lm.match(horizontalRamp(32, 32), one, {}, cv::noArray(), cv::Mat(), 0, nullptr);
    EXPECT_EQ(sink.count(), 1u);
    std::vector<std::vector<Match>> two(2);
    sink.clear();
    lm.match(cv::Mat::zeros(32, 32, CV_8UC1), two, {}, cv::noArray(), cv::Mat(), 0, nullptr);
    EXPECT_GE(sink.count(), 1u);
    EXPECT_THROW(lm.match(horizontalRamp(32, 32), two, {}, cv::noArray(), cv::Mat::zeros(8, 8, CV_8U), 0, nullptr),
                 cv::Exception);

    // A class name the map lacks ends reading with class 2.
    cv::FileStorage fs("%YAML:1.0\n---\nc: { class_id: thumb }\n", cv::FileStorage::READ | cv::FileStorage::MEMORY);
    // readClass must return TEMPLATE_CLASS_NOT_SET for a class_id that it does not know.
    EXPECT_EQ(lm.readClass(fs["c"], data_abstraction::TEMPLATE_CLASS_NOT_SET), data_abstraction::TEMPLATE_CLASS_NOT_SET);
}

} // namespace
} // namespace halvern_sdk::zarun::linemod
