#include "filetransfer/TransferEvents.h"

#include <map>
#include <stdexcept>
#include <sys/stat.h>

#include "filetransfer/AFileTransferService.h"
#include "localisation/CTranslator.h"
#include "logging/blog.h"
#include "misc/util/CFile.h"
#include "misc/util/CMutex.h"
#include "misc/util/static_init.h"

namespace FileTransferService2 {

namespace {

struct LockEntry {
    int32_t mode = 0;
    int32_t holders = 0;
};

// The register lives as long as the process; made on first use.
struct LockRegister {
    CMutex mutex{true};
    std::map<std::string, LockEntry> entries;
};

LockRegister& lockRegister()
{
    static LockRegister* r = new LockRegister();
    return *r;
}

// Runs an event operation; what it throws is logged and dropped.
template <typename F>
void raise(const char* name, F&& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_FT, BL_NOTICE, "%s: ignoring exception -- %s\n", name, e.what());
    } catch (...) {
        BLOG_PRINTF(BC_FT, BL_NOTICE, "%s: ignoring exception -- %s\n", name, "unknown");
    }
}

}  // namespace

// ---- transferring-file register -----------------------------------------------
CTransferringFileLock::CTransferringFileLock(const std::string& key, int32_t mode) : key_(key)
{
    LockRegister& r = lockRegister();
    CMutexLocker locker(r.mutex);
    auto it = r.entries.find(key);
    if (it == r.entries.end()) {
        r.entries[key] = LockEntry{mode, 1};
        acquired_ = true;
    } else if (it->second.mode == kShared && mode == kShared) {
        ++it->second.holders;
        acquired_ = true;
    }
}

CTransferringFileLock::~CTransferringFileLock()
{
    if (!acquired_)
        return;
    try {
        LockRegister& r = lockRegister();
        CMutexLocker locker(r.mutex);
        auto it = r.entries.find(key_);
        if (it == r.entries.end())
            return;
        if (it->second.holders < 2)
            r.entries.erase(it);
        else
            --it->second.holders;
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_FT, BL_ERROR, "%s -- exception -- %s\n", "~CTransferringFileLock", e.what());
    }
}

std::string CTransferringFileLock::key(const AFileTransferService& engine, const std::string& path)
{
    return std::to_string(engine.instanceNumber()) + ":" + path;
}

std::string CTransferringFileLock::key(const AFileTransferService& engine, int directoryFd, const std::string& name)
{
    struct stat st {};
    if (::fstat(directoryFd, &st) != 0)
        return key(engine, "@?/" + name);
    return key(engine, "@" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + "/" + name);
}

int32_t CTransferringFileLock::holders(const std::string& key)
{
    LockRegister& r = lockRegister();
    CMutexLocker locker(r.mutex);
    auto it = r.entries.find(key);
    return it == r.entries.end() ? 0 : it->second.holders;
}

// ---- event objects ----------------------------------------------------------------
onDLSECaller_t::onDLSECaller_t(AFileTransferService* engine, int32_t handle, const std::string& path, uint32_t count)
    : engine_(engine)
    , handle_(handle)
{
    engine_->onDirectoryListingStarted(handle_, path, count);
}

onDLSECaller_t::~onDLSECaller_t()
{
    raise("~onDLSECaller_t()", [&] { engine_->onDirectoryListingEnded(handle_, result_, detail_); });
}

void onDLSECaller_t::setError(const std::string& detail)
{
    result_ = "error";
    detail_ = detail;
}

void onDLSECaller_t::setCancelled()
{
    result_ = "canceled";
    detail_.clear();
}

onUTSECaller_t::onUTSECaller_t(AFileTransferService* engine, int32_t handle, const std::vector<std::string>& sources)
    : ATransferOutcome(engine, handle)
{
    engine_->onUploadTransferStarted(handle_, sources);
}

onUTSECaller_t::~onUTSECaller_t()
{
    raise("~onUTSECaller_t()", [&] { engine_->onUploadTransferEnded(handle_, result_, hadErrors_); });
}

onDTSECaller_t::onDTSECaller_t(AFileTransferService* engine, int32_t handle,
                               const std::vector<std::string>& destinations, const std::vector<std::string>& sources)
    : ATransferOutcome(engine, handle)
{
    engine_->onDownloadTransferStarted(handle_, destinations, sources);
}

onDTSECaller_t::~onDTSECaller_t()
{
    raise("~onDTSECaller_t()", [&] { engine_->onDownloadTransferEnded(handle_, result_, hadErrors_); });
}

onDOSECaller_t::onDOSECaller_t(AFileTransferService* engine, int32_t handle, const std::vector<std::string>& paths)
    : ATransferOutcome(engine, handle)
{
    engine_->onDeleteOperationStarted(handle_, paths);
}

onDOSECaller_t::~onDOSECaller_t()
{
    raise("~onDOSECaller_t()", [&] { engine_->onDeleteOperationEnded(handle_, result_, hadErrors_); });
}

AFileOutcome::AFileOutcome(ATransferOutcome& transfer, const char* cancelledWord)
    : transfer_(transfer)
    , cancelledWord_(cancelledWord)
    , detail_(EX_TR("The transfer ended unexpectedly."))
{
}

AFileOutcome::~AFileOutcome()
{
    if (result_ == "error")
        transfer_.setHadErrors(true);
}

void AFileOutcome::setFinished()
{
    result_ = "finished";
    detail_.clear();
}

void AFileOutcome::setCancelled()
{
    result_ = cancelledWord_;
    transfer_.setResult(cancelledWord_);
}

void AFileOutcome::setSkipped(const std::string& detail)
{
    result_ = "skipped";
    detail_ = detail;
}

void AFileOutcome::setError(const std::string& detail)
{
    result_ = "error";
    detail_ = detail;
    transfer_.setHadErrors(true);
}

onUFSECaller_t::~onUFSECaller_t()
{
    raise("~onUFSECaller_t()", [&] {
        transfer_.engine()->onUploadFileEnded(transfer_.handle(), result_, StringMap(values), detail_);
    });
}

onDFSECaller_t::~onDFSECaller_t()
{
    raise("~onDFSECaller_t()", [&] {
        transfer_.engine()->onDownloadFileEnded(transfer_.handle(), result_, StringMap(values), detail_);
    });
}

PartialFileCleanup::~PartialFileCleanup()
{
    if (file_ == nullptr)
        return;
    try {
        file_->close();
        if (file_->remove(false) == 0)
            engine_->onTempFileDeleted(handle_, file_->getPath());
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_FT, BL_NOTICE, "%s: ignoring exception -- %s\n", "~PartialFileCleanup()", e.what());
    }
}

}  // namespace FileTransferService2
