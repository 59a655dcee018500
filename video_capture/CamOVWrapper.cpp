/*
 * Turns the stereo module's capture pairs into pairs at the working size that init fixes. init
 * checks the firmware over sensor control, builds the camera, then sets the working size and
 * pass-through mode. applySettings changes the capture size through the base camera and picks
 * downscale, region or pass-through from what it gets back. Each fetch takes a capture pair from
 * the base camera without a lock; transform then resizes it under m_outputMutex into owned
 * working-size buffers and deep-copies them to the caller.
 */
#include "video_capture/CamOVWrapper.h"

#include <cstring>
#include <string>

#include <opencv2/imgproc.hpp>

#include "platform/threading/ParallelInvoke.h"
#include "video_capture/CameraLog.h"

namespace halvern_sdk::video_capture {

namespace {

// True only when none of the four bounds is the -1 marker; applySettings needs this for both
// cameras before it enters region mode.
bool hasRegion(const CameraROI& roi)
{
    return roi.firstRow != -1 && roi.lastRow != -1 && roi.firstCol != -1 && roi.lastCol != -1;
}

// The region flipped upside down within the capture height, as it is placed
// in the working image.
cv::Rect flippedRegion(const CameraROI& roi, uint32_t captureHeight)
{
    // Rows are mirrored about the capture height and swap roles: at height 480, rows 100 to 300
    // give a rect at row 180 that is 200 rows tall, while columns 50 to 250 stay as x 50, width
    // 200.
    const int64_t firstRow = static_cast<int64_t>(captureHeight) - roi.lastRow;
    const int64_t lastRow = static_cast<int64_t>(captureHeight) - roi.firstRow;
    return cv::Rect(roi.firstCol, static_cast<int>(firstRow), roi.lastCol - roi.firstCol,
                    static_cast<int>(lastRow - firstRow));
}

} // namespace

CamOVWrapper::CamOVWrapper(bool reversed) : CamOV9726("CamOVWrapper", reversed) {}

CamOVWrapper::~CamOVWrapper() = default;

void CamOVWrapper::captureSize(uint32_t& width, uint32_t& height) const
{
    std::lock_guard<std::mutex> lock(m_captureMutex);
    width = m_captureWidth;
    height = m_captureHeight;
}

CamOVWrapper::Mode CamOVWrapper::mode() const
{
    std::lock_guard<std::mutex> lock(m_outputMutex);
    return m_mode;
}

VC_RESULT CamOVWrapper::init(CAPTURE_SETTING& settings)
{
    // The firmware is read from block 1 before any graph exists; a failed open or read gives
    // VC_DEVICE_FAILURE.
    if (m_sensor.Initialize(0) < 0) return VC_DEVICE_FAILURE;
    uint8_t block[6] = {};
    const long hr = m_sensor.ReadDataBlock(1, block, sizeof(block));
    if (hr < 0) {
        VC_REPORT_HR(hr);
        m_sensor.close();
        return VC_DEVICE_FAILURE;
    }
    // The capture graph opens sensor control again.
    m_sensor.close();
    // The version text takes bytes 5, 4, 3 and 2 in that order, joined by dots; a mismatch returns
    // before the graph is built.
    const std::string version = std::to_string(block[5]) + "." + std::to_string(block[4]) + "." +
                                std::to_string(block[3]) + "." + std::to_string(block[2]);
    if (version != m_expectedFirmware) {
        VC_REPORT_ERROR("Invalid firmware version: " + version + ". Expected: " + m_expectedFirmware);
        return VC_FAILURE;
    }

    {
        // Cleared so captureSize reports 0 x 0 until applySettings stores the size the device
        // runs.
        std::lock_guard<std::mutex> lock(m_captureMutex);
        m_captureWidth = 0;
        m_captureHeight = 0;
    }
    // The qualified call runs this class's applySettings directly, and only after a fully
    // successful initImpl; the working size below is set for any non-negative result.
    VC_RESULT r = initImpl(settings);
    if (r == VC_OK) r = CamOVWrapper::applySettings(settings);
    if (r >= 0) {
        std::lock_guard<std::mutex> lock(m_outputMutex);
        m_outputWidth = settings.frameWidth;
        m_outputHeight = settings.frameHeight;
        ownOutputBuffers(false);
        m_mode = PASS_THROUGH;
    }
    return r;
}

void CamOVWrapper::ownOutputBuffers(bool black)
{
    // Three bytes per pixel, matching the CV_8UC3 images in transform: 640 x 480 gives 921600
    // bytes per camera.
    const uint64_t bytes = static_cast<uint64_t>(m_outputHeight) * m_outputWidth * 3;
    for (int camera = 0; camera < 2; ++camera) {
        std::shared_ptr<uint8_t[]>& buffer = m_outputFrame.buffer[camera];
        // A buffer shared with the capture pair (pass-through) is never
        // written: the working image is computed from it.
        if (!buffer || m_outputFrame.size[camera] != bytes || buffer == m_captureFrame.buffer[camera])
            buffer = std::shared_ptr<uint8_t[]>(new uint8_t[bytes]);
        m_outputFrame.size[camera] = bytes;
        // Region mode asks for black, since the resize writes only the region and the rest of the
        // image must stay black.
        if (black) std::memset(buffer.get(), 0, bytes);
    }
    m_outputFrame.rows = static_cast<int32_t>(m_outputHeight);
    m_outputFrame.cols = static_cast<int32_t>(m_outputWidth);
}

VC_RESULT CamOVWrapper::applySettings(CAPTURE_SETTING& settings)
{
    {
        std::lock_guard<std::mutex> lock(m_captureMutex);
        // An unchanged capture size keeps the mode, the region views and the buffers, so a new
        // region at the same size only reaches the stored settings.
        if (settings.frameHeight == m_captureHeight && settings.frameWidth == m_captureWidth) {
            storeSettings(settings);
            return VC_OK;
        }
    }
    const bool region = hasRegion(settings.cameraROI[VC_MASTER]) && hasRegion(settings.cameraROI[VC_SLAVE]);
    // m_outputWidth is zero until init first sets the working size, so the call made during the
    // first init skips this check.
    if (region && m_outputWidth != 0) {
        // The region is flipped with the capture height but placed in the
        // working image, so it must lie inside that.
        const cv::Rect inside(0, 0, static_cast<int>(m_outputWidth), static_cast<int>(m_outputHeight));
        for (int camera = 0; camera < 2; ++camera) {
            const cv::Rect view = flippedRegion(settings.cameraROI[camera], settings.frameHeight);
            // The intersection equals the view only when the view lies wholly inside the working
            // image; an empty view is refused as well.
            if (view.width <= 0 || view.height <= 0 || (view & inside) != view) {
                VC_REPORT_ERROR("Cannot apply settings: the region lies outside the working image.");
                return VC_FAILURE;
            }
        }
    }

    {
        std::lock_guard<std::mutex> lock(m_captureMutex);
        m_captureWidth = 0;
        m_captureHeight = 0;
    }
    // The base camera resets with the new settings; its stored settings, read back, give the size
    // that actually runs.
    const VC_RESULT r = MJPEGCamera::applySettings(settings);
    if (r < 0) return r;
    const CAPTURE_SETTING applied = this->settings();
    {
        std::lock_guard<std::mutex> lock(m_captureMutex);
        m_captureHeight = applied.frameHeight;
        m_captureWidth = applied.frameWidth;
    }

    std::lock_guard<std::mutex> lock(m_outputMutex);
    if (m_outputWidth == 0) {
        // Still inside init, which fixes the working size next.
        m_mode = PASS_THROUGH;
        return r;
    }
    // The flipped rows are stored so the settings read back in working-image coordinates: rows 100
    // to 300 at height 480 are stored as 180 to 380, with columns unchanged.
    if (region) {
        CAPTURE_SETTING stored = applied;
        ownOutputBuffers(true);
        for (int camera = 0; camera < 2; ++camera) {
            CameraROI& roi = stored.cameraROI[camera];
            const cv::Rect view = flippedRegion(roi, applied.frameHeight);
            roi.firstRow = view.y;
            roi.lastRow = view.y + view.height;
            m_roiViews[camera] = view;
        }
        storeSettings(stored);
        m_mode = REGION;
    } else if (applied.frameHeight > m_outputHeight) {
        ownOutputBuffers(false);
        m_mode = DOWNSCALE;
    } else {
        m_mode = PASS_THROUGH;
    }
    return r;
}

// The host and a reader beside it (a recorder) may fetch at once: each
// decodes into a pair of its own, and only the transform shares state.
VC_RESULT CamOVWrapper::getFrames(CameraFrame& out, const CameraFrame* previous)
{
    // The wait for a pair happens without m_outputMutex held; only transform takes it.
    CameraFrame capture;
    const VC_RESULT r = CamOV9726::getFrames(capture, previous);
    return transform(out, capture, r);
}

VC_RESULT CamOVWrapper::followFrames(CameraFrame& out, const CameraFrame* previous)
{
    CameraFrame capture;
    const VC_RESULT r = CamOV9726::followFrames(capture, previous);
    return transform(out, capture, r);
}

VC_RESULT CamOVWrapper::transform(CameraFrame& out, const CameraFrame& capture, VC_RESULT fetched)
{
    // A failed fetch is returned as it is and leaves the stored pairs untouched.
    if (fetched < 0) return fetched;
    std::lock_guard<std::mutex> lock(m_outputMutex);
    m_captureFrame = capture;
    m_outputFrame.timeStamp = m_captureFrame.timeStamp;
    // In pass-through, the caller and the stored output share the capture buffers;
    // ownOutputBuffers later replaces such shared buffers rather than writing into them.
    if (m_mode == PASS_THROUGH || m_outputWidth == 0) {
        out = m_captureFrame;
        m_outputFrame = m_captureFrame;
        return fetched;
    }
    // The pair's own size: a pair of the size before a change is resized
    // from what it holds, never read beyond it.
    const int rows = m_captureFrame.rows;
    const int cols = m_captureFrame.cols;
    // A missing buffer, an empty size or a buffer shorter than rows x cols x 3 bytes ends the
    // fetch before anything is resized.
    for (int camera = 0; camera < 2; ++camera) {
        if (!m_captureFrame.buffer[camera] || rows <= 0 || cols <= 0 ||
            m_captureFrame.size[camera] < static_cast<uint64_t>(rows) * cols * 3)
            return VC_FAILURE;
    }
    // Each camera's resize and its copy for the caller (the deep copy of
    // the working pair, camera by camera) run side by side.
    auto resizeCamera = [&](int camera) {
        const cv::Mat capture(rows, cols, CV_8UC3, m_captureFrame.buffer[camera].get());
        cv::Mat output(static_cast<int>(m_outputHeight), static_cast<int>(m_outputWidth), CV_8UC3,
                       m_outputFrame.buffer[camera].get());
        // DOWNSCALE fills the whole image; REGION writes only the camera's view, a submatrix of
        // the same buffer, which leaves the black border in place.
        cv::Mat target = m_mode == DOWNSCALE ? output : output(m_roiViews[camera]);
        cv::resize(capture, target, target.size(), 0, 0, cv::INTER_NEAREST);
        const uint64_t bytes = m_outputFrame.size[camera];
        std::shared_ptr<uint8_t[]>& copy = out.buffer[camera];
        // The caller's buffer is reused only at the right size and when it is neither the working
        // nor the capture buffer, so the copy never aliases state that the next fetch overwrites.
        if (!copy || out.size[camera] != bytes || copy == m_outputFrame.buffer[camera] ||
            copy == m_captureFrame.buffer[camera])
            copy = std::shared_ptr<uint8_t[]>(new uint8_t[bytes]);
        std::memcpy(copy.get(), m_outputFrame.buffer[camera].get(), bytes);
        out.size[camera] = bytes;
        out.timeStamp[camera] = m_outputFrame.timeStamp[camera];
    };
    // Each lambda touches only its own camera's index, so both cameras run at once under the
    // single lock.
    platform::parallelInvoke([&] { resizeCamera(0); }, [&] { resizeCamera(1); });
    out.rows = m_outputFrame.rows;
    out.cols = m_outputFrame.cols;
    // On this path a successful fetch always reports VC_OK, even where the base fetch returned
    // another non-negative code.
    return VC_OK;
}

} // namespace halvern_sdk::video_capture
