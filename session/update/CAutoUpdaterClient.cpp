#include "session/update/CAutoUpdaterClient.h"

#include "config/AConfigDB.h"
#include "localisation/CTranslator.h"
#include "logging/BlogConfig.h"
#include "logging/blog.h"
#include "misc/util/CEnvironment.h"
#include "misc/util/CPath.h"
#include "misc/util/clocks.h"
#include "misc/util/file_functions.h"
#include "misc/util/string_utils.h"

#include <openssl/evp.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kUpdateToken[] = "update_token";
const char kAttemptCount[] = "autoupdate_attempt_count";
const char kDelay[] = "autoupdate_delay_timestamp";
const char kInstaller[] = "autoupdate_installer";
constexpr char kTokenProtection = 'u';

void clearKey(AConfigDB& db, const char* key)
{
    db.writeValue(key, std::string(), std::string(), config::kTypeText);
}

uint64_t murmurHash64A(const void* key, size_t len, uint64_t seed)
{
    const uint64_t m = 0xc6a4a7935bd1e995ULL;
    const int r = 47;
    uint64_t h = seed ^ (len * m);
    const unsigned char* data = static_cast<const unsigned char*>(key);
    const size_t blocks = len / 8;
    for (size_t i = 0; i < blocks; ++i) {
        uint64_t k;
        std::memcpy(&k, data + i * 8, 8);
        k *= m;
        k ^= k >> r;
        k *= m;
        h ^= k;
        h *= m;
    }
    const unsigned char* tail = data + blocks * 8;
    switch (len & 7) {
    case 7: h ^= uint64_t(tail[6]) << 48; [[fallthrough]];
    case 6: h ^= uint64_t(tail[5]) << 40; [[fallthrough]];
    case 5: h ^= uint64_t(tail[4]) << 32; [[fallthrough]];
    case 4: h ^= uint64_t(tail[3]) << 24; [[fallthrough]];
    case 3: h ^= uint64_t(tail[2]) << 16; [[fallthrough]];
    case 2: h ^= uint64_t(tail[1]) << 8; [[fallthrough]];
    case 1:
        h ^= uint64_t(tail[0]);
        h *= m;
    }
    h ^= h >> r;
    h *= m;
    h ^= h >> r;
    return h;
}

std::string withoutTrailingSlash(std::string s)
{
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    return s;
}

// The download directory: made owner-only, and trusted only when it is a
// real directory of ours.
void preparePrivateDir(const std::string& dirText)
{
    const std::string dir = withoutTrailingSlash(dirText);
    std::error_code ec;
    const std::filesystem::path parent = std::filesystem::path(dir).parent_path();
    if (!parent.empty())
        std::filesystem::create_directories(parent, ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::runtime_error("error creating download directory: " + dir + " -- " + std::strerror(errno));
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        throw std::runtime_error("download directory is not a private directory of ours: " + dir);
    if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
        throw std::runtime_error("cannot make the download directory private: " + dir);
}

std::string sha512Hex(const std::string& text)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), md, &len, EVP_sha512(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out.push_back(hex[md[i] >> 4]);
        out.push_back(hex[md[i] & 15]);
    }
    return out;
}

} // namespace

CAutoUpdaterClient::CAutoUpdaterClient(AConfigDB& settings) : settings_(settings)
{
    BLOG_TRACE(BC_AUTO_UPDATER, BL_DBG1);
}

CAutoUpdaterClient::~CAutoUpdaterClient()
{
    BLOG_TRACE(BC_AUTO_UPDATER, BL_DBG1);
    downloadProgress.disconnect_all();
}

OmniraVersion CAutoUpdaterClient::clientVersionFrom(const AConfigDB* settings)
{
    if (!settings)
        return OmniraVersion();
    return OmniraVersion(settings->readValue("build_version"), settings->readValue("build_revision"),
                         settings->readValue("build_date"));
}

OmniraVersion CAutoUpdaterClient::getClientVersion()
{
    return clientVersionFrom(&settings_);
}

std::string CAutoUpdaterClient::getUpdateToken()
{
    const std::string stored = settings_.readValue(kUpdateToken);
    if (stored.empty())
        return {};
    if (stored.rfind(config::kSecureValuePrefix, 0) == 0) {
        try {
            const config::SecretBytes plain = settings_.readSecureValue(kUpdateToken, kTokenProtection);
            return std::string(plain.view());
        } catch (const std::exception& e) {
            BLOG_PRINTF(BC_AUTO_UPDATER, BL_WARNING, "stored update token cannot be read -- %s\n", e.what());
            return {};
        }
    }
    // A token stored in the clear by an older build: protect it now.
    try {
        settings_.writeSecureValue(kUpdateToken, stored, kTokenProtection);
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_AUTO_UPDATER, BL_WARNING, "update token left as stored -- %s\n", e.what());
    }
    return stored;
}

void CAutoUpdaterClient::saveUpdateToken(const std::string& token)
{
    if (token.empty())
        clearKey(settings_, kUpdateToken);
    else
        settings_.writeSecureValue(kUpdateToken, token, kTokenProtection);
}

bool CAutoUpdaterClient::reportDownloadProgress(const std::string& host, int32_t bytes, bool starting)
{
    downloadProgress.emit(host, bytes, starting);
    return true;
}

void CAutoUpdaterClient::terminateProcess()
{
    BLOG_TRACE(BC_AUTO_UPDATER, BL_DBG1);
    ::kill(::getpid(), SIGKILL);
}

void CAutoUpdaterClient::resetAutoUpdateState()
{
    clearKey(settings_, kAttemptCount);
    clearKey(settings_, kDelay);
    const std::string installer = settings_.readValue(kInstaller);
    if (!installer.empty()) {
        removeFile(installer, false);
        settings_.clearValue(kInstaller);
    }
}

int64_t CAutoUpdaterClient::getDelayTimestamp() const
{
    const std::string text = settings_.readValue(kDelay);
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (end == text.c_str() || errno == ERANGE)
        return 0;
    return v;
}

bool CAutoUpdaterClient::clientVersionMatchesServerVersion(const OmniraVersion& server, const OmniraVersion& client,
                                                           const StringMap& patches)
{
    BLOG_TRACE(BC_AUTO_UPDATER, BL_DBG1);
    return !shouldUpgrade(server, client, patches, CEnvironment::GetPlatformId());
}

bool CAutoUpdaterClient::clientVersionHashMatchesServerVersionHash(const AConfigDB* settings,
                                                                   const std::string& serverHash,
                                                                   const std::vector<std::string>& patchHashes)
{
    BLOG_TRACE(BC_AUTO_UPDATER, BL_DBG1);
    const OmniraVersion client = clientVersionFrom(settings);
    const std::string company = CEnvironment::GetSiteValue("COMPANY", "");
    const std::string primary = client.digestWith(company);
    if (primary == serverHash) {
        BLOG_PRINTF(BC_AUTO_UPDATER, BL_DBG1, "Matched primary version hash.\n");
        return true;
    }
    BLOG_PRINTF(BC_AUTO_UPDATER, BL_WARNING, "Primary Hash stirngs didn't match. Checking on patch strings!\n");
    const std::string patch = sha512Hex(client.revision() + ";;" + company);
    for (const auto& h : patchHashes) {
        if (h == patch) {
            BLOG_PRINTF(BC_AUTO_UPDATER, BL_DBG1, "Matched patch hash [%s]\n", h.c_str());
            return true;
        }
    }
    if (blogEnabled(BC_AUTO_UPDATER, BL_NOTICE))
        blogPrintf(BC_AUTO_UPDATER, BL_NOTICE,
                   "Build versions did not match [%s]!=[%s] and no patch revisions matched from [%s]\n",
                   primary.c_str(), serverHash.c_str(), joinEscaped(patchHashes, ';').c_str());
    return false;
}

std::string CAutoUpdaterClient::filePrefixFor(const std::string& programPath)
{
    return std::to_string(murmurHash64A(programPath.data(), programPath.size(), 0xc70f6907ULL));
}

CAutoUpdaterClient::Paths CAutoUpdaterClient::paths()
{
    if (havePaths_)
        return paths_;
    Paths p;
    const std::string brand = CEnvironment::GetSiteValue("BRAND_CNAME", "");
    p.downloadDir = withoutTrailingSlash(CEnvironment::HomeDir().getPath()) + "/.local/share/" + brand + "-au/";
    p.programPath = CEnvironment::AppPath().getPath();
    p.appDir = CEnvironment::AppDir().getPath();
    p.toolPath = withoutTrailingSlash(p.appDir) + "/script_signtool";
    p.tempDir = CEnvironment::AppTempDir().getPath();
    p.caCerts = CEnvironment::GetSiteValue("CODE_SIGN_CA_CERTS", "");
    return p;
}

int64_t CAutoUpdaterClient::now() const
{
    return clock_ ? clock_() : static_cast<int64_t>(clocks::realtimeSec().value());
}

void CAutoUpdaterClient::performAutoUpdateProtocol(CAutoUpdaterClient* updater, update::UpdateChannel& channel,
                                                   const OmniraVersion& serverVersion, const StringMap& patches,
                                                   update::UpdateWatchdog* watchdog)
{
    BLOG_TRACE(BC_AUTO_UPDATER, BL_DBG1);
    if (!updater) {
        BLOG_PRINTF(BC_AUTO_UPDATER, BL_NOTICE, "no auto-updater has been set\n");
        channel.write("good\n");
        return;
    }
    updater->prvPerformAutoUpdateProtocol(channel, serverVersion, patches, watchdog);
}

void CAutoUpdaterClient::performPostAuthProtocol(CAutoUpdaterClient* /*updater*/, update::UpdateChannel& channel)
{
    channel.write("no update token needed\n");
}

void CAutoUpdaterClient::prvPerformAutoUpdateProtocol(update::UpdateChannel& channel,
                                                      const OmniraVersion& serverVersion, const StringMap& patches,
                                                      update::UpdateWatchdog* watchdog)
{
    BLOG_TRACE(BC_AUTO_UPDATER, BL_DBG1);
    const std::string host = channel.remoteHost();
    const OmniraVersion client = getClientVersion();
    if (clientVersionMatchesServerVersion(serverVersion, client, patches)) {
        channel.write("good\n");
        resetAutoUpdateState();
        return;
    }
    if (settings_.getInt("autoupdate", 1) != 1) {
        BLOG_PRINTF(BC_AUTO_UPDATER, BL_NOTICE, "Not requesting update and bailing\n");
        channel.write("leaving\n");
        throw std::runtime_error(TR(currentTranslator(), "This software is out of date, and automatic upgrading is "
                                                         "not enabled.  Please contact the administrator."));
    }
    if (now() < getDelayTimestamp()) {
        BLOG_PRINTF(BC_AUTO_UPDATER, BL_NOTICE, "bailing -- not time to request update\n");
        channel.write("leaving\n");
        throw std::runtime_error(TR(currentTranslator(), "This software is out of date, and automatic upgrading is "
                                                         "being attempted too often.  (1gws)"));
    }
    const int count = settings_.getInt(kAttemptCount, 0) + 1;
    settings_.setInt(kAttemptCount, count);
    BLOG_PRINTF(BC_AUTO_UPDATER, BL_DBG2, "storing autoupdate_attempt_count to %d\n", count);
    const int64_t n = count < 20 ? count : 19;
    const int64_t delay = now() + 60 * n * n;
    settings_.writeValue(kDelay, std::to_string(delay), std::string(), config::kTypeText);
    if (blogEnabled(BC_GWS, BL_DBG2))
        blogPrintf(BC_GWS, BL_DBG2, "autoupdate_delay_timestamp: %lld = %lld + (60 * %lld^2)\n",
                   static_cast<long long>(delay), static_cast<long long>(now()), static_cast<long long>(n));
    if (watchdog)
        watchdog->arm(channel.handle(), 1800);

    BLOG_PRINTF(BC_AUTO_UPDATER, BL_INFO, "requesting update\n");
    const std::string token = getUpdateToken();
    channel.write("need update\n");
    channel.write(token + "\n");
    channel.write(CEnvironment::GetPlatformId() + "\n");

    const update::UpdateOffer offer = update::readUpdateOffer(channel, token.empty());

    const Paths p = paths();
    preparePrivateDir(p.downloadDir);
    static std::once_flag prefixOnce;
    static std::string prefix;
    std::call_once(prefixOnce, [&]() { prefix = filePrefixFor(p.programPath); });
    const std::string dir = withoutTrailingSlash(p.downloadDir) + "/";

    std::string path;
    int fd = -1;
    for (int i = 0; i < 100 && fd < 0; ++i) {
        path = dir + prefix + (i == 0 ? std::string() : std::to_string(i - 1)) + "-" + offer.fileName;
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    if (fd < 0)
        throw std::runtime_error("error opening file for write: " + path);

    settings_.writeValue(kInstaller, path, std::string(), config::kTypeText);
    BLOG_PRINTF(BC_AUTO_UPDATER, BL_INFO, "temp saveFilename: %s\n", path.c_str());
    int64_t size = offer.size;
    reportDownloadProgress(host, static_cast<int32_t>(size), true);
    int64_t received = 0;
    const update::DownloadResult result = update::downloadInstaller(
        channel, fd, size, received,
        [&](int64_t total) { return reportDownloadProgress(host, static_cast<int32_t>(total), false); });
    ::close(fd);

    switch (result) {
    case update::DownloadResult::Complete:
        break;
    case update::DownloadResult::Cancelled:
        ::unlink(path.c_str());
        reportDownloadProgress(host, static_cast<int32_t>(size), false);
        clearKey(settings_, kAttemptCount);
        clearKey(settings_, kDelay);
        throw std::runtime_error(TR(currentTranslator(), "The software update was canceled."));
    case update::DownloadResult::WriteFailed:
        ::unlink(path.c_str());
        throw std::runtime_error("error while writing the downloaded file: " + path);
    case update::DownloadResult::Short:
    case update::DownloadResult::Long:
        // Never handed on: a file of another size is not the one announced.
        ::unlink(path.c_str());
        BLOG_PRINTF(BC_AUTO_UPDATER, BL_ERROR, "download rejected: %s than the announced %lld bytes (%lld received)\n",
                    result == update::DownloadResult::Short ? "shorter" : "longer", static_cast<long long>(size),
                    static_cast<long long>(received));
        throw ManualUpdateException(host, update::manualUpdateText("3gws"));
    }
    if (blogEnabled(BC_AUTO_UPDATER, BL_NOTICE))
        blogPrintf(BC_AUTO_UPDATER, BL_NOTICE, "Download complete [%lld/%lld bytes]\n",
                   static_cast<long long>(received), static_cast<long long>(size));
    reportDownloadProgress(host, static_cast<int32_t>(size), false);

    const ExecuteBehavior behaviour =
        toLower(CPath(offer.fileName).getExtension(false)) == "msi" ? ExecuteAndWait : ExecuteAndTerminate;
    try {
        executeUpdateFile(serverVersion, path, offer.args, behaviour, false);
    } catch (const IgnoringUpdateExecution&) {
        BLOG_PRINTF(BC_AUTO_UPDATER, BL_INFO, "IgnoringUpdateExecution caught -- process continuing to run\n");
        return;
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_AUTO_UPDATER, BL_FATAL, "executeUpdateFile threw exception -- %s\n", e.what());
        throw;
    } catch (...) {
        BLOG_PRINTF(BC_AUTO_UPDATER, BL_FATAL, "executeUpdateFile threw unknown exception\n");
        throw;
    }
    throw ManualUpdateException(host, TR(currentTranslator(), "Software update from server did not execute.  Please "
                                                              "upgrade your software by downloading it from the "
                                                              "website.  (2gws)"));
}

void CAutoUpdaterClient::executeUpdateFile(const OmniraVersion& /*serverVersion*/, const std::string& installerPath,
                                           const std::vector<std::string>& installerArgs, ExecuteBehavior behaviour,
                                           bool /*flag*/)
{
    const bool cleanup = settings_.readValue("autoupdate_cleanup", "1") != "0";
    bool owned = true;
    try {
        prvExecuteUpdateFile(installerPath, installerArgs, behaviour, owned);
    } catch (...) {
        if (cleanup && owned)
            removeFile(installerPath, true);
        throw;
    }
    if (cleanup && owned) {
        clocks::sleep(clocks::Sec(0), 500);
        removeFile(installerPath, true);
    }
}

void CAutoUpdaterClient::prvExecuteUpdateFile(const std::string& installerPath, const std::vector<std::string>& args,
                                              ExecuteBehavior behaviour, bool& installerOwned)
{
    const Paths p = paths();
    update::InstallerStart req;
    req.installerPath = installerPath;
    req.args = args;
    req.behaviour = behaviour;
    req.toolPath = p.toolPath;
    req.appDir = p.appDir;
    req.tempDir = p.tempDir;
    req.caCerts = p.caCerts;
    if (blogEnabled(BC_NONE, BL_DBG1)) {
        const std::vector<std::string> files = blogLogFiles();
        if (!files.empty())
            req.logFile = CPath(files.front()).getPath();
    }
    req.afterVerify = afterVerify_;
    req.beforeStart = [this]() { beforeInstallerStart(); };
    req.terminate = [this]() { terminateProcess(); };
    update::verifyAndStartInstaller(req, installerOwned, &installerStarted_);
}
