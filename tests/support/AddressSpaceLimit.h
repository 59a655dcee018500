#pragma once
// Runs a reader in a child process whose address space may grow only by a
// given amount, so a test can show that a damaged size in a file asks for no
// large allocation: under the limit such an allocation fails at once (and a
// reader that catches the failure reports it as such), where without it the
// ask may succeed on paper, or take the machine's memory, unseen.
//
// A sanitizer that keeps shadow memory (AddressSanitizer, ThreadSanitizer,
// MemorySanitizer) reserves terabytes of address space up front, so no such
// limit can be set under it; whether one is loaded is asked of the running
// process, whatever the build said.

#include <dlfcn.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
#include <new>
#include <string>
#include <thread>

namespace halvern_sdk::test {

inline bool runsUnderShadowMemorySanitizer()
{
    for (const char* entry : {"__asan_init", "__tsan_init", "__msan_init", "__hwasan_init"}) {
        if (dlsym(RTLD_DEFAULT, entry) != nullptr) return true;
    }
    return false;
}

// The bytes of address space this process maps now (0 when unknown).
inline uint64_t mappedAddressSpace()
{
    std::ifstream statm("/proc/self/statm");
    uint64_t pages = 0;
    if (!(statm >> pages)) return 0;
    return pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

// What became of the child.
struct LimitedRun {
    bool exited = false;  // ended by _exit; `code` is the body's answer
    int code = -1;
    int signal = 0;       // the signal that ended it, if any
    bool timedOut = false;
    std::string describe() const
    {
        if (timedOut) return "did not end in time";
        if (signal != 0) return "ended by signal " + std::to_string(signal);
        return "exited with " + std::to_string(code);
    }
};

// Exit codes the child gives besides the body's own answer.
inline constexpr int LIMITED_RUN_NO_LIMIT = 120;  // the limit could not be set
inline constexpr int LIMITED_RUN_BAD_ALLOC = 121; // an allocation failed and escaped the body
inline constexpr int LIMITED_RUN_THREW = 122;     // another exception escaped the body

// Runs `body` in a forked child whose address space may grow by at most
// `headroom` bytes beyond what this process maps when it forks; the child's
// exit code is `body`'s answer (0..119). The parent waits at most `timeout`
// and kills a child that runs longer. Only the calling thread exists in the
// child: `body` must not wait for other threads of the test.
inline LimitedRun runWithAddressSpaceHeadroom(const std::function<int()>& body, uint64_t headroom,
                                              std::chrono::seconds timeout = std::chrono::seconds(120))
{
    LimitedRun run;
    const uint64_t limit = mappedAddressSpace() + headroom;
    const pid_t child = fork();
    if (child < 0) return run;
    if (child == 0) {
        rlimit r{};
        r.rlim_cur = r.rlim_max = static_cast<rlim_t>(limit);
        if (mappedAddressSpace() == 0 || setrlimit(RLIMIT_AS, &r) != 0) _exit(LIMITED_RUN_NO_LIMIT);
        int code = LIMITED_RUN_THREW;
        try {
            code = body();
        } catch (const std::bad_alloc&) {
            code = LIMITED_RUN_BAD_ALLOC;
        } catch (...) {
            code = LIMITED_RUN_THREW;
        }
        _exit(code);
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) break;
        if (done < 0) return run;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            run.timedOut = true;
            return run;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFEXITED(status)) {
        run.exited = true;
        run.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        run.signal = WTERMSIG(status);
    }
    return run;
}

// The headroom the tests give a reader: far more than any file of the system
// needs, far less than a size damaged into the billions asks for.
inline constexpr uint64_t READER_HEADROOM = uint64_t{1} << 30;

} // namespace halvern_sdk::test
