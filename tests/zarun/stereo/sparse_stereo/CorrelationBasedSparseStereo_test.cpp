#include "zarun/stereo/sparse_stereo/CorrelationBasedSparseStereo.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "tests/support/TestSink.h"
#include "tests/zarun/stereo/sparse_stereo/SparseStereoTestSupport.h"

namespace halvern_sdk::test {
namespace {

using data_abstraction::Candidate2D;
using data_abstraction::Candidate3D;
using data_abstraction::ICandidates3D;
using data_abstraction::ListCandidates2D;
using data_abstraction::ListCandidates3D;
using data_abstraction::ParameterSet;
using data_abstraction::ZarunFrame;
using zarun::CorrelationBasedSparseStereo;
using zarun::SparseStereo;

std::vector<Candidate3D> toVector(const ICandidates3D& list)
{
    std::vector<Candidate3D> out;
    std::unique_ptr<data_abstraction::ICandidatesIterator<Candidate3D>> it(list.createIterator());
    if (!it) return out;
    for (Candidate3D* c = it->first(); !it->isDone(); c = it->next()) out.push_back(*c);
    return out;
}

Candidate2D at(int col, int row)
{
    Candidate2D c;
    c.x = static_cast<float>(col) + 0.7f; // positions are truncated
    c.y = static_cast<float>(row) + 0.4f;
    c.templateClass = data_abstraction::TEMPLATE_CLASS_FINGER;
    return c;
}

// The window cost of one pixel pair, as the module computes it.
float pixelCost(int sum) { return static_cast<float>(sum / 1.0 / 1.0 / 3.0 / 255.0); }

struct CorrelationTest : ::testing::Test {
    CapturingSink sink;
    RectifiedCache rc;
    data_abstraction::GEOMETRICAL_CALIB_DATA calib = rc.cache->m_physicalRoiHandler->getCalibData();
    ZarunFrame frame;
    cv::Mat master, slave;
    std::unique_ptr<CorrelationBasedSparseStereo> stereo;
    ListCandidates3D output;

    ~CorrelationTest() override { frame.release(); }

    std::vector<KeyValue> keys(int tolerance = 1, int ratio = 1, float threshold = 0.5f) const
    {
        std::vector<KeyValue> all = sparseStereoKeys(calib);
        all.push_back(keyValue("stereo_n_rows_tolerance", tolerance));
        all.push_back(keyValue("stereo_confidence_th", threshold));
        all.push_back(keyValue("stereo_aggregation_wnd_h_w_step", 1));
        all.push_back(keyValue("stereo_sampling_step", 1));
        all.push_back(keyValue("stereo_row_col_ratio", ratio));
        return all;
    }
    RESULT configure(const std::vector<KeyValue>& all)
    {
        ParameterSet params = toParameterSet(all);
        auto made = SparseStereo::create("CORRELATION_BASED_SPARSE_STEREO", zarun::TRACKING, *rc.cache);
        stereo.reset(dynamic_cast<CorrelationBasedSparseStereo*>(made.release()));
        if (!stereo) return RESULT_FAILURE;
        return stereo->init(params);
    }
    // A disparity well inside the depth band.
    int midDisparity() const
    {
        return static_cast<int>(std::lround((stereo->getDispLow() + stereo->getDispHigh()) / 2.0f));
    }
    // A random master texture; the slave shows it shifted left by `shift`.
    void newFrame(int shift, int rows = 480, int cols = 640, uint64_t seed = 5)
    {
        frame.release();
        frame.allocate(rows, cols, static_cast<size_t>(rows) * cols * 3);
        frame.getImage(master, 0);
        frame.getImage(slave, 1);
        cv::RNG rng(seed);
        rng.fill(master, cv::RNG::UNIFORM, 0, 256);
        rng.fill(slave, cv::RNG::UNIFORM, 0, 256);
        if (shift < cols) master.colRange(shift, cols).copyTo(slave.colRange(0, cols - shift));
    }
    RESULT run(const std::vector<Candidate2D>& masters, const std::vector<Candidate2D>& slaves)
    {
        ListCandidates2D m, s;
        for (const auto& c : masters) m.add(c);
        for (const auto& c : slaves) s.add(c);
        ICandidates3D* slot = &output;
        return stereo->process(frame, m, s, &slot, nullptr);
    }
};

TEST_F(CorrelationTest, TheFactoryMakesTheKind)
{
    auto made = SparseStereo::create("CORRELATION_BASED_SPARSE_STEREO", zarun::TRACKING, *rc.cache);
    ASSERT_NE(dynamic_cast<CorrelationBasedSparseStereo*>(made.get()), nullptr);
    EXPECT_EQ(made->getName(), "CorrelationBasedSparseStereo");
    EXPECT_EQ(SparseStereo::create("correlation_based_sparse_stereo", zarun::TRACKING, *rc.cache), nullptr);
}

TEST_F(CorrelationTest, ItsKeysArePresentAndAtLeastOne)
{
    const char* const own[] = {"stereo_aggregation_wnd_h_w_step", "stereo_sampling_step", "stereo_row_col_ratio"};
    for (const char* key : own) {
        SCOPED_TRACE(key);
        // Missing.
        sink.clear();
        std::vector<KeyValue> without;
        for (const KeyValue& k : keys())
            if (k.key != key) without.push_back(k);
        EXPECT_EQ(configure(without), RESULT_BAD_PARAMETER);
        EXPECT_TRUE(sink.has(std::string("Parameter ") + key + " not found!", 2));
        // Zero and negative values would divide by zero or never end a loop.
        for (int value : {0, -3}) {
            sink.clear();
            std::vector<KeyValue> changed = keys();
            changed.push_back(keyValue(key, value));
            EXPECT_EQ(configure(changed), RESULT_BAD_PARAMETER) << value;
            EXPECT_TRUE(sink.contains(key)) << value;
        }
    }
    // All three are tested for presence before any is read: a mistyped first
    // key is not reported while the last one is missing.
    sink.clear();
    std::vector<KeyValue> mixed;
    for (const KeyValue& k : keys())
        if (k.key != "stereo_row_col_ratio") mixed.push_back(k);
    mixed.push_back(keyValue("stereo_aggregation_wnd_h_w_step", 1.5f));
    EXPECT_EQ(configure(mixed), RESULT_BAD_PARAMETER);
    EXPECT_TRUE(sink.has("Parameter stereo_row_col_ratio not found!"));
    EXPECT_FALSE(sink.contains("wrong type"));

    sink.clear();
    EXPECT_EQ(configure(keys()), RESULT_OK);
    EXPECT_EQ(sink.count(), 0u);
}

TEST_F(CorrelationTest, ShiftedTexturesGiveTheirDisparitiesAndPoints)
{
    ASSERT_EQ(configure(keys()), RESULT_OK);
    const int d = midDisparity();
    ASSERT_GT(d, 0);
    newFrame(d);
    // Masters listed out of row order; slaves with a decoy beside each true
    // partner.
    std::vector<Candidate2D> masters, slaves;
    for (int row : {300, 100, 200}) {
        for (int col : {150, 260, 400}) {
            masters.push_back(at(col, row));
            slaves.push_back(at(col - d + 7, row));
            slaves.push_back(at(col - d, row));
        }
    }
    ASSERT_EQ(run(masters, slaves), RESULT_OK);
    const auto got = toVector(output);
    ASSERT_EQ(got.size(), masters.size());
    cv::Mat q;
    calib.Reprojection.convertTo(q, CV_64F);
    const auto& h = *rc.cache->m_physicalRoiHandler;
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        const double u = std::trunc(masters[i].x), v = std::trunc(masters[i].y);
        EXPECT_EQ(got[i].u, u);
        EXPECT_EQ(got[i].v, v);
        EXPECT_EQ(got[i].d, d);
        EXPECT_NEAR(got[i].x, (q.at<double>(0, 0) * u + q.at<double>(0, 1) * v + q.at<double>(0, 2)) / d, 1e-3);
        EXPECT_NEAR(got[i].y, (q.at<double>(1, 0) * u + q.at<double>(1, 1) * v + q.at<double>(1, 2)) / d, 1e-3);
        // z is the depth at which the handler expects that disparity.
        EXPECT_GT(got[i].z, 0.0f);
        EXPECT_NEAR(h.depth2Disparity(got[i].z), d, 0.01);
        EXPECT_EQ(got[i].confidence, data_abstraction::UNSET_COORDINATE);
        EXPECT_EQ(got[i].templateClass[0], data_abstraction::TEMPLATE_CLASS_FINGER);
        EXPECT_EQ(got[i].templateClass[1], data_abstraction::TEMPLATE_CLASS_FINGER);
    }
    // The points of one row lie at one depth, apart in x.
    EXPECT_FLOAT_EQ(got[0].z, got[1].z);
    EXPECT_NE(got[0].x, got[1].x);
}

TEST_F(CorrelationTest, OnlyRowsWithAFullBandAboveTheBottomStripAreMatched)
{
    struct Case {
        int tolerance;
        int row;
        bool matched;
    };
    // 480 rows: the last matched master row is 399; the first is T.
    const std::vector<Case> cases{
        {3, 2, false}, {3, 3, true}, {3, 399, true}, {3, 400, false}, {3, 470, false},
        {1, 0, false}, {1, 1, true}, {0, 200, false}, // no band without a tolerance
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "T " << c.tolerance << " row " << c.row);
        ASSERT_EQ(configure(keys(c.tolerance)), RESULT_OK);
        const int d = midDisparity();
        newFrame(d);
        ASSERT_EQ(run({at(300, c.row)}, {at(300 - d, c.row)}), RESULT_OK);
        EXPECT_EQ(output.size(), c.matched ? 1u : 0u);
    }
}

TEST_F(CorrelationTest, TheBandIsTheTRowsAboveAndTheRowItselfAndBelowUpToT)
{
    // With T = 2 the band of master row r is rows r - 2 .. r + 1: a slave in
    // row r + 2 is out of reach.
    ASSERT_EQ(configure(keys(2)), RESULT_OK);
    const int d = midDisparity();
    for (int offset : {-3, -2, -1, 0, 1, 2}) {
        newFrame(d);
        // Give the slave row the master's pixel so the pair is exact.
        slave.at<cv::Vec3b>(200 + offset, 300 - d) = master.at<cv::Vec3b>(200, 300);
        ASSERT_EQ(run({at(300, 200)}, {at(300 - d, 200 + offset)}), RESULT_OK);
        EXPECT_EQ(output.size(), (offset >= -2 && offset <= 1) ? 1u : 0u) << offset;
    }
}

TEST_F(CorrelationTest, ASlaveRightOfTheMasterOrInItsColumnIsNoOutput)
{
    // A band that reaches disparity 0, so only the rules below keep it out.
    std::vector<KeyValue> all = keys();
    all.push_back(keyValue("max_blob_distance", -1000000));
    all.push_back(keyValue("disparity_resolution", 0.0f));
    ASSERT_EQ(configure(all), RESULT_OK);
    ASSERT_LE(stereo->getDispLow(), 0.0f);
    ASSERT_GE(stereo->getDispHigh(), 0.0f);
    newFrame(0);
    slave.at<cv::Vec3b>(200, 305) = master.at<cv::Vec3b>(200, 300);
    ASSERT_EQ(run({at(300, 200)}, {at(305, 200)}), RESULT_OK);
    EXPECT_EQ(output.size(), 0u) << "negative disparity";
    ASSERT_EQ(run({at(300, 200)}, {at(300, 200)}), RESULT_OK);
    EXPECT_EQ(output.size(), 0u) << "disparity 0";
    // The same slave a pixel to the left gives a match.
    slave.at<cv::Vec3b>(200, 299) = master.at<cv::Vec3b>(200, 300);
    ASSERT_EQ(run({at(300, 200)}, {at(299, 200)}), RESULT_OK);
    EXPECT_EQ(output.size(), 1u);
}

TEST_F(CorrelationTest, WithRatioOneTwoMastersAndOneSlaveOnlyTheCheaperMatches)
{
    ASSERT_EQ(configure(keys()), RESULT_OK);
    const int d = midDisparity();
    for (int cheaper : {0, 1}) {
        SCOPED_TRACE(cheaper);
        newFrame(d);
        const int cols[2] = {300, 310};
        const int cs = 300 - d;
        slave.at<cv::Vec3b>(200, cs) = cv::Vec3b(100, 100, 100);
        master.at<cv::Vec3b>(200, cols[cheaper]) = cv::Vec3b(102, 100, 100);
        master.at<cv::Vec3b>(200, cols[1 - cheaper]) = cv::Vec3b(100, 105, 100);
        ASSERT_EQ(run({at(cols[0], 200), at(cols[1], 200)}, {at(cs, 200)}), RESULT_OK);
        const auto got = toVector(output);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].u, cols[cheaper]);
        EXPECT_EQ(got[0].d, cols[cheaper] - cs);
    }
}

TEST_F(CorrelationTest, AnUnacceptedPairStillUsesItsMasterAndSlave)
{
    // Masters A and B, slaves S1 and S2 with pixel costs A-S1 3 (the
    // cheapest), B-S1 6, B-S2 9, A-S2 18.
    struct Case {
        const char* name;
        float threshold;
        bool s1InsideBand; // A-S1's disparity inside the depth band
        std::vector<std::pair<char, char>> expected; // master, slave
    };
    const float costAS1 = pixelCost(3);
    const std::vector<Case> cases{
        {"all accepted", 0.5f, true, {{'A', '1'}, {'B', '2'}}},
        {"threshold just above A-S1", std::nextafter(costAS1, 1.0f), true, {{'A', '1'}}},
        {"A-S1 at the threshold", costAS1, true, {}},
        // A-S1 is refused, yet S1 stays used: B gets the dearer S2.
        {"A-S1 outside the band", 0.5f, false, {{'B', '2'}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(configure(keys(1, 1, c.threshold)), RESULT_OK);
        const int d = midDisparity();
        const int high = static_cast<int>(std::floor(stereo->getDispHigh()));
        newFrame(d);
        const int a = 600, b = 620;
        const int s1 = c.s1InsideBand ? a - d : a - high - 5;
        const int s2 = b - d - 2;
        ASSERT_GE(s1, 0);
        master.at<cv::Vec3b>(200, a) = cv::Vec3b(100, 100, 100);
        master.at<cv::Vec3b>(200, b) = cv::Vec3b(103, 100, 106);
        slave.at<cv::Vec3b>(200, s1) = cv::Vec3b(103, 100, 100);
        slave.at<cv::Vec3b>(200, s2) = cv::Vec3b(103, 109, 106);
        ASSERT_EQ(run({at(a, 200), at(b, 200)}, {at(s1, 200), at(s2, 200)}), RESULT_OK);
        const auto got = toVector(output);
        ASSERT_EQ(got.size(), c.expected.size());
        for (size_t k = 0; k < got.size(); ++k) {
            const int cm = c.expected[k].first == 'A' ? a : b;
            const int cs = c.expected[k].second == '1' ? s1 : s2;
            EXPECT_EQ(got[k].u, cm) << k;
            EXPECT_EQ(got[k].d, cm - cs) << k;
        }
    }
}

TEST_F(CorrelationTest, AMatchedMasterIsNeverPairedAgain)
{
    // Three masters and slaves S0, S1, S2 in that band order, ratio 1, so
    // three rounds: M0-S1 (cost 0), then M1-S0 (cost 1), which takes the
    // band's first slave; then M0-S2 (2) would undercut M2-S2 (3) were M0
    // free again.
    ASSERT_EQ(configure(keys()), RESULT_OK);
    const int d = midDisparity();
    newFrame(d);
    const int m[3] = {300, 310, 320};
    const int s[3] = {310 - d, 300 - d, 320 - d};
    const uint8_t mv[3] = {100, 150, 105};
    const uint8_t sv[3] = {151, 100, 102};
    ASSERT_GT(d, 20); // every slave left of every master
    for (int k = 0; k < 3; ++k) {
        master.at<cv::Vec3b>(200, m[k]) = cv::Vec3b(mv[k], 0, 0);
        slave.at<cv::Vec3b>(200, s[k]) = cv::Vec3b(sv[k], 0, 0);
    }
    ASSERT_EQ(run({at(m[0], 200), at(m[1], 200), at(m[2], 200)}, {at(s[0], 200), at(s[1], 200), at(s[2], 200)}),
              RESULT_OK);
    const auto got = toVector(output);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].d, m[0] - s[1]);
    EXPECT_EQ(got[1].d, m[1] - s[0]);
    EXPECT_EQ(got[2].d, m[2] - s[2]);
}

TEST_F(CorrelationTest, FramesOfAnotherSizeAndCrowdedBandsAreMatchedInFull)
{
    ASSERT_EQ(configure(keys(2)), RESULT_OK);
    const int d = midDisparity();
    // A small frame first sizes the work matrices.
    newFrame(d, 200, 100);
    ASSERT_EQ(run({at(90, 50)}, {at(90 - d, 50)}), RESULT_OK);
    EXPECT_EQ(output.size(), 1u);

    // Then a wide frame whose band of 2T rows holds far more slaves than
    // T x columns.
    newFrame(d, 480, 640, 11);
    std::vector<Candidate2D> masters, slaves;
    const int row = 200;
    ASSERT_LT(d + 3 * 149, 640);
    // Every master pixel distinct, its partner equal to it, the slave rows
    // around far from all of them.
    for (int k = 0; k < 150; ++k) {
        masters.push_back(at(d + 3 * k, row));
        master.at<cv::Vec3b>(row, d + 3 * k) = cv::Vec3b(static_cast<uint8_t>(k), 0, 0);
        slave.at<cv::Vec3b>(row, 3 * k) = cv::Vec3b(static_cast<uint8_t>(k), 0, 0);
    }
    for (int rr : {row - 2, row - 1, row + 1}) slave.row(rr).setTo(cv::Scalar::all(255));
    for (int rr : {row - 2, row - 1, row, row + 1}) {
        for (int col = 0; col < 640; ++col) {
            if (rr == row && col % 3 != 0) continue;
            slaves.push_back(at(col, rr));
        }
    }
    ASSERT_GT(slaves.size(), 2u * 640u);
    ASSERT_EQ(run(masters, slaves), RESULT_OK);
    auto got = toVector(output);
    ASSERT_EQ(got.size(), masters.size());
    for (const Candidate3D& c : got) EXPECT_EQ(c.d, d) << c.u;

    // And a small one again.
    newFrame(d, 200, 100);
    ASSERT_EQ(run({at(90, 50)}, {at(90 - d, 50)}), RESULT_OK);
    EXPECT_EQ(output.size(), 1u);
}

TEST_F(CorrelationTest, CandidatesOffTheImageAndFramesWithoutImagesAreHandled)
{
    ASSERT_EQ(configure(keys()), RESULT_OK);
    const int d = midDisparity();
    newFrame(d);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    Candidate2D weird = at(0, 0);
    weird.x = nan;
    weird.y = nan;
    std::vector<Candidate2D> masters{at(300, -5), at(700, 200), at(300, 480), weird, at(300, 200)};
    std::vector<Candidate2D> slaves{at(-20, 200), at(300 - d, 100000), weird, at(300 - d, 200)};
    ASSERT_EQ(run(masters, slaves), RESULT_OK);
    const auto got = toVector(output);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].u, 300);

    sink.clear();
    frame.release();
    EXPECT_EQ(run({at(300, 200)}, {at(300 - d, 200)}), RESULT_FAILURE);
    EXPECT_EQ(output.size(), 0u);
    EXPECT_TRUE(sink.has("The frame carries no image pair to correlate", 2));
}

} // namespace
} // namespace halvern_sdk::test
