// 100 MiB of terminal output (a coloured `ls -laR` and full-screen redraws)
// decoded from UTF-8 and fed to the emulator, beside libvterm fed the same
// bytes into its screen. Goal, as project / reference time:
//   BM_Vt102Feed / BM_LibvtermFeed <= 1.5.
#include "remote_shell/emulator/TEmuVt102.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <vterm.h>

namespace {

constexpr size_t kCorpusBytes = 100u * 1024u * 1024u;

class BenchEmulator : public TEmuVt102 {
public:
    BenchEmulator()
        : TEmuVt102(25, 80, 500)
    {
    }
    void sendString(const char*) override {}
    void ringBell() override {}
};

// What a pty makes of a program's line ends.
std::string withCarriageReturns(const std::string& text)
{
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

std::string coloredListing()
{
    std::string text;
    FILE* p = popen("LC_ALL=C.UTF-8 ls -laR --color=always /usr/share/doc /usr/include 2>/dev/null", "r");
    if (!p) {
        std::perror("bench_vt102: popen");
        std::exit(1);
    }
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0 && text.size() < 32u * 1024u * 1024u)
        text.append(buf, n);
    pclose(p);
    if (text.empty()) {
        std::fprintf(stderr, "bench_vt102: ls gave no output\n");
        std::exit(1);
    }
    return withCarriageReturns(text);
}

// A top-like screen redrawn in place: home, coloured rows each ending in an
// erase to the line end, a reverse-video status row; now and then a full
// clear, a scroll region and an alternate-screen visit.
std::string redraws()
{
    std::string out;
    for (int frame = 0; frame < 400; ++frame) {
        out += frame % 50 == 0 ? "\x1b[?1049h\x1b[H\x1b[2J" : "\x1b[H";
        for (int row = 1; row < 25; ++row) {
            char line[160];
            std::snprintf(line, sizeof line,
                          "\x1b[%d;1H\x1b[1;3%dm%5d\x1b[0m %-8s \x1b[38;5;%dm%6.1f%%\x1b[m  %s \u2502 \u00e9t\u00e9\x1b[K", row,
                          row % 8, frame * 31 + row, "worker", 16 + (row * 7) % 200, (frame * row) % 1000 / 10.0,
                          row % 3 ? "running" : "sleeping");
            out += line;
        }
        out += "\x1b[25;1H\x1b[7m Tasks: 123 total \x1b[27m\x1b[K";
        if (frame % 10 == 0)
            out += "\x1b[5;20r\x1b[20;1H\n\n\n\x1b[r";
        if (frame % 50 == 49)
            out += "\x1b[?1049l";
    }
    return out;
}

const std::string& corpus()
{
    static const std::string bytes = [] {
        std::string pager;
        std::ifstream in(std::string(ZV_EMULATOR_TEST_DATA) + "/bash_less.out", std::ios::binary);
        pager.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        const std::string listing = coloredListing();
        const std::string frames = redraws();
        std::string out;
        out.reserve(kCorpusBytes + listing.size());
        while (out.size() < kCorpusBytes) {
            out += listing;
            out += frames;
            out += pager;
        }
        out.resize(kCorpusBytes);
        return out;
    }();
    return bytes;
}

// UTF-8 as the command filter decodes it: an invalid byte goes on as its
// own value, a value outside Unicode as 0, a cut-off sequence is dropped.
void feedUtf8(TEmuVt102& e, const std::string& bytes)
{
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    size_t i = 0;
    while (i < n) {
        unsigned b = p[i];
        if (b < 0x80) {
            e.receiveChar(b);
            ++i;
            continue;
        }
        int extra = (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : -1;
        if (extra < 0) {
            e.receiveChar(b);
            ++i;
            continue;
        }
        if (i + static_cast<size_t>(extra) >= n) {
            ++i;
            continue;
        }
        char32_t c = b & (0x3F >> extra);
        bool ok = true;
        for (int k = 1; k <= extra; ++k) {
            unsigned cb = p[i + static_cast<size_t>(k)];
            if ((cb & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            c = (c << 6) | (cb & 0x3F);
        }
        static constexpr char32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
        if (!ok || c < kMin[extra]) {
            e.receiveChar(b);
            ++i;
            continue;
        }
        e.receiveChar(c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF) ? 0 : c);
        i += static_cast<size_t>(extra) + 1;
    }
}

void BM_Vt102Feed(benchmark::State& state)
{
    const std::string& bytes = corpus();
    for (auto _ : state) {
        BenchEmulator e;
        feedUtf8(e, bytes);
        benchmark::DoNotOptimize(e.currentScreen().cursorX());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_Vt102Feed)->Unit(benchmark::kMillisecond);

void BM_LibvtermFeed(benchmark::State& state)
{
    const std::string& bytes = corpus();
    for (auto _ : state) {
        VTerm* vt = vterm_new(25, 80);
        vterm_set_utf8(vt, 1);
        VTermScreen* screen = vterm_obtain_screen(vt);
        vterm_screen_enable_altscreen(screen, 1);
        vterm_screen_reset(screen, 1);
        // In pty-sized reads, as a terminal gets them.
        for (size_t at = 0; at < bytes.size(); at += 4096)
            vterm_input_write(vt, bytes.data() + at, std::min<size_t>(4096, bytes.size() - at));
        VTermPos pos;
        vterm_state_get_cursorpos(vterm_obtain_state(vt), &pos);
        benchmark::DoNotOptimize(pos.col);
        vterm_free(vt);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_LibvtermFeed)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
