// The engine's threads: the listen thread, the request thread, and the
// registered transfer threads (listing, sending, receiving, deleting).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "misc/util/AThread.h"
#include "misc/util/CConditionVariable.h"
#include "misc/util/CMutex.h"
#include "misc/util/escaped_map.h"
#include "router/RAddress.h"

namespace mrs {
class CByteStream;
class CStream;
}  // namespace mrs

namespace FileTransferService2 {

class AFileTransferService;

constexpr size_t kThreadStackSize = 4194304;

// The public state of one transfer, copied out by getTransferInfo.
struct RTransferInfo {
    // 0 send, 1 receive and listing, 2 delete responder, 3 delete requester.
    int32_t direction = 1;
    std::string localDestination;   // a receive's save-to path
    std::string remoteDestination;  // a send's destination on the other side
    StringMap info;
    // Progress: the threads keep these current under their own lock.
    int32_t fileCount = 0;
    int32_t currentFileIndex = 0;
    std::string currentFile;         // the local file of the current entry
    std::string currentDestination;  // its path on the other side
    int64_t totalBytes = 0;
    int64_t currentFileSize = 0;
    int64_t currentFileDone = 0;
    int64_t totalDone = 0;
    int32_t transferRate = 0;  // bytes per second
};

class ATransferThread : public AThread {
public:
    static constexpr int kRateRing = 64;

    // The third flag chooses the compressing byte stream; impersonation does
    // nothing on this platform, so it has no flag.
    ATransferThread(AFileTransferService* engine, const StringMap& info, bool enableResume,
                    bool overwriteWithoutPrompting, bool compress);
    ~ATransferThread() override;

    // Every stop request: the thread's own cancel flag (the one its stream
    // calls see) first, then AThread's stop flag.
    void requestStop();
    // What stream calls are given; set only through requestStop.
    const bool* cancelFlag() const { return &cancel_; }
    bool cancelled() const;
    // What ends a walk early: a stop request, or the peer's end queued on
    // its stream (behind the last data a compressed stream sends), which
    // nothing announces while no read is made. Its cost does not grow with
    // what is queued, and a walk run apart asks it from its own thread too.
    bool stoppedOrPeerGone(mrs::CStream& stream) const;

    // Feeds the rate meter and counts the bytes as done in the current file
    // and in the transfer.
    void addTransferredBytes(uint64_t count);
    // Progress bookkeeping: the totals (nothing done yet), the current entry
    // (nothing of it done yet), bytes done without feeding the rate (a resume
    // offset), and the index moved on by one (a receiver's next command).
    void setProgressTotals(int32_t fileCount, int64_t totalBytes, int32_t firstIndex = 0);
    void setCurrentEntry(int32_t index, const std::string& local, const std::string& remote, int64_t size);
    void addDoneWithoutRate(int64_t count);
    void nextProgressIndex();
    // A new transfer: bytes since mark 0, the mark now (ring and count stay).
    void resetRateMeter();
    int32_t currentRate();

    int32_t getHandle() const { return handle_.load(); }
    RTransferInfo& transferInfo() { return info_; }
    bool keepPartial() const { return keepPartial_.load(); }
    bool enableResume() const { return enableResume_; }
    bool overwriteWithoutPrompting() const { return overwriteWithoutPrompting_; }
    bool compress() const { return compress_; }
    int32_t pendingAcknowledgements() const { return pendingAcks_.load(); }
    AFileTransferService* engine() const { return engine_; }

    int32_t lastUploadAnswer = 1;
    int32_t lastDownloadAnswer = 1;

protected:
    friend class AFileTransferService;
    // A registered class's destructor: stop, the class's timed wait, the
    // handle unregistered, then a join without limit, so that nothing the
    // body uses goes while it runs.
    void finishRegistered(const char* className, int waitMs);
    void registerSelf();
    // Wraps the stream in the byte stream the compress flag chooses.
    std::unique_ptr<mrs::CByteStream> makeByteStream(const std::shared_ptr<mrs::CStream>& stream, bool inflate,
                                                     bool deflate);

    RTransferInfo info_;
    CMutex threadLock_{true};
    CConditionVariable wakeUp_;
    int32_t overwriteAnswer_ = 0;  // under threadLock_
    std::atomic<int32_t> pendingAcks_{0};
    std::atomic<bool> keepPartial_{false};
    AFileTransferService* engine_;
    bool enableResume_;
    bool overwriteWithoutPrompting_;
    bool compress_;
    // The rate meter, under threadLock_.
    int32_t rateSamples_ = 0;
    uint64_t bytesSinceMark_ = 0;
    int64_t mark_ = 0;
    int32_t ringPosition_ = 0;
    uint64_t rateRing_[kRateRing] = {};
    std::atomic<int32_t> handle_{-1};

private:
    bool cancel_ = false;  // written with an atomic store only
};

class CListenThread : public AThread {
public:
    explicit CListenThread(AFileTransferService* engine) : engine_(engine) {}
    ~CListenThread() override;
    void main() override;

private:
    AFileTransferService* engine_;
};

class CHandleRequestThread : public ATransferThread {
public:
    CHandleRequestThread(AFileTransferService* engine, std::shared_ptr<mrs::CStream> stream);
    ~CHandleRequestThread() override;
    void main() override;

    // One request's whole handling on the given payload (also the fuzz
    // target's entry); the stream is this thread's.
    void handleRequest(const std::string& payload);

    void handleGetDirectoryListing(const std::string& path, mrs::CByteStream& stream, const std::string& token);

private:
    bool reply(const std::string& payload);
    void handleMkdir(const StringMap& request);
    void handleRename(const StringMap& request);
    void handleAnonymousFile(const StringMap& request);
    // Starts, waits for and destroys a responder-side transfer thread.
    void runTransfer(ATransferThread* thread);

    std::shared_ptr<mrs::CStream> stream_;
};

class CGetDirectoryListingThread : public ATransferThread {
public:
    CGetDirectoryListingThread(AFileTransferService* engine, std::shared_ptr<mrs::CStream> stream,
                               const std::string& path, const StringMap& info);
    ~CGetDirectoryListingThread() override;
    void main() override;

private:
    std::shared_ptr<mrs::CStream> stream_;
    std::string path_;
};

class CDeleteFilesRequesterThread : public ATransferThread {
public:
    CDeleteFilesRequesterThread(AFileTransferService* engine, std::shared_ptr<mrs::CStream> stream,
                                std::vector<std::string> paths, const StringMap& info);
    ~CDeleteFilesRequesterThread() override;
    void main() override;

private:
    std::shared_ptr<mrs::CStream> stream_;
    std::vector<std::string> paths_;
};

// The deletion's expansion of name beneath dirFd (path: its requested
// path), as the paths it would delete, folders after their contents; whole
// is false when stopped() held before a folder, or while it waited for a
// walk slot. For tests: the responder expands the same way.
std::vector<std::string> expandForDeletion(int dirFd, const std::string& name, const std::string& path,
                                           const std::function<bool()>& stopped, bool& whole);

class CDeleteFilesResponderThread : public ATransferThread {
public:
    CDeleteFilesResponderThread(AFileTransferService* engine, std::shared_ptr<mrs::CStream> stream,
                                std::vector<std::string> paths, const std::string& token, const StringMap& info);
    ~CDeleteFilesResponderThread() override;
    void main() override;

private:
    std::shared_ptr<mrs::CStream> stream_;
    std::vector<std::string> paths_;
    std::string token_;
};

class CSendFilesThread : public ATransferThread {
public:
    CSendFilesThread(AFileTransferService* engine, std::shared_ptr<mrs::CStream> stream,
                     std::vector<std::string> files, const std::string& destination, const StringMap& info,
                     bool enableResume, bool overwriteWithoutPrompting, bool preserveFileInfo,
                     const std::string& localToken, bool compress);
    ~CSendFilesThread() override;
    void main() override;

    const std::vector<std::string>& files() const { return files_; }
    const std::string& localToken() const { return localToken_; }
    bool preserveFileInfo() const { return preserveFileInfo_; }

private:
    std::shared_ptr<mrs::CStream> stream_;
    std::vector<std::string> files_;
    std::string localToken_;
    bool preserveFileInfo_;
};

class CReceiveFilesThread : public ATransferThread {
public:
    CReceiveFilesThread(AFileTransferService* engine, std::shared_ptr<mrs::CStream> stream,
                        const mrs::RAddress& relay, const std::string& saveToPath, const StringMap& info,
                        bool enableResume, bool overwriteWithoutPrompting, const std::string& localToken,
                        bool compress);
    ~CReceiveFilesThread() override;
    void main() override;

    const mrs::RAddress& relay() const { return relay_; }
    const std::string& localToken() const { return localToken_; }

private:
    std::shared_ptr<mrs::CStream> stream_;
    mrs::RAddress relay_;
    std::string localToken_;
};

}  // namespace FileTransferService2
