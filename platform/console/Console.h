#pragma once
// Terminal stand-ins for the desktop's message box, tone and console keys.
// A message is shown as text on the error stream; a key is read from the
// terminal only when one is attached, so that a run without a terminal (a
// service, a test, CI) never blocks on input.

#include <memory>
#include <string>

namespace halvern_sdk::platform {

// Writes the caption, then the text, each on its own line, to the error
// stream; with a terminal on standard input it then waits for one key.
void showMessage(const std::string& caption, const std::string& text);

// The terminal bell (the desktop's tone generator has no equivalent here).
void beep();

// True when standard input is a terminal.
bool hasTerminal();

// Blocks until one key is typed on the terminal and returns it; -1 at once
// when no terminal is attached or the input ended.
int waitForKey();

// Non-blocking key reads from the terminal. While an instance lives the
// terminal is switched to unbuffered input without echo, so that a single
// key press is visible at once; the previous mode is restored on
// destruction. Without a terminal nothing is ever waiting.
class ConsoleKeys {
public:
    ConsoleKeys();
    ~ConsoleKeys();
    ConsoleKeys(const ConsoleKeys&) = delete;
    ConsoleKeys& operator=(const ConsoleKeys&) = delete;

    bool keyWaiting() const;
    // The next key, or -1 when none is waiting.
    int readKey();

private:
    bool m_active = false;
    struct Saved;
    std::unique_ptr<Saved> m_saved;
};

} // namespace halvern_sdk::platform
