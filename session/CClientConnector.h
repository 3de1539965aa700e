// When a persistent client should next connect, run proxy detection again
// or respawn: reconnections spread over a per-client grid within the hour,
// slowed on request. Parameters and timestamps live in a settings section,
// so the schedule survives restarts; the respawn time lives in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class AConfigDB;
class CachingConfigDB;

class CClientConnector {
public:
    enum Action { None = 0, Connect = 1, DetectProxy = 2, Respawn = 3 };

    // Wall-clock seconds since the epoch, and rand(); both replaceable for tests.
    using Clock = std::function<int64_t()>;
    using Random = std::function<int()>;

    CClientConnector(AConfigDB* configDB, const std::string& section, Clock clock = Clock(),
                     Random random = Random());
    ~CClientConnector();
    CClientConnector(const CClientConnector&) = delete;
    CClientConnector& operator=(const CClientConnector&) = delete;

    void Configure(int32_t clientCount, int32_t minReconnectDelay, int32_t averageConnectionsPerSecond,
                   int32_t respawnIntervalMinutes, int32_t proxyDetectIntervalMinutes, int32_t nodesCount);
    void SlowDownConnectionAttempts(uint32_t seconds);
    Action GetNextAction();
    void CalcProxyDetectTimestamp();

    int64_t GetReconnectTimestamp() const;
    int64_t GetProxyDetectTimestamp();
    int64_t GetRespawnTimestamp();
    AConfigDB& store();

private:
    void CalcReconnectTimestamp();
    void CalcRespawnTimestamp();
    int64_t readTime(const std::string& key, int64_t def = 0) const;
    int64_t now() const;

    std::unique_ptr<AConfigDB> sectionStore_;
    std::unique_ptr<CachingConfigDB> store_;
    Clock clock_;
    Random random_;
    int64_t respawnTime_ = 0;
    bool respawnLatched_ = false;
};
