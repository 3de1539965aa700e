#include "pinned_client/protocol/PassiveListenThread.h"

#include "connection/COmniraConnectionFactory.h"
#include "localisation/CTranslator.h"
#include "logging/blog.h"
#include "misc/Socket/src/tls/COpenSSLSocket.h"
#include "misc/util/CEnvironment.h"
#include "misc/util/escaped_map.h"
#include "misc/util/ev.h"
#include "objectmodel/Archive.h"
#include "objectmodel/wire/DeployRecords.h"
#include "pinned_client/PinnedClientLogic.h"
#include "pinned_client/PinnedClientProcessInterface.h"
#include "pinned_client/protocol/PinnedAuthKey.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include <sys/socket.h>

namespace pinned {

namespace {

struct CallState {
    std::mutex m;
    std::condition_variable cv;
    bool started = false;
    bool done = false;
    bool ok = false;
    // The waiter gave up before the main thread took the call: it never runs.
    bool cancelled = false;
};

class CallEvent : public ev::Queue::Event {
public:
    CallEvent(std::function<void()> f, std::shared_ptr<CallState> state)
        : f_(std::move(f))
        , state_(std::move(state))
    {
    }
    bool run() override
    {
        {
            std::lock_guard<std::mutex> lock(state_->m);
            if (state_->cancelled) {
                BLOG_PRINTF(BC_PINNED_CLIENT, BL_NOTICE, "passive request given up earlier, not run\n");
                return true;
            }
            state_->started = true;
        }
        bool ok = true;
        try {
            f_();
        } catch (const std::exception& e) {
            BLOG_PRINTF(BC_PINNED_CLIENT, BL_ERROR, "passive request failed on the main thread -- %s\n", e.what());
            ok = false;
        }
        finish(ok);
        return true;
    }
    bool discard() override
    {
        finish(false);
        return true;
    }

private:
    void finish(bool ok)
    {
        {
            std::lock_guard<std::mutex> lock(state_->m);
            state_->done = true;
            state_->ok = ok;
        }
        state_->cv.notify_all();
    }
    std::function<void()> f_;
    std::shared_ptr<CallState> state_;
};

// "host:port", "[v6]:port" or a bare host: the host.
std::string hostPart(const std::string& address)
{
    if (!address.empty() && address[0] == '[') {
        const size_t end = address.find(']');
        return end == std::string::npos ? address.substr(1) : address.substr(1, end - 1);
    }
    const size_t colon = address.find(':');
    if (colon != std::string::npos && address.find(':', colon + 1) == std::string::npos)
        return address.substr(0, colon);
    return address;
}

struct SpawnResult {
    wire::SpawnPinnedClientSupportSessionDetails details;
    bool disabled = false;
    bool alreadySpawned = false;
    bool spawned = false;
};

} // namespace

PassiveRequest parsePassiveRequest(const std::string& text)
{
    PassiveRequest request;
    escapedStringToMap(text, request.values, 0);
    const auto at = request.values.find("action");
    if (at != request.values.end())
        request.action = at->second;
    return request;
}

wire::SpawnPinnedClientSupportSessionDetails readSpawnDetails(const PassiveRequest& request)
{
    const auto at = request.values.find("spawnSessionDetails");
    if (at == request.values.end() || at->second.empty())
        throw std::runtime_error("no spawnSessionDetails in the request");
    wire::SpawnPinnedClientSupportSessionDetails details;
    wire::readRecordArchive(at->second, details);
    return details;
}

PassiveListenThread::PassiveListenThread(PinnedClientLogic& logic)
    : ATCPListenThread(logic.getPassiveListeningPort())
    , logic_(&logic)
{
}

PassiveListenThread::~PassiveListenThread()
{
    stop();
    wait(-1);
}

std::string PassiveListenThread::expectedPeerName() const
{
    if (const std::optional<std::string> node = logic_->getLastConnectedNode())
        return hostPart(*node);
    const std::vector<std::string> hosts = COmniraConnectionFactory::destinations();
    return hosts.empty() ? std::string() : hostPart(hosts.front());
}

bool PassiveListenThread::onMainThread(const std::function<void()>& f)
{
    PinnedClientProcessInterface* host = logic_->getProcessInterface();
    if (host == nullptr)
        return false;
    auto state = std::make_shared<CallState>();
    host->getEventContext().queue()->post(new CallEvent(f, state));
    const int limitMs = mainThreadLimitMs_.load();
    std::unique_lock<std::mutex> lock(state->m);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!state->done && !isStopping() && std::chrono::steady_clock::now() < end)
        state->cv.wait_for(lock, std::chrono::milliseconds(100));
    // A call the main thread has begun is seen to its end, so the answer
    // tells what happened; one it has not begun is cancelled.
    while (state->started && !state->done)
        state->cv.wait_for(lock, std::chrono::milliseconds(100));
    if (!state->done) {
        state->cancelled = true;
        BLOG_PRINTF(BC_PINNED_CLIENT, BL_ERROR,
                    "the main thread did not take the passive request within %d ms; it is given up\n", limitMs);
    }
    return state->done && state->ok;
}

void PassiveListenThread::onAlarm()
{
    if (CTCPSocket* socket = current_.load())
        socket->shutdown(SHUT_RDWR);
}

void PassiveListenThread::onException(const std::exception& e)
{
    failed_.store(true);
    BLOG_PRINTF(BC_PINNED_CLIENT, BL_ERROR, "exception in listening thread: %s\n", e.what());
    // A later start must be able to listen again on the same port.
    try {
        listenSocket.close();
    } catch (const std::exception&) {
    }
}

void PassiveListenThread::onConnectionReceived(std::unique_ptr<CTCPSocket>& accepted)
{
    static int counter = 0;
    BlogTrace trace(&counter, "onConnectionReceived", BC_PINNED_CLIENT, BL_DBG1);
    current_.store(accepted.get());
    AThread::setAlarm(alarmSeconds_);
    std::unique_ptr<CTCPSSLClientSocket> tls;
    auto closeAll = [&] {
        current_.store(nullptr);
        if (tls)
            tls->close();
        tls.reset();
        accepted.reset();
        AThread::setAlarm(0);
    };

    AConfigDB& store = *logic_->getSettings().getConfigDB();
    try {
        tls = std::make_unique<CTCPSSLClientSocket>(true, true);
        std::string der;
        base64Decode(store.readValue("passive_certificate", std::string()), der, true);
        tls->usePinnedTrust({der}, expectedPeerName());
        tls->setHandshakeTimeout(kHandshakeTimeoutMs);
        tls->adoptConnection(*accepted);
        if (!tls->isVerified())
            throw std::runtime_error("server certificate failed validation");
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_PINNED_CLIENT, BL_ERROR, "Failed to perform SSL handshake with incoming socket [%s]\n",
                    e.what());
        closeAll();
        return;
    }
    current_.store(tls.get());

    bool reconnect = false;
    bool spawned = false;
    bool replying = false;
    try {
        int error = 0;
        if (!tls->writeMsg(std::string("pinned:1"), error))
            throw std::runtime_error("failed to write protocol version");
        StringMap info;
        const std::string key = readAuthKey(store);
        info["authKey"] = key.empty() ? "INVALID" : key;
        info["clientVersion"] = store.readValue("build_version", std::string());
        info["clientBuild"] = store.readValue("build_revision", std::string());
        info["disabled"] = logic_->isDisabled() ? "1" : "0";
        info["platform"] = CEnvironment::GetPlatformId();
        if (!tls->writeMsg(mapToEscapedString(info), error))
            throw std::runtime_error("failed to write info string");
        std::string text;
        if (!tls->readMsg(text, kMaxRequestSize, error))
            throw std::runtime_error("failed to read the server's request");
        const PassiveRequest request = parsePassiveRequest(text);
        const std::string& action = request.action;

        StringMap reply;
        if (action == "SpawnSession") {
            auto result = std::make_shared<SpawnResult>();
            result->details = readSpawnDetails(request);
            PinnedClientLogic* logic = logic_;
            const bool ran = onMainThread([logic, result] {
                result->disabled = logic->isDisabled();
                if (result->disabled)
                    return;
                PinnedClientProcessInterface* host = logic->getProcessInterface();
                result->alreadySpawned = host->hasSpawnedSession();
                if (result->alreadySpawned)
                    return;
                BLOG_PRINTF(BC_PINNED_CLIENT, BL_INFO, "Spawning session\n");
                result->spawned = host->spawnSession(result->details);
            });
            if (!ran)
                throw std::runtime_error("the session start did not run");
            if (result->disabled) {
                reply["success"] = "0";
                reply["failureReason"] = EX_TR("The #PINNED_CLIENT is disabled by the user.");
                BLOG_PRINTF(BC_PINNED_CLIENT, BL_ERROR, "Not spawning session because pinned client is disabled by user\n");
            } else if (result->alreadySpawned) {
                reply["success"] = "0";
                reply["failureReason"] = EX_TR("A session is already spawned.");
                BLOG_PRINTF(BC_PINNED_CLIENT, BL_ERROR,
                            "Not spawning session because there is already a spawned session\n");
            } else if (result->spawned) {
                reply["success"] = "1";
                BLOG_PRINTF(BC_PINNED_CLIENT, BL_INFO, "Session spawned successfully\n");
                spawned = true;
            } else {
                reply["success"] = "0";
                reply["failureReason"] = "Failed to spawn session.";
                BLOG_PRINTF(BC_PINNED_CLIENT, BL_INFO, "Failed to spawn session\n");
            }
        } else if (action == "ConnectNow") {
            reply["success"] = "1";
            reconnect = true;
        } else {
            reply["success"] = "0";
            reply["failureReason"] = "unhandled action -- " + action;
        }
        replying = true;
        if (!tls->writeMsg(mapToEscapedString(reply), error))
            throw std::runtime_error("failed to write response");
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_PINNED_CLIENT, BL_ERROR, "Exception occurred after receiving connection: [%s]\n", e.what());
        if (!replying) {
            reconnect = false;
            spawned = false;
        }
    }
    closeAll();

    if (reconnect) {
        PinnedClientLogic* logic = logic_;
        onMainThread([logic] {
            if (logic->isDisabled())
                BLOG_PRINTF(BC_PINNED_CLIENT, BL_NOTICE,
                            "The accepted connection needed us to reconnect, but we're disabled so we're not going to\n");
            else
                logic->requestConnect();
        });
    }
    if (spawned)
        AThread::sleep(pauseSeconds_, 0);
}

void installPassiveListenerMaker()
{
    PinnedThreadMakers makers = installedPinnedThreadMakers();
    makers.passiveListener = [](PinnedClientLogic& logic) -> std::unique_ptr<PassiveListenerApi> {
        return std::make_unique<PassiveListenThread>(logic);
    };
    installPinnedThreadMakers(std::move(makers));
}

} // namespace pinned
