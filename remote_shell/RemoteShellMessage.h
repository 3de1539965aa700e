// Remote-shell messages and their text frames: the type number, ":", the
// payload length, ":", then the payload (the escaped map text of the
// message's values). Frames follow one another with no terminator.
#pragma once

#include "misc/util/escaped_map.h"
#include "router/RAddress.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

enum RemoteShellMessageType : int32_t {
    kRemoteShellData = 1,
    kRemoteShellKeyInput = 2,
    kRemoteShellWindowSize = 3,
    kRemoteShellScrollPosition = 4,
    kRemoteShellWindowsContentsRequest = 5,
    kRemoteShellExecuteNamedAction = 6,
    kRemoteShellConnectionStatus = 7,
};

// Built once, then shared read-only.
class RemoteShellMessage {
public:
    // By value: a map built for the message is moved in, not copied.
    RemoteShellMessage(int32_t type, StringMap data)
        : data(std::move(data))
        , type(type)
    {
    }
    virtual ~RemoteShellMessage() = default;

    int32_t getType() const { return type; }
    const StringMap& getData() const { return data; }
    // Empty text (and an error line) when the key is missing.
    std::string getString(const std::string& key) const;
    // Read as a stream reads an unsigned 32-bit number; 0 (and an error line)
    // when the key is missing.
    uint32_t getUInt(const std::string& key) const;

private:
    const StringMap data;
    const int32_t type;
};

class RemoteShellDataMessage : public RemoteShellMessage {
public:
    explicit RemoteShellDataMessage(const StringMap& data)
        : RemoteShellMessage(kRemoteShellData, data)
    {
    }
    // The output is moved into the message: a chunk is copied at most once.
    explicit RemoteShellDataMessage(std::string output);
    std::string getOutput() const { return getString("p"); }
};

class RemoteShellKeyInputMessage : public RemoteShellMessage {
public:
    explicit RemoteShellKeyInputMessage(const StringMap& data)
        : RemoteShellMessage(kRemoteShellKeyInput, data)
    {
    }
    std::string getInput() const { return getString("i"); }
};

class RemoteShellWindowSizeMessage : public RemoteShellMessage {
public:
    explicit RemoteShellWindowSizeMessage(const StringMap& data)
        : RemoteShellMessage(kRemoteShellWindowSize, data)
    {
    }
    // Each number is written as unsigned 32-bit (-1 gives 4294967295).
    RemoteShellWindowSizeMessage(int rows, int columns);
    uint32_t getRows() const { return getUInt("rows"); }
    uint32_t getColumns() const { return getUInt("columns"); }
};

class RemoteShellScrollPositionMessage : public RemoteShellMessage {
public:
    explicit RemoteShellScrollPositionMessage(const StringMap& data)
        : RemoteShellMessage(kRemoteShellScrollPosition, data)
    {
    }
    uint32_t getPosition() const { return getUInt("position"); }
    uint32_t getRange() const { return getUInt("range"); }
};

class RemoteShellWindowsContentsRequestMessage : public RemoteShellMessage {
public:
    explicit RemoteShellWindowsContentsRequestMessage(const StringMap& data)
        : RemoteShellMessage(kRemoteShellWindowsContentsRequest, data)
    {
    }
    // 0:0:0 when the key is missing.
    mrs::RAddress getResponseAddress() const;
};

class RemoteShellExecuteNamedActionMessage : public RemoteShellMessage {
public:
    explicit RemoteShellExecuteNamedActionMessage(const StringMap& data)
        : RemoteShellMessage(kRemoteShellExecuteNamedAction, data)
    {
    }
    std::string getNamedAction() const { return getString("namedAction"); }
};

class RemoteShellConnectionStatusMessage : public RemoteShellMessage {
public:
    explicit RemoteShellConnectionStatusMessage(const StringMap& data)
        : RemoteShellMessage(kRemoteShellConnectionStatus, data)
    {
    }
    explicit RemoteShellConnectionStatusMessage(int status);
    int getStatus() const;
};

using RemoteShellMessagePtr = std::shared_ptr<RemoteShellMessage const>;

// Largest payload a frame may announce.
constexpr uint64_t kRemoteShellMaxPayload = 1048576;
// Longest type or length text: a text before a ":" that runs longer can be
// no frame the encoder writes (a 64-bit number has at most 20 digits).
constexpr size_t kRemoteShellMaxHeaderField = 20;

std::string encodeRemoteShellMessage(const RemoteShellMessage& message);
// The same frame, escaped straight into buffer behind room for its header,
// which is written in front of it once the payload's length is known: no
// copy of the payload. The view is into buffer.
std::string_view encodeRemoteShellMessage(const RemoteShellMessage& message, std::string& buffer);

// 0: one frame consumed (message set, or left null for an unknown type; the
// bytes after the frame go to remainder); 1: incomplete (remainder = the
// whole input); -1: undecodable (message and remainder untouched).
int decodeRemoteShellMessage(const std::string& input, RemoteShellMessagePtr& message, std::string& remainder);

namespace remote_shell {
// The same decoding on a view: consumed is the frame's length on 0.
int decodeFrame(std::string_view input, RemoteShellMessagePtr& message, size_t& consumed);
} // namespace remote_shell

// The decoder of one stream: keeps the bytes of a frame that has not fully
// arrived. After a failure it holds nothing and reports failed(): the
// stream is out of step and its owner ends it.
class RemoteShellMessageDecoder {
public:
    RemoteShellMessageDecoder() = default;
    RemoteShellMessageDecoder(const RemoteShellMessageDecoder&) = delete;
    RemoteShellMessageDecoder& operator=(const RemoteShellMessageDecoder&) = delete;

    // The next message from the pending bytes and input; null when none is
    // complete, on a frame of unknown type, or on a failure.
    RemoteShellMessagePtr decodeSingle(std::string_view input);
    // Every message the chunk completes, in stream order; stops at the first
    // call that gives none.
    std::vector<RemoteShellMessagePtr> decodeAll(std::string_view chunk);

    bool failed() const { return failed_; }
    size_t pendingSize() const { return pending_.size() - offset_; }

private:
    std::string pending_;
    size_t offset_ = 0; // bytes of pending_ already consumed
    bool failed_ = false;
};
