// Two ICE connectors, one per router, on host candidates of 127.0.0.1: the
// thread of each gathers, negotiates and runs the stream; connect makes the
// link over it.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "router/CMailbox.h"
#include "router/tests/router_test_util.h"
#include "router/p2p/P2PConnectorIceLink.h"

namespace {

const std::string kIdentity = "aWRlbnRpdHlpZGVudGl0eWlkZW50aXR5";
const std::string kKey(64, '\x33');
const std::vector<std::string> kLoopback{"127.0.0.1"};

TEST(P2PIceConnector, TwoConnectorsMakeARouterLink)
{
    mrs::CMessageRouter ra, ro;
    mrs::P2PConnectorIceLink a(&ra, nullptr, 'a', kIdentity, kKey, "", 0, kLoopback);
    mrs::P2PConnectorIceLink o(&ro, nullptr, 'o', kIdentity, kKey, "", 0, kLoopback);
    const std::string aText = a.getLocalConfig();
    const std::string oText = o.getLocalConfig();
    EXPECT_NE(aText.find("127.0.0.1:"), std::string::npos);
    a.setRemoteConfig(oText);
    o.setRemoteConfig(aText);
    bool aOk = false;
    std::thread t([&] { aOk = a.connect(); });
    const bool oOk = o.connect();
    t.join();
    ASSERT_TRUE(aOk);
    ASSERT_TRUE(oOk);
    EXPECT_NO_THROW(a.raiseRecordedError(false));
    EXPECT_EQ(ra.connectionTransport(mrs::RAddress(ro.getNodeID(), ro.getRouterID(), 0)), 3);

    // A message travels over the ICE link.
    auto from = ro.createMailbox();
    auto to = ra.createMailbox();
    const mrs::RAddress dest = to->allocateAddress(0);
    const std::string text(16000, 'p');
    EXPECT_EQ(from->write(dest, text, 5000), static_cast<int>(text.size()));
    std::string got;
    EXPECT_TRUE(to->readPayload(got, 10000));
    EXPECT_EQ(got, text);
}

TEST(P2PIceConnector, BadPeerTextsFailCleanly)
{
    mrs::CMessageRouter ra;
    {
        mrs::P2PConnectorIceLink a(&ra, nullptr, 'a', kIdentity, kKey, "", 0, kLoopback);
        EXPECT_FALSE(a.connect());  // no peer text yet
        a.getLocalConfig();
        a.setRemoteConfig("u;p;not a candidate;");
        try {
            a.connect();
            FAIL();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Import decode failed.");
        }
        EXPECT_EQ(a.state(), mrs::P2PConnectorIceLink::kFailed);
    }
    EXPECT_EQ(ra.linkCount(), 0u);
}

}  // namespace
