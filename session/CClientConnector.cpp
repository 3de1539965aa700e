#include "session/CClientConnector.h"

#include <algorithm>
#include <cstdlib>

#include "config/CachingConfigDB.h"
#include "logging/blog.h"
#include "misc/util/clocks.h"
#include "session/HandshakeLines.h"

CClientConnector::CClientConnector(AConfigDB* configDB, const std::string& section, Clock clock, Random random)
    : clock_(std::move(clock))
    , random_(std::move(random))
{
    BLOG_TRACE(BC_NONE, BL_DBG1);
    if (!section.empty())
        sectionStore_ = configDB->openSubDB(section);
    store_ = std::make_unique<CachingConfigDB>(sectionStore_ ? sectionStore_.get() : configDB);
    store_->configure(true, 86400000);
    if (!clock_)
        clock_ = [] { return static_cast<int64_t>(clocks::realtimeSec().value()); };
    if (!random_)
        random_ = [] { return std::rand(); };
}

CClientConnector::~CClientConnector()
{
    store_.reset();
    sectionStore_.reset();
}

AConfigDB& CClientConnector::store() { return *store_; }

int64_t CClientConnector::now() const { return clock_(); }

int64_t CClientConnector::readTime(const std::string& key, int64_t def) const
{
    const std::string text = store_->readValue(key);
    if (text.empty())
        return def;
    return gws::parseLeadingInt64(text);
}

void CClientConnector::Configure(int32_t clientCount, int32_t minReconnectDelay, int32_t averageConnectionsPerSecond,
                                 int32_t respawnIntervalMinutes, int32_t proxyDetectIntervalMinutes,
                                 int32_t nodesCount)
{
    BLOG_TRACE(BC_NONE, BL_DBG1);
    BLOG_PRINTF(BC_NONE, BL_INFO, "Updating reconnect parameters\n");
    store_->writeInt("client_count", std::max(clientCount, 1));
    store_->writeInt("min_reconnect_delay", std::max(minReconnectDelay, 1));
    store_->writeInt("average_connections_per_second", std::max(averageConnectionsPerSecond, 1));
    store_->writeInt("respawn_interval", std::max(respawnIntervalMinutes, 120));
    store_->writeInt("proxy_detect_interval", std::max(proxyDetectIntervalMinutes, 15));
    store_->writeInt("nodes_count", std::max(nodesCount, 1));
    BLOG_PRINTF(BC_NONE, BL_INFO, "Invalidating timestamps\n");
    respawnTime_ = 0;
    store_->writeValue("proxy_detect_timestamp", "");
    store_->writeValue("reconnect_timestamp", "");
    store_->writeInt("reconnect_epoch", random_() % 3600);
}

int64_t CClientConnector::GetReconnectTimestamp() const { return readTime("reconnect_timestamp"); }

int64_t CClientConnector::GetProxyDetectTimestamp()
{
    if (readTime("proxy_detect_timestamp") <= 0)
        CalcProxyDetectTimestamp();
    return readTime("proxy_detect_timestamp");
}

int64_t CClientConnector::GetRespawnTimestamp()
{
    if (respawnTime_ == 0)
        CalcRespawnTimestamp();
    return respawnTime_;
}

CClientConnector::Action CClientConnector::GetNextAction()
{
    if (respawnLatched_)
        return None;
    const int64_t t = now();
    if (t >= GetProxyDetectTimestamp()) {
        BLOG_PRINTF(BC_NONE, BL_INFO, "Instructing client to Detect Proxy\n");
        CalcProxyDetectTimestamp();
        return DetectProxy;
    }
    if (t >= GetRespawnTimestamp()) {
        BLOG_PRINTF(BC_NONE, BL_INFO, "Instructing client to Respawn\n");
        respawnLatched_ = true;
        return Respawn;
    }
    if (t < GetReconnectTimestamp())
        return None;
    BLOG_PRINTF(BC_NONE, BL_INFO, "Instructing client to Connect\n");
    CalcReconnectTimestamp();
    return Connect;
}

void CClientConnector::CalcProxyDetectTimestamp()
{
    BLOG_TRACE(BC_NONE, BL_DBG1);
    const int64_t period = 60 * static_cast<int64_t>(std::max(store_->getInt("proxy_detect_interval", 1440), 15));
    BLOG_PRINTF(BC_NONE, BL_INFO, "Next proxy detect in [%d] seconds\n", static_cast<int>(period));
    store_->writeValue("proxy_detect_timestamp", std::to_string(now() + period));
}

void CClientConnector::CalcRespawnTimestamp()
{
    const int64_t period = 60 * static_cast<int64_t>(std::max(store_->getInt("respawn_interval", 60), 15));
    BLOG_PRINTF(BC_NONE, BL_INFO, "Next respawn attempt in [%d] seconds\n", static_cast<int>(period));
    respawnTime_ = now() + period;
}

void CClientConnector::CalcReconnectTimestamp()
{
    const int64_t t = now();
    const int64_t epoch = readTime("reconnect_epoch", random_() % 3600);
    const int64_t clients = store_->getInt("client_count", 10000);
    int64_t rate = std::max(store_->getInt("average_connections_per_second", 200), 1);
    const int64_t slowEnd = readTime("slow_reconnect_end");
    if (slowEnd > t && slowEnd - t < 3600) {
        // Only values this connector writes (2..128) are meant here; an
        // edited 0 or less would divide by nothing, so it counts as 1.
        const int64_t factor = std::clamp(store_->getInt("slow_reconnect_factor", 2), 1, 128);
        rate = std::max<int64_t>(rate / factor, 1);
    }
    int64_t window = clients / rate;
    if (window <= 1)
        window = 1;
    else if (window > 3599)
        window = 3600;
    // The first point of the grid epoch + k * window strictly after now;
    // the remainder is taken non-negative so a future epoch works too.
    int64_t phase = (t - epoch) % window;
    if (phase < 0)
        phase += window;
    const int64_t next = t + window - phase;
    if (blogEnabled(BC_NONE, BL_INFO))
        blogpp_ostream(BC_NONE, BL_INFO) << "Next reconnect attempt at [" << next << "] which is in [" << next - t
                                         << "] seconds.";
    store_->writeValue("reconnect_timestamp", std::to_string(next));
}

void CClientConnector::SlowDownConnectionAttempts(uint32_t seconds)
{
    const uint32_t d = std::min<uint32_t>(seconds, 3600);
    const int64_t t = now();
    if (readTime("slow_reconnect_start") <= 0) {
        BLOG_PRINTF(BC_NONE, BL_INFO, "Temporarily slowing down connection attempts for the next [%d] seconds\n",
                    static_cast<int>(d));
        store_->writeValue("slow_reconnect_start", std::to_string(t));
        store_->writeValue("slow_reconnect_factor", "2");
    } else {
        BLOG_PRINTF(BC_NONE, BL_INFO, "Further slowing down connection attempts for the next [%d] seconds\n",
                    static_cast<int>(d));
        const int factor = store_->getInt("slow_reconnect_factor", 2);
        store_->writeInt("slow_reconnect_factor", std::clamp(factor, 1, 64) * 2);
    }
    store_->writeValue("slow_reconnect_end", std::to_string(t + d));
    CalcReconnectTimestamp();
}
