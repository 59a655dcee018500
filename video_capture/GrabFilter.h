#pragma once
// The camera's own pass-through stage: hands every sample, untouched and
// without copying, to the sample callback on the streaming thread, and
// passes it on downstream. Its input accepts only one media subtype. When
// the graph runs it tells the callback whether the source upstream is live
// (a source that is not may be held back in the callback), and when the
// graph stops, that nothing may be held any more; the graph does both
// before it runs or stops the source.

#include "platform/capture/CaptureFramework.h"
#include "video_capture/SampleRing.h"

namespace halvern_sdk::video_capture {

class IGrabFilter {
public:
    virtual ~IGrabFilter() = default;
    // Stores the callback (may be empty); always S_OK. Set it before the
    // graph runs and clear it after the graph stopped.
    virtual platform::HResult SetCallback(CallbackInterface* callback) = 0;
};

class CGrabFilter : public IGrabFilter, public platform::PassThroughStage {
public:
    // `result` (may be null) receives the construction result.
    CGrabFilter(platform::HResult* result, const platform::Guid& acceptedSubtype);
    ~CGrabFilter() override;

    platform::HResult SetCallback(CallbackInterface* callback) override;

    // S_OK for the accepted subtype, else VFW_E_TYPE_NOT_ACCEPTED.
    platform::HResult checkInputType(const platform::MediaType& type) override;
    platform::HResult transform(platform::MediaSample& sample) override;
    platform::HResult run() override;
    platform::HResult stop() override;
    // The callback hears the end once, with no data.
    platform::HResult endOfStream(platform::Pin& input) override;

private:
    CallbackInterface* m_callback = nullptr;
    platform::Guid m_acceptedSubtype;
};

} // namespace halvern_sdk::video_capture
