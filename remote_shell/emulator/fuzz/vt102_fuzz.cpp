// The emulator fed arbitrary code points, some above 255 and above Unicode,
// in ANSI and VT52 mode, and resized between them: the cursor stays inside
// the screen, the token buffer within its 80 entries, and nothing reaches
// standard error.
#include "remote_shell/emulator/TEmuVt102.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

// Sanitizer reports must still reach the real standard error while fd 2 is
// pointed elsewhere; absent without sanitizers.
extern "C" void __sanitizer_set_report_fd(void* fd) __attribute__((weak));

namespace {

class FuzzEmulator : public TEmuVt102 {
public:
    FuzzEmulator()
        : TEmuVt102(25, 80, 20)
    {
    }
    void sendString(const char*) override {}
    void ringBell() override {}
};

void check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "fuzz_vt102: %s\n", what);
        std::abort();
    }
}

// Points fd 2 at a memory file for the length of one input.
class StderrTrap {
public:
    StderrTrap()
    {
        static int trap = memfd_create("vt102-stderr", 0);
        static int saved = dup(2);
        static bool routed = false;
        if (!routed && __sanitizer_set_report_fd) {
            __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(saved)));
            routed = true;
        }
        trap_ = trap;
        saved_ = saved;
        if (trap_ < 0 || saved_ < 0)
            return;
        std::fflush(stderr);
        if (ftruncate(trap_, 0) != 0 || dup2(trap_, 2) < 0)
            trap_ = -1;
    }
    ~StderrTrap()
    {
        if (trap_ < 0)
            return;
        std::fflush(stderr);
        struct stat st {};
        fstat(trap_, &st);
        dup2(saved_, 2);
        check(st.st_size == 0, "something was written to standard error");
    }

private:
    int trap_ = -1;
    int saved_ = -1;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    StderrTrap trap;
    FuzzEmulator e;
    size_t i = 0;
    // The first byte picks the starting mode.
    if (size > 0 && (data[i++] & 1))
        for (char32_t c : U"\x1b[?2l")
            e.receiveChar(c);
    while (i < size) {
        char32_t c = data[i++];
        // 0xF8 and above: the next three bytes form a 24-bit code point;
        // 0xF7 and two bytes: a new size of 1-64 rows and 1-256 columns.
        if (c >= 0xF8 && i + 3 <= size) {
            c = static_cast<char32_t>(data[i] << 16 | data[i + 1] << 8 | data[i + 2]);
            i += 3;
        } else if (c == 0xF7 && i + 2 <= size) {
            e.resize(1 + data[i] % 64, 1 + data[i + 1]);
            i += 2;
            continue;
        }
        e.receiveChar(c);
        const TEScreen& s = e.currentScreen();
        check(s.cursorY() >= 0 && s.cursorY() < s.lines(), "cursor row outside the screen");
        check(s.cursorX() >= 0 && s.cursorX() <= s.columns(), "cursor column outside the screen");
        check(e.tokenLength() >= 0 && e.tokenLength() < TEmuVt102::kTokenCapacity, "token buffer overrun");
        check(s.refusedMoves() == 0, "a cell move was refused");
    }
    // The spare row is never written.
    for (int k = 0; k < 2; ++k) {
        const TEScreen& s = e.screen(k);
        for (int x = 0; x < s.columns(); ++x)
            check(s.cellAt(s.lines(), x) == Cell{}, "the spare row was written");
    }
    auto image = e.currentScreen().cookedImage();
    (void)image;
    return 0;
}
