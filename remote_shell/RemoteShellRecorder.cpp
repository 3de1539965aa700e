#include "remote_shell/RemoteShellRecorder.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "logging/blog.h"
#include "misc/util/AThread.h"
#include "remote_shell/RemoteShellProcess.h"
#include "router/CMailbox.h"
#include "session/AMasterGatewaySessionClient.h"
#include "session/IMessageRouterCluster.h"

namespace {

constexpr const char* kService = "SupportDesk";

bool stopRequested()
{
    const AThread* self = AThread::currentThread();
    return self != nullptr && self->isStopping();
}

} // namespace

std::string GatewayShellLogLink::sessionKey() { return client_->getSessionKey(); }

bool GatewayShellLogLink::requestFromBrain(const std::string& service, StringMap& request, StringMap& reply,
                                           int timeoutMs)
{
    std::string replyService;
    return client_->sendMessageToBrainAndWaitForResponse(service, request, replyService, reply, timeoutMs, true, true);
}

bool GatewayShellLogLink::requestFromNodeBrain(int32_t node, const std::string& service, StringMap& request,
                                               StringMap& reply, int timeoutMs)
{
    std::string replyService;
    return client_->sendMessageToNodeBrainAndWaitForResponse(node, service, request, replyService, reply, timeoutMs,
                                                             true);
}

bool GatewayShellLogLink::sendToNode(int32_t node, const std::string& service, const StringMap& values, int timeoutMs)
{
    return client_->sendMessageToNode(node, service, values, timeoutMs);
}

std::shared_ptr<mrs::CMailbox> GatewayShellLogLink::createMailboxForAddress(const mrs::RAddress& address)
{
    mrs::IMessageRouterCluster* cluster = client_->getCluster();
    if (cluster == nullptr)
        return nullptr;
    return cluster->createMailboxForAddress(address);
}

ShellLogSession::ShellLogSession(ShellLogLink& link, const ConferenceKey& conferenceKey, ClientId repNumber,
                                 const mrs::RAddress& nodeAddress)
    : link_(link)
    , conferenceKey_(conferenceKey)
    , nodeAddress_(nodeAddress)
{
    StringMap info{{"action", "RequestShellRecorderInfo"},
                   {"gskey", link_.sessionKey()},
                   {"ckey", conferenceKey_.toString()},
                   {"rep_gsnumber", repNumber.toString()},
                   {"clusterNodeAddress", nodeAddress_.toString()}};
    StringMap infoReply;
    if (!link_.requestFromBrain(kService, info, infoReply, 15000)) {
        BLOG_PRINTF(BC_RS, BL_ERROR, "failed to receive response from server when requesting recorderInfo\n");
        throw std::runtime_error("failed to create logging mechanism (1)");
    }
    StringMap start{{"action", "StartRemoteShellLog"},
                    {"gskey", link_.sessionKey()},
                    {"recorderInfo", infoReply["recorderInfo"]}};
    StringMap startReply;
    if (!link_.requestFromNodeBrain(static_cast<int32_t>(nodeAddress_.nodeID), kService, start, startReply, 10000)) {
        BLOG_PRINTF(BC_RS, BL_ERROR, "failed to receive response from server when starting a remote shell log\n");
        throw std::runtime_error("failed to create logging mechanism (4)");
    }
    const std::string success = startReply["success"];
    if (success == "-1")
        return;
    if (success != "1") {
        BLOG_PRINTF(BC_RS, BL_INFO, "the server reported an error when starting a remote shell log\n");
        throw std::runtime_error("failed to create logging mechanism (3)");
    }
    const std::string addressText = startReply["logAddress"];
    const mrs::RAddress logAddress(addressText);
    std::shared_ptr<mrs::CMailbox> mailbox = link_.createMailboxForAddress(logAddress);
    if (!mailbox) {
        BLOG_PRINTF(BC_RS, BL_ERROR, "failed to create a mailbox for logging to address: %s\n", addressText.c_str());
        throw std::runtime_error("failed to create logging mechanism (2)");
    }
    // Recorded output never reaches the router's payload lines.
    mailbox->payloadLoggable.store(false);
    mailbox->setPeerAddress(logAddress);
    mailbox_ = std::move(mailbox);
}

ShellLogSession::~ShellLogSession() = default;

mrs::RAddress ShellLogSession::logAddress() const { return mailbox_ ? mailbox_->getPeerAddress() : mrs::RAddress(); }

void ShellLogSession::recordOutput(const char* bytes, size_t length)
{
    if (!mailbox_)
        return;
    const mrs::RAddress destination = mailbox_->getPeerAddress();
    static constexpr char kOutputRecord = 'D';
    for (size_t offset = 0; offset < length; offset += kMaxRecordBytes) {
        const size_t n = std::min(kMaxRecordBytes, length - offset);
        int pauseMs = 0;
        for (;;) {
            if (stopRequested() || !mailbox_->hasRouter()) {
                // What is left of this output cannot be recorded.
                lost_.store(true);
                return;
            }
            // The record byte and the output go into the frame as one
            // payload: the output is copied once, by the mailbox.
            if (mailbox_->write(destination, &kOutputRecord, 1, bytes + offset, n, kWriteTimeoutMs) > 0)
                break;
            // A write that keeps failing backs off instead of spinning; the
            // pause is cut into slices so that a stop is seen soon.
            pauseMs = pauseMs == 0 ? 10 : std::min(pauseMs * 2, kMaxRetryPauseMs);
            for (int slept = 0; slept < pauseMs && !stopRequested(); slept += 10)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

void ShellLogSession::recordWindowSize(int rows, int columns)
{
    if (!mailbox_)
        return;
    // The numbers as the viewers' size message carries them.
    const std::string record = "W" + mapToEscapedString({{"columns", std::to_string(static_cast<uint32_t>(columns))},
                                                         {"lines", std::to_string(static_cast<uint32_t>(rows))}});
    mailbox_->write(mailbox_->getPeerAddress(), record, kWriteTimeoutMs);
}

void ShellLogSession::stopLog()
{
    if (!mailbox_ || stopped_)
        return;
    stopped_ = true;
    const mrs::RAddress address = mailbox_->getPeerAddress();
    try {
        link_.sendToNode(static_cast<int32_t>(address.nodeID), kService,
                         {{"action", "StopRemoteShellLog"}, {"gskey", link_.sessionKey()}, {"logAddress", address.toString()}},
                         500);
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_RS, BL_WARNING, "ignoring exception when stopping log -- %s\n", e.what());
    }
}

RemoteShellRecorder::RemoteShellRecorder(AMasterGatewaySessionClient* client,
                                         const ShellLogSession::ConferenceKey& conferenceKey,
                                         ShellLogSession::ClientId repNumber, const mrs::RAddress& nodeAddress)
    : ownLink_(std::make_unique<GatewayShellLogLink>(client))
    , session_(std::make_unique<ShellLogSession>(*ownLink_, conferenceKey, repNumber, nodeAddress))
{
}

RemoteShellRecorder::RemoteShellRecorder(ShellLogLink& link, const ShellLogSession::ConferenceKey& conferenceKey,
                                         ShellLogSession::ClientId repNumber, const mrs::RAddress& nodeAddress)
    : session_(std::make_unique<ShellLogSession>(link, conferenceKey, repNumber, nodeAddress))
{
}

RemoteShellRecorder::~RemoteShellRecorder()
{
    if (session_)
        session_->stopLog();
    session_.reset();
}

void RemoteShellRecorder::onShellOutput(RemoteShellProcess* process, std::shared_ptr<const std::string> chunk)
{
    if (!session_ || !chunk)
        return;
    session_->recordOutput(chunk->data(), chunk->size());
    // The appliance asked for a recording: a shell whose output can no
    // longer be recorded ends (its hub then stops the viewers).
    if (session_->recordingLost() && process != nullptr && !endedShell_) {
        endedShell_ = true;
        BLOG_PRINTF(BC_RS, BL_ERROR, "shell output could not be recorded -- ending the shell\n");
        process->stop();
    }
}

void RemoteShellRecorder::onWindowSizeChanged(RemoteShellProcess*, int rows, int columns)
{
    if (session_)
        session_->recordWindowSize(rows, columns);
}
