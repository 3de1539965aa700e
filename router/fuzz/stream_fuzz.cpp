// Stream frames and the inflater, however the input is cut into stream
// payloads: the frame decoder and a stream's read never fail outside their
// errors, and the compressed stream yields the same bytes for every cut as
// zlib's own raw inflate of the whole input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <zlib.h>

#include "router/CMailbox.h"
#include "router/CMessageRouter.h"
#include "router/CStream.h"
#include "router/CZlibByteStream.h"

namespace {

constexpr size_t kOutputCap = 1 << 20;

struct Env {
    mrs::CMessageRouter router{0};
    std::shared_ptr<mrs::CMailbox> reader = router.createMailbox();
    std::shared_ptr<mrs::CMailbox> sender = router.createMailbox();
    mrs::RAddress readerAddr = reader->allocateAddress();
    mrs::RAddress senderAddr = sender->allocateAddress();

    void drain()
    {
        std::string p;
        while (reader->readPayload(p, 0)) {
        }
        while (sender->readPayload(p, 0)) {
        }
    }
};

Env& env()
{
    static Env* e = new Env;  // lives for the process: the router's threads must not end at exit
    return *e;
}

std::vector<std::string> cut(const uint8_t* data, size_t size, const std::vector<size_t>& chunks, size_t limit)
{
    std::vector<std::string> pieces;
    size_t pos = 0, i = 0;
    while (pos < size) {
        size_t n = chunks.empty() ? limit : std::min(limit, chunks[i++ % chunks.size()]);
        n = std::min(n, size - pos);
        pieces.emplace_back(reinterpret_cast<const char*>(data + pos), n);
        pos += n;
    }
    return pieces;
}

// Raw payloads straight into a stream: what it reads back.
std::vector<std::string> readFrames(const std::vector<std::string>& payloads)
{
    Env& e = env();
    e.drain();
    std::vector<std::string> got;
    {
        mrs::CStream s(e.reader, e.senderAddr);
        for (const std::string& p : payloads) {
            const mrs::StreamFrame f = mrs::decodeStreamFrame(p);
            if (f.valid) {
                char buf[mrs::kStreamHeaderSize + 16400];
                if (f.body.size() <= static_cast<size_t>(mrs::kStreamMaxPayload) &&
                    mrs::encodeStreamFrame(buf, f.sequence, f.type, f.body.data(), f.body.size()) != p.size())
                    std::abort();
            }
            e.sender->write(e.readerAddr, p, 0);
        }
        std::string out;
        for (;;) {
            int r = 0;
            try {
                r = s.read(out, 0);
            } catch (const std::runtime_error&) {
                got.emplace_back("<unknown control>");
                break;
            }
            if (r <= 0) {
                if (r < 0 && !(s.readClosed() && s.writeClosed()))
                    std::abort();
                break;
            }
            got.push_back(out);
        }
    }
    e.drain();
    return got;
}

// Compressed bytes as data frames: what the compressed stream inflates.
std::string inflateViaStream(const std::vector<std::string>& pieces, bool& failed)
{
    Env& e = env();
    e.drain();
    std::string out(kOutputCap, '\0');
    int n = 0;
    failed = false;
    {
        auto s = std::make_shared<mrs::CStream>(e.reader, e.senderAddr);
        uint16_t seq = 0;
        char buf[mrs::kStreamHeaderSize + mrs::kStreamMaxPayload];
        for (const std::string& p : pieces) {
            const size_t len = mrs::encodeStreamFrame(buf, seq++, 'I', p.data(), p.size());
            e.sender->write(e.readerAddr, buf, len, 0);
        }
        const size_t len = mrs::encodeStreamFrame(buf, seq, 'O', "EOF", 3);
        e.sender->write(e.readerAddr, buf, len, 0);
        mrs::CZlibByteStream z(s, true, false);
        try {
            n = z.read(out.data(), out.size(), nullptr, true);
        } catch (const std::runtime_error&) {
            failed = true;
        }
        s->close();
    }
    e.drain();
    out.resize(failed ? 0 : static_cast<size_t>(n));
    return out;
}

// zlib's raw inflate of the whole input, to the same cap.
std::string reference(const uint8_t* data, size_t size, bool& failed)
{
    z_stream zs{};
    inflateInit2(&zs, -15);
    std::string out(kOutputCap, '\0');
    zs.next_in = const_cast<Bytef*>(data);
    zs.avail_in = static_cast<uInt>(size);
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = Z_OK;
    while (rc == Z_OK && zs.avail_out != 0 && zs.avail_in != 0)
        rc = inflate(&zs, Z_NO_FLUSH);
    failed = rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR;
    out.resize(failed ? 0 : out.size() - zs.avail_out);
    inflateEnd(&zs);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > 65536)
        return 0;
    // The first byte: bit 7 picks frames or compressed input; the low bits
    // how many cut sizes follow.
    const bool compressed = (data[0] & 0x80) != 0;
    const size_t count = 1 + (data[0] & 7);
    std::vector<size_t> chunks;
    size_t used = 1;
    for (size_t i = 0; i < count && used < size; ++i, ++used)
        chunks.push_back(1 + (static_cast<size_t>(data[used]) * 37) % 4096);
    const uint8_t* body = data + used;
    const size_t n = size - used;
    if (!compressed) {
        // A run of frames: the cut decides where payloads end, so only the
        // decoder's and the stream's own checks are exercised.
        readFrames(cut(body, n, chunks, 16384));
        readFrames(cut(body, n, {1}, 16384));
        return 0;
    }
    bool refFailed = false;
    const std::string want = reference(body, n, refFailed);
    for (const auto& c : {std::vector<size_t>{}, chunks, std::vector<size_t>{1}}) {
        bool failed = false;
        const std::string got = inflateViaStream(cut(body, n, c, static_cast<size_t>(mrs::kStreamMaxPayload)), failed);
        if (failed != refFailed)
            std::abort();
        if (!failed && got != want)
            std::abort();
    }
    return 0;
}
