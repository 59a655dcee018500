// A host that shuts the engine down from inside its first state-change
// notification, while its main thread waits in PollFingers: the shut-down
// returns without waiting for any engine thread, and from then on the engine
// it ended answers no call, although its release still finishes on a thread
// of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/zarun/api/EngineHarness.h"

namespace halvern_sdk::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A one-way signal that may be given more than once.
class Signal {
public:
    void give()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_given = true;
        }
        m_changed.notify_all();
    }
    bool wait(std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, limit, [this] { return m_given; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_given = false;
};

// Holds the detection thread inside the pipeline, on the next pair, until
// the test lets it go; it goes on as soon as it is let go.
struct Hold {
    std::atomic<bool> armed{false};
    Signal entered;
    Signal released;
};

class HeldPipeline : public ScriptedPipeline {
public:
    HeldPipeline(std::shared_ptr<Script> script, std::shared_ptr<Hold> hold)
        : ScriptedPipeline(std::move(script)), m_hold(std::move(hold))
    {
    }
    RESULT processImpl(const CameraFrame& pair, data_abstraction::ZarunFrame& frame,
                       data_abstraction::ICandidates3D** output,
                       data_abstraction::ParameterSet* results) override
    {
        if (m_hold->armed.exchange(false)) {
            m_hold->entered.give();
            // Bounded: a test that failed must still let the engine stop.
            m_hold->released.wait(60s);
        }
        return ScriptedPipeline::processImpl(pair, frame, output, results);
    }

private:
    std::shared_ptr<Hold> m_hold;
};

// What the host's notification saw of its own shut-down.
struct HostSide {
    std::atomic<int> notifications{0};
    RESULT shutdownResult = RESULT_FAILURE;
    Clock::duration shutdownTime{};
    Signal shutdownReturned;
    Signal pollAnswered;
};

// True once `count` holders besides this call share the engine context (the
// registry and a host call in progress).
bool waitForHolders(long count)
{
    const std::shared_ptr<api::ZarunContext> context = api::ZarunContext::get();
    const auto deadline = Clock::now() + 20s;
    while (context && context.use_count() < count + 1) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return context != nullptr;
}

class ShutdownInsideANotification : public ::testing::Test {
protected:
    void TearDown() override
    {
        api::ZarunShutdown();
        api::setContextSeams({});
    }

    // One run of the host; what it saw is added to the tallies below.
    void runHost()
    {
        CapturingSink runSink;  // the shut-down installs the enciphering sink after every run
        auto script = std::make_shared<Script>();
        auto hold = std::make_shared<Hold>();
        auto host = std::make_shared<HostSide>();
        useDataFolders();
        api::ContextSeams seams;
        seams.frameSource = [script] { return std::make_unique<ScriptedFrameSource>(script); };
        seams.topPipeline = [script, hold] { return new HeldPipeline(script, hold); };
        seams.clockMs = [script] { return script->clockMs.load(); };
        seams.cameraSilenceLimit = std::chrono::minutes(10);
        api::setContextSeams(std::move(seams));
        std::future<RESULT> poll;
        // Whatever fails below, the engine is let go and stopped before the
        // run's objects go (the poll's future too, which waits for the poll).
        struct Cleanup {
            std::shared_ptr<Hold> hold;
            std::shared_ptr<HostSide> host;
            ~Cleanup()
            {
                host->pollAnswered.give();
                hold->released.give();
                api::ZarunShutdown();
            }
        } cleanup{hold, host};

        ASSERT_EQ(api::ZarunStartup(), RESULT_OK);
        {
            auto context = api::ZarunContext::get();
            ASSERT_TRUE(context);
            ASSERT_EQ(context->registerNotification(
                          zarun::PIPELINE_STATE_CHANGED,
                          [host, hold](void*, size_t) {
                              if (host->notifications.fetch_add(1) != 0) return;
                              const auto start = Clock::now();
                              host->shutdownResult = api::ZarunShutdown();
                              host->shutdownTime = Clock::now() - start;
                              host->shutdownReturned.give();
                              // The old engine's frame may be published from now on.
                              hold->released.give();
                              // The host's poll has its answer while this
                              // notification still runs.
                              host->pollAnswered.wait(20s);
                          }),
                      RESULT_OK);
        }
        // The detection thread is held inside the pipeline throughout the
        // shut-down call: the call cannot wait for it.
        hold->armed = true;
        ScriptedPair held;
        held.timeStamp = 1000;
        script->queueEncoded(held);
        ASSERT_TRUE(hold->entered.wait(20s));

        poll = std::async(std::launch::async, [] {
            api::Frame frame;
            std::vector<api::Point3D> points;
            return api::PollFingers(frame, points);
        });
        // The poll waits on the running engine before the host shuts it down.
        ASSERT_TRUE(waitForHolders(2));

        int32_t coarse = zarun::LISTENING_COARSE;
        ASSERT_EQ(script->raise(zarun::PIPELINE_STATE_CHANGED, &coarse, sizeof(coarse)), RESULT_OK);
        ASSERT_TRUE(host->shutdownReturned.wait(20s))
            << "the shut-down inside the notification waits for the engine's threads";
        EXPECT_EQ(host->shutdownResult, RESULT_OK);
        slowest = std::max(slowest, host->shutdownTime);

        ASSERT_EQ(poll.wait_for(20s), std::future_status::ready)
            << "the poll in progress waits for the release to finish";
        const RESULT polled = poll.get();
        if (polled == RESULT_OK) ++answeredByTheEndedEngine;
        if (polled != RESULT_OK && !runSink.has("Unable to poll fingers: detection is not running.", 2))
            ++failedOtherwise;
        host->pollAnswered.give();

        // The host's own shut-down waits for the release begun inside.
        EXPECT_EQ(api::ZarunShutdown(), RESULT_OK);
        EXPECT_EQ(script->pipelinesMade, 1);
        EXPECT_EQ(script->pipelinesDestroyed, 1);
        EXPECT_EQ(script->sourcesReleased, 1);
        ++runs;
    }

    CapturingSink sink;
    int runs = 0;
    int answeredByTheEndedEngine = 0;
    int failedOtherwise = 0;
    Clock::duration slowest{};
};

TEST_F(ShutdownInsideANotification, ReturnsAtOnceAndTheEndedEngineAnswersNoPoll)
{
    // The release races the engine's last frame and the host's poll: every
    // run gives each of them a chance to come first.
    constexpr int RUNS = 50;
    for (int run = 0; run < RUNS; ++run) {
        SCOPED_TRACE(run);
        runHost();
        if (HasFatalFailure()) return;
    }
    std::printf("%d runs: the slowest shut-down inside the notification took %.2f ms; %d polls in progress "
                "answered by the engine shut down\n",
                runs, std::chrono::duration<double, std::milli>(slowest).count(), answeredByTheEndedEngine);
    EXPECT_EQ(runs, RUNS);
    EXPECT_EQ(answeredByTheEndedEngine, 0) << "of " << RUNS << " polls in progress";
    EXPECT_EQ(failedOtherwise, 0);
    // Far below any timed wait of the engine's threads (the camera's and the
    // detection thread's take seconds); generous for a loaded machine.
    EXPECT_LT(slowest, 2s) << std::chrono::duration<double, std::milli>(slowest).count() << " ms";
}

} // namespace
} // namespace halvern_sdk::test
