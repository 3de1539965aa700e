// Records a shell's output and terminal sizes to a log mailbox on the
// appliance when the appliance asks for the session to be recorded.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "misc/util/OpaqueType.h"
#include "misc/util/escaped_map.h"
#include "remote_shell/ShellCommandObserver.h"
#include "router/RAddress.h"

class AMasterGatewaySessionClient;

namespace mrs {
class CMailbox;
}

// What the log session needs of the support session.
class ShellLogLink {
public:
    virtual ~ShellLogLink() = default;
    virtual std::string sessionKey() = 0;
    // A request to the primary's brain and its reply (session key checked).
    virtual bool requestFromBrain(const std::string& service, StringMap& request, StringMap& reply,
                                  int timeoutMs) = 0;
    // The same to the brain of a cluster node.
    virtual bool requestFromNodeBrain(int32_t node, const std::string& service, StringMap& request,
                                      StringMap& reply, int timeoutMs) = 0;
    virtual bool sendToNode(int32_t node, const std::string& service, const StringMap& values, int timeoutMs) = 0;
    // A mailbox on the router of the address's node; none when there is none.
    virtual std::shared_ptr<mrs::CMailbox> createMailboxForAddress(const mrs::RAddress& address) = 0;
};

// The link over the support session and its router cluster.
class GatewayShellLogLink : public ShellLogLink {
public:
    explicit GatewayShellLogLink(AMasterGatewaySessionClient* client)
        : client_(client)
    {
    }
    std::string sessionKey() override;
    bool requestFromBrain(const std::string& service, StringMap& request, StringMap& reply, int timeoutMs) override;
    bool requestFromNodeBrain(int32_t node, const std::string& service, StringMap& request, StringMap& reply,
                              int timeoutMs) override;
    bool sendToNode(int32_t node, const std::string& service, const StringMap& values, int timeoutMs) override;
    std::shared_ptr<mrs::CMailbox> createMailboxForAddress(const mrs::RAddress& address) override;

private:
    AMasterGatewaySessionClient* client_;
};

class ShellLogSession {
public:
    using ConferenceKey = OpaqueType<std::string, ConferenceKeyTag>;
    using ClientId = OpaqueType<int, ClientIdTag>;
    static constexpr size_t kMaxRecordBytes = 8192;
    static constexpr int kWriteTimeoutMs = 4000;
    // A failing write is tried again after a pause that doubles up to this.
    static constexpr int kMaxRetryPauseMs = 1000;

    // Asks the appliance whether to record and starts the log; throws
    // std::runtime_error "failed to create logging mechanism (N)".
    ShellLogSession(ShellLogLink& link, const ConferenceKey& conferenceKey, ClientId repNumber,
                    const mrs::RAddress& nodeAddress);
    ~ShellLogSession();
    ShellLogSession(const ShellLogSession&) = delete;
    ShellLogSession& operator=(const ShellLogSession&) = delete;

    void recordOutput(const char* bytes, size_t length);
    void recordWindowSize(int rows, int columns);
    void stopLog();

    bool isRecording() const { return mailbox_ != nullptr; }
    // Set once output could not be recorded (the writer was stopped or the
    // log's node went away with records left unwritten).
    bool recordingLost() const { return lost_.load(); }
    mrs::RAddress logAddress() const;

private:
    ShellLogLink& link_;
    ConferenceKey conferenceKey_;
    mrs::RAddress nodeAddress_;
    std::shared_ptr<mrs::CMailbox> mailbox_;
    std::atomic<bool> lost_{false};
    bool stopped_ = false;
};

class RemoteShellRecorder : public ShellCommandObserver {
public:
    // Throws what the log session throws.
    RemoteShellRecorder(AMasterGatewaySessionClient* client, const ShellLogSession::ConferenceKey& conferenceKey,
                        ShellLogSession::ClientId repNumber, const mrs::RAddress& nodeAddress);
    // The same over a link of the caller's (kept by the caller).
    RemoteShellRecorder(ShellLogLink& link, const ShellLogSession::ConferenceKey& conferenceKey,
                        ShellLogSession::ClientId repNumber, const mrs::RAddress& nodeAddress);
    ~RemoteShellRecorder() override;

    void onShellOutput(RemoteShellProcess*, std::shared_ptr<const std::string> chunk) override;
    void onWindowSizeChanged(RemoteShellProcess*, int rows, int columns) override;

    ShellLogSession* session() const { return session_.get(); }

private:
    std::unique_ptr<ShellLogLink> ownLink_;
    std::unique_ptr<ShellLogSession> session_;
    bool endedShell_ = false;
};
