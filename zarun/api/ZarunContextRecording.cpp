#include "zarun/api/ZarunContext.h"

// Recording of the frames the detection thread sees.

namespace halvern_sdk::zarun::api {

// ---------------------------------------------------------------- recording

RESULT ZarunContext::startRecording(std::string /*folder*/)
{
    if (!m_running) {
        ZARUN_REPORT_ERROR("Unable to start recording: ZARUN is not initialized.");
        return RESULT_FAILURE;
    }
    ZARUN_REPORT_WARNING("Unable to start recording: no recorder in this build.");
    return RESULT_NOT_IMPLEMENTED;
}

bool ZarunContext::isRecording() const
{
    // The camera layer offers no recorder yet, so nothing ever records.
    return false;
}

} // namespace halvern_sdk::zarun::api
