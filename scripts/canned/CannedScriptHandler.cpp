#include "scripts/canned/CannedScriptHandler.h"

#include "localisation/CTranslator.h"
#include "logging/blog.h"
#include "misc/util/CDir.h"
#include "misc/util/CEnvironment.h"
#include "misc/util/string_utils.h"
#include "remote_shell/Trace.h"
#include "session/AMasterGatewaySessionClient.h"
#include "session/CDispatchedMessage.h"
#include "session/CDispatcher.h"
#include "session/CRecipientRegistrar.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace canned {

namespace {

constexpr int kSendTimeoutMs = 10000;
constexpr int64_t kProgressIntervalMs = 500;

class GatewayScriptSession : public CannedScriptSession {
public:
    explicit GatewayScriptSession(AMasterGatewaySessionClient* c)
        : client(c)
    {
    }
    std::string sessionKey() override { return client->getSessionKey(); }
    std::string sessionValue(const std::string& key) override { return client->getSessionValue(key); }
    void sendServiceMessage(const std::string& service, const StringMap& map) override
    {
        (void)client->sendMessageToBrain(service, map, kSendTimeoutMs, true);
    }
    void sendMessage(const mrs::RAddress& to, const std::string& service, const StringMap& map) override
    {
        (void)client->sendMessage(to, service, map, kSendTimeoutMs, true);
    }
    message_dispatcher::CDispatcher* dispatcher() override { return &client->getDispatcher(); }
    CallDelegator* delegator() override { return client->getCallDelegator(); }

private:
    AMasterGatewaySessionClient* client;
};

class Fd {
public:
    explicit Fd(int f)
        : fd(f)
    {
    }
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd; }

private:
    int fd;
};

// One replacement pass: every occurrence from the start, resuming after the
// inserted text, so a pass never rescans what it inserted.
void replaceAll(std::string& text, const std::string& from, const std::string& to)
{
    if (text.find(from) == std::string::npos)
        return;
    std::string out;
    out.reserve(text.size() + to.size() * 4);
    size_t at = 0;
    for (size_t hit; (hit = text.find(from, at)) != std::string::npos; at = hit + from.size()) {
        out.append(text, at, hit - at);
        out += to;
    }
    out.append(text, at, std::string::npos);
    text.swap(out);
}

bool isPosixSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string errnoText(const char* what, const std::string& path, int error)
{
    return std::string(what) + " " + path + ": " + std::strerror(error);
}

} // namespace

std::unique_ptr<CannedScriptSession> gatewayScriptSession(AMasterGatewaySessionClient* client)
{
    return std::make_unique<GatewayScriptSession>(client);
}

bool isPlainFileName(const std::string& name)
{
    if (name.empty() || name == "." || name == "..")
        return false;
    return name.find_first_of(std::string("/\n\r\0", 4)) == std::string::npos;
}

std::string unquotablePath(const std::string& path)
{
    // "!" is history expansion in an interactive shell, double quotes or
    // not; a control byte is an editing key there (C-u erases the line, C-c
    // abandons it, TAB completes, DEL erases) whatever the quotes.
    static const std::string kRefused = [] {
        std::string refused("\"$`\\!\x7f", 6);
        for (char c = 0; c < 0x20; ++c)
            refused += c;
        return refused;
    }();
    const size_t at = path.find_first_of(kRefused);
    if (at == std::string::npos)
        return std::string();
    return "the path " + path.substr(0, at) + "... holds a character that cannot be quoted for the shell";
}

std::string prepareScript(std::string text, const std::string& resourceDir, const std::string& resourceFile)
{
    if (!resourceFile.empty()) {
        const std::string file = "%RESOURCE_FILE%";
        const std::string dir = "%RESOURCE_DIR%";
        const std::string quotedFile = "\"" + resourceFile + "\"";
        const std::string quotedDir = "\"" + resourceDir + "\"";
        replaceAll(text, "\"" + file + "\"", quotedFile);
        replaceAll(text, file, quotedFile);
        replaceAll(text, "\"" + dir + "\"", quotedDir);
        replaceAll(text, "\"" + dir, "\"" + resourceDir);
        replaceAll(text, dir, quotedDir);
    }
    size_t end = text.size();
    while (end > 0 && isPosixSpace(text[end - 1]))
        --end;
    text.resize(end);
    std::string out;
    out.reserve(text.size() + 1);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else {
            out += text[i];
        }
    }
    out += '\n';
    return out;
}

// ---- the handler ----------------------------------------------------------

CannedScriptHandler::CannedScriptHandler(AMasterGatewaySessionClient* client, const ConferenceKey& key,
                                         const std::string& serviceName, const std::string&, Options opts)
    : ownedSession(gatewayScriptSession(client))
    , session(ownedSession.get())
    , conferenceKey(key)
    , options(std::move(opts))
    , service(serviceName)
{
    setUp(nullptr);
}

CannedScriptHandler::CannedScriptHandler(AMasterGatewaySessionClient* client, const ConferenceKey& key,
                                         const std::string& serviceName, const std::string&, const CGuid& shell,
                                         Options opts)
    : ownedSession(gatewayScriptSession(client))
    , session(ownedSession.get())
    , conferenceKey(key)
    , options(std::move(opts))
    , service(serviceName)
{
    setUp(&shell);
}

CannedScriptHandler::CannedScriptHandler(CannedScriptSession* s, const ConferenceKey& key,
                                         const std::string& serviceName, const CGuid* shell, Options opts)
    : session(s)
    , conferenceKey(key)
    , options(std::move(opts))
    , service(serviceName)
{
    setUp(shell);
}

void CannedScriptHandler::setUp(const CGuid* shell)
{
    const std::string server = session->sessionValue("brain_file_transfer_server_address");
    fileServer = server.empty() ? mrs::RAddress() : mrs::RAddress(server);
    if (shell != nullptr) {
        shellGuid = *shell;
        forShell = true;
        contextId = shell->toString();
    } else {
        contextId = service + "contextId";
    }
    message_dispatcher::CDispatcher* dispatcher = session->dispatcher();
    if (dispatcher == nullptr)
        return;
    registrar = std::make_unique<message_dispatcher::CRecipientRegistrar>(dispatcher);
    // The shell is picked by the handler itself, so every GUID form of
    // "shellID" reaches it.
    StringMap criteria{{"action", "TellCustomerCannedScript"}, {"gskey", session->sessionKey()}, {"service", service}};
    registrar->registerRecipient(
        [this](const message_dispatcher::CDispatchedMessage& m) { return onCannedScripts_TellCustomerCannedScript(m); },
        kService, criteria, 0, session->delegator());
    criteria["action"] = "TellCustomerAbort";
    registrar->registerRecipient(
        [this](const message_dispatcher::CDispatchedMessage& m) { return onCannedScripts_TellCustomerAbort(m); },
        kService, criteria, 0, session->delegator());
}

CannedScriptHandler::~CannedScriptHandler()
{
    try {
        registrar.reset();
        disconnect_all();
    } catch (...) {
        return;
    }
    try {
        abortCannedScript();
    } catch (...) {
        return;
    }
    try {
        clearDownloadDirectories();
    } catch (...) {
    }
}

bool CannedScriptHandler::hasDownloadTimer() const { return download && download->timer; }

bool CannedScriptHandler::servesShell(const std::string& shellId) const
{
    if (!forShell)
        return true;
    try {
        return !shellId.empty() && CGuid(shellId) == shellGuid;
    } catch (const std::exception&) {
        return false;
    }
}

bool CannedScriptHandler::onCannedScripts_TellCustomerCannedScript(const message_dispatcher::CDispatchedMessage& m)
{
    if (!servesShell(m.getValue("shellID")))
        return true;
    if (m.isFromLocalRouter()) {
        BLOG_PRINTF(BC_RS, BL_WARNING, "canned script from a router of this process ignored\n");
        return true;
    }
    handleRequest(m.getValues());
    return true;
}

bool CannedScriptHandler::onCannedScripts_TellCustomerAbort(const message_dispatcher::CDispatchedMessage& m)
{
    if (!servesShell(m.getValue("shellID")))
        return true;
    if (m.isFromLocalRouter()) {
        BLOG_PRINTF(BC_RS, BL_WARNING, "canned script abort from a router of this process ignored\n");
        return true;
    }
    abortCannedScript();
    return true;
}

void CannedScriptHandler::handleRequest(const StringMap& message)
{
    auto value = [&message](const char* key) {
        const auto it = message.find(key);
        return it == message.end() ? std::string() : it->second;
    };
    const std::string token = value("downloadToken");
    Request request;
    request.shellId = value("shellID");
    request.commands = value("commands");
    request.representative = value("repGSNumber");
    request.allowElevated = value("allow_elevated") == "1";

    std::string why;
    request.resourceDir = createDownloadDirectory(why);
    if (request.resourceDir.empty()) {
        BLOG_PRINTF(BC_RS, BL_ERROR, "canned script not run -- %s\n", why.c_str());
        sendComplete(request, why);
        return;
    }
    if (!token.empty()) {
        request.responseAddress = value("responseAddress");
        StringMap names;
        escapedStringToMap(value("csfiles"), names);
        request.names.insert(names.begin(), names.end());
        current = std::move(request);
        startResourceDownload(token);
        return;
    }
    current = std::move(request);
    Request run = current;
    runCannedScript(run);
}

std::string CannedScriptHandler::createDownloadDirectory(std::string& why)
{
    std::string base = options.tempDir;
    if (base.empty())
        base = CEnvironment::AppTempDir().getPath();
    if (!base.empty() && base.back() != '/')
        base += '/';
    const std::string name = "cs-" + CGuid::generate().toString();
    const std::string dir = base + name;
    if (::mkdir(dir.c_str(), 0700) != 0) {
        why = errnoText("cannot make the directory", dir, errno);
        return std::string();
    }
    Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    uint32_t random = 0;
    if (dirFd.get() < 0 || ::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        why = errnoText("cannot open the directory", dir, errno);
        ::rmdir(dir.c_str());
        return std::string();
    }
    const std::string marker = "zorvan" + std::to_string(random & 0x7fffffffu);
    const int fd = ::openat(dirFd.get(), marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        why = errnoText("cannot make the marker file in", dir, errno);
        ::rmdir(dir.c_str());
        return std::string();
    }
    ::close(fd);
    markers.push_back(dir + "/" + marker);
    return dir + "/";
}

void CannedScriptHandler::clearDownloadDirectories()
{
    RS_TRACE_SCOPE("clearDownloadDirectories", BC_RS, BL_DBG1);
    while (!markers.empty()) {
        const std::string marker = markers.back();
        const std::string dir = marker.substr(0, marker.rfind('/'));
        struct stat st {};
        if (::lstat(marker.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            BLOG_PRINTF(BC_RS, BL_INFO, "Deleting canned script directory %s\n", dir.c_str());
            CDir(dir).recursiveDelete(false);
        } else {
            BLOG_PRINTF(BC_RS, BL_WARNING,
                        "Unable to find GUID file in Canned Script temporary resource directory (%s).  Directory not "
                        "deleted.\n",
                        marker.c_str());
        }
        markers.pop_back();
    }
}

void CannedScriptHandler::abortCannedScript()
{
    RS_TRACE_SCOPE("abortCannedScript", BC_RS, BL_DBG1);
    current = Request();
    stopResourceDownload();
}

std::string CannedScriptHandler::keyText() const
{
    return conferenceKey.isNull() ? std::string() : conferenceKey.value();
}

void CannedScriptHandler::runCannedScript(Request& request)
{
    RS_TRACE_SCOPE("runCannedScript", BC_RS, BL_DBG1);
    const bool elevate = request.allowElevated && CEnvironment::IsRootUser();
    // A refused resource name fails the script as a failed download does:
    // it would run without its file.
    std::string why = request.refusedName;
    if (why.empty() && !request.resourceFile.empty()) {
        why = unquotablePath(request.resourceFile);
        if (why.empty())
            why = unquotablePath(request.resourceDir);
    }
    if (!why.empty()) {
        BLOG_PRINTF(BC_RS, BL_ERROR, "canned script not run -- %s\n", why.c_str());
        sendComplete(request, why);
        return;
    }
    if (!request.resourceFile.empty()) {
        BLOG_PRINTF(BC_RS, BL_DBG1,
                    "Replacing RESOURCE_FILE variable with %s while respecting already existing quotation marks "
                    "around them\n",
                    request.resourceFile.c_str());
    }
    const std::string script = prepareScript(request.commands, request.resourceDir, request.resourceFile);
    errorText.clear();
    runScript.emit(this, request.representative, request.resourceDir, script, elevate);
    sendComplete(request, errorText);
}

void CannedScriptHandler::sendComplete(const Request& request, const std::string& error)
{
    session->sendServiceMessage(kService, {{"action", "CannedScriptComplete"},
                                           {"gskey", session->sessionKey()},
                                           {"ckey", keyText()},
                                           {"repGSNumber", request.representative},
                                           {"service", service},
                                           {"shellID", request.shellId},
                                           {"error", error.empty() ? "0" : "1"},
                                           {"errmsg", error}});
}

// ---- the resource download --------------------------------------------------

void CannedScriptHandler::startResourceDownload(const std::string& token)
{
    RS_TRACE_SCOPE("startResourceDownload", BC_RS, BL_DBG1);
    BLOG_PRINTF(BC_RS, BL_INFO, "Starting download of resource file(s) to %s\n", current.resourceDir.c_str());
    // The one running now goes first, cancelled so its files do not linger.
    stopResourceDownload();
    if (!options.downloadMaker) {
        sendComplete(current, "resource files cannot be downloaded here");
        return;
    }
    if (fileServer == mrs::RAddress()) {
        sendComplete(current, "the session names no file-transfer server to download the resource files from");
        return;
    }
    auto next = std::make_unique<Download>();
    next->request = current;
    next->operation = options.downloadMaker(fileServer, token, current.resourceDir);
    if (!next->operation) {
        sendComplete(current, "no file-transfer service runs here to download the resource files");
        return;
    }
    download = std::move(next);
    ResourceDownload* op = download->operation.get();
    op->progress.connect(this, &CannedScriptHandler::onTransferProgress);
    op->fileEnded.connect(this, &CannedScriptHandler::onTransferFileComplete);
    op->ended.connect(this, &CannedScriptHandler::onTransferComplete);
    op->start();
    if (!download || download->operation.get() != op || op->completionCode() != ResourceDownload::kRunning)
        return;
    message_dispatcher::CDispatcher* dispatcher = session->dispatcher();
    if (dispatcher == nullptr)
        return;
    download->timer = std::make_unique<message_dispatcher::Timer>(
        dispatcher, "cannscript_download_timer" + contextId, session->delegator());
    download->timer->setSingleShot(false);
    download->timer->fired.connect(this, &CannedScriptHandler::onDownloadTimer);
    download->timer->start(kProgressIntervalMs);
}

void CannedScriptHandler::stopResourceDownload()
{
    RS_TRACE_SCOPE("stopResourceDownload", BC_RS, BL_DBG1);
    if (!download)
        return;
    std::unique_ptr<Download> gone = std::move(download);
    gone->timer.reset();
    gone->operation->progress.disconnect(this);
    gone->operation->fileEnded.disconnect(this);
    gone->operation->ended.disconnect(this);
    if (gone->operation->completionCode() == ResourceDownload::kRunning)
        gone->operation->cancel();
}

void CannedScriptHandler::onDownloadTimer(message_dispatcher::Timer*)
{
    if (download)
        download->operation->requestProgress();
}

void CannedScriptHandler::onTransferProgress(ResourceDownload* operation)
{
    RS_TRACE_SCOPE("onTransferProgress", BC_RS, BL_DBG1);
    if (!download || download->operation.get() != operation)
        return;
    const std::string& address = download->request.responseAddress;
    if (address.empty())
        return;
    session->sendMessage(mrs::RAddress(address), kService,
                         {{"action", "GotTransferProgress"},
                          {"service", service},
                          {"ckey", keyText()},
                          {"shellID", contextId},
                          {"transferRate", std::to_string(operation->transferRate())},
                          {"totalBytes", std::to_string(operation->totalBytes())},
                          {"totalBytesTransferred", std::to_string(operation->transferredBytes())}});
}

void CannedScriptHandler::onTransferFileComplete(ResourceDownload* operation, std::string localPath, std::string error)
{
    if (!download || download->operation.get() != operation)
        return;
    if (!error.empty()) {
        BLOG_PRINTF(BC_RS, BL_ERROR, "Resource file download failed for reason: %s\n", error.c_str());
        return;
    }
    Request& request = download->request;
    const size_t dot = localPath.rfind('.');
    const std::string key = dot == std::string::npos ? localPath : localPath.substr(dot + 1);
    const std::string target = request.names[key];
    const std::string dir = request.resourceDir.substr(0, request.resourceDir.size() - 1);
    const size_t slash = localPath.rfind('/');
    const std::string parent = slash == std::string::npos ? std::string() : localPath.substr(0, slash);
    const std::string leaf = slash == std::string::npos ? localPath : localPath.substr(slash + 1);
    const std::string newPath = dir + "/" + target;
    // A refused name never becomes the script's resource file (it could
    // point outside the directory or break the script's quoting), and it
    // fails the script.
    const std::string refused =
        isPlainFileName(target) ? unquotablePath(target) : "a resource file name is not a plain file name";
    if (refused.empty())
        request.resourceFile = newPath;
    else if (request.refusedName.empty())
        request.refusedName = refused;
    // The name is the representative's text.
    const std::string shownOld = escapeControlBytes(localPath), shownNew = escapeControlBytes(newPath);
    BLOG_PRINTF(BC_RS, BL_INFO, "Renaming file from %s to %s\n", shownOld.c_str(), shownNew.c_str());
    bool renamed = false;
    if (refused.empty() && parent == dir && isPlainFileName(leaf)) {
        Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        renamed = dirFd.get() >= 0 && ::renameat(dirFd.get(), leaf.c_str(), dirFd.get(), target.c_str()) == 0;
    }
    if (!renamed) {
        BLOG_PRINTF(BC_RS, BL_ERROR, "Could not rename file from %s to %s\n", shownOld.c_str(), shownNew.c_str());
        sendConferenceMessage(
            EX_TR("Canned script file could not be renamed correctly.  Please open a new shell and try again."), 4);
    }
}

void CannedScriptHandler::sendConferenceMessage(const std::string& body, int statusType)
{
    session->sendServiceMessage("Chat", {{"action", "MessageToConference"},
                                         {"ckey", keyText()},
                                         {"gskey", session->sessionKey()},
                                         {"renderAsStatus", "1"},
                                         {"returnToSender", "1"},
                                         {"body", body},
                                         {"statusType", std::to_string(statusType)}});
}

void CannedScriptHandler::onTransferComplete(ResourceDownload* operation)
{
    if (!download || download->operation.get() != operation)
        return;
    download->timer.reset();
    const int code = operation->completionCode();
    if (code == ResourceDownload::kCancelled)
        return;
    if (code != ResourceDownload::kSucceeded) {
        std::string why = operation->resultText();
        if (why.empty())
            why = "the transfer ended with code " + std::to_string(code);
        BLOG_PRINTF(BC_RS, BL_ERROR, "Resource transfer download failed for reason: %s\n", why.c_str());
        // The representative waits for this script: it hears that it failed.
        sendComplete(download->request, "the resource files could not be downloaded -- " + why);
        return;
    }
    Request& request = download->request;
    StringMap done{{"action", "TransferComplete"},
                   {"gskey", session->sessionKey()},
                   {"ckey", keyText()},
                   {"repGSNumber", request.representative},
                   {"service", service}};
    if (service == "remote_shell")
        done["shellID"] = request.shellId;
    session->sendServiceMessage(kService, done);
    Request run = request;
    runCannedScript(run);
}

} // namespace canned
