// The calibration file reader: files as real calibration tools write them,
// refusals that name the node, and damaged files that are refused or read
// into a sound record, never anything else.

#include "data_abstraction/GeometricalCalibData.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include <opencv2/core.hpp>

#include "tests/data_abstraction/MutationSupport.h"
#include "tests/support/AddressSpaceLimit.h"
#include "tests/support/CalibrationFileEdit.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestSink.h"
#include "tools/fixtures/CalibrationFixture.h"

namespace halvern_sdk::data_abstraction {
namespace {

using test::CapturingSink;
using test::TempDir;
namespace mutation = test::mutation;

// EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in functions that
// return void.
GEOMETRICAL_CALIB_DATA fixtureCalibration()
{
    GEOMETRICAL_CALIB_DATA calib;
    EXPECT_EQ(fixtures::makeStereoCalibration({}, calib), RESULT_OK);
    return calib;
}

// Writes the record's file nodes in the file's order; `replace`, when it
// returns true, has written (or left out) the node of that name instead.
void writeCalibration(const std::string& file, const GEOMETRICAL_CALIB_DATA& calib,
                      const std::function<bool(cv::FileStorage&, const std::string&)>& replace = {})
{
    // Pointers into `calib`, so the table copies no matrix.
    const std::pair<const char*, const cv::Mat*> nodes[] = {
        {"Error", &calib.Error},       {"K_master", &calib.K_master}, {"K_slave", &calib.K_slave},
        {"D_master", &calib.D_master}, {"D_slave", &calib.D_slave},   {"R", &calib.R},
        {"T", &calib.T},               {"P_master", &calib.P_master}, {"P_slave", &calib.P_slave},
        {"Q", &calib.Q},               {"R_master", &calib.R_master}, {"R_slave", &calib.R_slave},
    };
    cv::FileStorage fs(file, cv::FileStorage::WRITE | cv::FileStorage::FORMAT_XML);
    // A failure here returns only from this helper; the callers' following checks then report on a
    // stale or missing file.
    ASSERT_TRUE(fs.isOpened());
    for (const auto& [name, m] : nodes) {
        // A `replace` that returns true without writing leaves the node out of the file.
        if (replace && replace(fs, name)) continue;
        // A record without a matrix yields a file without that node.
        if (!m->empty()) fs << name << *m;
    }
}

bool sameMatrix(const cv::Mat& a, const cv::Mat& b)
{
    // Equal only when no element differs at all; two empty matrices of the same size and type need
    // no norm.
    return a.size() == b.size() && a.type() == b.type() && (a.empty() || cv::norm(a, b, cv::NORM_INF) == 0.0);
}

} // namespace

// OpenCV's stereo-calibration sample stores the RMS error as a plain real;
// other tools leave it out or store single-precision matrices.
TEST(CalibrationFile, ReadsTheFormsRealToolsWrite)
{
    TempDir dir;
    const GEOMETRICAL_CALIB_DATA calib = fixtureCalibration();
    const std::string file = (dir / "vusk001.xml").string();
    const struct {
        const char* name;
        std::function<bool(cv::FileStorage&, const std::string&)> replace;
        double error;  // NaN: no Error node
    } cases[] = {
        {"Error as a plain real",
         [](cv::FileStorage& fs, const std::string& n) { return n == "Error" && (fs << "Error" << 0.31, true); },
         0.31},
        {"Error as an integer",
         [](cv::FileStorage& fs, const std::string& n) { return n == "Error" && (fs << "Error" << 1, true); }, 1.0},
        {"Error missing", [](cv::FileStorage&, const std::string& n) { return n == "Error"; },
         std::numeric_limits<double>::quiet_NaN()},
        {"single-precision matrices",
         [&calib](cv::FileStorage& fs, const std::string& n) {
             // Only these two nodes are written in single precision; the others keep the record's
             // type, and Error stays the fixture's own 0.25.
             if (n != "K_master" && n != "P_slave") return false;
             cv::Mat m;
             (n == "K_master" ? calib.K_master : calib.P_slave).convertTo(m, CV_32F);
             fs << n << m;
             return true;
         },
         0.25},
    };
    // Each case overwrites the same file, so no case can read an earlier one's nodes.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeCalibration(file, calib, c.replace);
        // The sink is made before the read so that any report is counted; accepted forms must
        // raise none.
        CapturingSink sink;
        GEOMETRICAL_CALIB_DATA read;
        ASSERT_EQ(readCalibrationFile(file, read), RESULT_OK);
        EXPECT_EQ(sink.count(), 0u);
        if (std::isnan(c.error)) {
            EXPECT_TRUE(read.Error.empty());
        } else {
            ASSERT_EQ(read.Error.size(), cv::Size(1, 1));
            EXPECT_DOUBLE_EQ(read.Error.at<double>(0, 0), c.error);
        }
        // Single-precision input must come back as double, and within 1e-3 of the original values.
        EXPECT_EQ(read.K_master.type(), CV_64FC1);
        EXPECT_EQ(read.P_slave.type(), CV_64FC1);
        EXPECT_NEAR(cv::norm(read.K_master, calib.K_master, cv::NORM_INF), 0.0, 1e-3);
        EXPECT_TRUE(sameMatrix(read.R_slave, calib.R_slave));
    }
}

// Each refusal gives -9, names the file and the node, and leaves the record.
TEST(CalibrationFile, RefusalsNameTheNode)
{
    TempDir dir;
    const GEOMETRICAL_CALIB_DATA calib = fixtureCalibration();
    const std::string file = (dir / "vusk001.xml").string();
    // Builds a `replace` that writes a copy of one record matrix with one element changed; a name
    // not in the list picks R.
    const auto withElement = [&calib](const char* node, int r, int c, double value) {
        return [&calib, node, r, c, value](cv::FileStorage& fs, const std::string& n) {
            if (n != node) return false;
            // The clone keeps `calib` unchanged, which later cases write again and compare
            // against.
            cv::Mat m = (calib.*([&]() -> cv::Mat GEOMETRICAL_CALIB_DATA::* {
                const std::string s = node;
                if (s == "K_master") return &GEOMETRICAL_CALIB_DATA::K_master;
                if (s == "K_slave") return &GEOMETRICAL_CALIB_DATA::K_slave;
                if (s == "P_slave") return &GEOMETRICAL_CALIB_DATA::P_slave;
                if (s == "T") return &GEOMETRICAL_CALIB_DATA::T;
                return &GEOMETRICAL_CALIB_DATA::R;
            }())).clone();
            m.at<double>(r, c) = value;
            fs << n << m;
            return true;
        };
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        const char* name;
        std::function<bool(cv::FileStorage&, const std::string&)> replace;
        const char* fragment;  // the report names this node
    } cases[] = {
        {"NaN in the camera matrix", withElement("K_master", 0, 2, nan), "K_master"},
        {"infinite translation", withElement("T", 0, 0, inf), "T"},
        {"zero focal length", withElement("K_slave", 1, 1, 0.0), "K_slave"},
        {"zero baseline", withElement("P_slave", 0, 3, 0.0), "P_slave"},
        {"absurd baseline", withElement("P_slave", 0, 3, -1e12), "P_slave"},
        {"rotation missing", [](cv::FileStorage&, const std::string& n) { return n == "R_slave"; }, "R_slave"},
        {"Error as a text",
         [](cv::FileStorage& fs, const std::string& n) { return n == "Error" && (fs << "Error" << "low", true); },
         "Error"},
        {"camera matrix of the wrong shape",
         [](cv::FileStorage& fs, const std::string& n) {
             return n == "K_slave" && (fs << "K_slave" << cv::Mat::eye(2, 3, CV_64F), true);
         },
         "K_slave"},
        {"distortion of three coefficients",
         [](cv::FileStorage& fs, const std::string& n) {
             return n == "D_master" && (fs << "D_master" << cv::Mat::zeros(1, 3, CV_64F), true);
         },
         "D_master"},
        {"projection as a sequence",
         [](cv::FileStorage& fs, const std::string& n) {
             return n == "P_master" && (fs << "P_master" << "[" << 1 << 2 << "]", true);
         },
         "P_master"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeCalibration(file, calib, c.replace);
        CapturingSink sink;
        // `read` starts as the record, so a refusal that partly overwrote it would show as a
        // changed P_slave in the baseline cases.
        GEOMETRICAL_CALIB_DATA read = calib;
        EXPECT_EQ(readCalibrationFile(file, read), RESULT_DATA_FILE_MISSING);
        EXPECT_TRUE(sink.contains("Calibration file " + file)) << "report names no file";
        EXPECT_TRUE(sink.contains(c.fragment)) << "report names no node";
        EXPECT_FALSE(sink.contains("Assertion")) << "the library's assertion text reached the report";
        EXPECT_TRUE(sameMatrix(read.P_slave, calib.P_slave));
    }
}

// Texts on which the storage library's XML reader crashed the engine's
// start-up: a file cut right after an attribute's "=".
TEST(CalibrationFile, CutInsideATagIsRefused)
{
    TempDir dir;
    writeCalibration((dir / "full.xml").string(), fixtureCalibration());
    const std::string text = test::readFile(dir / "full.xml");
    // "<R type_id=" is 11 characters, so the cut at tag + 11 ends right after the attribute's "=".
    const size_t tag = text.find("<R type_id=");
    ASSERT_NE(tag, std::string::npos);
    const std::string file = (dir / "vusk001.xml").string();
    for (const std::string& cut : {std::string("<?xml version="), text.substr(0, tag + 11)}) {
        // Only the last 30 characters of a cut go into the trace.
        SCOPED_TRACE(cut.substr(cut.size() > 30 ? cut.size() - 30 : 0));
        test::writeFile(file, cut);
        CapturingSink sink;
        GEOMETRICAL_CALIB_DATA read;
        EXPECT_EQ(readCalibrationFile(file, read), RESULT_DATA_FILE_MISSING);
        EXPECT_TRUE(sink.contains("Calibration file " + file));
    }
}

TEST(CalibrationFile, MissingFileIsRefusedSilently)
{
    TempDir dir;
    CapturingSink sink;
    GEOMETRICAL_CALIB_DATA read;
    EXPECT_EQ(readCalibrationFile((dir / "none.xml").string(), read), RESULT_DATA_FILE_MISSING);
    // A device file gets the same silent refusal as a missing one.
    EXPECT_EQ(readCalibrationFile("/dev/zero", read), RESULT_DATA_FILE_MISSING);
    EXPECT_EQ(sink.count(), 0u);
}

// Damaged calibration files: refused with -9 and a report, or read into a
// record whose values pass every check. A file cut anywhere before its end
// can only be refused.
TEST(CalibrationFile, DamagedFiles)
{
    TempDir dir;
    const std::string original = (dir / "original.xml").string();
    writeCalibration(original, fixtureCalibration());
    const std::string text = test::readFile(original);
    const std::string file = (dir / "vusk001.xml").string();
    const size_t end = text.rfind("</opencv_storage>");
    ASSERT_NE(end, std::string::npos);

    // Truncated texts must be refused; mutated ones may be accepted, but then every matrix must be
    // present, finite and usable.
    const auto check = [&](const mutation::Mutant& m, bool mustRefuse) {
        test::writeFile(file, m.bytes);
        CapturingSink sink;
        GEOMETRICAL_CALIB_DATA read;
        const RESULT result = readCalibrationFile(file, read);
        if (mustRefuse) {
            EXPECT_NE(result, RESULT_OK) << "accepted: " << m.what;
        }
        if (result != RESULT_OK) {
            ASSERT_EQ(result, RESULT_DATA_FILE_MISSING) << m.what;
            // Only an empty file may be refused without a report, which matches the silent
            // missing-file case.
            EXPECT_TRUE(m.bytes.empty() || sink.count() > 0) << "refused without a report: " << m.what;
            return;
        }
        for (const cv::Mat* matrix : {&read.K_master, &read.K_slave, &read.P_master, &read.P_slave,
                                      &read.R_master, &read.R_slave}) {
            EXPECT_FALSE(matrix->empty()) << m.what;
            EXPECT_TRUE(cv::checkRange(*matrix)) << m.what;
        }
        EXPECT_GT(read.K_master.at<double>(0, 0), 0.0) << m.what;
        EXPECT_NE(read.P_slave.at<double>(0, 3), 0.0) << m.what;
    };
    // "</opencv_storage>" has 17 characters, so every length below end + 16 stops before the
    // closing tag is whole and must be refused.
    for (size_t length = 0; length < end + 16; length += 7) {
        check({text.substr(0, length), "cut to " + std::to_string(length)}, true);
        // An ASSERT inside `check` only leaves the lambda, so the loop checks for it and stops.
        if (HasFatalFailure()) return;
    }
    for (const auto& m : mutation::mutants(text, 300, 77u)) {
        check(m, false);
        if (HasFatalFailure()) return;
    }
}

// Sizes a damaged file states are refused before the matrix is read: the
// report names the file, the node and the field, and nothing is allocated
// by them.
TEST(CalibrationFile, StatedSizesAreCheckedBeforeTheMatrixIsRead)
{
    TempDir dir;
    // Starts from the fixture's calibration file as written under its recording file name, not
    // from `writeCalibration`.
    ASSERT_EQ(fixtures::writeStereoCalibration(dir.path()), RESULT_OK);
    const std::string text = test::readFile(dir / fixtures::kRecordingCalibrationFileName);
    const std::string file = (dir / "damaged.xml").string();
    const struct {
        const char* node;
        const char* field;
        const char* value;
        const char* fragment;
    } cases[] = {
        {"P_slave", "cols", "2147483647", "P_slave cols 2147483647 is outside 0..16"},
        {"K_master", "rows", "100000", "K_master rows 100000 is outside 0..16"},
        {"D_master", "cols", "-5", "D_master cols -5 is outside 0..16"},
        {"R_slave", "dt", "\"2000000d\"", "R_slave dt '2000000d' is not a plain element type"},
        {"Q", "dt", "\"4d\"", "Q dt '4d' has 4 channels"},
        {"T", "rows", "4", "T data holds 3 values, 4 x 1 needs 4"},
        {"Error", "cols", "16", "Error data holds 1 values, 1 x 16 needs 16"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.node) + " " + c.field + " = " + c.value);
        // An empty result means the node or field was not found, which would make the case test
        // nothing.
        const std::string damaged = test::withMatrixField(text, c.node, c.field, c.value);
        ASSERT_FALSE(damaged.empty()) << "the generated file has no such field";
        test::writeFile(file, damaged);
        CapturingSink sink;
        GEOMETRICAL_CALIB_DATA read;
        EXPECT_EQ(readCalibrationFile(file, read), RESULT_DATA_FILE_MISSING);
        // The whole prefix, file name included, must come before the reason.
        EXPECT_TRUE(sink.contains("Calibration file " + file + " refused: " + c.fragment))
            << (sink.count() ? sink.reports().front().message : "no report");
    }
}

TEST(CalibrationFile, AMatrixStatedInTheBillionsAsksForNoMemory)
{
    // The run's limited address space would leave no room for the sanitizer's shadow memory.
    if (test::runsUnderShadowMemorySanitizer()) GTEST_SKIP() << "a sanitizer's shadow memory needs the address space";
    TempDir dir;
    ASSERT_EQ(fixtures::writeStereoCalibration(dir.path()), RESULT_OK);
    const std::string file = (dir / "damaged.xml").string();
    test::writeFile(file, test::withMatrixField(test::readFile(dir / fixtures::kRecordingCalibrationFileName), "P_slave",
                                          "cols", "2147483647"));
    CapturingSink sink;
    const test::LimitedRun run = test::runWithAddressSpaceHeadroom(
        [&] {
            GEOMETRICAL_CALIB_DATA read;
            // 1 and 2 tell a wrong result apart from a refusal without the size report; only 0
            // passes.
            if (readCalibrationFile(file, read) != RESULT_DATA_FILE_MISSING) return 1;
            // Refused for its size, not for want of memory.
            return sink.contains("P_slave cols 2147483647") ? 0 : 2;
        },
        test::READER_HEADROOM);
    EXPECT_TRUE(run.exited && run.code == 0) << run.describe();
}

} // namespace halvern_sdk::data_abstraction
