/*
 * A pass-through stage that hands each sample's pointer, size and end time to an optional
 * callback, then lets the base class pass the sample on. Run and stop notify the callback before
 * calling the base class. End of stream is signalled once with null data.
 */
#include "video_capture/GrabFilter.h"

namespace halvern_sdk::video_capture {

using namespace platform;

CGrabFilter::CGrabFilter(HResult* result, const Guid& acceptedSubtype)
    : PassThroughStage("HalvGrabFilter"), m_acceptedSubtype(acceptedSubtype)
{
    if (result) *result = CAP_S_OK;
}

CGrabFilter::~CGrabFilter() { m_callback = nullptr; }

HResult CGrabFilter::SetCallback(CallbackInterface* callback)
{
    m_callback = callback;
    return CAP_S_OK;
}

HResult CGrabFilter::checkInputType(const MediaType& type)
{
    return type.subtype == m_acceptedSubtype ? CAP_S_OK : CAP_E_TYPE_NOT_ACCEPTED;
}

HResult CGrabFilter::transform(MediaSample& sample)
{
    uint8_t* data = nullptr;
    int64_t start = 0, end = 0;
    if (capFailed(sample.getPointer(data))) return CAP_E_FAIL;
    const int32_t size = sample.getSize();
    // A negative size or a failed time query drops the sample.
    if (size < 0 || capFailed(sample.getTime(start, end))) return CAP_E_FAIL;
    if (m_callback) {
        m_callback->onSample(data, size, end);
        // If the data pointer is null after the callback, the input's stream is ended.
        if (!data) inputPin().endOfStream();
    }
    return CAP_S_OK;
}

HResult CGrabFilter::run()
{
    // Treated as live unless the upstream pin belongs to a CaptureFilter that says otherwise.
    bool live = true;
    if (Pin* upstream = inputPin().connectedTo()) {
        if (const auto* source = dynamic_cast<const CaptureFilter*>(&upstream->filter()))
            live = source->isLiveSource();
    }
    if (m_callback) m_callback->onStreamState(true, live);
    return PassThroughStage::run();
}

HResult CGrabFilter::stop()
{
    // Before the source joins its streaming threads: one may wait in the
    // callback.
    if (m_callback) m_callback->onStreamState(false, true);
    return PassThroughStage::stop();
}

HResult CGrabFilter::endOfStream(Pin& input)
{
    if (m_callback) {
        uint8_t* none = nullptr;
        // Zero size and zero time mark the end of the stream.
        m_callback->onSample(none, 0, 0);
    }
    return PassThroughStage::endOfStream(input);
}

} // namespace halvern_sdk::video_capture
