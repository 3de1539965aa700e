// The file-transfer engine: its stream listener and listen thread, the
// registry of transfer threads, security tokens and their path policy,
// anonymous shares, and the event operations a service overrides.
#pragma once

#include <cstdint>
#include <functional>
#include <sys/stat.h>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "filetransfer/PathBeneath.h"
#include "filetransfer/TransferThreads.h"
#include "misc/util/CMutex.h"
#include "misc/util/CPath.h"
#include "misc/util/PlatformFactory.h"
#include "misc/util/escaped_map.h"
#include "router/RAddress.h"

namespace mrs {
class CMailbox;
class CMessageRouterCluster;
class CStream;
class CStreamListener;
class IStreamFactory;
}  // namespace mrs

namespace FileTransferService2 {

// One entry of a walk: its name in its folder and that folder's index in
// the same list (kStart for where the walk began, whose path is the one it
// was given), so that what a walk keeps grows with its entries, not with the
// length of their paths.
struct WalkedEntry {
    static constexpr size_t kStart = SIZE_MAX;
    size_t folder = kStart;
    std::string name;
    // A folder below the start: its path ends with "/".
    bool slash = false;
    // As AFileTransferService::collectBeneath's faults.
    int fault = 0;
    // Its own status (0 where it could not be read) and, for a file, its size.
    mode_t mode = 0;
    int64_t size = 0;
};

// The path of entries[index] in a list of walked entries (anything with
// folder, name and slash as WalkedEntry's), the first one of its walk
// named start: each folder's path, "/" unless it ends in one, the name, and
// "/" after a folder's.
template <class Entry>
std::string pathInWalk(const std::string& start, const std::vector<Entry>& entries, size_t index)
{
    std::vector<const Entry*> chain;
    for (size_t i = index; entries[i].folder != WalkedEntry::kStart; i = entries[i].folder)
        chain.push_back(&entries[i]);
    std::string path = start;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (path.empty() || path.back() != '/')
            path += '/';
        path += (*it)->name;
        if ((*it)->slash)
            path += '/';
    }
    return path;
}

// What the engine needs of the router: listeners, outgoing streams and the
// nodes' session values.
class EngineStreams {
public:
    virtual ~EngineStreams() = default;
    virtual std::shared_ptr<mrs::CStreamListener> createStreamListener(uint32_t handlerID) = 0;
    // A listener that a peer on the given node can reach (a receiver's data
    // stream); one router on its own has no nodes to choose from.
    virtual std::shared_ptr<mrs::CStreamListener> createStreamListenerForNode(uint32_t /*nodeID*/)
    {
        return createStreamListener(0);
    }
    virtual std::shared_ptr<mrs::CStream> createStream(const mrs::RAddress& address, int timeoutMs) = 0;
    virtual std::string getSessionValue(uint32_t nodeID, const std::string& key) = 0;
    // A mailbox on the given node (a relay permit's answer comes to it).
    virtual std::shared_ptr<mrs::CMailbox> createMailbox(uint32_t /*nodeID*/) { return nullptr; }
};

std::unique_ptr<EngineStreams> clusterStreams(mrs::CMessageRouterCluster& cluster);
// One router on its own (no session values): the tests and the fuzz target.
std::unique_ptr<EngineStreams> routerStreams(mrs::IStreamFactory& router);

// A shared path as it was resolved when its token was made.
struct SharedRoot {
    bool directory = false;
    // The directory that admits: the shared directory itself, a shared
    // file's directory, "/" for a share of everything.
    DirectoryId id;
    // A shared file's own identity (zero for a directory).
    DirectoryId file;
};

struct SecurityToken {
    int64_t expiry = 0;  // monotonic seconds; valid while now is below it
    bool download = false;
    bool upload = false;
    bool remove = false;
    std::vector<std::string> paths;  // canonical; "" admits every path
    std::vector<SharedRoot> roots;   // one for each of paths
};

struct AnonymousShare {
    std::vector<std::string> paths;
    int64_t expiry = 0;  // monotonic seconds; below 1 never expires
};

class AFileTransferService {
public:
    // Most request threads running at once; a stream beyond it is closed.
    static constexpr size_t kMaxRequestThreads = 32;

    explicit AFileTransferService(mrs::CMessageRouterCluster& cluster,
                                  std::shared_ptr<PlatformFactory> paths = std::make_shared<PlatformFactory>());
    explicit AFileTransferService(std::unique_ptr<EngineStreams> streams,
                                  std::shared_ptr<PlatformFactory> paths = std::make_shared<PlatformFactory>());
    // A subclass whose event operations or seams use its own members calls
    // shutdown() in its own destructor: threads may still call them here.
    virtual ~AFileTransferService();
    AFileTransferService(const AFileTransferService&) = delete;
    AFileTransferService& operator=(const AFileTransferService&) = delete;

    // ---- event operations (do nothing; the prompts answer false) ----------
    virtual void onUploadTransferStarted(int32_t handle, const std::vector<std::string>& sources);
    virtual void onUploadFileStarted(int32_t handle);
    virtual bool onUploadOverwritePrompt(int32_t handle, const std::string& localPath, const std::string& remoteName,
                                         const std::string& remoteSize, const std::string& remoteDate);
    virtual void onUploadFileEnded(int32_t handle, const std::string& reason, const StringMap& values,
                                   const std::string& detail);
    virtual void onUploadTransferEnded(int32_t handle, const std::string& reason, bool hadErrors);
    virtual void onDownloadTransferStarted(int32_t handle, const std::vector<std::string>& destinations,
                                           const std::vector<std::string>& sources);
    virtual void onDownloadFileStarted(int32_t handle);
    virtual bool onDownloadOverwritePrompt(int32_t handle, const std::string& localPath,
                                           const std::string& remoteName, const std::string& remoteSize,
                                           const std::string& remoteDate);
    virtual void onDownloadFileEnded(int32_t handle, const std::string& reason, const StringMap& values,
                                     const std::string& detail);
    virtual void onDownloadTransferEnded(int32_t handle, const std::string& reason, bool hadErrors);
    virtual void onTempFileCreated(int32_t handle, const std::string& path);
    virtual void onTempFileDeleted(int32_t handle, const std::string& path);
    virtual void onDeleteOperationStarted(int32_t handle, const std::vector<std::string>& paths);
    virtual void onFileDeleted(int32_t handle, const std::string& failureReason);
    virtual void onDeleteOperationEnded(int32_t handle, const std::string& reason, bool hadErrors);
    virtual void onDirectoryListingStarted(int32_t handle, const std::string& path, uint32_t count);
    virtual void onDirectoryListingEntries(int32_t handle, const std::vector<std::string>& entries, uint32_t total,
                                           uint32_t soFar);
    virtual void onDirectoryListingEnded(int32_t handle, const std::string& reason, const std::string& detail);

    // Stops every thread; the destructor's first step, callable earlier.
    void shutdown();

    // ---- registry -----------------------------------------------------------
    int32_t registerTransferThread(ATransferThread* thread);
    void unregisterTransferThread(int32_t handle);
    bool getTransferInfo(int32_t handle, RTransferInfo& out);
    void cancelTransfer(int32_t handle, bool keepPartial);
    int32_t waitForUploadOverwriteAnswer(ATransferThread* thread, int32_t handle, const std::string& localPath,
                                         const std::string& remoteName, const std::string& remoteSize,
                                         const std::string& remoteDate);
    int32_t waitForDownloadOverwriteAnswer(ATransferThread* thread, int32_t handle, const std::string& localPath,
                                           const std::string& remoteName, const std::string& remoteSize,
                                           const std::string& remoteDate);
    void answerOverwritePrompt(int32_t handle, int32_t answer);
    void deliverListingEntries(ATransferThread* thread, int32_t handle, bool wait,
                               const std::vector<std::string>& entries, uint32_t total, uint32_t soFar);
    void acknowledgeListingEntries(int32_t handle);

    // ---- tokens and path policy ---------------------------------------------
    std::string createSecurityToken(bool download, bool upload, bool remove, const std::vector<std::string>& paths,
                                    int64_t lifetimeSeconds);
    bool verifySecurityToken(const std::string& token, bool needDownload, bool needUpload, bool needDelete);
    bool isPathAllowedByToken(const std::string& token, const std::string& path);
    // The admitted real path and the root that admitted it; not admitted
    // when the token refuses the path.
    Admission admitPath(const std::string& token, const std::string& path);
    // Where a path's last name is looked at without following it: the
    // admission of its parent and the name, or for a path that admits only
    // itself by its real name (a shared directory, a singly shared file)
    // its own, split the same way (name "." for a directory; a shared
    // file's keeps fileOnly). Not admitted for a relative path, a last name
    // "." or "..", a NUL, or anything below a singly shared file.
    Admission admitEntry(const std::string& token, const std::string& path, std::string& name);
    // A copy of a token's record; false when absent.
    bool findToken(const std::string& token, SecurityToken& out);
    // Appends (root, path) for the path and, for a directory, everything
    // below it; links are not followed.
    void collectFiles(const std::string& root, const std::string& path,
                      std::vector<std::pair<std::string, std::string>>& out, bool directoriesLast);
    // The same walk beneath an open directory, from its entry `name` (named
    // `path`). A directory that is listed but not walked is one entry with
    // a fault: kWalkTooDeep kMaxWalkDepth levels below name, kWalkTooLong
    // where a path below it could pass kMaxWalkedPath, else the error
    // number of a directory that could not be opened; with faults, each
    // entry's (0 for the rest). At most WalkSlot::kWalksAtOnce walks run at
    // once; the others wait their turn.
    static void collectBeneath(int dirFd, const std::string& name, const std::string& root, const std::string& path,
                               std::vector<std::pair<std::string, std::string>>& out, bool directoriesLast,
                               std::vector<int>* faults = nullptr);
    // That walk, each entry kept as its name and the index of its folder's
    // entry (its path is built when it is needed: pathInWalk), in the order
    // found, a folder before what it holds. It takes a walk slot, waiting
    // for one until stopped() (see WalkSlot), and asks stopped() again
    // before it opens each folder; false when it stopped (out is then not
    // the whole tree). apart: run apart (runWalkApart), so that a walk the
    // kernel holds is given up at the stop and left to end by itself; out
    // is then left as it was, and stopped must be safe to ask from the
    // walk's thread too.
    static bool walkBeneath(int dirFd, const std::string& name, const std::string& path,
                            std::vector<WalkedEntry>& out, const std::function<bool()>& stopped = {},
                            bool apart = false);
    static constexpr int kWalkTooDeep = -1;
    static constexpr int kWalkTooLong = -2;
    // How long a walked path may be: what the kernel takes (PATH_MAX with
    // its NUL), which a protocol line also carries.
    static constexpr size_t kMaxWalkedPath = 4095;
    // Whether a folder named path is walked: every name below it (NAME_MAX
    // at most) leaves a path within kMaxWalkedPath.
    static bool walksBelow(const std::string& path);
    // How deep a walk goes: each level holds a stack frame and a descriptor.
    static constexpr int kMaxWalkDepth = 256;

    // The random part of tokens: 64 bits from the system generator.
    static std::string makeRandomPart();

    // The user's documents, desktop and home folders (a seam for tests).
    virtual std::vector<std::pair<std::string, CPath>> specialFolders();
    // Called with every transfer thread before it starts (a seam for tests).
    virtual void transferThreadCreated(ATransferThread* thread);

    // ---- anonymous shares --------------------------------------------------------
    std::string shareFilesAnonymously(const std::vector<std::string>& files, uint32_t lifetimeSeconds);
    std::string shareFilesAnonymouslyWithToken(const std::vector<std::string>& files, const std::string& token,
                                               uint32_t lifetimeSeconds);
    void purgeExpiredAnonymousShares();
    size_t anonymousShareCount();

    // ---- requests to a remote engine (0 or false: nothing was started) -------------
    int32_t startGetDirectoryListing(const std::string& path, const mrs::RAddress& address, const std::string& token,
                                     std::string& error);
    int32_t startDeleteFiles(const std::vector<std::string>& paths, const mrs::RAddress& address,
                             const std::string& token, const StringMap& info);
    int32_t startUploadFiles(const std::vector<std::string>& files, const std::string& destination,
                             const mrs::RAddress& address, const std::string& token, const std::string& localToken,
                             const StringMap& info, bool enableResume, bool overwriteWithoutPrompting,
                             bool preserveFileInfo);
    int32_t startAnonymousDownload(const std::string& destination, const mrs::RAddress& address,
                                   const std::string& downloadToken, const StringMap& info, bool enableResume,
                                   bool overwriteWithoutPrompting, bool compress);
    int32_t startDownloadFiles(const std::vector<std::string>& files, const std::string& destination,
                               const mrs::RAddress& address, const std::string& token, const std::string& localToken,
                               const StringMap& info, bool enableResume, bool overwriteWithoutPrompting,
                               bool preserveFileInfo);
    bool makeRemoteDirectory(const std::string& path, const mrs::RAddress& address, const std::string& token,
                             std::string& error);
    bool renameRemote(const std::string& path, const std::string& newName, const mrs::RAddress& address,
                      const std::string& token, std::string& error, std::string& newPath);
    // The content relay of a node's downloads; 0:0:0 when none is in use.
    mrs::RAddress relayAddress(uint32_t nodeID);

    // A number unique to this engine in the process (the lock keys' prefix).
    uint64_t instanceNumber() const { return instance_; }

    // ---- what the threads and the owner read ----------------------------------
    const mrs::RAddress& getListenerAddress() const { return listenerAddress_; }
    const std::shared_ptr<mrs::CStreamListener>& getListener() const { return listener_; }
    EngineStreams& streams() { return *streams_; }
    CMutex& lock() { return lock_; }
    size_t threadListSize();
    size_t registrySize();
    // The listen thread's pass: every finished thread in the list reaped.
    void reapFinishedThreads();
    // Appends a started thread to the list (a request thread only while
    // fewer than kMaxRequestThreads run); false when refused.
    bool addRequestThread(std::unique_ptr<CHandleRequestThread> thread);
    void addThread(std::unique_ptr<ATransferThread> thread);
    bool lookUpAnonymousShare(const std::string& token, AnonymousShare& out, bool& expired);

protected:
    std::map<std::string, AnonymousShare> anonymousShares_;  // under lock_

private:
    void startListening();
    // A usable stream to address with the request written, or none.
    std::shared_ptr<mrs::CStream> openRequest(const mrs::RAddress& address, const StringMap& request,
                                              bool& connected);
    // Registers, lists and starts a thread built under the lock.
    int32_t launch(std::unique_ptr<ATransferThread> thread);
    int32_t waitForOverwriteAnswer(ATransferThread* thread, bool prompted);

    uint64_t instance_;
    std::unique_ptr<EngineStreams> streams_;
    std::shared_ptr<PlatformFactory> paths_;
    std::shared_ptr<mrs::CStreamListener> listener_;
    mrs::RAddress listenerAddress_;
    CMutex lock_{true};
    std::map<std::string, SecurityToken> tokens_;
    std::unique_ptr<CListenThread> listenThread_;
    int32_t nextHandle_ = 1;
    std::map<int32_t, ATransferThread*> registry_;
    std::vector<std::unique_ptr<ATransferThread>> threads_;
};

// The path on the remote side of a local file being sent.
std::string calculateRemotePath(const std::string& sourceRoot, const std::string& sourcePath,
                                const std::string& destination, const std::string& destinationKind,
                                const std::string& remoteFileSystem);

}  // namespace FileTransferService2
