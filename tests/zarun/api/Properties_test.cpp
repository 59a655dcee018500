// Properties and the 3-D to image projection of the engine context.
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <vector>

#include "tests/zarun/api/EngineHarness.h"
#include "zarun/scales/rectification/HalvRectification.h"

using namespace halvern_sdk;
using namespace halvern_sdk::test;
using zarun::ZARUN_PROPERTY;

namespace {

// Fixture over EngineTest with typed helpers, so the size passed with each property call comes
// from the type chosen at the call site; the wrong-size cases below call the api directly instead.
class Properties : public EngineTest {
protected:
    template <typename T>
    RESULT get(ZARUN_PROPERTY property, T& value)
    {
        // The container size is sizeof(T), so T picks the size that the property check sees:
        // int32_t for the integer properties, double for the rate, unsigned char for flags and
        // PhysicalROI for zones.
        return api::GetProperty(property, &value, sizeof(T));
    }
    template <typename T>
    RESULT set(ZARUN_PROPERTY property, T value)
    {
        // The value is taken by copy so a literal can be passed; SetProperty gets the address of
        // that local copy.
        return api::SetProperty(property, &value, sizeof(T));
    }
};

// Builds a zone that can be told apart by its depth alone: zoneAt(300) has centre z 300, zRange
// {250, 350} and rows 10 to 90 in its first 2-D box, so two depths separate the tracking zone from
// the secondary one.
PhysicalROI zoneAt(float z)
{
    PhysicalROI zone;
    zone.centre.z = z;
    zone.box3D.zRange = {z - 50.0f, z + 50.0f};
    zone.box2D[0].rowRange = {10, 90};
    return zone;
}

TEST_F(Properties, ReadsEveryPropertyWithItsSize)
{
    // Each output starts from a sentinel (123, -1.0, 7) that differs from the expected value, so
    // an OK result that left the buffer untouched still fails.
    int32_t value = 123;
    ASSERT_EQ(get(zarun::STATE, value), RESULT_OK);
    EXPECT_EQ(value, -1);  // no state reported yet
    ASSERT_EQ(get(zarun::FRAME_WIDTH, value), RESULT_OK);
    EXPECT_EQ(value, kCols);
    ASSERT_EQ(get(zarun::FRAME_HEIGHT, value), RESULT_OK);
    EXPECT_EQ(value, kRows);
    ASSERT_EQ(get(zarun::STATE_SWITCHING_MODE, value), RESULT_OK);
    EXPECT_EQ(value, zarun::AUTO);

    double fps = -1.0;
    ASSERT_EQ(get(zarun::PROCESSING_FPS, fps), RESULT_OK);
    EXPECT_EQ(fps, 0.0);

    // Pairs each flag property with the byte it reads right after start-up.
    struct Flag {
        ZARUN_PROPERTY property;
        unsigned char initial;
    };
    for (const Flag& flag : {Flag{zarun::DETECTION_ENABLED, 1}, Flag{zarun::FRAME_BUFFERING, 0},
                             Flag{zarun::RESERVED_FLAG, 1}}) {
        SCOPED_TRACE(flag.property);
        unsigned char byte = 7;
        ASSERT_EQ(get(flag.property, byte), RESULT_OK);
        EXPECT_EQ(byte, flag.initial);
    }

    // The scripted pipeline answers the zone queries from these fields, so the reads below must
    // return exactly these two zones.
    script->zone = zoneAt(300.0f);
    script->secondaryZone = zoneAt(500.0f);
    PhysicalROI zone;
    ASSERT_EQ(get(zarun::TRACKING_ROI, zone), RESULT_OK);
    EXPECT_TRUE(zone == script->zone);
    ASSERT_EQ(get(zarun::SECONDARY_ROI, zone), RESULT_OK);
    EXPECT_TRUE(zone == script->secondaryZone);
    // The pipeline's answer is passed on as it is.
    script->zoneResult = RESULT_NOT_IMPLEMENTED;
    EXPECT_EQ(get(zarun::TRACKING_ROI, zone), RESULT_NOT_IMPLEMENTED);
    EXPECT_EQ(get(zarun::SECONDARY_ROI, zone), RESULT_NOT_IMPLEMENTED);
}

TEST_F(Properties, ReadingRefusesWrongContainersAndIdsThatAreNoProperties)
{
    // The buffer is 16 bytes larger than a PhysicalROI and filled with 0xAB, so any byte written
    // by a refused call shows up in the count after the call.
    std::vector<unsigned char> buffer(sizeof(PhysicalROI) + 16, 0xAB);
    struct Case {
        // Held as int so ids outside the enum, such as 4, 10, 12 and -1, can be cast in.
        int property;
        size_t size;
        bool nullData;
        const char* report;
    };
    const char* const container = "Unable to get property: invalid property container.";
    const char* const invalid = "Unable to get property: invalid property";
    // The size must match exactly, not merely be large enough: a PhysicalROI plus one byte and
    // minus one byte are both refused. A null pointer with the right size, as for FRAME_HEIGHT,
    // counts as a bad container too.
    const Case cases[] = {
        {zarun::STATE, 8, false, container},
        {zarun::FRAME_WIDTH, 2, false, container},
        {zarun::FRAME_HEIGHT, 4, true, container},
        {zarun::TRACKING_ROI, 8, false, container},
        {zarun::TRACKING_ROI, sizeof(PhysicalROI) + 1, false, container},
        {zarun::PROCESSING_FPS, 4, false, container},
        {zarun::STATE_SWITCHING_MODE, 1, false, container},
        {zarun::DETECTION_ENABLED, 4, false, container},
        {zarun::FRAME_BUFFERING, 1, true, container},
        {zarun::RESERVED_FLAG, 0, false, container},
        {zarun::SECONDARY_ROI, sizeof(PhysicalROI) - 1, false, container},
        {4, 4, false, invalid},
        {10, 4, false, invalid},
        {12, 4, false, invalid},
        {-1, 4, false, invalid},
    };
    // The sink is cleared and the buffer refilled for each case, so a report or a write from one
    // case cannot satisfy the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.property << " / " << c.size);
        sink.clear();
        std::fill(buffer.begin(), buffer.end(), 0xAB);
        EXPECT_EQ(api::GetProperty(static_cast<ZARUN_PROPERTY>(c.property),
                                   c.nullData ? nullptr : buffer.data(), c.size),
                  RESULT_FAILURE);
        EXPECT_TRUE(sink.has(c.report, 2));
        // Every byte still equal to 0xAB means no refused read wrote into the caller's buffer.
        EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0xAB),
                  static_cast<long>(buffer.size()));
    }
}

TEST_F(Properties, SetsFlagsAndTheSwitchingMode)
{
    for (ZARUN_PROPERTY flag : {zarun::FRAME_BUFFERING, zarun::RESERVED_FLAG}) {
        SCOPED_TRACE(flag);
        unsigned char byte = 0;
        // Writing 7 and reading back 1 shows the flag is stored as a boolean, not as the raw byte.
        ASSERT_EQ(set<unsigned char>(flag, 7), RESULT_OK);  // any non-zero byte is true
        ASSERT_EQ(get(flag, byte), RESULT_OK);
        EXPECT_EQ(byte, 1);
        ASSERT_EQ(set<unsigned char>(flag, 0), RESULT_OK);
        ASSERT_EQ(get(flag, byte), RESULT_OK);
        EXPECT_EQ(byte, 0);
    }
    // Puts RESERVED_FLAG back to 1, its start-up value, after the loop left it at 0.
    ASSERT_EQ(set<unsigned char>(zarun::RESERVED_FLAG, 1), RESULT_OK);

    int32_t mode = 0;
    // The value 5 is neither AUTO nor MANUAL and still reads back unchanged, so the mode is stored
    // as given.
    ASSERT_EQ(set<int32_t>(zarun::STATE_SWITCHING_MODE, 5), RESULT_OK);
    ASSERT_EQ(get(zarun::STATE_SWITCHING_MODE, mode), RESULT_OK);
    EXPECT_EQ(mode, 5);
}

TEST_F(Properties, SettingTheStateAsksThePipeline)
{
    script->setStateResult = RESULT_NOT_IMPLEMENTED;
    // The pipeline's setState result is returned as it is; a refused request is still recorded in
    // setStates.
    EXPECT_EQ(set<int32_t>(zarun::STATE, zarun::TRACKING), RESULT_NOT_IMPLEMENTED);
    script->setStateResult = RESULT_OK;
    EXPECT_EQ(set<int32_t>(zarun::STATE, zarun::LISTENING_FINE), RESULT_OK);
    // The script's call records are read under callsMutex, the lock that guards them.
    std::lock_guard<std::mutex> lock(script->callsMutex);
    EXPECT_EQ(script->setStates, (std::vector<int>{zarun::TRACKING, zarun::LISTENING_FINE}));
}

TEST_F(Properties, TheTrackingZoneIsHandedOverOnlyInManualMode)
{
    // Only the z of 420 is checked later, to confirm the candidate reached switchToTracking.
    Candidate3D candidate(5.0f, 6.0f, 420.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f);
    // In AUTO mode the call fails before the pipeline is asked, with two reports.
    EXPECT_EQ(api::SetProperty(zarun::TRACKING_ROI, &candidate, sizeof(candidate)),
              RESULT_FAILURE);
    EXPECT_TRUE(sink.has("Property only settable if STATE_SWITCHING_MODE != AUTO ", 1));
    EXPECT_TRUE(sink.has("Unable to set property: invalid property", 2));

    ASSERT_EQ(set<int32_t>(zarun::STATE_SWITCHING_MODE, zarun::MANUAL), RESULT_OK);
    // Once the mode is MANUAL, the pipeline's switchToTracking result is passed back unchanged.
    script->switchResult = RESULT_NOTHING_ASSOCIATED;
    EXPECT_EQ(api::SetProperty(zarun::TRACKING_ROI, &candidate, sizeof(candidate)),
              RESULT_NOTHING_ASSOCIATED);
    sink.clear();
    // A 248-byte container is refused, and switchedTo still holds a single entry, so this call
    // never reached the pipeline.
    EXPECT_EQ(api::SetProperty(zarun::TRACKING_ROI, &candidate, 240 + 8), RESULT_FAILURE);
    EXPECT_TRUE(sink.has("Unable to Set property: invalid property container.", 2));
    std::lock_guard<std::mutex> lock(script->callsMutex);
    ASSERT_EQ(script->switchedTo.size(), 1u);
    EXPECT_EQ(script->switchedTo[0].z, 420.0f);
}

TEST_F(Properties, SettingRefusesWrongContainersAndReadOnlyOrUnknownIds)
{
    std::vector<unsigned char> buffer(sizeof(PhysicalROI), 0);
    struct Case {
        int property;
        size_t size;
        bool nullData;
        const char* report;
    };
    const char* const container = "Unable to set property: invalid property container.";
    const char* const invalid = "Unable to set property: invalid property";
    // Read-only properties (FRAME_WIDTH, FRAME_HEIGHT, PROCESSING_FPS, SECONDARY_ROI) get the same
    // "invalid property" report as unknown ids, even at their right sizes. The FRAME_WIDTH case
    // with null data is reported as a bad container, which shows the null check runs before the
    // read-only check.
    const Case cases[] = {
        {zarun::STATE, 1, false, container},
        {zarun::STATE, 4, true, container},
        {zarun::STATE_SWITCHING_MODE, 8, false, container},
        {zarun::DETECTION_ENABLED, 4, false, container},
        {zarun::FRAME_BUFFERING, 0, false, container},
        {zarun::RESERVED_FLAG, 2, false, container},
        {zarun::FRAME_WIDTH, 4, true, container},  // null data is checked first
        {zarun::FRAME_WIDTH, 4, false, invalid},
        {zarun::FRAME_HEIGHT, 4, false, invalid},
        {zarun::PROCESSING_FPS, 8, false, invalid},
        {zarun::SECONDARY_ROI, sizeof(PhysicalROI), false, invalid},
        {4, 4, false, invalid},
        {10, 4, false, invalid},
        {-3, 4, false, invalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.property << " / " << c.size);
        sink.clear();
        EXPECT_EQ(api::SetProperty(static_cast<ZARUN_PROPERTY>(c.property),
                                   c.nullData ? nullptr : buffer.data(), c.size),
                  RESULT_FAILURE);
        EXPECT_TRUE(sink.has(c.report, 2));
    }
    // After all the refusals, DETECTION_ENABLED still holds its start-up 1 and no state request
    // reached the pipeline.
    unsigned char enabled = 0;
    ASSERT_EQ(get(zarun::DETECTION_ENABLED, enabled), RESULT_OK);
    EXPECT_EQ(enabled, 1);
    std::lock_guard<std::mutex> lock(script->callsMutex);
    EXPECT_TRUE(script->setStates.empty());
}

TEST_F(Properties, APropertyCallWaitsForTheFrameInProgress)
{
    ScriptedPair held = pair(1000, 1);
    // With the gate closed, the pipeline stays inside this pair's processing until the test opens
    // it.
    held.gate = std::make_shared<std::atomic<bool>>(false);
    script->queueEncoded(held);
    // Wait until the pipeline holds the pair.
    for (int i = 0; i < 20000 && script->entered == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(script->entered, 1);
    // The read runs on its own thread because it is expected to block while the frame is held.
    auto read = std::async(std::launch::async, [] {
        double fps = 0.0;
        const RESULT result = api::GetProperty(zarun::PROCESSING_FPS, &fps, sizeof(fps));
        return std::make_pair(result, fps);
    });
    // Still pending after 100 ms means the property call is waiting for the held frame.
    EXPECT_EQ(read.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    // Opening the gate lets the frame finish; the read then returns with a rate above zero.
    held.gate->store(true);
    const auto [result, fps] = read.get();
    EXPECT_EQ(result, RESULT_OK);
    EXPECT_GT(fps, 0.0);  // read after the frame was counted
}

TEST_F(Properties, ProjectsAPointToTheRawMasterImage)
{
    // A camera of the calibration's size.
    TearDown();  // the shut-down replaced the sink
    // Declared after TearDown so this sink is the one the restarted engine reports to.
    CapturingSink local;
    script = std::make_shared<Script>();
    // A capture size of 480 rows by 640 columns matches the calibration file loaded below.
    script->captureRows = 480;
    script->captureCols = 640;
    SetUp();

    // The engine's own rectification of the same calibration file.
    zarun::HalvRectification rectification(480, 640, 1);
    ASSERT_EQ(rectification.LoadGeomCalib((dataFolders().calibData / "vusk001.xml").string()),
              RESULT_OK);
    // The principal point is read from P_master as (0,2) for the column and (1,2) for the row, and
    // the baseline term as P_slave(0,3).
    const cv::Mat& K = rectification.getCalibData().P_master;
    const cv::Mat& P = rectification.getCalibData().P_slave;

    // On the optical axis of the rectified master camera at depth 400 the
    // rectified pixel is the principal point.
    float expectedRow = static_cast<float>(K.at<double>(1, 2));
    float expectedCol = static_cast<float>(K.at<double>(0, 2));
    // unrectifyPoint converts the expected row and column in place, from rectified to raw image
    // coordinates, and to2D must return the same result code.
    const RESULT unrectified = rectification.unrectifyPoint(expectedRow, expectedCol);

    // A point at x 0, y 0 and z -400 lies on the rectified master's optical axis at depth 400.
    const float x = 0.0f, y = 0.0f, z = -400.0f;
    float row = 0.0f, col = 0.0f, disparity = 0.0f;
    EXPECT_EQ(api::api_utils::to2D(x, y, z, row, col, disparity), unrectified);
    EXPECT_FLOAT_EQ(row, expectedRow);
    EXPECT_FLOAT_EQ(col, expectedCol);
    // Disparity is P_slave(0,3) divided by the depth; for an entry of 40000 the expected disparity
    // is 100.
    EXPECT_FLOAT_EQ(disparity, static_cast<float>(P.at<double>(0, 3) / 400.0));
    // The row differs from the rectified principal point, which shows the conversion moved it and
    // to2D reports raw coordinates.
    EXPECT_NE(row, static_cast<float>(K.at<double>(1, 2)));  // raw, not rectified
    // Nothing reported but the idle scripted camera's wait.
    for (const Report& report : local.reports())
        EXPECT_EQ(report.message, "No frame pair from the camera in time; waiting for the camera.");
}

TEST_F(Properties, AfterDetectionEndedEveryCallIsRefused)
{
    // A pair processed with RESULT_FAILURE ends detection, and the poll reports that failure.
    script->queueEncoded(pair(1000, 1, RESULT_FAILURE));
    api::Frame frame;
    std::vector<api::Point3D> points;
    EXPECT_EQ(api::PollFingers(frame, points), RESULT_FAILURE);
    sink.clear();

    int32_t value = 0;
    EXPECT_EQ(get(zarun::FRAME_WIDTH, value), RESULT_FAILURE);
    EXPECT_TRUE(sink.has("Unable to get property: ZARUN is not initialized.", 2));
    EXPECT_EQ(set<unsigned char>(zarun::DETECTION_ENABLED, 1), RESULT_FAILURE);
    EXPECT_TRUE(sink.has("Unable to set property: ZARUN is not initialized.", 2));
    sink.clear();
    // The outputs start as non-zero values; only the result code and the report are checked.
    float row = 1.0f, col = 2.0f, disparity = 3.0f;
    // to2D is refused with the same "get property" report as a property read.
    EXPECT_EQ(api::api_utils::to2D(0.0f, 0.0f, -400.0f, row, col, disparity), RESULT_FAILURE);
    EXPECT_TRUE(sink.has("Unable to get property: ZARUN is not initialized.", 2));
    // Recording is refused whatever the state.
    sink.clear();
    EXPECT_EQ(api::debug::StartRecording(""), RESULT_FAILURE);
    EXPECT_TRUE(sink.has("Unable to start recording: ZARUN is not initialized.", 2));
    EXPECT_FALSE(api::debug::IsRecording());
}

TEST_F(Properties, RecordingWithoutAColourModelFailsCleanly)
{
    // The start is accepted; its task finds no colour model to keep.
    EXPECT_EQ(api::debug::StartRecording(""), RESULT_OK);
    // Polls the sink every 5 ms for up to 20 s for the start task's report.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!sink.contains("Cannot start recording") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(sink.has("Cannot start recording: color calibration file is missing.", 2));
    EXPECT_FALSE(api::debug::IsRecording());
}

} // namespace
