// Escaped map codec against a straightforward per-byte codec of the same
// format and against a plain copy of the same bytes (the floor), and the
// compressed-string envelope against zlib's own one-call functions. Each
// pair's goal is written beside it as project / reference time.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>

#include "misc/util/compressed_string.h"
#include "misc/util/escaped_map.h"

namespace {

// Text-like bytes: lines of words, with a ";", an "=" or a backslash in one
// word of `specialEvery`. Dense: a line feed every 12 words and a special
// word in 32 (an escape in about 60 bytes). Sparse: a line feed every 150
// words and a special word in 400 (an escape in about 900 bytes).
std::string sampleText(size_t size, unsigned seed, unsigned lineWords = 12, unsigned specialEvery = 32)
{
    static const char* const kWords[] = {"session", "value", "file", "transfer", "the", "a", "router",
                                         "member", "42", "status", "connection", "of", "and", "request",
                                         "reply", "stream"};
    static const char* const kSpecial[] = {"key=value", "path\\to", "line;end"};
    std::mt19937 rng(seed);
    std::string out;
    out.reserve(size + 16);
    while (out.size() < size) {
        if (rng() % specialEvery == 0)
            out += kSpecial[rng() % 3];
        else
            out += kWords[rng() % (sizeof(kWords) / sizeof(kWords[0]))];
        out.push_back(rng() % lineWords == 0 ? '\n' : ' ');
    }
    out.resize(size);
    return out;
}

StringMap map50()
{
    StringMap map;
    for (int i = 0; i < 50; ++i)
        map["key_" + std::to_string(i) + (i % 7 == 0 ? "=x" : "")] = sampleText(200 + 40 * i, i);
    return map;
}

size_t rawBytes(const StringMap& map)
{
    size_t n = 0;
    for (const auto& [k, v] : map)
        n += k.size() + v.size();
    return n;
}

const StringMap& smallMap()
{
    static const StringMap m = map50();
    return m;
}

const StringMap& bigMap()
{
    static const StringMap m{{"data", sampleText(1 << 20, 99)}};
    return m;
}

const StringMap& bigSparseMap()
{
    static const StringMap m{{"data", sampleText(1 << 20, 98, 150, 400)}};
    return m;
}

const StringMap& smallSparseMap()
{
    static const StringMap m = [] {
        StringMap map;
        for (int i = 0; i < 50; ++i)
            map["key_" + std::to_string(i)] = sampleText(200 + 40 * i, i, 150, 400);
        return map;
    }();
    return m;
}

// The same format, one byte at a time: "=" in keys and ";" in values get a
// backslash, and backslash, NUL, line feed and DEL become "\\", "\0", "\n"
// and "\d" everywhere.
void appendPerByte(std::string& out, std::string_view text, char separator)
{
    for (const char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\0': out += "\\0"; break;
        case '\n': out += "\\n"; break;
        case '\x7f': out += "\\d"; break;
        default:
            if (c == separator)
                out.push_back('\\');
            out.push_back(c);
        }
    }
}

std::string perByteEncode(const StringMap& map)
{
    std::string out;
    out.reserve(rawBytes(map) + rawBytes(map) / 8 + 2 * map.size());
    bool first = true;
    for (const auto& [key, value] : map) {
        if (!first)
            out.push_back(';');
        first = false;
        appendPerByte(out, key, '=');
        out.push_back('=');
        appendPerByte(out, value, ';');
    }
    return out;
}

// Reads one field up to an unescaped separator; false at a lone backslash
// at the end. `pos` is left on the separator, or at the end.
bool readPerByte(std::string_view text, size_t& pos, char separator, std::string& out)
{
    out.clear();
    while (pos < text.size()) {
        const char c = text[pos];
        if (c == separator)
            return true;
        ++pos;
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        if (pos == text.size())
            return false;
        const char e = text[pos++];
        out.push_back(e == '0' ? '\0' : e == 'n' ? '\n' : e == 'd' ? '\x7f' : e);
    }
    return true;
}

StringMap perByteDecode(std::string_view text)
{
    StringMap map;
    std::string key, value;
    size_t pos = 0;
    while (pos < text.size()) {
        if (!readPerByte(text, pos, '=', key) || pos == text.size())
            break;
        ++pos;
        if (!readPerByte(text, pos, ';', value))
            break;
        map.try_emplace(map.end(), key, value);
        if (pos == text.size())
            break;
        ++pos;
    }
    return map;
}

// The reference must do the project's work: same text, same map.
void checkSameFormat(const StringMap& map)
{
    const std::string text = mapToEscapedString(map);
    if (perByteEncode(map) != text || perByteDecode(text) != map || escapedStringToMap(text) != map) {
        std::fprintf(stderr, "util_text_bench: the per-byte codec differs from the project's\n");
        std::exit(1);
    }
}

void encode(benchmark::State& state, const StringMap& map)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(mapToEscapedString(map));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * rawBytes(map)));
}

void perByteEncodeBench(benchmark::State& state, const StringMap& map)
{
    checkSameFormat(map);
    for (auto _ : state)
        benchmark::DoNotOptimize(perByteEncode(map));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * rawBytes(map)));
}

void perByteDecodeBench(benchmark::State& state, const StringMap& map)
{
    checkSameFormat(map);
    const std::string text = mapToEscapedString(map);
    for (auto _ : state)
        benchmark::DoNotOptimize(perByteDecode(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The same bytes, copied without escapes into one fresh text.
void plainCopyOfEntries(benchmark::State& state, const StringMap& map)
{
    const size_t n = rawBytes(map);
    for (auto _ : state) {
        std::string out;
        out.reserve(n + map.size() * 2);
        for (const auto& [k, v] : map) {
            out.append(k);
            out.append(v);
        }
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void decode(benchmark::State& state, const StringMap& map)
{
    const std::string text = mapToEscapedString(map);
    for (auto _ : state)
        benchmark::DoNotOptimize(escapedStringToMap(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void plainCopyOfText(benchmark::State& state, const StringMap& map)
{
    const std::string text = mapToEscapedString(map);
    for (auto _ : state) {
        std::string copy(text);
        benchmark::DoNotOptimize(copy);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Goals, for each of the four inputs (Map50, Value1MiB and their sparse
// forms): X_Encode / X_EncodePerByte <= 1.0 and X_Decode / X_DecodePerByte
// <= 1.0; against the copy floor (X_EncodePlainCopy, X_DecodePlainCopy)
// no goal, it shows how far above a copy the codec runs.
void BM_Map50_Encode(benchmark::State& s) { encode(s, smallMap()); }
void BM_Map50_EncodePlainCopy(benchmark::State& s) { plainCopyOfEntries(s, smallMap()); }
void BM_Map50_EncodePerByte(benchmark::State& s) { perByteEncodeBench(s, smallMap()); }
void BM_Map50_Decode(benchmark::State& s) { decode(s, smallMap()); }
void BM_Map50_DecodePlainCopy(benchmark::State& s) { plainCopyOfText(s, smallMap()); }
void BM_Map50_DecodePerByte(benchmark::State& s) { perByteDecodeBench(s, smallMap()); }
void BM_Value1MiB_Encode(benchmark::State& s) { encode(s, bigMap()); }
void BM_Value1MiB_EncodePlainCopy(benchmark::State& s) { plainCopyOfEntries(s, bigMap()); }
void BM_Value1MiB_EncodePerByte(benchmark::State& s) { perByteEncodeBench(s, bigMap()); }
void BM_Value1MiB_Decode(benchmark::State& s) { decode(s, bigMap()); }
void BM_Value1MiB_DecodePlainCopy(benchmark::State& s) { plainCopyOfText(s, bigMap()); }
void BM_Value1MiB_DecodePerByte(benchmark::State& s) { perByteDecodeBench(s, bigMap()); }
void BM_Map50Sparse_Encode(benchmark::State& s) { encode(s, smallSparseMap()); }
void BM_Map50Sparse_EncodePlainCopy(benchmark::State& s) { plainCopyOfEntries(s, smallSparseMap()); }
void BM_Map50Sparse_EncodePerByte(benchmark::State& s) { perByteEncodeBench(s, smallSparseMap()); }
void BM_Map50Sparse_Decode(benchmark::State& s) { decode(s, smallSparseMap()); }
void BM_Map50Sparse_DecodePlainCopy(benchmark::State& s) { plainCopyOfText(s, smallSparseMap()); }
void BM_Map50Sparse_DecodePerByte(benchmark::State& s) { perByteDecodeBench(s, smallSparseMap()); }
void BM_Value1MiBSparse_Encode(benchmark::State& s) { encode(s, bigSparseMap()); }
void BM_Value1MiBSparse_EncodePlainCopy(benchmark::State& s) { plainCopyOfEntries(s, bigSparseMap()); }
void BM_Value1MiBSparse_EncodePerByte(benchmark::State& s) { perByteEncodeBench(s, bigSparseMap()); }
void BM_Value1MiBSparse_Decode(benchmark::State& s) { decode(s, bigSparseMap()); }
void BM_Value1MiBSparse_DecodePlainCopy(benchmark::State& s) { plainCopyOfText(s, bigSparseMap()); }
void BM_Value1MiBSparse_DecodePerByte(benchmark::State& s) { perByteDecodeBench(s, bigSparseMap()); }

const std::string& envelopeText()
{
    static const std::string t = sampleText(1 << 20, 5);
    return t;
}

// Goals: BM_Envelope_Compress / BM_Envelope_ZlibCompress2 <= 1.05 and
// BM_Envelope_Decompress / BM_Envelope_ZlibUncompress <= 1.05 (the envelope
// adds a header and one copy at most).
void BM_Envelope_Compress(benchmark::State& state)
{
    const std::string& text = envelopeText();
    for (auto _ : state)
        benchmark::DoNotOptimize(compressString(text, 2));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Envelope_ZlibCompress2(benchmark::State& state)
{
    const std::string& text = envelopeText();
    for (auto _ : state) {
        std::string out(compressBound(static_cast<uLong>(text.size())), '\0');
        uLongf length = static_cast<uLongf>(out.size());
        compress2(reinterpret_cast<Bytef*>(out.data()), &length, reinterpret_cast<const Bytef*>(text.data()),
                  static_cast<uLong>(text.size()), Z_DEFAULT_COMPRESSION);
        out.resize(length);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Envelope_Decompress(benchmark::State& state)
{
    const std::string& text = envelopeText();
    const std::string envelope = compressString(text, 2);
    for (auto _ : state)
        benchmark::DoNotOptimize(decompressString(envelope));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Envelope_ZlibUncompress(benchmark::State& state)
{
    const std::string& text = envelopeText();
    std::string packed(compressBound(static_cast<uLong>(text.size())), '\0');
    uLongf packedLength = static_cast<uLongf>(packed.size());
    compress2(reinterpret_cast<Bytef*>(packed.data()), &packedLength, reinterpret_cast<const Bytef*>(text.data()),
              static_cast<uLong>(text.size()), Z_DEFAULT_COMPRESSION);
    packed.resize(packedLength);
    for (auto _ : state) {
        std::string out(text.size(), '\0');
        uLongf length = static_cast<uLongf>(out.size());
        uncompress(reinterpret_cast<Bytef*>(out.data()), &length, reinterpret_cast<const Bytef*>(packed.data()),
                   static_cast<uLong>(packed.size()));
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

} // namespace

BENCHMARK(BM_Map50_Encode);
BENCHMARK(BM_Map50_EncodePlainCopy);
BENCHMARK(BM_Map50_EncodePerByte);
BENCHMARK(BM_Map50_Decode);
BENCHMARK(BM_Map50_DecodePlainCopy);
BENCHMARK(BM_Map50_DecodePerByte);
BENCHMARK(BM_Value1MiB_Encode);
BENCHMARK(BM_Value1MiB_EncodePlainCopy);
BENCHMARK(BM_Value1MiB_EncodePerByte);
BENCHMARK(BM_Value1MiB_Decode);
BENCHMARK(BM_Value1MiB_DecodePlainCopy);
BENCHMARK(BM_Value1MiB_DecodePerByte);
BENCHMARK(BM_Map50Sparse_Encode);
BENCHMARK(BM_Map50Sparse_EncodePlainCopy);
BENCHMARK(BM_Map50Sparse_EncodePerByte);
BENCHMARK(BM_Map50Sparse_Decode);
BENCHMARK(BM_Map50Sparse_DecodePlainCopy);
BENCHMARK(BM_Map50Sparse_DecodePerByte);
BENCHMARK(BM_Value1MiBSparse_Encode);
BENCHMARK(BM_Value1MiBSparse_EncodePlainCopy);
BENCHMARK(BM_Value1MiBSparse_EncodePerByte);
BENCHMARK(BM_Value1MiBSparse_Decode);
BENCHMARK(BM_Value1MiBSparse_DecodePlainCopy);
BENCHMARK(BM_Value1MiBSparse_DecodePerByte);
BENCHMARK(BM_Envelope_Compress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Envelope_ZlibCompress2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Envelope_Decompress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Envelope_ZlibUncompress)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
