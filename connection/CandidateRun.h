// The run state of one candidate run and the wait on its worker.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "connection/ProxyCandidate.h"
#include "connection/ProxyConfigStore.h"
#include "misc/Socket/src/tls/ThreadedConnector.h"

class ApplianceConnectJob;
class CTCPSSLClientSocket;

class ProxyResultsHelper {
public:
    typedef std::function<ApplianceConnectJob*(const ProxyCandidate&)> JobMaker;

    ProxyResultsHelper(AConfigDB* db, unsigned char mode, JobMaker maker);
    ~ProxyResultsHelper();

    void reset(const std::vector<ProxyCandidate>& list);
    // Queues jobs for up to kJobsPerBatch further candidates.
    void addJobs(net::ThreadedConnector* connector);
    void onJobResult(net::ThreadedConnector* connector, int32_t code, net::ConnectJob* job);

    std::unique_ptr<CTCPSSLClientSocket> takeSocket();

    ProxyMemory memory;
    JobMaker maker;
    bool stageDone = false;
    bool slowReconnect = false;
    std::unique_ptr<CTCPSSLClientSocket> socket;
    std::vector<ProxyCandidate> candidates;
    size_t nextIndex = 0;
    std::vector<std::string> pacUrls;
    bool autoDetect = false;
    std::vector<ProxyCandidate> good;
    std::vector<ProxyCandidate> authRequired;
};

class TimedGUIDelegate : public net::ThreadedConnector::Delegate {
public:
    static constexpr int32_t kSliceMs = 100;
    explicit TimedGUIDelegate(int32_t limitMs) : limit(limitMs) {}
    bool waitForWorker(AThread* worker) override;
    int32_t limit;
};
