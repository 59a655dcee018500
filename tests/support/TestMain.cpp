// Every test binary starts with a sink installed, so an error report never
// waits for a key; tests that look at reports install a CapturingSink. Under
// the thread sanitizer OpenCV's loops run where the sanitizer sees them.
#include <gtest/gtest.h>

#include <cstdio>

#include "data_abstraction/ErrorReport.h"
#include "platform/threading/SanitizedOpenCvLoops.h"

int main(int argc, char** argv)
{
    halvern_sdk::platform::runOpenCvLoopsWhereTheSanitizerSees();
    halvern_sdk::data_abstraction::setLogSink([](const char* ctx, const char* msg, int level) {
        std::fprintf(stderr, "[report %d] %s: %s\n", level, ctx ? ctx : "", msg ? msg : "");
    });
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
