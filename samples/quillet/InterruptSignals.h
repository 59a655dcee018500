#pragma once
// Ctrl-C (SIGINT) and SIGTERM end a tool run the way Esc does: the engine is
// shut down and the recording completed. While an InterruptSignals object
// lives, either signal is only noted; the display loop asks for it once per
// frame. The handler is taken away by the first signal, so a second one ends
// the process at once, as it would without the tool.
//
// Threads: construct and destroy on the main thread; `received` from any
// thread. One object at a time per process (the signal disposition is the
// process's).

#include <csignal>

namespace halvern_sdk::quillet {

class InterruptSignals {
public:
    InterruptSignals();
    ~InterruptSignals();  // puts back what was installed before
    InterruptSignals(const InterruptSignals&) = delete;
    InterruptSignals& operator=(const InterruptSignals&) = delete;

    // The signal received since construction, or 0.
    static int received();

private:
    struct sigaction m_previousInt {};
    struct sigaction m_previousTerm {};
};

} // namespace halvern_sdk::quillet
