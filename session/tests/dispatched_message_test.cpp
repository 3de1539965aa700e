// The dispatched message, its payload forms and the reference table.
#include <gtest/gtest.h>

#include "misc/util/tests/log_capture.h"
#include "router/PayloadLogText.h"
#include "session/CDispatchedMessage.h"
#include "session/MessageReference.h"
#include "session/MessageSender.h"

using namespace message_dispatcher;
using mrs::RAddress;

namespace {

// Builds a message without a dispatcher. The sender defaults to 7:1500:0, so only tests about the
// sender need to pass an address.
CDispatchedMessageRef make(const std::string& service, const StringMap& values, bool loggable,
                           RAddress from = RAddress(7, 1500, 0))
{
    return std::make_shared<const CDispatchedMessage>(nullptr, service, values, from, RAddress(7, 1500, 2048),
                                                      loggable);
}

}  // namespace

TEST(DispatchedMessage, TextPayloads)
{
    // The line feed is what makes a payload readable as text: a lone one is a valid message with
    // an empty service, while a payload lacking it is refused.
    struct Case {
        std::string payload;
        bool ok;
        std::string service;
        StringMap values;
    } cases[] = {
        {"\n", true, "", {}},
        {"SupportDesk\n", true, "SupportDesk", {}},
        {"SupportDesk\naction=GetInfo;ckey=7", true, "SupportDesk", {{"action", "GetInfo"}, {"ckey", "7"}}},
        {"S\na=x\\ny", true, "S", {{"a", "x\ny"}}},  // only the first line feed separates
        {"S\na=1\nb=2", true, "S", {{"a", "1\nb=2"}}},
        {"", false, "", {}},
        {"no line feed", false, "", {}},
        {std::string("%-=mp=-%") + std::string(8, 'A'), false, "", {}},
    };
    for (const Case& c : cases) {
        // The outputs are compared only after a successful parse, so this test does not settle
        // what a failed one leaves in them.
        std::string service = "untouched";
        StringMap values;
        EXPECT_EQ(parseTextPayload(c.payload, service, values), c.ok) << c.payload;
        if (c.ok) {
            EXPECT_EQ(service, c.service);
            EXPECT_EQ(values, c.values) << c.payload;
        }
    }
    // The line feed is written even when the service or the values are empty, so "Svc\n" reads
    // back as service "Svc" with no values.
    EXPECT_EQ(makeTextPayload("", "a=1"), "\na=1");
    EXPECT_EQ(makeTextPayload("Svc", ""), "Svc\n");
}

TEST(DispatchedMessage, CheckFromAddress)
{
    LogCapture log({{BC_SECURITY, BL_WARNING}});
    const CDispatchedMessageRef m = make("S", {}, true, RAddress(7, 1500, 0));
    // The third number of an address does not count: 99 matches a sender with 0, and no warning is
    // logged.
    EXPECT_TRUE(m->checkFromAddress("GetInfo", RAddress(7, 1500, 99)));
    EXPECT_EQ(log.lines().size(), 0u);
    EXPECT_FALSE(m->checkFromAddress("GetInfo", RAddress(7, 1501, 0)));
    // The warning names the message's own sender first and the claimed address second.
    EXPECT_EQ(log.count(BC_SECURITY, BL_WARNING,
                        "smells like an attempt at spoofing on the GetInfo operation! (7:1500:0 != 7:1501:0)\n"),
              1u);
    EXPECT_FALSE(m->checkFromAddress("x", RAddress(8, 1500, 0)));
    EXPECT_FALSE(m->isFromLocalRouter());  // no dispatcher, no cluster
}

TEST(DispatchedMessage, Describe)
{
    // Loggable: control bytes and high bytes become ".", escapes stay.
    EXPECT_EQ(make("S", {{"a", "x\ty\r\x80"}, {"b", std::string("\0\n\\\x7f", 4)}}, true)->describe(),
              "S:a=x.y..;b=\\0\\n\\\\\\d");
    // Not loggable: only the action.
    EXPECT_EQ(make("S", {{"action", "Go"}, {"data", "private"}}, false)->describe(), "S:action=Go;***");
    // Without an action nothing of the values is shown, not even the key names.
    EXPECT_EQ(make("S", {{"data", "private"}}, false)->describe(), "S:***");
    // Secrets never show, even in a loggable message.
    const std::string d = make("S", {{"gskey", "k1"}, {"userPassword", "p"}, {"action", "A"}}, true)->describe();
    // Masking hides the value but keeps the key, and the pairs follow the map's sorted order.
    EXPECT_EQ(d, "S:action=A;gskey=***;userPassword=***");
    EXPECT_EQ(d.find("k1"), std::string::npos);
}

TEST(DispatchedMessage, DescribeIsCutUnlessDbg3AndFixedByFirstCall)
{
    const StringMap big{{"v", std::string(2000, 'x')}};
    const CDispatchedMessageRef cut = make("S", big, true);
    // Uncut, the text would be "S:v=" plus 2000 characters, 2004 in all. This first call is made
    // before the capture below asks for BL_DBG3.
    EXPECT_EQ(cut->describe().size(), 1024u);
    {
        LogCapture log({{BC_MSG_DSP, BL_DBG3}});
        EXPECT_EQ(cut->describe().size(), 1024u);  // the first call fixed it
        // A new message has no text fixed yet, so it is described in full while the older one
        // keeps its 1024 characters.
        EXPECT_EQ(make("S", big, true)->describe().size(), 2004u);
    }
}

TEST(MessageReference, EncodeDecodeOnce)
{
    // Counts are compared with this starting value, so entries left by other tests do not matter.
    const size_t before = pendingMessageReferences();
    const CDispatchedMessageRef m = make("S", {{"a", "1"}}, true);
    const std::string payload = encodeMessageReference(m);
    ASSERT_EQ(payload.size(), kMessageReferenceSize);
    EXPECT_EQ(payload.substr(0, 8), "%-=mp=-%");
    // One reference is m, the other is held by the table, which keeps the message alive until the
    // payload is decoded.
    EXPECT_EQ(m.use_count(), 2);
    EXPECT_EQ(pendingMessageReferences(), before + 1);
    const CDispatchedMessageRef back = decodeMessageReference(payload);
    // Decoding hands back the very same object, not a copy, and removes the table entry.
    EXPECT_EQ(back.get(), m.get());
    EXPECT_FALSE(decodeMessageReference(payload));  // a payload is good once
    EXPECT_EQ(pendingMessageReferences(), before);
}

// Bytes that only look like a reference name nothing: the token is no
// address, and a wrong one finds no entry.
TEST(MessageReference, ForgedAndPartialPayloads)
{
    const CDispatchedMessageRef m = make("S", {}, true);
    const std::string real = encodeMessageReference(m);
    std::string forged = real;
    // Flipping one bit of the last byte keeps the length and the prefix intact, so only the token
    // is wrong.
    forged[15] = static_cast<char>(forged[15] ^ 1);
    const uint64_t address = reinterpret_cast<uintptr_t>(&m);
    // The right prefix followed by the bytes of a live address in this process, here that of the
    // local handle m.
    const std::string pointer = std::string("%-=mp=-%") + std::string(reinterpret_cast<const char*>(&address), 8);
    // The other payloads vary prefix and length: a cut prefix, nothing at all, a prefix whose last
    // byte is zero, one byte too many and one too few. The zero-byte one needs its explicit length
    // of 16, or the string would end at that byte.
    for (const std::string& p : {forged, pointer, std::string("%-=mp"), std::string(), std::string("%-=mp=-\0" "12345678", 16),
                                 real + "x", real.substr(0, 15)})
        EXPECT_FALSE(decodeMessageReference(p)) << p.size();
    // The refused attempts must not use up the real entry: the table still holds its reference,
    // and the genuine payload still decodes.
    EXPECT_EQ(m.use_count(), 2);
    EXPECT_TRUE(decodeMessageReference(real));
}

TEST(MailboxSender, WithoutMailbox)
{
    LogCapture log({{BC_MSG_DSP, BL_ERROR}});
    CMessageSenderFactory factory(nullptr, "proc", 0);
    // A null mailbox still yields a usable sender object. The failure shows as one error line here
    // and as false from both forms of sendMessage.
    auto sender = factory.createMailboxSender(nullptr, RAddress(3, 1500, 7), "Svc", 10, true);
    EXPECT_EQ(log.count(BC_MSG_DSP, BL_ERROR, "failed to create a mailbox for sending to: 3:1500:7"), 1u);
    EXPECT_FALSE(sender->sendMessage(StringMap{{"a", "1"}}));
    EXPECT_FALSE(sender->sendMessage(std::string("a=1")));
    sender->setPayloadLoggable(true);
    EXPECT_EQ(sender->getServiceName(), "Svc");
}

// The dispatcher's descriptions and the router's payload lines mask the same
// keys.
TEST(DispatchedMessage, OneListOfSecretKeys)
{
    // The names mix camel case, underscores and capitals, and include compounds such as
    // "userPassword" that end in a secret word.
    const char* const secret[] = {"gskey", "sessionKey", "session_key", "update_token", "token", "nodeToken",
                                  "node_token", "authToken", "downloadToken", "securityToken", "password", "passwd",
                                  "secret", "userPassword", "PW", "credential", "arguments"};
    // Near misses that must stay readable: "tokens" and "arguments2" run on past a secret word,
    // and "argument" stops short of one.
    const char* const plain[] = {"color", "action", "tokens", "token\\", "gs=key", "pwd_dir", "hostname",
                                 "argument", "arguments2"};
    for (const char* k : secret) {
        EXPECT_TRUE(isSecretKey(k)) << k;
        EXPECT_TRUE(mrs::isSecretPayloadKey(k)) << k;
        // Both outputs are checked as well as both predicates, since a key could be recognised and
        // its value still be printed. The description joins service and values with a colon, the
        // payload line with a line feed.
        EXPECT_EQ(make("S", {{k, "hidden"}}, true)->describe(), std::string("S:") + k + "=***");
        const std::string payload = std::string("S\n") + k + "=hidden";
        EXPECT_EQ(mrs::payloadLogText(payload.data(), payload.size(), true), std::string("S\n") + k + "=***");
    }
    for (const char* k : plain) {
        EXPECT_FALSE(isSecretKey(k)) << k;
        EXPECT_FALSE(mrs::isSecretPayloadKey(k)) << k;
    }
}
