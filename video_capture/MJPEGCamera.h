#pragma once
// A stereo camera of two MJPEG streams: the capture-graph life cycle, the
// sample rings, the pairing of the two streams by frame counter, the control
// thread that runs with every settings change, and the frame requests.
//
// A live source runs at its own pace and a request gets the newest pair. A
// source that is not live (its grab filters tell when their streams start)
// is held to the pace of the requests instead: it makes the next pair once
// the host took the last one and asks again, so a slow host still gets
// every pair (see SourcePacing, also for when nothing is held).

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "video_capture/Camera.h"
#include "video_capture/CaptureGraph.h"
#include "video_capture/JpegDecoder.h"
#include "video_capture/SampleRing.h"
#include "video_capture/omnivision/OVControlInterface.h"

namespace halvern_sdk::video_capture {

class MJPEGCamera : public Camera, public DShowUtils, public JpegDecoder {
public:
    // How long a frame request waits for a new pair (or for a reset in
    // progress), and how long the control thread waits for both cameras to
    // deliver, before giving up. No wait on camera data is unbounded.
    static constexpr std::chrono::milliseconds PAIR_WAIT_LIMIT{2000};
    static constexpr std::chrono::milliseconds DELIVERY_WAIT_LIMIT{3000};

    ~MJPEGCamera() override;

    // initImpl, then applySettings with the same settings.
    VC_RESULT init(CAPTURE_SETTING& settings) override;
    // A new size or rate stops the pairing, rebuilds through resetImpl and
    // starts the pairing again; the same size and rate keep the graph
    // running. Either way the control thread pulses the bridge registers
    // once both cameras deliver.
    VC_RESULT applySettings(CAPTURE_SETTING& settings) override;

    virtual VC_RESULT initImpl(CAPTURE_SETTING& settings) = 0;
    virtual VC_RESULT resetImpl(CAPTURE_SETTING& settings) = 0;

    // The callback that the grab filter of `camera` (0 master, 1 slave) calls.
    std::shared_ptr<MJPEGCameraCallback> sampleCallback(int camera) const;
    OV_Ext& sensorControl() { return m_sensor; }
    bool pairingRunning() const { return m_running.load(); }
    // Pairs of a new sequence number published since construction, and how
    // often the pairing thread lagged behind the samples (signals coalesced,
    // or a newer sample in the ring than the one that woke it, either of
    // which may cost a pair by design); they let a consumer tell a pair the
    // camera lost on its own from one a loaded machine explains.
    uint64_t pairsFormed() const { return m_pairsFormed.load(); }
    uint64_t pairingLag() const { return m_signals.coalescedReleases() + m_superseded.load(); }
    // Result of the last control thread: 0 when the pulse was written.
    VC_RESULT lastPulseResult() const { return m_lastPulse.load(); }
    // The pacing of a source that is not live; a host slower than its hold
    // limit may lengthen it.
    const SourcePacing& sourcePacing() const { return m_pacing; }
    SourcePacing& sourcePacing() { return m_pacing; }

protected:
    explicit MJPEGCamera(std::string name);

    // The pairing thread's body and its start and stop.
    void pairFrames();
    void startPairing();
    void stopPairing();
    // The control thread's body.
    void pulseControlRegisters(VC_RESULT& result);

    // Forgets every sample and pair of the previous configuration.
    void clearSampleState();

    // The frame requests: the newest pair newer than `previous`, decoded or
    // still encoded. VC_NO_PAIR_IN_TIME when no new pair came within the
    // wait limit or a reset did not finish in time (the caller may ask
    // again), -1 when the pair's decoding failed (the next pair is decoded
    // afresh), VC_NOT_INITIALISED once the camera is closing. A request
    // that is not `paced` comes from a reader beside the host: it takes
    // what the host's requests make and never releases a held source.
    VC_RESULT requestPair(CameraFrame& out, const CameraFrame* previous, bool decode, bool paced = true);

    // Frame requests wait while a reset rebuilds the graph.
    void raiseResetGate();
    void lowerResetGate();

    // The sequence a request must not deliver again, from the previous pair.
    static int64_t previousSequence(const CameraFrame* previous, uint16_t rate);
    static uint64_t timeStampOf(int64_t sequence, uint16_t rate);

    OV_Ext m_sensor;
    std::array<SampleRing, 2> m_rings;
    SampleSignals m_signals;
    SourcePacing m_pacing;  // a test camera may shorten its hold limit
    std::array<std::shared_ptr<MJPEGCameraCallback>, 2> m_callbacks;

    std::array<RawFrame, 2> m_pairs;    // newest matched pair, encoded
    std::array<RawFrame, 2> m_decoded;  // newest decoded images
    std::mutex m_pairMutex;
    std::mutex m_decodeMutex;
    std::condition_variable m_pairCond;

    std::thread m_pairingThread;
    std::atomic<bool> m_running{false};
    std::atomic<uint64_t> m_pairsFormed{0};
    std::atomic<uint64_t> m_superseded{0};
    std::atomic<bool> m_closing{false};
    std::atomic<VC_RESULT> m_lastPulse{VC_OK};

    // The wait limits in use; a test camera may shorten them.
    std::chrono::milliseconds m_pairWaitLimit{PAIR_WAIT_LIMIT};
    std::chrono::milliseconds m_deliveryWaitLimit{DELIVERY_WAIT_LIMIT};

    std::mutex m_gateMutex;
    std::condition_variable m_gateCond;
    std::atomic<bool> m_resetInProgress{false};
};

} // namespace halvern_sdk::video_capture
