// The candidate run: every way to the appliance as a connect job on a
// threaded connector, the first that connects wins, every outcome goes to
// the proxy store, and proxies that want credentials get a prompt.
#include "connection/CandidateRun.h"

#include <cstdint>

#include "connection/AProxy.h"
#include "connection/COmniraConnectionFactory.h"
#include "connection/ConnectJobs.h"
#include "logging/blog.h"
#include "misc/Socket/src/tls/COpenSSLSocket.h"
#include "misc/util/AThread.h"

ProxyResultsHelper::ProxyResultsHelper(AConfigDB* db, unsigned char mode, JobMaker m)
    : memory(db, mode), maker(std::move(m))
{
}

ProxyResultsHelper::~ProxyResultsHelper() = default;

void ProxyResultsHelper::reset(const std::vector<ProxyCandidate>& list)
{
    candidates = list;
    nextIndex = 0;
    good.clear();
    authRequired.clear();
    pacUrls.clear();
    socket.reset();
    stageDone = false;
    slowReconnect = false;
}

void ProxyResultsHelper::addJobs(net::ThreadedConnector* connector)
{
    size_t queued = 0;
    while (nextIndex < candidates.size() && queued < CConnectionFactory::kJobsPerBatch) {
        ApplianceConnectJob* job = maker ? maker(candidates[nextIndex]) : nullptr;
        if (job != nullptr) {
            connector->addJob(job);
            ++queued;
        }
        ++nextIndex;
    }
}

void ProxyResultsHelper::onJobResult(net::ThreadedConnector* connector, int32_t code, net::ConnectJob* job)
{
    auto* appliance = dynamic_cast<ApplianceConnectJob*>(job);
    if (appliance != nullptr && appliance->inner() != nullptr) {
        net::ProxyConnectJob* inner = appliance->inner();
        if (blogEnabled(BC_SOCK_PROXY, BL_NOTICE))
            blogPrintf(BC_SOCK_PROXY, BL_NOTICE, "Result for %s via %s was %d\n",
                       inner->destination().toString().c_str(), inner->proxy().toURI().c_str(), code);
        const ProxyCandidate candidate(inner->proxy(), inner->destination(), inner->credential(),
                                       inner->userNamedProxy());
        const AProxy* connector = inner->connector();
        memory.recordResult(candidate, code, connector != nullptr && connector->targetUnreachable);
        if (code == net::kConnected)
            good.push_back(candidate);
        else if (code == net::kProxyAuthRequired)
            authRequired.push_back(candidate);
    }
    if (code == net::kConnected) {
        if (appliance != nullptr && appliance->socket)
            socket = std::move(appliance->socket);
        connector->shutdown(true);
    }
    if (code == net::kSlowReconnect)
        slowReconnect = true;
}

std::unique_ptr<CTCPSSLClientSocket> ProxyResultsHelper::takeSocket()
{
    return std::move(socket);
}

bool TimedGUIDelegate::waitForWorker(AThread* worker)
{
    if (static_cast<uint32_t>(limit) < static_cast<uint32_t>(kSliceMs))
        return worker->wait(limit);
    int64_t waited = 0;
    for (;;) {
        if (worker->wait(kSliceMs))
            return true;
        waited += kSliceMs;
        if (limit >= 0 && waited >= limit)
            return false;
        if (waited > 2147483547)
            return false;
    }
}

namespace {

const char* flag(bool b)
{
    return b ? "true" : "false";
}

}  // namespace

std::unique_ptr<CTCPSSLClientSocket> CConnectionFactory::connectPrivate(const std::vector<std::string>& destinations,
                                                                        const ApplianceConnectionFactory& maker,
                                                                        int promptLimit, int timeoutSeconds,
                                                                        bool* found)
{
    BLOG_TRACE(BC_SOCK_PROXY, BL_DBG1);
    if (found != nullptr)
        *found = false;
    const std::vector<net::HostPortPair> parsed = parseDestinations(destinations);
    const bool detection = maker.pingpongTest;
    ProxyResultsHelper results(sectionDatabase.get(), secureMode,
                               [&maker](const ProxyCandidate& c) { return maker.makeJob(c); });
    slowReconnect = false;

    const ProxyDetectionHooks hooks = proxyDetectionHooks();
    net::ThreadedConnector::CompleteCallback onComplete;
    if (detection) {
        std::vector<std::string> pacUrls;
        bool autoDetect = false;
        std::vector<ProxyCandidate> list = hooks.candidates ? hooks.candidates(*this, parsed, pacUrls, autoDetect)
                                                            : defaultDetectionCandidates(parsed);
        results.reset(list);
        results.pacUrls = pacUrls;
        results.autoDetect = autoDetect;
        onComplete = [&results, &hooks, &parsed](net::ThreadedConnector* c) {
            if (hooks.stage)
                hooks.stage(results, c, parsed);
            else
                results.stageDone = true;
        };
    } else {
        results.reset(results.memory.candidates(parsed));
        onComplete = [&results](net::ThreadedConnector* c) { results.addJobs(c); };
    }

    std::unique_ptr<CTCPSSLClientSocket> socket;
    try {
        net::ThreadedConnector connector;
        results.addJobs(&connector);
        int prompts = 0;
        for (;;) {
            TimedGUIDelegate delegate(timeoutSeconds < 0 ? -1
                                      : timeoutSeconds > INT32_MAX / 1000 ? INT32_MAX
                                                                          : timeoutSeconds * 1000);
            auto onResult = [&results](net::ThreadedConnector* c, int32_t code, net::ConnectJob* job) {
                results.onJobResult(c, code, job);
            };
            if (detection)
                connector.runInParallel(kDetectJobLimitMs, kDetectParallelJobs, &delegate, onResult, onComplete);
            else
                connector.run(kConnectJobLimitMs, &delegate, onResult, onComplete);
            socket = results.takeSocket();
            bool leave = false;
            if (socket) {
                slowReconnect = false;
                leave = true;
            } else {
                slowReconnect = results.slowReconnect;
                leave = results.authRequired.empty() || !uiEnabled || prompts == promptLimit ||
                        (detection && !results.good.empty()) || ProxyGUI_ == nullptr;
            }
            if (leave) {
                if (blogEnabled(BC_SOCK_PROXY, BL_DBG1)) {
                    const bool connected = socket && socket->isConnected();
                    blogPrintf(BC_SOCK_PROXY, BL_DBG1, "Sock Is Connected: (%p) %s\n",
                               static_cast<void*>(socket.get()), flag(connected));
                    blogPrintf(BC_SOCK_PROXY, BL_DBG1, "Not showing proxy credentials prompt\n");
                    blogPrintf(BC_SOCK_PROXY, BL_DBG1, "Got socket: %s\n", flag(socket != nullptr));
                    blogPrintf(BC_SOCK_PROXY, BL_DBG1, "Proxies requiring auth: %d\n",
                               static_cast<int>(results.authRequired.size()));
                    blogPrintf(BC_SOCK_PROXY, BL_DBG1, "UI Enabled: %s\n", flag(uiEnabled));
                    blogPrintf(BC_SOCK_PROXY, BL_DBG1, "Prompts shown: %d  Max prompts: %d\n", prompts, promptLimit);
                    blogPrintf(BC_SOCK_PROXY, BL_DBG1, "Is proxy detect: %s\n", flag(detection));
                    blogPrintf(BC_SOCK_PROXY, BL_DBG1, "Good proxies found: %d\n",
                               static_cast<int>(results.good.size()));
                    blogPrintf(BC_SOCK_PROXY, BL_DBG1, "ProxyGui provided: %s\n", flag(ProxyGUI_ != nullptr));
                }
                break;
            }
            beforeCredentialsPrompt.emit();
            BLOG_PRINTF(BC_SOCK_PROXY, BL_DBG1, "showing proxy credentials prompt (%d'th time)\n", prompts);
            std::shared_ptr<ICredential> credential;
            if (!ProxyGUI_->promptForCredentials(credential, timeoutSeconds)) {
                BLOG_PRINTF(BC_SOCK_PROXY, BL_DBG1, "proxy credentials prompt cancelled\n");
                break;
            }
            BLOG_PRINTF(BC_SOCK_PROXY, BL_DBG1, "proxy credentials prompt completed\n");
            ++prompts;
            std::vector<ProxyCandidate> again = results.authRequired;
            for (ProxyCandidate& c : again)
                c.credential = credential;
            results.reset(again);
            results.addJobs(&connector);
            if (prompts > promptLimit)
                break;
        }
    } catch (...) {
        recordConnectionEvent(destinations, "connectFailure");
        throw;
    }

    if (!results.good.empty())
        connectionSucceeded = true;
    if (detection) {
        // Only a candidate that worked in this run counts as found; an
        // earlier success of the factory says nothing about today's network.
        const bool ok = !results.good.empty();
        recordConnectionEvent(destinations, ok ? "connectSuccess" : "connectFailure");
        socket.reset();
        if (found != nullptr)
            *found = ok;
        return nullptr;
    }
    recordConnectionEvent(destinations, socket ? "connectSuccess" : "connectFailure");
    return socket;
}
