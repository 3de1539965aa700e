#include "filetransfer/LineReader.h"

#include <atomic>
#include <cstring>

#include "router/CByteStream.h"

namespace FileTransferService2 {

LineReader::LineReader(mrs::CByteStream& stream, size_t bufferSize)
    : stream_(stream)
    , buffer_(bufferSize == 0 ? 1 : bufferSize, '\0')
{
}

bool LineReader::readLine(std::string& text, size_t maximum, const bool* cancel)
{
    text.clear();
    while (true) {
        if (position_ < size_) {
            const char* start = buffer_.data() + position_;
            const size_t available = size_ - position_;
            const void* newline = std::memchr(start, '\n', available);
            const size_t take = newline ? static_cast<size_t>(static_cast<const char*>(newline) - start) : available;
            const size_t room = maximum > text.size() ? maximum - text.size() : 0;
            if (take > room) {
                text.append(start, room);
                position_ += room;
                return false;
            }
            text.append(start, take);
            position_ += take;
            if (newline) {
                ++position_;
                return true;
            }
        }
        if (cancel != nullptr && std::atomic_ref<bool>(const_cast<bool&>(*cancel)).load())
            return false;
        const int n = stream_.read(buffer_.data(), buffer_.size(), cancel, false);
        if (n <= 0)
            return false;
        position_ = 0;
        size_ = static_cast<size_t>(n);
    }
}

}  // namespace FileTransferService2
