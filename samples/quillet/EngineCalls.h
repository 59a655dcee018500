#pragma once
// The engine calls the tool makes, behind one interface so that the tool's
// flow can be driven by a scripted engine in tests. LiveEngine forwards each
// call to the engine's programming interface unchanged.

#include <string>
#include <vector>

#include "zarun/api/ZarunApi.h"

namespace halvern_sdk::quillet {

using zarun::ZARUN_EVENT;
using zarun::ZARUN_PROPERTY;

class EngineCalls {
public:
    virtual ~EngineCalls() = default;

    virtual RESULT startup() = 0;
    virtual RESULT shutdown() = 0;
    virtual RESULT pollFingers(zarun::api::Frame& frame, std::vector<zarun::api::Point3D>& points) = 0;
    virtual RESULT setProperty(ZARUN_PROPERTY property, void* data, size_t size) = 0;
    virtual RESULT getProperty(ZARUN_PROPERTY property, void* data, size_t size) = 0;
    virtual RESULT registerNotification(ZARUN_EVENT event, zarun::api::Notification notification) = 0;
    virtual RESULT registerNotification(ZARUN_EVENT event,
                                        zarun::api::SimpleNotification notification) = 0;
    virtual RESULT startRecording(const std::string& folder) = 0;
    virtual bool isRecording() = 0;
    virtual RESULT to2D(float x, float y, float z, float& row, float& col, float& disparity) = 0;
    // The calibration-data folder (with a trailing '/'), where "Videos/" lives.
    virtual std::string calibDataPath() = 0;
    // The folder the last recording went to (with a trailing '/'); empty
    // when the engine does not tell.
    virtual std::string recordingFolder() = 0;
};

class LiveEngine final : public EngineCalls {
public:
    RESULT startup() override;
    RESULT shutdown() override;
    RESULT pollFingers(zarun::api::Frame& frame, std::vector<zarun::api::Point3D>& points) override;
    RESULT setProperty(ZARUN_PROPERTY property, void* data, size_t size) override;
    RESULT getProperty(ZARUN_PROPERTY property, void* data, size_t size) override;
    RESULT registerNotification(ZARUN_EVENT event, zarun::api::Notification notification) override;
    RESULT registerNotification(ZARUN_EVENT event, zarun::api::SimpleNotification notification) override;
    RESULT startRecording(const std::string& folder) override;
    bool isRecording() override;
    RESULT to2D(float x, float y, float z, float& row, float& col, float& disparity) override;
    std::string calibDataPath() override;
    std::string recordingFolder() override;
};

} // namespace halvern_sdk::quillet
