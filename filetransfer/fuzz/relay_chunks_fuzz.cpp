// A relay's chunk stream as the receiver reads it: the first two input bytes
// give the announced size, the third how the stream is cut, the rest is the
// stream. Never more than the announced size may be written, and the count
// of bytes reported must be the count written.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "filetransfer/Relay.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    const int64_t announced = (int64_t{data[0]} << 8) | data[1];
    const size_t cut = size_t{data[2]} + 1;
    const std::string stream(reinterpret_cast<const char*>(data) + 3, size - 3);
    size_t position = 0;
    std::string written;
    FileTransferService2::RelayChunkReader reader(
        [&](char* out, size_t n) {
            const size_t take = std::min({cut, n, stream.size() - position});
            stream.copy(out, take, position);
            position += take;
            return static_cast<int>(take);
        },
        announced, 97);
    const auto result = reader.run(
        [&](const char* bytes, size_t n) {
            if (n == 0 || n > 97)
                std::abort();
            written.append(bytes, n);
            return 0;
        },
        [] { return false; });
    if (static_cast<int64_t>(written.size()) > announced || result.bytes != static_cast<int64_t>(written.size()))
        std::abort();
    if (result.end == FileTransferService2::RelayChunkReader::End::WriteFailed ||
        result.end == FileTransferService2::RelayChunkReader::End::Stopped)
        std::abort();
    return 0;
}
