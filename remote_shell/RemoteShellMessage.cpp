#include "remote_shell/RemoteShellMessage.h"

#include "logging/blog.h"

#include <cstring>
#include <sstream>

namespace {

void logMissingKey(const std::string& key)
{
    BLOG_PRINTF(BC_RS, BL_ERROR, "failed to find [%s] in data map", key.c_str());
}

// Formatted stream extraction: leading white space skipped, reading stops at
// the first character that cannot continue the number, 0 when none is read.
template <typename T>
T extractNumber(std::string_view text)
{
    std::istringstream in{std::string(text)};
    T value = 0;
    in >> value;
    return value;
}

RemoteShellMessagePtr buildMessage(uint32_t type, const StringMap& map)
{
    switch (type) {
    case kRemoteShellData:
        return std::make_shared<const RemoteShellDataMessage>(map);
    case kRemoteShellKeyInput:
        return std::make_shared<const RemoteShellKeyInputMessage>(map);
    case kRemoteShellWindowSize:
        return std::make_shared<const RemoteShellWindowSizeMessage>(map);
    case kRemoteShellScrollPosition:
        return std::make_shared<const RemoteShellScrollPositionMessage>(map);
    case kRemoteShellWindowsContentsRequest:
        return std::make_shared<const RemoteShellWindowsContentsRequestMessage>(map);
    case kRemoteShellExecuteNamedAction:
        return std::make_shared<const RemoteShellExecuteNamedActionMessage>(map);
    case kRemoteShellConnectionStatus:
        return std::make_shared<const RemoteShellConnectionStatusMessage>(map);
    default:
        return nullptr;
    }
}

} // namespace

std::string RemoteShellMessage::getString(const std::string& key) const
{
    auto it = data.find(key);
    if (it == data.end()) {
        logMissingKey(key);
        return std::string();
    }
    return it->second;
}

uint32_t RemoteShellMessage::getUInt(const std::string& key) const
{
    auto it = data.find(key);
    if (it == data.end()) {
        logMissingKey(key);
        return 0;
    }
    return extractNumber<uint32_t>(it->second);
}

namespace {

// A braced list would copy the output twice more.
StringMap outputMap(std::string output)
{
    StringMap map;
    map.emplace("p", std::move(output));
    return map;
}

} // namespace

RemoteShellDataMessage::RemoteShellDataMessage(std::string output)
    : RemoteShellMessage(kRemoteShellData, outputMap(std::move(output)))
{
}

RemoteShellWindowSizeMessage::RemoteShellWindowSizeMessage(int rows, int columns)
    : RemoteShellMessage(kRemoteShellWindowSize,
                         StringMap{{"rows", std::to_string(static_cast<uint32_t>(rows))},
                                   {"columns", std::to_string(static_cast<uint32_t>(columns))}})
{
}

mrs::RAddress RemoteShellWindowsContentsRequestMessage::getResponseAddress() const
{
    auto it = getData().find("responseAddress");
    if (it == getData().end())
        return mrs::RAddress();
    return mrs::RAddress(it->second);
}

RemoteShellConnectionStatusMessage::RemoteShellConnectionStatusMessage(int status)
    : RemoteShellMessage(kRemoteShellConnectionStatus, StringMap{{"status", std::to_string(status)}})
{
}

int RemoteShellConnectionStatusMessage::getStatus() const
{
    auto it = getData().find("status");
    if (it == getData().end()) {
        logMissingKey("status");
        return 0;
    }
    return extractNumber<int>(it->second);
}

std::string encodeRemoteShellMessage(const RemoteShellMessage& message)
{
    const std::string payload = mapToEscapedString(message.getData());
    std::string frame = std::to_string(message.getType());
    frame += ':';
    frame += std::to_string(payload.size());
    frame += ':';
    frame += payload;
    return frame;
}

std::string_view encodeRemoteShellMessage(const RemoteShellMessage& message, std::string& buffer)
{
    const std::string type = std::to_string(message.getType());
    // The type, the longest length text and two colons.
    const size_t room = type.size() + kRemoteShellMaxHeaderField + 2;
    // Every byte escaped, the separators and the escaping's slack.
    size_t worst = 128;
    for (const auto& [key, value] : message.getData())
        worst += 2 * (key.size() + value.size()) + 2;
    buffer.clear();
    buffer.reserve(room + worst);
    buffer.resize(room);
    escaped_text::appendEscapedMap(buffer, message.getData());
    std::string header = type;
    header += ':';
    header += std::to_string(buffer.size() - room);
    header += ':';
    const size_t start = room - header.size();
    std::memcpy(buffer.data() + start, header.data(), header.size());
    return std::string_view(buffer).substr(start);
}

namespace remote_shell {

int decodeFrame(std::string_view input, RemoteShellMessagePtr& message, size_t& consumed)
{
    const size_t first = input.find(':');
    if (first == std::string_view::npos) {
        if (input.size() > kRemoteShellMaxHeaderField) {
            BLOG_PRINTF(BC_RS, BL_ERROR, "frame header without ':' after %zu bytes", input.size());
            return -1;
        }
        return 1;
    }
    const uint32_t type = static_cast<uint32_t>(extractNumber<uint64_t>(input.substr(0, first)));
    if (type == 0) {
        // Its length only: the pending input is the representative's keystrokes.
        BLOG_PRINTF(BC_RS, BL_ERROR, "failed to parse type from payload [%zu bytes]", input.size());
        return -1;
    }
    if (first > kRemoteShellMaxHeaderField) {
        BLOG_PRINTF(BC_RS, BL_ERROR, "frame type of %zu characters", first);
        return -1;
    }
    const size_t second = input.find(':', first + 1);
    if (second == std::string_view::npos) {
        if (input.size() - first - 1 > kRemoteShellMaxHeaderField) {
            BLOG_PRINTF(BC_RS, BL_ERROR, "frame length without ':' after %zu bytes", input.size() - first - 1);
            return -1;
        }
        return 1;
    }
    const std::string_view lengthText = input.substr(first + 1, second - first - 1);
    const uint64_t length = extractNumber<uint64_t>(lengthText);
    const std::string formatted = std::to_string(length);
    if (formatted != lengthText) {
        if (blogEnabled(BC_RS, BL_ERROR)) {
            const std::string text(lengthText);
            blogPrintf(BC_RS, BL_ERROR, "Parsing of payload length failed [%s] != [%s]", formatted.c_str(),
                       text.c_str());
        }
        return -1;
    }
    if (length > kRemoteShellMaxPayload) {
        BLOG_PRINTF(BC_RS, BL_ERROR, "Invalid payload size read: %llu", static_cast<unsigned long long>(length));
        return -1;
    }
    if (input.size() - second - 1 < length)
        return 1;
    StringMap map;
    escapedStringToMap(input.substr(second + 1, static_cast<size_t>(length)), map);
    message = buildMessage(type, map);
    if (!message)
        BLOG_PRINTF(BC_RS, BL_ERROR, "failed to find \"type\" in data map");
    consumed = second + 1 + static_cast<size_t>(length);
    return 0;
}

} // namespace remote_shell

int decodeRemoteShellMessage(const std::string& input, RemoteShellMessagePtr& message, std::string& remainder)
{
    RemoteShellMessagePtr decoded;
    size_t consumed = 0;
    const int result = remote_shell::decodeFrame(input, decoded, consumed);
    if (result == 1) {
        remainder = input;
    } else if (result == 0) {
        message = std::move(decoded);
        if (consumed < input.size())
            remainder = input.substr(consumed);
    }
    return result;
}

RemoteShellMessagePtr RemoteShellMessageDecoder::decodeSingle(std::string_view input)
{
    BLOG_TRACE(BC_RS, BL_DBG3);
    if (failed_)
        return nullptr;
    std::string_view text;
    if (offset_ < pending_.size()) {
        pending_.append(input);
        text = std::string_view(pending_).substr(offset_);
    } else {
        pending_.clear();
        offset_ = 0;
        text = input;
    }
    RemoteShellMessagePtr message;
    size_t consumed = 0;
    const int result = remote_shell::decodeFrame(text, message, consumed);
    if (result == -1) {
        BLOG_PRINTF(BC_RS, BL_ERROR, "Failure decoding RemoteShellMessage");
        failed_ = true;
        pending_.clear();
        pending_.shrink_to_fit();
        offset_ = 0;
        return nullptr;
    }
    if (text.data() != pending_.data() + offset_) {
        // Decoded straight from the input: keep what is left of it.
        const size_t keep = result == 0 ? consumed : 0;
        pending_.assign(text.substr(keep));
        offset_ = 0;
    } else if (result == 0) {
        offset_ += consumed;
    }
    if (offset_ == pending_.size()) {
        pending_.clear();
        offset_ = 0;
    } else if (offset_ > 65536 && offset_ * 2 > pending_.size()) {
        pending_.erase(0, offset_);
        offset_ = 0;
    }
    return message;
}

std::vector<RemoteShellMessagePtr> RemoteShellMessageDecoder::decodeAll(std::string_view chunk)
{
    std::vector<RemoteShellMessagePtr> out;
    RemoteShellMessagePtr message = decodeSingle(chunk);
    while (message) {
        out.push_back(std::move(message));
        message = decodeSingle(std::string_view());
    }
    return out;
}
