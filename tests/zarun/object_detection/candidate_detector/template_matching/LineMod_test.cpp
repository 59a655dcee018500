#include "zarun/object_detection/candidate_detector/template_matching/LineMod.h"

#include <algorithm>
#include <atomic>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/TestSink.h"
#include "zarun/object_detection/candidate_detector/template_matching/ThreadPool.h"

namespace halvern_sdk::zarun::linemod {
namespace {

using data_abstraction::VC_MASTER;

struct TemplateRecord {
    int width;
    int height;
    int scale;
    int rotation;
    std::vector<Feature> features;
};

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
    const cv::FileNode classes = fs["classes"];
    for (cv::FileNodeIterator it = classes.begin(); it != classes.end(); ++it) {
        ASSERT_NE(lm.readClass(*it, data_abstraction::TEMPLATE_CLASS_NOT_SET), data_abstraction::TEMPLATE_CLASS_NOT_SET);
    }
    ASSERT_EQ(lm.initTemplateMasks(0.1f, 10), RESULT_OK);
}

// Green and red planes rise to the right: label 0 everywhere inside.
cv::Mat horizontalRamp(int rows, int cols)
{
    cv::Mat image(rows, cols, CV_8UC3);
    for (int x = 0; x < cols; ++x) image.col(x).setTo(cv::Scalar(0, 2 * x % 256, 2 * x % 256));
    return image;
}

uint8_t responseByDefinition(uint8_t spreadByte, int orientation)
{
    static const int score[5] = {4, 3, 1, 0, 0};
    int best = 0;
    for (int o = 0; o < 8; ++o) {
        if ((spreadByte & (1 << o)) == 0) continue;
        const int d = std::min(std::abs(o - orientation), 8 - std::abs(o - orientation));
        best = std::max(best, score[d]);
    }
    return static_cast<uint8_t>(best);
}

TEST(LineModStages, SpreadReachesUpAndLeft)
{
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
    EXPECT_EQ(LineMod::response(3, 0), 4);
    EXPECT_EQ(LineMod::response(3, 2), 3);
    EXPECT_EQ(LineMod::response(3, 5), 0);
    EXPECT_EQ(LineMod::response(3, 7), 3);
    for (int ori = 0; ori < 8; ++ori) EXPECT_EQ(LineMod::response(0, ori), 0);

    // Every byte, through the response maps (the vector path included).
    cv::Mat spread(16, 16, CV_8U);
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
    const uint8_t* before = maps[0].data;
    LineMod::computeResponseMaps(spread, maps);
    EXPECT_EQ(maps[0].data, before); // buffers are kept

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
    LineMod::linearize(map, memory, 4);
    ASSERT_EQ(memory.rows, 16);
    ASSERT_EQ(memory.cols, 4);
    const uint8_t* row5 = memory.ptr<uint8_t>(5);
    EXPECT_EQ(row5[0], map.at<uint8_t>(1, 1));
    EXPECT_EQ(row5[1], map.at<uint8_t>(1, 5));
    EXPECT_EQ(row5[2], map.at<uint8_t>(5, 1));
    EXPECT_EQ(row5[3], map.at<uint8_t>(5, 5));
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
    std::mt19937 random(7);
    const int T = 4;
    const cv::Size size(96, 64);
    cv::Mat q(size, CV_8U);
    for (int y = 0; y < size.height; ++y) {
        for (int x = 0; x < size.width; ++x) {
            const int r = static_cast<int>(random() % 10);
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
    for (int i = 0; i < 63; ++i) {
        features.push_back(Feature{static_cast<int>(random() % 30), static_cast<int>(random() % 21),
                                   static_cast<int>(random() % 8)});
    }
    cv::Mat map;
    LineMod::similarityMap(memories, t, features, size, T, map);
    const int W = size.width / T;
    const int H = size.height / T;
    const int wf = (t.width - 1) / T + 1;
    const int hf = (t.height - 1) / T + 1;
    int compared = 0;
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

    // Several maps add up in 16 bits, saturating.
    cv::Mat total;
    LineMod::sumSimilarityMaps({cv::Mat(2, 2, CV_8U, cv::Scalar(200)), cv::Mat(2, 2, CV_8U, cv::Scalar(100))}, total);
    EXPECT_EQ(total.type(), CV_16U);
    EXPECT_EQ(total.at<uint16_t>(1, 1), 300);
}

TEST(LineModParallel, ChunksCoverEveryJob)
{
    using Ranges = std::vector<std::pair<size_t, size_t>>;
    EXPECT_EQ(LineMod::chunkRanges(10, 4), (Ranges{{0, 3}, {3, 6}, {6, 9}, {9, 10}}));
    EXPECT_EQ(LineMod::chunkRanges(3, 4), (Ranges{{0, 1}, {1, 2}, {2, 3}, {3, 3}}));
    EXPECT_EQ(LineMod::chunkRanges(0, 2), (Ranges{{0, 0}, {0, 0}}));
    EXPECT_EQ(LineMod::chunkRanges(5, 0), (Ranges{{0, 5}}));
}

TEST(LineModParallel, AFailingJobFailsTheLoopAfterAllChunksEnd)
{
    test::CapturingSink sink;
    ThreadPool pool(4);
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
    std::atomic<int> all{0};
    LineMod::parallelFor(pool, [&all](size_t) { all.fetch_add(1); }, 37);
    EXPECT_EQ(all.load(), 37);
}

class LineModMatch : public ::testing::Test {
protected:
    test::CapturingSink sink;
    ThreadPool pool{3};
};

TEST_F(LineModMatch, MatchesOnTheDecimatedGrid)
{
    for (const int T : {4, 5}) {
        LineMod lm(VC_MASTER, {T}, nullptr);
        lm.setThreadPool(&pool);
        std::vector<Feature> edge;
        for (int y = 0; y < 10; ++y) edge.push_back(Feature{5, y, 0});
        load(lm, {{10, 10, 100, 0, edge}});
        lm.setMatchThreshMap({{"finger", 90.0f}});
        std::vector<std::vector<Match>> matches(2);
        std::vector<cv::Mat> quantized;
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
    lm.match(horizontalRamp(64, 64), matches, {0}, cv::noArray(), cv::Mat(), 0, nullptr);
    ASSERT_FALSE(matches[0].empty());
    for (const Match& m : matches[0]) {
        EXPECT_EQ(m.templateId, 1);
        EXPECT_FLOAT_EQ(m.similarity, 5.0f);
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
    load(lm, {{8, 8, 100, 0, weaker}, {8, 8, 100, 0, strong}, {8, 8, 100, 0, strong}}, {{8, 8, 100, 0, strong}});
    lm.setMatchThreshMap({{"finger", 50.0f}, {"finger_inverted", 50.0f}, {"thumb", 1.0f}});
    EXPECT_TRUE(sink.has("The class name doesn't exist", 2));

    std::vector<std::vector<Match>> matches(3);
    matches[2].push_back(Match{1, 1, 10.0f, 0, 9});
    matches[2].push_back(Match{1, 1, 20.0f, 0, 9});
    lm.match(horizontalRamp(64, 64), matches, {}, cv::noArray(), cv::Mat(), 0, nullptr);
    ASSERT_FALSE(matches[0].empty());
    for (size_t i = 1; i < matches[0].size(); ++i) {
        const Match& a = matches[0][i - 1];
        const Match& b = matches[0][i];
        EXPECT_TRUE(a.similarity > b.similarity || (a.similarity == b.similarity && a.templateId <= b.templateId));
    }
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
    load(narrow, {{8, 8, 100, 0, weaker}, {8, 8, 120, 0, strong}});
    narrow.setMatchThreshMap({{"finger", 50.0f}});
    ASSERT_EQ(narrow.setRotationScaleThresholds({}, {1.0f, 1.0f}), RESULT_OK);
    narrow.match(horizontalRamp(64, 64), matches, {0}, cv::noArray(), cv::Mat(), 0, nullptr);
    ASSERT_FALSE(matches[0].empty());
    for (const Match& m : matches[0]) EXPECT_EQ(m.templateId, 0);

    EXPECT_THROW(narrow.match(horizontalRamp(64, 64), matches, {2}, cv::noArray(), cv::Mat(), 0, nullptr),
                 std::out_of_range);
}

TEST_F(LineModMatch, SelectionBySizeAndNearness)
{
    LineMod lm(VC_MASTER, {4}, nullptr);
    const std::vector<Feature> one{{0, 0, 0}};
    load(lm, {{10, 12, 80, -30, one}, {20, 24, 100, 0, one}, {30, 36, 120, 30, one}, {40, 48, 100, 60, one}},
         {{50, 50, 100, 0, one}});
    ASSERT_EQ(lm.initTemplateMasks(0.1f, 30), RESULT_OK);
    struct Case {
        std::vector<size_t> references;
        std::pair<float, float> range;
        std::vector<uint8_t> mask;
        std::pair<int, int> largest;
    };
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
        EXPECT_EQ(maxTemplateSize[VC_MASTER], c.largest);
    }
    ASSERT_EQ(lm.setRotationScaleThresholds({std::vector<size_t>{}, {}}, {5.0f, 6.0f}), RESULT_OK);
    EXPECT_EQ(maxTemplateSize[VC_MASTER], (std::pair<int, int>{-1, -1}));
}

TEST_F(LineModMatch, ModalityLookupAndBadCalls)
{
    LineMod lm(VC_MASTER, {4}, nullptr);
    int idx = 5;
    EXPECT_EQ(lm.getModalityIdx("SilhouetteGradient", idx), RESULT_FAILURE);
    EXPECT_EQ(idx, -1);
    load(lm, {{8, 8, 100, 0, {{0, 0, 0}}}});
    EXPECT_EQ(lm.getModalityIdx("SilhouetteGradient", idx), RESULT_OK);
    EXPECT_EQ(idx, 0);
    sink.clear();
    EXPECT_EQ(lm.getModalityIdx("SkinColor", idx), RESULT_FAILURE);
    EXPECT_EQ(idx, -1);
    ASSERT_EQ(sink.count(), 1u);
    EXPECT_EQ(sink.reports()[0].context, "PatchComparer::getModalityIdx");
    EXPECT_EQ(sink.reports()[0].message, "Considered modality is not present in the template matcher");

    // Too few lists, or an image the modality cannot take: a report, no crash.
    std::vector<std::vector<Match>> one(1);
    sink.clear();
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
    EXPECT_EQ(lm.readClass(fs["c"], data_abstraction::TEMPLATE_CLASS_NOT_SET), data_abstraction::TEMPLATE_CLASS_NOT_SET);
}

} // namespace
} // namespace halvern_sdk::zarun::linemod
