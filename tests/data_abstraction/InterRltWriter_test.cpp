/*
 * Tests InterRltWriter, which writes comma-separated lines of intermediate results to a file in a
 * given folder. The fixture opens a fresh file in a temporary folder, lets a case write, closes it
 * and compares the whole text, so each expected string is the exact file content. Candidate lines
 * depend on FakeRoiGeometry for the mapping from window to input coordinates and on the
 * candidates' classes. Further tests cover a writer that was never opened, the folder and file
 * checks in init, switching files, and closing on destruction.
 */
#include "data_abstraction/InterRltWriter.h"
#include "data_abstraction/MaskCandidates2D.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>

#include "tests/data_abstraction/CandidateTestDoubles.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestSink.h"

namespace halvern_sdk::data_abstraction {
namespace {

using test::CapturingSink;
using test::FakeRoiGeometry;
using test::readFile;
using test::TempDir;

const std::string NOT_OPENED = "Intermediate results file is not opened";

Candidate2D at2D(float x, float y, TEMPLATE_CLASS cls, uint64_t index)
{
    Candidate2D c;
    c.x = x;
    c.y = y;
    c.templateClass = cls;
    // Only the index is set and the entry pointer stays null; the written template index comes
    // straight from here.
    c.templateRef = DatabaseEntryReference(index, nullptr);
    return c;
}

Candidate3D at3D(float x, float y, float z, TEMPLATE_CLASS master, TEMPLATE_CLASS slave)
{
    Candidate3D c(x, y, z, 0, 0, 0, 0.5f, 0);
    c.templateClass = {master, slave};
    // Master and slave template indices 4 and 7 reappear as the last two numbers of each written
    // 3-D row.
    c.templateRef = {DatabaseEntryReference(4, nullptr), DatabaseEntryReference(7, nullptr)};
    return c;
}

// Three templates; the third has angle 0 and an empty box.
class TemplateMap : public ITemplateMapSource {
public:
    uint64_t templateCount() const override { return 3; }
    int templateAngle(uint64_t i) const override { return i == 0 ? 10 : (i == 1 ? -5 : 0); }
    cv::Size templateBoxSize(uint64_t i) const override
    {
        return i == 0 ? cv::Size(4, 9) : (i == 1 ? cv::Size(12, 7) : cv::Size(0, 0));
    }
};

PhysicalROI roi()
{
    PhysicalROI r;
    // Centre and ranges that reappear in the volume line; the slave box stays unset.
    r.centre = Candidate3D(1.5f, -2, 300, 0, 0, 0, 0, 0);
    r.box3D.xRange = {-10, 10};
    r.box3D.yRange = {-20.25f, 20};
    r.box3D.zRange = {200, 400};
    r.box2D[VC_MASTER].rowRange = {10, 100};
    r.box2D[VC_MASTER].colRange = {20, 200};
    return r;
}

class InterRltWriterTest : public testing::Test {
protected:
    // Opens a fresh file, runs `write`, closes, and returns the file's text.
    std::string written(const std::function<void(InterRltWriter&)>& write)
    {
        InterRltWriter writer;
        // A failing init fails the test, yet write still runs on the unopened writer.
        EXPECT_EQ(writer.init(m_dir.str(), "InterRlt.csv"), RESULT_OK);
        write(writer);
        // Closing before reading makes the file's text complete.
        writer.close();
        return readFile(m_dir / "InterRlt.csv");
    }

    TempDir m_dir;
    CapturingSink m_sink;
};

TEST_F(InterRltWriterTest, LinesOfEveryKind)
{
    FakeRoiGeometry whole; // ratio 640 / 320 = 2
    FakeRoiGeometry region;
    region.region = true;
    region.scale = 2.0f;
    // Master window at (300, 200) and slave window at (100, 50), both with scale 2.
    region.rects = {cv::Rect(300, 200, 50, 50), cv::Rect(100, 50, 50, 50)};

    ListCandidates2D list2D(480, 640);
    list2D.add(at2D(10.4f, 20.7f, TEMPLATE_CLASS_FINGER, 3));
    list2D.add(at2D(1, 1, TEMPLATE_CLASS_FINGER_INVERTED, 5));
    list2D.add(at2D(2, 2, TEMPLATE_CLASS_NOT_SET, 6));
    list2D.add(at2D(11, 31, TEMPLATE_CLASS_FINGER, 0));

    ListCandidates3D list3D;
    list3D.add(at3D(10, 20, 500, TEMPLATE_CLASS_FINGER, TEMPLATE_CLASS_FINGER));
    list3D.add(at3D(1, 1, 1, TEMPLATE_CLASS_FINGER, TEMPLATE_CLASS_FINGER_INVERTED));
    list3D.add(at3D(-10.5f, 0, 300, TEMPLATE_CLASS_FINGER, TEMPLATE_CLASS_FINGER));
    ListCandidates3D slaveInverted;
    slaveInverted.add(at3D(1, 1, 1, TEMPLATE_CLASS_FINGER, TEMPLATE_CLASS_FINGER_INVERTED));

    ListTrackerCandidates firstSelected;
    // One selected candidate is the first entry of one list and a later entry of another.
    TrackerCandidate chosen(at3D(10, 20, 500, TEMPLATE_CLASS_FINGER, TEMPLATE_CLASS_FINGER));
    chosen.selected = true;
    firstSelected.add(chosen);
    firstSelected.add(chosen);
    ListTrackerCandidates laterSelected;
    laterSelected.add(TrackerCandidate(at3D(1, 1, 1, TEMPLATE_CLASS_FINGER, TEMPLATE_CLASS_FINGER)));
    laterSelected.add(chosen);
    ListTrackerCandidates selectedInverted;
    TrackerCandidate inverted(at3D(1, 1, 1, TEMPLATE_CLASS_FINGER_INVERTED, TEMPLATE_CLASS_FINGER));
    inverted.selected = true;
    selectedInverted.add(inverted);

    struct Case {
        const char* name;
        std::function<RESULT(InterRltWriter&)> write;
        std::string text;
    };
    // Whole frame: the first finger candidate gives 41 and 20 from 20.7 * 2 and 10.4 * 2, cut
    // toward zero, then template index 3. Master window: 20.7 / 2 + 200 gives 210 and 10.4 / 2 +
    // 300 gives 305. Other classes are left out, as are 3-D candidates that are not finger in both
    // cameras and tracker lists whose first entry is not a selected finger. The template map
    // writes the index, the angle and the box's smaller side here.
    const Case cases[] = {
        {"ints with an empty tag",
         [](InterRltWriter& w) { return w.insertRlt("", std::vector<int>{1, 2, 3}); }, "1,2,3,\n"},
        {"ints with a tag",
         [](InterRltWriter& w) { return w.insertRlt("T", std::vector<int>{-4}); }, "T,-4,\n"},
        {"no ints", [](InterRltWriter& w) { return w.insertRlt("T", std::vector<int>{}); },
         "T,\n"},
        {"named doubles",
         [](InterRltWriter& w) {
             // Doubles appear with six significant digits: 0.1234567 as 0.123457 and 1e7 as 1e+07.
             return w.insertRlt("times", std::vector<std::pair<std::string, double>>{
                                             {"seg", 1.5}, {"det", 0.1234567}, {"big", 1e7}});
         },
         "times,seg,1.5,det,0.123457,big,1e+07,\n"},
        {"unsigned value",
         [](InterRltWriter& w) {
             // An unsigned value ends its line with no trailing comma, unlike the lists.
             return w.insertRlt("frame", std::numeric_limits<uint64_t>::max());
         },
         "frame,18446744073709551615\n"},
        {"unsigned value without tag",
         [](InterRltWriter& w) { return w.insertRlt("", uint64_t{5}); }, "5\n"},
        {"unset image box",
         [](InterRltWriter& w) { return w.insertRlt("master", BoundingBox2D()); },
         "colRange_box2D_master,4294967295,4294967295\n"
         "rowRange_box2D_master,4294967295,4294967295\n"},
        {"3-D box", [](InterRltWriter& w) { return w.insertRlt(roi().box3D); },
         "xRange_box3D,-10,10\nyRange_box3D,-20.25,20\nzRange_box3D,200,400\n"},
        {"volume", [](InterRltWriter& w) { return w.insertRlt(roi()); },
         "x_center_3D,1.5\ny_center_3D,-2\nz_center_3D,300\n"
         "colRange_box2D_master,20,200\nrowRange_box2D_master,10,100\n"
         "colRange_box2D_slave,4294967295,4294967295\n"
         "rowRange_box2D_slave,4294967295,4294967295\n"
         "xRange_box3D,-10,10\nyRange_box3D,-20.25,20\nzRange_box3D,200,400\n"},
        {"2-D candidates, whole frame",
         [&](InterRltWriter& w) { return w.insertRlt(whole, "det", list2D, VC_MASTER); },
         "det,41,20,3,62,22,0,\n"},
        {"2-D candidates, master window",
         [&](InterRltWriter& w) { return w.insertRlt(region, "det", list2D, VC_MASTER); },
         "det,210,305,3,215,305,0,\n"},
        {"2-D candidates, slave window",
         [&](InterRltWriter& w) { return w.insertRlt(region, "det", list2D, VC_SLAVE); },
         "det,60,105,3,65,105,0,\n"},
        {"2-D mask without finger classes",
         [&](InterRltWriter& w) {
             // Four set mask cells bring no finger-class candidate, so only the tag is written.
             const uint8_t cells[4] = {1, 1, 1, 1};
             return w.insertRlt(whole, "fgc", MaskCandidates2D(2, 2, cells), VC_MASTER);
         },
         "fgc,\n"},
        {"3-D candidates",
         [&](InterRltWriter& w) { return w.insertRlt(whole, "stereo", list3D); },
         "stereo,90,120,2,4,7,50,79,3,4,7,\n"},
        {"3-D candidate inverted in the slave",
         [&](InterRltWriter& w) { return w.insertRlt(whole, "stereo", slaveInverted); },
         "stereo,\n"},
        {"first tracker candidate selected",
         [&](InterRltWriter& w) { return w.insertRlt(whole, "track", firstSelected); },
         "track,90,120,2,4,7,\n"},
        {"a later tracker candidate selected",
         [&](InterRltWriter& w) { return w.insertRlt(whole, "track", laterSelected); },
         "track,\n"},
        {"selected tracker candidate of class 1",
         [&](InterRltWriter& w) { return w.insertRlt(whole, "track", selectedInverted); },
         "track,\n"},
        {"no tracker candidates",
         [&](InterRltWriter& w) { return w.insertRlt(whole, "track", ListTrackerCandidates()); },
         "track,\n"},
        {"template map", [](InterRltWriter& w) { return w.insertTemplateMap(TemplateMap()); },
         "0,10,4,\n1,-5,7,\n2,0,0,\n"},
        {"wake-up candidate",
         [](InterRltWriter& w) {
             // After a leading 0, each value is cut toward zero: 1.9 to 1, -2.7 to -2, 300.5 to
             // 300, 6.99 to 6.
             const Candidate3D c(1.9f, -2.7f, 300.5f, 4, 5, 6.99f, 0, 0);
             return insertCandidateRlt(c, "WakeupXYZuvdCoarse", &w);
         },
         "WakeupXYZuvdCoarse,0,1,-2,300,4,5,6,\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        RESULT result = RESULT_FAILURE;
        EXPECT_EQ(written([&](InterRltWriter& w) { result = k.write(w); }), k.text);
        EXPECT_EQ(result, RESULT_OK);
    }
    // None of the cases logs anything.
    EXPECT_EQ(m_sink.count(), 0u);
}

TEST_F(InterRltWriterTest, LinesFollowEachOther)
{
    const std::string text = written([](InterRltWriter& w) {
        w.insertRlt("a", std::vector<int>{1});
        w.insertRlt("b", uint64_t{2});
        w.insertRlt("c", std::vector<int>{3});
    });
    // Lines follow in call order, each ended only by its own newline.
    EXPECT_EQ(text, "a,1,\nb,2\nc,3,\n");
}

TEST_F(InterRltWriterTest, UnknownCameraIsRefused)
{
    FakeRoiGeometry whole;
    ListCandidates2D list(10, 10);
    list.add(at2D(1, 1, TEMPLATE_CLASS_FINGER, 0));
    RESULT result = RESULT_OK;
    EXPECT_EQ(written([&](InterRltWriter& w) {
                  // VC_UNKNOWN gives RESULT_BAD_PARAMETER with one message, and nothing reaches
                  // the file, not even the tag.
                  result = w.insertRlt(whole, "det", list, VC_UNKNOWN);
              }),
              "");
    EXPECT_EQ(result, RESULT_BAD_PARAMETER);
    EXPECT_EQ(m_sink.count(), 1u);
}

TEST_F(InterRltWriterTest, ClosedWriterRefusesEveryLine)
{
    FakeRoiGeometry whole;
    InterRltWriter w;
    EXPECT_FALSE(w.isOpen());
    struct Case {
        const char* name;
        std::function<RESULT()> write;
    };
    const Case cases[] = {
        {"ints", [&] { return w.insertRlt("t", std::vector<int>{1}); }},
        {"pairs", [&] { return w.insertRlt("t", std::vector<std::pair<std::string, double>>{}); }},
        {"unsigned", [&] { return w.insertRlt("t", uint64_t{1}); }},
        {"volume", [&] { return w.insertRlt(PhysicalROI()); }},
        {"image box", [&] { return w.insertRlt("master", BoundingBox2D()); }},
        {"3-D box", [&] { return w.insertRlt(BoundingBox3D()); }},
        {"2-D", [&] { return w.insertRlt(whole, "t", ListCandidates2D(), VC_MASTER); }},
        {"3-D", [&] { return w.insertRlt(whole, "t", ListCandidates3D()); }},
        {"tracker", [&] { return w.insertRlt(whole, "t", ListTrackerCandidates()); }},
    };
    // Every line type fails the same way: RESULT_FAILURE and exactly one not-opened message.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        m_sink.clear();
        EXPECT_EQ(k.write(), RESULT_FAILURE);
        EXPECT_EQ(m_sink.count(), 1u);
        EXPECT_TRUE(m_sink.has(NOT_OPENED, 2));
    }

    // The template map reports each refused line and still answers 0.
    m_sink.clear();
    // The template map reports each of its three refused rows yet returns RESULT_OK.
    EXPECT_EQ(w.insertTemplateMap(TemplateMap()), RESULT_OK);
    EXPECT_EQ(m_sink.count(), 3u);

    // The candidate row skips a closed or missing writer silently.
    m_sink.clear();
    // insertCandidateRlt returns RESULT_OK without logging, both for a closed writer and for
    // nullptr.
    EXPECT_EQ(insertCandidateRlt(Candidate3D(), "WakeupXYZuvdFine", &w), RESULT_OK);
    EXPECT_EQ(insertCandidateRlt(Candidate3D(), "WakeupXYZuvdFine", nullptr), RESULT_OK);
    EXPECT_EQ(m_sink.count(), 0u);
    // Closing a writer that was never opened still succeeds.
    EXPECT_EQ(w.close(), RESULT_OK);
}

TEST_F(InterRltWriterTest, InitNeedsAnExistingFolder)
{
    InterRltWriter w;
    // A missing folder and a path naming a plain file both fail with the same message and leave
    // the writer closed.
    EXPECT_EQ(w.init((m_dir / "missing").string(), "InterRlt.csv"), RESULT_FAILURE);
    EXPECT_TRUE(m_sink.has("INTERMEIDATE RESULTS DIRECTORY DOESN'T EXIST", 2));
    EXPECT_FALSE(w.isOpen());

    m_sink.clear();
    test::writeFile(m_dir / "plain", "x");
    EXPECT_EQ(w.init((m_dir / "plain").string(), "InterRlt.csv"), RESULT_FAILURE);
    EXPECT_TRUE(m_sink.has("INTERMEIDATE RESULTS DIRECTORY DOESN'T EXIST", 2));
}

TEST_F(InterRltWriterTest, InitReplacesAnExistingFile)
{
    test::writeFile(m_dir / "TemplateMap.csv", "old,rows,\n");
    InterRltWriter w;
    // An existing file of that name is emptied by init; getPath joins folder and file name, and
    // getFolder gives the folder back.
    ASSERT_EQ(w.init(m_dir.str(), "TemplateMap.csv"), RESULT_OK);
    EXPECT_EQ(std::filesystem::path(w.getPath()), m_dir / "TemplateMap.csv");
    EXPECT_EQ(w.getFolder(), m_dir.str());
    EXPECT_EQ(readFile(m_dir / "TemplateMap.csv"), "");
    w.insertRlt("new", std::vector<int>{1});
    w.close();
    EXPECT_EQ(readFile(m_dir / "TemplateMap.csv"), "new,1,\n");
}

TEST_F(InterRltWriterTest, InitReportsAFileThatCannotBeDeleted)
{
    // A folder under the file's name is no results file: it is never removed,
    // whether or not it holds anything.
    for (const bool withContent : {true, false}) {
        SCOPED_TRACE(withContent ? "folder with a file" : "empty folder");
        m_sink.clear();
        const auto folder = m_dir / (withContent ? "full.csv" : "empty.csv");
        std::filesystem::create_directories(folder);
        if (withContent) test::writeFile(folder / "inner.txt", "x");
        InterRltWriter w;
        // A folder in the file's place makes init fail, and the folder and its content stay.
        EXPECT_EQ(w.init(m_dir.str(), folder.filename().string()), RESULT_FAILURE);
        EXPECT_TRUE(m_sink.has("COULD NOT DELETE INTERMEDIATE RESULT FILE", 2));
        EXPECT_FALSE(w.isOpen());
        EXPECT_TRUE(std::filesystem::is_directory(folder));
        if (withContent) {
            EXPECT_EQ(readFile(folder / "inner.txt"), "x");
        }
    }
}

TEST_F(InterRltWriterTest, ReinitWritesToTheNewFileAndKeepsTheOld)
{
    InterRltWriter w;
    ASSERT_EQ(w.init(m_dir.str(), "first.csv"), RESULT_OK);
    w.insertRlt("one", std::vector<int>{1});
    // Init with a second name switches files, and the first file keeps its rows.
    ASSERT_EQ(w.init(m_dir.str(), "second.csv"), RESULT_OK);
    w.insertRlt("two", std::vector<int>{2});
    w.close();
    EXPECT_EQ(readFile(m_dir / "first.csv"), "one,1,\n");
    EXPECT_EQ(readFile(m_dir / "second.csv"), "two,2,\n");

    // Reopening the same file starts it afresh instead of losing the rows
    // into a deleted file.
    ASSERT_EQ(w.init(m_dir.str(), "second.csv"), RESULT_OK);
    w.insertRlt("three", std::vector<int>{3});
    w.close();
    EXPECT_EQ(readFile(m_dir / "second.csv"), "three,3,\n");
}

TEST_F(InterRltWriterTest, DestructionClosesTheFile)
{
    {
        InterRltWriter w;
        ASSERT_EQ(w.init(m_dir.str(), "InterRlt.csv"), RESULT_OK);
        // There is no close call here, so the destructor must close the file for the row to reach
        // it.
        w.insertRlt("last", std::vector<int>{9});
    }
    EXPECT_EQ(readFile(m_dir / "InterRlt.csv"), "last,9,\n");
}

} // namespace
} // namespace halvern_sdk::data_abstraction
