// Lines off a byte stream through a buffer of its own: the byte stream's
// readLine takes one byte per call, which costs a virtual call and, on the
// compressed stream, an inflate step per byte.
#pragma once

#include <cstddef>
#include <string>

namespace mrs {
class CByteStream;
}

namespace FileTransferService2 {

class LineReader {
public:
    explicit LineReader(mrs::CByteStream& stream, size_t bufferSize = 65536);
    // One line without its "\n"; false at the end of the stream, when the
    // cancel flag is set, or when maximum bytes came without a line end
    // (text then holds them).
    bool readLine(std::string& text, size_t maximum, const bool* cancel = nullptr);

private:
    mrs::CByteStream& stream_;
    std::string buffer_;
    size_t position_ = 0;
    size_t size_ = 0;
};

}  // namespace FileTransferService2
