// Payload text in the router's log lines: secret values of escaped-map
// payloads are masked, everything else reads as sent, and the bytes that
// travel are the sender's own.
#include <gtest/gtest.h>

#include "misc/util/escaped_map.h"
#include "misc/util/tests/log_capture.h"
#include "router/CMailbox.h"
#include "router/CMessageRouter.h"
#include "router/PayloadLogText.h"
#include "router/tests/router_test_util.h"

using mrs::CMessageRouter;
using mrs::RAddress;

namespace {

constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

TEST(PayloadLogText, MasksSecretValuesOfMapText)
{
    struct Case {
        std::string payload;
        std::string shown;
    };
    const std::string nested = mapToEscapedString({{"sessionKey", kKey}, {"color", "blue"}});
    const Case cases[] = {
        {"Director\naction=GatewaySessionClientIsReady;gskey=" + std::string(kKey),
         "Director\naction=GatewaySessionClientIsReady;gskey=***"},
        {"gskey=" + std::string(kKey), "gskey=***"},
        {"A\nGSKEY=x;SessionKey=y;update_token=z;Token=t;password=p;secret=s;nodeToken=n",
         "A\nGSKEY=***;SessionKey=***;update_token=***;Token=***;password=***;secret=***;nodeToken=***"},
        // An escaped ';' belongs to the value, an escaped '=' to the key; a
        // key is compared as the reader reads it ("g\skey" is "gskey").
        {"S\ngskey=ab\\;cd;x=1", "S\ngskey=***;x=1"},
        {"S\ngs\\=key=visible;g\\skey=hidden;token\\\\=other", "S\ngs\\=key=visible;g\\skey=***;token\\\\=other"},
        // Nested map text: its secret is masked too, its other values stay.
        {mapToEscapedString({{"action", "SetGatewaySessionValues"}, {"private", nested}}),
         mapToEscapedString(
             {{"action", "SetGatewaySessionValues"}, {"private", mapToEscapedString({{"sessionKey", "***"}, {"color", "blue"}})}})},
        // Only the first line feed ends the service line; later ones belong
        // to the map's text, as the reader takes them.
        {"S\na=x\ngskey=not a key;gskey=k", "S\na=x\ngskey=not a key;gskey=***"},
        // Keys that only resemble a secret's name, and no map at all.
        {"S\nsessionKeyRotateCount=2;ckey=c;gsnumber=1", "S\nsessionKeyRotateCount=2;ckey=c;gsnumber=1"},
        {"no map here", "no map here"},
        {std::string("\x00\x01=\xff;gskey=k\\", 13), std::string("\x00\x01=\xff;gskey=***", 14)},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mrs::payloadLogText(c.payload.data(), c.payload.size(), true), c.shown) << c.payload;
    const std::string secret = "gskey=" + std::string(kKey);
    EXPECT_EQ(mrs::payloadLogText(secret.data(), secret.size(), false), "***");
}

TEST(PayloadLogText, RouterLinesShowOnlyTheMaskAndTheBytesTravelUnchanged)
{
    std::vector<std::pair<int, int>> levels;
    for (int c : {BC_MRS_MB, BC_MRS_XPORT, BC_MRS_RT})
        for (int l : {BL_DBG1, BL_DBG2, BL_DBG3})
            levels.emplace_back(c, l);
    LogCapture capture(levels);
    CMessageRouter a(0), b(0);
    a.setNodeID(7);
    b.setNodeID(7);
    ASSERT_TRUE(routertest::link(a, b));
    auto sender = a.createMailbox();
    sender->payloadLoggable = true;
    auto sameRouter = a.createMailbox();
    auto otherRouter = b.createMailbox();
    const RAddress near = sameRouter->allocateAddress();
    const RAddress far = otherRouter->allocateAddress();
    const std::string payload = "Director\naction=GatewaySessionClientIsReady;gskey=" + std::string(kKey);
    ASSERT_EQ(sender->write(near, payload, 1000), static_cast<int>(payload.size()));
    ASSERT_EQ(sender->write(far, payload, 1000), static_cast<int>(payload.size()));
    mrs::RMailboxMessage got;
    ASSERT_TRUE(sameRouter->read(got, 5000));
    EXPECT_EQ(got.payload, payload);
    EXPECT_TRUE(got.loggable);
    ASSERT_TRUE(otherRouter->read(got, 5000));
    EXPECT_EQ(got.payload, payload) << "the link carried the bytes as sent";
    EXPECT_TRUE(got.loggable);

    const std::string text = capture.text();
    EXPECT_EQ(text.find(kKey), std::string::npos) << text;
    // Sending on the same router and over the link, the link's write and
    // read, and both mailbox reads.
    EXPECT_GE(capture.occurrences("action=GatewaySessionClientIsReady;gskey=***"), 6u) << text;
}

}  // namespace
