/*
 * Reads keys from standard input only when it is a terminal. ConsoleKeys switches the terminal to
 * non-canonical, no-echo input for its lifetime and restores the saved mode afterwards. waitForKey
 * and showMessage build on it for one blocking key.
 */
#include "platform/console/Console.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace halvern_sdk::platform {

namespace {

bool inputReady(int timeoutMs)
{
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    // A positive count alone is not enough, since a hang-up or error event also ends the poll;
    // revents must carry POLLIN.
    return ::poll(&fd, 1, timeoutMs) > 0 && (fd.revents & POLLIN) != 0;
}

int readOne()
{
    unsigned char c = 0;
    return ::read(STDIN_FILENO, &c, 1) == 1 ? static_cast<int>(c) : -1;
}

} // namespace

bool hasTerminal()
{
    return ::isatty(STDIN_FILENO) == 1;
}

void showMessage(const std::string& caption, const std::string& text)
{
    std::cerr << caption << '\n' << text << std::endl;
    if (hasTerminal()) {
        std::cerr << "(press a key)" << std::endl;
        waitForKey();
    }
}

void beep()
{
    std::cout << '\a' << std::flush;
}

int waitForKey()
{
    if (!hasTerminal())
        return -1;
    ConsoleKeys keys;
    // A timeout of -1 blocks until input arrives. readKey then reads one byte, or gives -1 when
    // the terminal mode could not be set.
    inputReady(-1);
    return keys.readKey();
}

struct ConsoleKeys::Saved {
    termios mode{};
};

ConsoleKeys::ConsoleKeys()
{
    if (!hasTerminal())
        return;
    m_saved = std::make_unique<Saved>();
    if (::tcgetattr(STDIN_FILENO, &m_saved->mode) != 0) {
        m_saved.reset();
        return;
    }
    termios raw = m_saved->mode;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    // VMIN 1 with VTIME 0 lets each read return as soon as one byte is there.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    m_active = ::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
}

ConsoleKeys::~ConsoleKeys()
{
    if (m_saved && m_active)
        ::tcsetattr(STDIN_FILENO, TCSANOW, &m_saved->mode);
}

bool ConsoleKeys::keyWaiting() const
{
    return m_active && inputReady(0);
}

int ConsoleKeys::readKey()
{
    return keyWaiting() ? readOne() : -1;
}

} // namespace halvern_sdk::platform
