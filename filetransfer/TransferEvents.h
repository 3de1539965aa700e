// Scope objects that report a listing, a transfer, a file and a deletion
// through the engine's event operations: the ended event is raised once, on
// every way out of the scope, exceptions included. Also the process-wide
// register of files being sent or received, and the clean-up of a
// receiver's partial file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "misc/util/escaped_map.h"

class CFile;

namespace FileTransferService2 {

class AFileTransferService;

// ---- transferring-file register ---------------------------------------------
class CTransferringFileLock {
public:
    enum Mode : int32_t { kShared = 0, kExclusive = 1 };
    CTransferringFileLock(const std::string& key, int32_t mode);
    ~CTransferringFileLock();
    CTransferringFileLock(const CTransferringFileLock&) = delete;
    CTransferringFileLock& operator=(const CTransferringFileLock&) = delete;
    bool isAcquired() const { return acquired_; }

    // The key of a local path for one engine: its instance number, ":" and
    // the path.
    static std::string key(const AFileTransferService& engine, const std::string& path);
    // The key of a name in an open directory, by the directory's device and
    // inode: every path to it (a link, a bind mount) gives the same key.
    static std::string key(const AFileTransferService& engine, int directoryFd, const std::string& name);
    // Holders of a key (0 when it is not held), for tests.
    static int32_t holders(const std::string& key);

private:
    std::string key_;
    bool acquired_ = false;
};

// ---- event objects -------------------------------------------------------------
class onDLSECaller_t {
public:
    onDLSECaller_t(AFileTransferService* engine, int32_t handle, const std::string& path, uint32_t count);
    ~onDLSECaller_t();
    onDLSECaller_t(const onDLSECaller_t&) = delete;
    onDLSECaller_t& operator=(const onDLSECaller_t&) = delete;
    void setError(const std::string& detail);
    // "canceled" (one "l"), no error text.
    void setCancelled();
    const std::string& result() const { return result_; }

private:
    AFileTransferService* engine_;
    int32_t handle_;
    std::string result_ = "finished";
    std::string detail_;
};

// A transfer's or a deletion's outcome: "finished" until told otherwise.
class ATransferOutcome {
public:
    ATransferOutcome(AFileTransferService* engine, int32_t handle) : engine_(engine), handle_(handle) {}
    virtual ~ATransferOutcome() = default;
    ATransferOutcome(const ATransferOutcome&) = delete;
    ATransferOutcome& operator=(const ATransferOutcome&) = delete;
    void setResult(const std::string& result) { result_ = result; }
    void setHadErrors(bool hadErrors = true) { hadErrors_ = hadErrors; }
    const std::string& result() const { return result_; }
    bool hadErrors() const { return hadErrors_; }
    int32_t handle() const { return handle_; }
    AFileTransferService* engine() const { return engine_; }

protected:
    AFileTransferService* engine_;
    int32_t handle_;
    std::string result_ = "finished";
    bool hadErrors_ = false;
};

class onUTSECaller_t : public ATransferOutcome {
public:
    onUTSECaller_t(AFileTransferService* engine, int32_t handle, const std::vector<std::string>& sources);
    ~onUTSECaller_t() override;
};

class onDTSECaller_t : public ATransferOutcome {
public:
    onDTSECaller_t(AFileTransferService* engine, int32_t handle, const std::vector<std::string>& destinations,
                   const std::vector<std::string>& sources);
    ~onDTSECaller_t() override;
};

class onDOSECaller_t : public ATransferOutcome {
public:
    onDOSECaller_t(AFileTransferService* engine, int32_t handle, const std::vector<std::string>& paths);
    ~onDOSECaller_t() override;
};

// One file's outcome: "error" with "The transfer ended unexpectedly." until
// a setter says otherwise.
class AFileOutcome {
public:
    AFileOutcome(ATransferOutcome& transfer, const char* cancelledWord);
    // A file left as "error" (no setter ran) counts as one of its
    // transfer's errors.
    virtual ~AFileOutcome();
    AFileOutcome(const AFileOutcome&) = delete;
    AFileOutcome& operator=(const AFileOutcome&) = delete;
    void setFinished();
    void setCancelled();
    void setSkipped(const std::string& detail);
    void setError(const std::string& detail);
    const std::string& result() const { return result_; }
    const std::string& detail() const { return detail_; }
    StringMap values;

protected:
    ATransferOutcome& transfer_;
    const char* cancelledWord_;
    std::string result_ = "error";
    std::string detail_;
};

class onUFSECaller_t : public AFileOutcome {
public:
    explicit onUFSECaller_t(onUTSECaller_t& transfer) : AFileOutcome(transfer, "canceled") {}
    ~onUFSECaller_t() override;
};

class onDFSECaller_t : public AFileOutcome {
public:
    explicit onDFSECaller_t(onDTSECaller_t& transfer) : AFileOutcome(transfer, "cancelled") {}
    ~onDFSECaller_t() override;
};

// Closes and removes a receiver's partial file when the scope ends;
// onTempFileDeleted only when the removal succeeded. release() keeps it
// (the file was moved into place).
class PartialFileCleanup {
public:
    PartialFileCleanup(AFileTransferService* engine, int32_t handle, CFile& file)
        : engine_(engine), handle_(handle), file_(&file)
    {
    }
    ~PartialFileCleanup();
    PartialFileCleanup(const PartialFileCleanup&) = delete;
    PartialFileCleanup& operator=(const PartialFileCleanup&) = delete;
    void release() { file_ = nullptr; }

private:
    AFileTransferService* engine_;
    int32_t handle_;
    CFile* file_;
};

}  // namespace FileTransferService2
