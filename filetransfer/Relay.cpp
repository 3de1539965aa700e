#include "filetransfer/Relay.h"

#include <algorithm>
#include <cstring>

#include "misc/util/escaped_map.h"

namespace FileTransferService2 {

std::string relayPermitRequest(const mrs::RAddress& responseAddress, const std::string& correlationId,
                               const mrs::RAddress& destinationAddress, int64_t remoteFileSize)
{
    return std::string(kRelayService) + "\n" +
           mapToEscapedString({{"action", "CreateRelayPermit"},
                               {"responseAddress", responseAddress.toString()},
                               {"correlationId", correlationId},
                               {"destinationAddress", destinationAddress.toString()},
                               {"remoteFileSize", std::to_string(remoteFileSize)}});
}

bool parseRelayPermitAnswer(const std::string& payload, RelayPermit& permit)
{
    const size_t newline = payload.find('\n');
    if (newline == std::string::npos || payload.compare(0, newline, kRelayService) != 0)
        return false;
    StringMap map;
    escapedStringToMap(std::string_view(payload).substr(newline + 1), map);
    auto value = [&](const char* key) {
        auto it = map.find(key);
        return it == map.end() ? std::string() : it->second;
    };
    permit.granted = value("success") == "1";
    permit.sendAddress = value("sendAddress");
    permit.token = value("token");
    permit.failureMessage = value("failureMessage");
    return true;
}

RelayChunkReader::RelayChunkReader(Source source, int64_t announced, size_t pieceSize)
    : source_(std::move(source))
    , announced_(announced)
    , buffer_(std::max<size_t>(pieceSize, 1))
{
}

size_t RelayChunkReader::take(char* out, size_t most)
{
    if (start_ == end_) {
        start_ = end_ = 0;
        const int n = source_(buffer_.data(), buffer_.size());
        if (n <= 0)
            return 0;
        end_ = std::min(static_cast<size_t>(n), buffer_.size());
    }
    const size_t n = std::min(most, end_ - start_);
    std::memcpy(out, buffer_.data() + start_, n);
    start_ += n;
    return n;
}

bool RelayChunkReader::takeExactly(char* out, size_t n)
{
    while (n > 0) {
        const size_t got = take(out, n);
        if (got == 0)
            return false;
        out += got;
        n -= got;
    }
    return true;
}

bool RelayChunkReader::takeLine(std::string& line, size_t most)
{
    line.clear();
    char c = 0;
    while (line.size() < most) {
        if (take(&c, 1) == 0)
            return false;
        if (c == '\n')
            return true;
        line += c;
    }
    return false;
}

RelayChunkReader::Result RelayChunkReader::run(const Sink& sink, const std::function<bool()>& stopped,
                                               const std::function<void(size_t)>& progress)
{
    Result result;
    std::vector<char> piece(buffer_.size());
    while (true) {
        char type = 0;
        const bool gotType = take(&type, 1) == 1;
        if (stopped && stopped()) {
            result.end = End::Stopped;
            return result;
        }
        if (!gotType || (type != '0' && type != '1' && type != '2')) {
            result.end = End::Unexpected;
            return result;
        }
        if (type == '1' || type == '2') {
            std::string line;
            if (!takeLine(line, 4096)) {
                result.end = End::NoLine;
                return result;
            }
            StringMap map;
            escapedStringToMap(line, map);
            result.isTag = map["is_tag"];
            result.failureMessage = map["failureMessage"];
            result.end = type == '1' ? End::Finished : End::RelayFailed;
            return result;
        }
        unsigned char length[4];
        if (!takeExactly(reinterpret_cast<char*>(length), sizeof length) || (stopped && stopped())) {
            result.end = End::NoLength;
            return result;
        }
        uint64_t remaining = (uint64_t{length[0]} << 24) | (uint64_t{length[1]} << 16) | (uint64_t{length[2]} << 8) |
                             uint64_t{length[3]};
        // More than was announced is refused before any of it is written.
        if (remaining > static_cast<uint64_t>(std::max<int64_t>(announced_ - result.bytes, 0))) {
            result.end = End::TooMuch;
            return result;
        }
        while (remaining > 0) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(remaining, piece.size()));
            const size_t got = take(piece.data(), want);
            if (got == 0) {
                result.end = End::Dropped;
                return result;
            }
            if (stopped && stopped()) {
                // Inside a chunk a stop ends it like a failed read.
                result.end = End::Dropped;
                return result;
            }
            const int error = sink(piece.data(), got);
            if (error != 0) {
                result.writeError = error;
                result.end = End::WriteFailed;
                return result;
            }
            result.bytes += static_cast<int64_t>(got);
            remaining -= got;
            if (progress)
                progress(got);
        }
    }
}

}  // namespace FileTransferService2
