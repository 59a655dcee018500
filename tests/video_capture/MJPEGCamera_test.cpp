// Pairing, frame requests and their limits, driven by samples fed straight
// into the cameras' callbacks (no capture graph).
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "tests/video_capture/CameraTestSupport.h"
#include "tests/video_capture/FedCamera.h"
#include "video_capture/MJPEGCamera.h"

namespace halvern_sdk::video_capture {
namespace {

using namespace std::chrono_literals;

class FedCamera : public test::FedCamera {
public:
    // Short waits make requests that can get no pair fail within a fraction of a second.
    FedCamera() : test::FedCamera("fed")
    {
        m_pairWaitLimit = 300ms;
        m_deliveryWaitLimit = 50ms;
    }
    VC_RESULT resetImpl(CAPTURE_SETTING& settings) override
    {
        // With failReset set, the gate stays raised and the camera is marked uninitialised without
        // calling the base reset, so applySettings can be seen returning VC_DEVICE_FAILURE.
        if (failReset) {
            raiseResetGate();
            m_initialised.store(false);
            return VC_DEVICE_FAILURE;
        }
        lowerResetGate();
        return test::FedCamera::resetImpl(settings);
    }

    // A sample of 64 bytes: start marker, counter, then a camera mark.
    void feedCounter(int camera, uint16_t counter)
    {
        std::vector<uint8_t> sample(64, 0);
        sample[0] = 0xFF;
        sample[1] = 0xD8;
        sample[6] = static_cast<uint8_t>(counter & 0xFF);
        sample[7] = static_cast<uint8_t>(counter >> 8);
        // The mark is 0xA0 plus the camera index, so the master's samples carry 0xA0 and the
        // slave's 0xA1; the counter is stored low byte first at offsets 6 and 7.
        sample[8] = static_cast<uint8_t>(0xA0 + camera);
        feed(camera, sample);
    }
    // Waits (bounded) until the pairing thread has published a pair whose
    // master sequence is `sequence`.
    bool pairPublished(int64_t sequence)
    {
        std::unique_lock<std::mutex> lock(m_pairMutex);
        // Bounded at 2 s and returning false on timeout, so a missing pair fails the assertion
        // instead of hanging; index 0 is the master's slot.
        return m_pairCond.wait_for(lock, 2s, [&] { return m_pairs[0].sequence == sequence; });
    }
    int64_t publishedSequence(int camera)
    {
        // Locked so the read does not race the pairing thread's writes to m_pairs.
        std::lock_guard<std::mutex> lock(m_pairMutex);
        return m_pairs[camera].sequence;
    }
    using MJPEGCamera::raiseResetGate;
    // What the destructor does first.
    void beginClosing()
    {
        {
            std::lock_guard<std::mutex> lock(m_pairMutex);
            // Set under the pair mutex before notifying, so a request between its predicate check
            // and its wait cannot miss the wake.
            m_closing.store(true);
        }
        m_pairCond.notify_all();
    }

    bool failReset = false;
};

using test::settingsOf;

class PairingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        CAPTURE_SETTING settings = settingsOf(64, 48, 1000);  // time stamp = sequence
        ASSERT_EQ(camera.init(settings), VC_OK);
        ASSERT_TRUE(camera.pairingRunning());
    }
    test::CameraLogCapture log;
    FedCamera camera;
};

TEST_F(PairingTest, PairIsFormedWhenTheLaterSampleArrives)
{
    // The slave's samples arrive first and wait in its ring; the master's 5 pairs with the slave's
    // 5.
    for (uint16_t c : {5, 6, 7}) camera.feedCounter(VC_SLAVE, c);
    camera.feedCounter(VC_MASTER, 5);
    ASSERT_TRUE(camera.pairPublished(5));
    EXPECT_EQ(camera.publishedSequence(VC_SLAVE), 5);

    CameraFrame frame;
    ASSERT_EQ(camera.getRawFrames(frame, nullptr), VC_OK);
    EXPECT_EQ(frame.timeStamp[VC_MASTER], 5u);
    EXPECT_EQ(frame.timeStamp[VC_SLAVE], 5u);
    EXPECT_EQ(frame.size[VC_MASTER], 18u);  // first zero word at 16, plus the end marker
    EXPECT_EQ(frame.buffer[VC_MASTER][8], 0xA0);
    EXPECT_EQ(frame.buffer[VC_SLAVE][8], 0xA1);
    EXPECT_EQ(frame.rows, 48);
    EXPECT_EQ(frame.cols, 64);
}

TEST_F(PairingTest, ACameraThreeSamplesAheadLosesThePair)
{
    // Four slave samples push its 5 out before the master's 5 arrives, so the request waits out
    // the 300 ms pair limit.
    for (uint16_t c : {5, 6, 7, 8}) camera.feedCounter(VC_SLAVE, c);
    camera.feedCounter(VC_MASTER, 5);
    CameraFrame frame;
    EXPECT_EQ(camera.getRawFrames(frame, nullptr), VC_NO_PAIR_IN_TIME);  // gives up, no pair
    EXPECT_EQ(camera.publishedSequence(VC_MASTER), -1);

    // The slave's 8 is still held, so a master 8 pairs at once.
    camera.feedCounter(VC_MASTER, 8);  // still in the slave's ring
    ASSERT_EQ(camera.getRawFrames(frame, nullptr), VC_OK);
    EXPECT_EQ(frame.timeStamp[VC_MASTER], 8u);
}

TEST_F(PairingTest, RequestsNeverDeliverTheSamePairTwice)
{
    camera.feedCounter(VC_MASTER, 3);
    camera.feedCounter(VC_SLAVE, 3);
    ASSERT_TRUE(camera.pairPublished(3));

    CameraFrame frame;
    // Passing the previous frame asks only for a pair newer than it; the frame's default time
    // stamp is older than 3, so this returns at once.
    ASSERT_EQ(camera.getRawFrames(frame, &frame), VC_OK);  // fresh frame: at once
    EXPECT_EQ(frame.timeStamp[VC_MASTER], 3u);
    EXPECT_EQ(camera.getRawFrames(frame, &frame), VC_NO_PAIR_IN_TIME);  // nothing new in time
    EXPECT_EQ(frame.timeStamp[VC_MASTER], 3u);

    // A request waiting for the next pair gets it once it is formed.
    auto waiting = std::async(std::launch::async, [&] { return camera.getRawFrames(frame, &frame); });
    camera.feedCounter(VC_SLAVE, 4);
    camera.feedCounter(VC_MASTER, 4);
    EXPECT_EQ(waiting.get(), VC_OK);
    EXPECT_EQ(frame.timeStamp[VC_MASTER], 4u);
}

TEST_F(PairingTest, TimeStampsComeFromTheSequenceAndTheRate)
{
    CAPTURE_SETTING thirty = settingsOf(64, 48, 30);
    ASSERT_EQ(camera.applySettings(thirty), VC_OK);
    CameraFrame frame;
    for (uint16_t counter : {30, 31}) {
        camera.feedCounter(VC_MASTER, counter);
        camera.feedCounter(VC_SLAVE, counter);
        // A busy machine may leave the pairing thread behind the request.
        VC_RESULT got = VC_NO_PAIR_IN_TIME;
        for (int tries = 0; tries < 50 && got == VC_NO_PAIR_IN_TIME; ++tries)
            got = camera.getRawFrames(frame, &frame);
        ASSERT_EQ(got, VC_OK);
    }
    // The time stamp is sequence * 1000 / rate, truncated: 31 * 1000 / 30 = 1033.
    EXPECT_EQ(frame.timeStamp[VC_MASTER], 1033u);
    EXPECT_EQ(frame.timeStamp[VC_SLAVE], 1033u);
}

TEST_F(PairingTest, SizeChangeForgetsEarlierSamplesAndCounters)
{
    camera.feedCounter(VC_MASTER, 9);
    CAPTURE_SETTING other = settingsOf(32, 24, 1000);
    // A new size resets the camera: the master's sample 9 and its counter are dropped.
    ASSERT_EQ(camera.applySettings(other), VC_OK);
    EXPECT_TRUE(camera.pairingRunning());
    EXPECT_EQ(camera.sampleCallback(VC_MASTER)->lastSequence(), 0u);
    camera.feedCounter(VC_SLAVE, 9);  // the master's 9 is gone
    CameraFrame frame;
    EXPECT_EQ(camera.getRawFrames(frame, nullptr), VC_NO_PAIR_IN_TIME);
    camera.feedCounter(VC_MASTER, 9);
    ASSERT_EQ(camera.getRawFrames(frame, nullptr), VC_OK);
    EXPECT_EQ(frame.rows, 24);
}

TEST_F(PairingTest, DecodedPairMatchesTheLibrary)
{
    CAPTURE_SETTING vga = settingsOf(320, 240, 60);
    ASSERT_EQ(camera.applySettings(vga), VC_OK);
    const cv::Mat master = test::testImage(320, 240, 1), slave = test::testImage(320, 240, 2);
    const auto masterSample = test::makeSample(master, 12, 60000);
    const auto slaveSample = test::makeSample(slave, 12, 60000);
    camera.feed(VC_SLAVE, slaveSample);
    camera.feed(VC_MASTER, masterSample);

    CameraFrame frame;
    ASSERT_EQ(camera.getFrames(frame, nullptr), VC_OK);
    // 12 * 1000 / 60 = 200.
    EXPECT_EQ(frame.timeStamp[VC_MASTER], 200u);
    const std::vector<uint8_t>* samples[2] = {&masterSample, &slaveSample};
    for (int c = 0; c < 2; ++c) {
        EXPECT_EQ(frame.size[c], 320u * 240 * 3);
        cv::Mat rgb;
        cv::cvtColor(cv::imdecode(*samples[c], cv::IMREAD_COLOR), rgb, cv::COLOR_BGR2RGB);
        EXPECT_EQ(cv::norm(cv::Mat(240, 320, CV_8UC3, frame.buffer[c].get()), rgb, cv::NORM_INF), 0.0);
    }
}

TEST_F(PairingTest, UndecodablePairFailsAndTheNextOneDecodes)
{
    CAPTURE_SETTING small = settingsOf(64, 48, 60);
    ASSERT_EQ(camera.applySettings(small), VC_OK);
    camera.feedCounter(VC_MASTER, 1);  // a start marker, then nothing JPEG
    camera.feedCounter(VC_SLAVE, 1);
    CameraFrame frame;
    // The pair forms but cannot be decoded, so getFrames reports VC_FAILURE, unlike the time-out
    // result.
    EXPECT_EQ(camera.getFrames(frame, &frame), VC_FAILURE);
    EXPECT_GE(log.count(1), 1u);

    camera.feed(VC_MASTER, test::makeSample(test::testImage(64, 48), 2));
    camera.feed(VC_SLAVE, test::makeSample(test::testImage(64, 48), 2));
    ASSERT_TRUE(camera.pairPublished(2));
    EXPECT_EQ(camera.getFrames(frame, &frame), VC_OK);
    // A sample larger than the frame size is refused, not written past the buffer.
    camera.feed(VC_MASTER, test::makeSample(test::testImage(128, 96), 3));
    camera.feed(VC_SLAVE, test::makeSample(test::testImage(64, 48), 3));
    ASSERT_TRUE(camera.pairPublished(3));
    EXPECT_EQ(camera.getFrames(frame, &frame), VC_FAILURE);
}

TEST_F(PairingTest, RequestsTellNoPairInTimeFromAFailedDecodeAndAClosingCamera)
{
    // The engine waits again after the first two and stops after the last.
    CameraFrame frame;
    // With nothing fed, both requests run out their wait and give VC_NO_PAIR_IN_TIME.
    EXPECT_EQ(camera.getRawFrames(frame, nullptr), VC_NO_PAIR_IN_TIME);
    EXPECT_EQ(camera.getFrames(frame, nullptr), VC_NO_PAIR_IN_TIME);

    camera.feedCounter(VC_MASTER, 1);  // pairs, but is no JPEG image
    camera.feedCounter(VC_SLAVE, 1);
    ASSERT_TRUE(camera.pairPublished(1));
    EXPECT_EQ(camera.getFrames(frame, nullptr), VC_FAILURE);

    // A request waiting for a new pair when the camera begins to close.
    auto waiting = std::async(std::launch::async, [&] {
        CameraFrame pending;
        pending.timeStamp[VC_MASTER] = 1;  // the published pair was delivered
        return camera.getRawFrames(pending, &pending);
    });
    // Lets the request start waiting before closing begins.
    std::this_thread::sleep_for(50ms);
    camera.beginClosing();
    // Closing wakes the waiter with VC_NOT_INITIALISED, and later requests get the same at once.
    EXPECT_EQ(waiting.get(), VC_NOT_INITIALISED);
    EXPECT_EQ(camera.getRawFrames(frame, nullptr), VC_NOT_INITIALISED);
}

TEST_F(PairingTest, RequestsGiveUpWhileAResetNeverFinishes)
{
    camera.feedCounter(VC_MASTER, 1);
    camera.feedCounter(VC_SLAVE, 1);
    ASSERT_TRUE(camera.pairPublished(1));
    // With the gate raised, requests still return within their wait limits, even though a pair was
    // published.
    camera.raiseResetGate();
    CameraFrame frame;
    EXPECT_EQ(camera.getRawFrames(frame, nullptr), VC_NO_PAIR_IN_TIME);
    EXPECT_EQ(camera.getFrames(frame, nullptr), VC_NO_PAIR_IN_TIME);
}

TEST_F(PairingTest, FailedResetReturnsAndLeavesRequestsBounded)
{
    camera.failReset = true;
    CAPTURE_SETTING other = settingsOf(32, 24, 30);
    // The failed reset leaves the pairing stopped and the earlier 64-wide settings in place.
    EXPECT_EQ(camera.applySettings(other), VC_DEVICE_FAILURE);  // returns although nothing delivers
    EXPECT_FALSE(camera.pairingRunning());
    EXPECT_EQ(camera.settings().frameWidth, 64u);
    CameraFrame frame;
    EXPECT_EQ(camera.getRawFrames(frame, nullptr), VC_NO_PAIR_IN_TIME);
}

TEST(MJPEGCamera, UnchangedSettingsKeepThePairingRunning)
{
    test::CameraLogCapture log;
    FedCamera camera;
    CAPTURE_SETTING settings = settingsOf(64, 48, 30);
    ASSERT_EQ(camera.init(settings), VC_OK);
    camera.feedCounter(VC_MASTER, 2);
    camera.feedCounter(VC_SLAVE, 2);
    ASSERT_TRUE(camera.pairPublished(2));
    CAPTURE_SETTING same = settings;
    // Identical settings cause no reset: the thread keeps running and the published pair stays.
    ASSERT_EQ(camera.applySettings(same), VC_OK);
    EXPECT_TRUE(camera.pairingRunning());
    EXPECT_EQ(camera.publishedSequence(VC_MASTER), 2);  // the pair survives
}

TEST(MJPEGCamera, DestroyingTheCameraEndsItsThreadsAndWaitingRequests)
{
    test::CameraLogCapture log;
    auto camera = std::make_unique<FedCamera>();
    CAPTURE_SETTING settings = settingsOf(64, 48, 30);
    ASSERT_EQ(camera->init(settings), VC_OK);
    // The test passes only if the destructor returns while the pairing thread is waiting for a
    // sample.
    camera.reset();  // the pairing thread waits for a sample: must end
    SUCCEED();
}

} // namespace
} // namespace halvern_sdk::video_capture
