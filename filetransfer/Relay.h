// The content relay's two exchanges: the permit a receiver asks of the
// relay service over a mailbox, and the chunks the relay then streams to
// the receiver's listener.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "router/RAddress.h"

namespace FileTransferService2 {

// The relay service's name; it opens every permit request and answer.
constexpr const char* kRelayService = "FTRelay";

// "FTRelay\n" and the escaped map of a "CreateRelayPermit" request.
std::string relayPermitRequest(const mrs::RAddress& responseAddress, const std::string& correlationId,
                               const mrs::RAddress& destinationAddress, int64_t remoteFileSize);

struct RelayPermit {
    bool granted = false;
    std::string sendAddress;
    std::string token;
    std::string failureMessage;  // as packed by the relay
};

// False when the payload is not an answer of the relay service.
bool parseRelayPermitAnswer(const std::string& payload, RelayPermit& permit);

// Reads the relay's chunks ("0" data, "1" end, "2" failure) and writes the
// data through a sink, never more than the announced size.
class RelayChunkReader {
public:
    // Bytes placed in the buffer (1..n); 0 or less when the stream ended or
    // failed.
    using Source = std::function<int(char*, size_t)>;
    // 0, or the error number of a failed write.
    using Sink = std::function<int(const char*, size_t)>;

    enum class End {
        Finished,      // "1"; bytes may still differ from the announced size
        RelayFailed,   // "2"
        TooMuch,       // a data chunk would pass the announced size
        Dropped,       // the stream ended (or the stop test turned true) inside a data chunk
        NoLength,      // the stream ended inside a chunk's length
        Unexpected,    // an unknown type byte, or none at all
        NoLine,        // the line of a "1" or "2" never ended
        WriteFailed,
        Stopped,       // the stop test turned true between chunks
    };
    struct Result {
        End end = End::Unexpected;
        int64_t bytes = 0;  // data bytes written
        std::string isTag;
        std::string failureMessage;
        int writeError = 0;
    };

    RelayChunkReader(Source source, int64_t announced, size_t pieceSize = 16379);

    // stopped is asked before every chunk and every piece; progress is told
    // each piece written.
    Result run(const Sink& sink, const std::function<bool()>& stopped,
               const std::function<void(size_t)>& progress = nullptr);

private:
    // Up to most buffered bytes (refilling once); 0 at the end.
    size_t take(char* out, size_t most);
    bool takeExactly(char* out, size_t n);
    bool takeLine(std::string& line, size_t most);

    Source source_;
    int64_t announced_;
    std::vector<char> buffer_;
    size_t start_ = 0;
    size_t end_ = 0;
};

}  // namespace FileTransferService2
