#include "samples/quillet/InterruptSignals.h"

#include <atomic>

namespace halvern_sdk::quillet {

namespace {

// The only state a signal handler may touch.
std::atomic<int> g_received{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void noteSignal(int signal)
{
    g_received.store(signal);
}

} // namespace

InterruptSignals::InterruptSignals()
{
    g_received.store(0);
    struct sigaction action {};
    action.sa_handler = &noteSignal;
    sigemptyset(&action.sa_mask);
    // The first signal only asks for the orderly end; the next one acts as
    // it would without the tool.
    action.sa_flags = SA_RESETHAND | SA_RESTART;
    sigaction(SIGINT, &action, &m_previousInt);
    sigaction(SIGTERM, &action, &m_previousTerm);
}

InterruptSignals::~InterruptSignals()
{
    sigaction(SIGINT, &m_previousInt, nullptr);
    sigaction(SIGTERM, &m_previousTerm, nullptr);
}

int InterruptSignals::received()
{
    return g_received.load();
}

} // namespace halvern_sdk::quillet
