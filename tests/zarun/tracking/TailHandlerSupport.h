#pragma once
// A pipeline cache whose interaction-zone handler is in the tracking (window)
// state with a calibration whose master camera matrix is the rectified one,
// so that the engine's projection and the rectified projections agree.

#include <memory>

#include <gtest/gtest.h>

#include "tests/zarun/shared_modules/CacheTestSupport.h"
#include "tests/zarun/shared_modules/HandlerTestSupport.h"

namespace halvern_sdk::test {

struct TrackingHandlerCache {
    TestCalibrations calib;
    std::shared_ptr<zarun::ZarunCache> cache;

    TrackingHandlerCache()
    {
        calib = makeTestCalibrations();
        for (GEOMETRICAL_CALIB_DATA* c : {&calib.full, &calib.half}) {
            c->K_master = c->P_master.colRange(0, 3).clone();
            c->Reprojection = c->K_master.inv() * c->P_slave.at<double>(0, 3);
        }
        cache = makeCache();
        auto handler = std::make_shared<zarun::PhysicalROIHandler>();
        EXPECT_EQ(handler->init(handlerParams(calib)), RESULT_OK);
        data_abstraction::PhysicalROI zone;
        zone.box3D = box(-60.0f, 60.0f, -50.0f, 50.0f, 350.0f, 450.0f);
        EXPECT_EQ(handler->update(zone, zarun::ROI_HANDLER_WINDOW), RESULT_OK);
        cache->m_physicalRoiHandler = handler;
    }

    const zarun::PhysicalROIHandler& handler() const { return *cache->m_physicalRoiHandler; }

    // The engine's candidate for a rectified master position and a depth.
    data_abstraction::TrackerCandidate at(float u, float v, float z, bool selected = true) const
    {
        data_abstraction::TrackerCandidate c;
        c.u = u;
        c.v = v;
        c.d = -static_cast<float>(calib.full.P_slave.at<double>(0, 3)) / z;
        handler().reproject2Dto3D(c);
        c.selected = selected;
        c.trackStatus = data_abstraction::ON_TRACKING;
        return c;
    }
};

} // namespace halvern_sdk::test
