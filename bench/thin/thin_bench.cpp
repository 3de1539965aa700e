// Thin protocol speed: compressed 4 KiB messages through a sending and a
// receiving session against bare zlib with sync flushes of the same bytes,
// and small headers written and parsed against a bare varint loop.
// Goals: BM_SessionCompressed4K within 1.3x of BM_BareZlibSyncFlush4K;
// BM_HeaderWriteAndParse within 2x of BM_BareVarintLoop (the write and the
// parse alone each within 1.5x of it).
#include "thin/ThinProtocolClient.h"
#include "thin/WireProtocol.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

// Counted by the replaced global operator new (alloc_count.cpp).
extern std::atomic<size_t> gAllocations;

namespace {

// Text-like payloads that compress moderately, different each time.
std::vector<std::string> payloads()
{
    std::vector<std::string> out;
    uint32_t x = 7;
    for (int n = 0; n < 64; ++n) {
        std::string p;
        while (p.size() < 4096) {
            x = x * 1103515245u + 12345u;
            p += "field" + std::to_string((x >> 16) % 1000) + "=value" + std::to_string((x >> 8) % 97) + ";";
        }
        p.resize(4096);
        out.push_back(p);
    }
    return out;
}

void BM_SessionCompressed4K(benchmark::State& state)
{
    auto texts = payloads();
    ThinProtocolClient sender;
    ThinProtocolClient receiver;
    sigslot::has_slots<> slots;
    size_t delivered = 0;
    sender.messageToSend.connect(&slots, [&](const ThinProtocolMessagePtr& m) { receiver.onMessage(*m); });
    receiver.messageReceived.connect(&slots, [&](const ThinProtocolMessage&, bool* handled) {
        ++delivered;
        *handled = true;
    });
    receiver.setCompressionAllowed(true);
    sender.setCompressionAllowed(true);
    // The hello's reset gives the receiver the matching fresh streams.
    sender.thinProtocolSendHello();
    size_t i = 0;
    for (auto _ : state) {
        sender.send(600, texts[i++ % texts.size()]);
    }
    if (delivered != static_cast<size_t>(state.iterations()))
        state.SkipWithError("messages lost");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4096);
}
BENCHMARK(BM_SessionCompressed4K);

void BM_BareZlibSyncFlush4K(benchmark::State& state)
{
    auto texts = payloads();
    z_stream d{};
    z_stream f{};
    deflateInit(&d, Z_DEFAULT_COMPRESSION);
    inflateInit(&f);
    std::vector<uint8_t> seg(compressBound(4096) + 64);
    std::vector<uint8_t> plain(4096 + 16);
    size_t i = 0;
    for (auto _ : state) {
        const std::string& t = texts[i++ % texts.size()];
        d.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(t.data()));
        d.avail_in = static_cast<uInt>(t.size());
        d.next_out = seg.data();
        d.avail_out = static_cast<uInt>(seg.size());
        deflate(&d, Z_SYNC_FLUSH);
        size_t n = seg.size() - d.avail_out;
        f.next_in = seg.data();
        f.avail_in = static_cast<uInt>(n);
        f.next_out = plain.data();
        f.avail_out = static_cast<uInt>(plain.size());
        inflate(&f, Z_SYNC_FLUSH);
        benchmark::DoNotOptimize(plain.data());
    }
    deflateEnd(&d);
    inflateEnd(&f);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4096);
}
BENCHMARK(BM_BareZlibSyncFlush4K);

// A request header (marker, length, id, type) written and parsed back, as
// the bare loop below writes and reads four varints.
void BM_HeaderWriteAndParse(benchmark::State& state)
{
    ThinProtocolMessage out(17825893, 5, 0, "");
    ThinProtocolMessage in;
    size_t before = gAllocations.load();
    uint32_t id = 1;
    for (auto _ : state) {
        out.requestId = id++ & 0xFFFFF;
        std::string header = writeThinMessageHeader(out);
        size_t used = parseThinMessage(header.data(), header.size(), in);
        benchmark::DoNotOptimize(used);
    }
    state.counters["allocs_per_header"] =
        static_cast<double>(gAllocations.load() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_HeaderWriteAndParse);

void BM_HeaderWriteOnly(benchmark::State& state)
{
    ThinProtocolMessage out(17825893, 5, 0, "abcdefgh");
    for (auto _ : state) {
        std::string header = writeThinMessageHeader(out);
        benchmark::DoNotOptimize(header.data());
    }
}
BENCHMARK(BM_HeaderWriteOnly);

void BM_HeaderParseOnly(benchmark::State& state)
{
    ThinProtocolMessage out(17825893, 5, 0, "abcdefgh");
    std::string wire = writeThinMessageHeader(out) + out.payload;
    ThinProtocolMessage in;
    for (auto _ : state) {
        size_t used = parseThinMessage(wire.data(), wire.size(), in);
        benchmark::DoNotOptimize(used);
    }
}
BENCHMARK(BM_HeaderParseOnly);

void BM_BareVarintLoop(benchmark::State& state)
{
    uint8_t buf[32];
    uint32_t fields[4] = {1, 0, 5, 17825893};
    uint32_t id = 1;
    for (auto _ : state) {
        fields[2] = id++ & 0xFFFFF;
        size_t n = 1;
        for (uint32_t v : fields) {
            size_t len = thinVarintSize(v);
            for (size_t k = 0; k < len; ++k) {
                uint8_t b = static_cast<uint8_t>((v >> (7 * (len - 1 - k))) & 0x7F);
                buf[n++] = k + 1 < len ? static_cast<uint8_t>(b | 0x80) : b;
            }
        }
        buf[0] = static_cast<uint8_t>(n - 1);
        // Read them back.
        size_t p = 1;
        uint32_t sum = 0;
        for (int f = 0; f < 4; ++f) {
            uint32_t acc = 0;
            uint8_t b;
            do {
                b = buf[p++];
                acc = (acc << 7) | (b & 0x7F);
            } while (b & 0x80);
            sum += acc;
        }
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_BareVarintLoop);

} // namespace

BENCHMARK_MAIN();
