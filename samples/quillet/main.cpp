// The Marrowby Tool on the engine. Without a display (no DISPLAY) it runs
// the same flow without a window and reports its progress as text.
#include <cstdlib>
#include <memory>

#include "samples/quillet/RenderingThread.h"
#include "samples/quillet/Tool.h"

int main(int argc, const char* argv[])
{
    using namespace halvern_sdk::quillet;
    LiveEngine engine;
    ToolOptions options;
    options.engine = &engine;
    const char* display = std::getenv("DISPLAY");
    options.headless = display == nullptr || *display == '\0';
    if (!options.headless) {
        options.makeDisplay = [](const std::string& title, const cv::Mat& image) -> std::unique_ptr<Display> {
            return std::make_unique<RenderingThread>(title, image);
        };
    }
    return runTool(argc, argv, options);
}
