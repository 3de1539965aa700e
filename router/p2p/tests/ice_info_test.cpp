// The ICE connection information text: layout, round trip and what a peer's
// text may not carry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "router/p2p/IceInfo.h"

namespace {

// Checks the text in which ICE connection information travels to the peer: the exact layout and
// its way back, the address forms, the texts that must be refused, and which decoded candidates
// are offered to the agent. candidate() builds the records for this, for component 1, with the
// base equal to the address and no related address, which the text shows as null. It reads its
// address with the decoder under test, so a bad literal fails the test that passed it.
mrs::IceCandidateRecord candidate(const char* address, uint32_t priority)
{
    mrs::IceCandidateRecord c;
    c.component = 1;
    c.localPreference = 65535;
    c.priority = priority;
    c.foundation = "1";
    EXPECT_TRUE(mrs::decodeIceAddress(address, c.address));
    c.base = c.address;
    nice_address_init(&c.related);
    return c;
}

TEST(IceInfo, WritesTheLayoutAndReadsItBack)
{
    mrs::IceConnectionInfo info;
    info.ufrag = "abcdefghij";
    info.password = "0123456789";
    info.candidates.push_back(candidate("127.0.0.1:4000", 2130706431));
    // Equal to the record before it on purpose: the encoder must write both and not merge them.
    info.candidates.push_back(candidate("127.0.0.1:4000", 2130706431));
    info.candidates.push_back(candidate("[::1]:5000", 7));
    const std::string text = mrs::encodeIceConnectionInfo(info);
    // Credentials end in a plain semicolon, and so does each candidate. Inside a candidate come
    // five numbers with colons (component second, preference fourth, priority fifth), then
    // foundation, address, base and related address, set off by escaped semicolons so that they do
    // not end the candidate.
    EXPECT_EQ(text,
              "abcdefghij;0123456789;"
              "0:1:0:65535:2130706431:\\;1\\;127.0.0.1:4000\\;127.0.0.1:4000\\;null\\;;"
              "0:1:0:65535:2130706431:\\;1\\;127.0.0.1:4000\\;127.0.0.1:4000\\;null\\;;"
              "0:1:0:65535:7:\\;1\\;[::1]:5000\\;[::1]:5000\\;null\\;;");
    mrs::IceConnectionInfo back;
    ASSERT_TRUE(mrs::decodeIceConnectionInfo(text, back));
    EXPECT_EQ(back.ufrag, "abcdefghij");
    ASSERT_EQ(back.candidates.size(), 3u);
    EXPECT_EQ(mrs::encodeIceAddress(back.candidates[2].address), "[::1]:5000");
    // "null" decodes to an unset address and is no error.
    EXPECT_FALSE(nice_address_is_valid(&back.candidates[0].related));
    // Encoding again compares everything the text carries, including fields not checked one by one
    // above.
    EXPECT_EQ(mrs::encodeIceConnectionInfo(back), text);
}

TEST(IceInfo, AddressForms)
{
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"null", true},           {"10.1.2.3:0", true},   {"[fe80::1]:65535", true}, {"10.1.2.3:65536", false},
        {"10.1.2.3", false},      {"10.1.2.3:", false},   {"10.1.2:1", false},       {"[::1]1", false},
        {"::1:80", false},        {"host.name:80", false}, {"10.1.2.3:+8", false},   {"", false},
        {"NULL", false},          {"[]:1", false},
    };
    // Ports run from 0 to 65535, in digits only, so 65536 and "+8" fail. IPv6 needs its brackets,
    // since "::1:80" does not tell where the port begins, and "null" counts only in lower case.
    for (const Case& c : cases) {
        NiceAddress a;
        EXPECT_EQ(mrs::decodeIceAddress(c.text, a), c.ok) << c.text;
        if (c.ok) {
            // What is accepted must come back character for character.
            EXPECT_EQ(mrs::encodeIceAddress(a), c.text);
        }
    }
}

TEST(IceInfo, RefusesMalformedPeerTexts)
{
    const std::string good = "0:1:0:65535:9:\\;1\\;127.0.0.1:4000\\;127.0.0.1:4000\\;null\\;;";
    std::string tooMany = "u;p;";
    // One candidate more than the limit, each of them well formed.
    for (size_t i = 0; i < mrs::kIceMaxRemoteCandidates + 1; ++i)
        tooMany += good;
    // The texts are kept close to valid ones, so that each shows one rule. The 33 letters are one
    // more than the 32 characters ICE allows a foundation.
    const std::string cases[] = {
        "",
        "u;p;",                                                      // no candidate
        ";p;" + good,                                                // empty credential
        "u u;p;" + good,                                             // blank in a credential
        "u;p;0:1:0:65535:\\;1\\;127.0.0.1:4000\\;null\\;null\\;;",   // four numbers
        "u;p;0:1:0:65535::\\;1\\;127.0.0.1:4000\\;null\\;null\\;;",  // an empty number
        "u;p;0:1:0:70000:9:\\;1\\;127.0.0.1:4000\\;null\\;null\\;;", // preference too wide
        "u;p;0:1:0:1:9:\\;1\\;null\\;null\\;null\\;;",               // no address
        "u;p;0:1:0:1:9:\\;\\;127.0.0.1:1\\;null\\;null\\;;",         // no foundation
        "u;p;0:1:0:1:9:\\;" + std::string(33, 'f') + "\\;127.0.0.1:1\\;null\\;null\\;;",
        "u;p;0:1:0:1:9:\\;1\\;127.0.0.1:1\\;null\\;;",               // four fields
        tooMany,
    };
    for (const std::string& text : cases) {
        mrs::IceConnectionInfo info;
        EXPECT_FALSE(mrs::decodeIceConnectionInfo(text, info)) << text;
    }
    mrs::IceConnectionInfo info;
    // The counterpart of tooMany: the 4 characters of "u;p;" and exactly the permitted number of
    // candidates are accepted, so the text above was refused for its count alone.
    EXPECT_TRUE(mrs::decodeIceConnectionInfo(tooMany.substr(0, 4 + good.size() * mrs::kIceMaxRemoteCandidates), info));
}

TEST(IceInfo, EveryTransportNumberThePeerWritesIsOffered)
{
    struct Item {
        uint32_t component;
        uint32_t transport;
        uint16_t port;
    };
    struct Case {
        const char* name;
        std::vector<Item> items;  // the first is the default candidate
        std::vector<uint16_t> offered;
    };
    // The first entry is left out, and so is any component but 1; the transport number decides
    // nothing. In "mixed numbers" the first 4000 goes and the second stays, though it has the same
    // port. In "other components left out" the first 4000 goes as the default, then components 2
    // and 0, which leaves 4001.
    const Case cases[] = {
        {"all transport 0", {{1, 0, 4000}, {1, 0, 4000}, {1, 0, 4001}}, {4000, 4001}},
        {"all transport 1", {{1, 1, 4000}, {1, 1, 4000}, {1, 1, 4001}}, {4000, 4001}},
        {"mixed numbers", {{1, 2, 4000}, {1, 0, 4000}, {1, 1, 4001}, {1, 255, 4002}}, {4000, 4001, 4002}},
        {"other components left out", {{1, 0, 4000}, {2, 0, 4000}, {1, 3, 4001}, {0, 1, 4002}}, {4001}},
        {"the default alone", {{1, 1, 4000}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mrs::IceConnectionInfo info;
        info.ufrag = "abcdefghij";
        info.password = "0123456789";
        for (const Item& item : c.items) {
            mrs::IceCandidateRecord r = candidate(("127.0.0.1:" + std::to_string(item.port)).c_str(), 9);
            r.component = item.component;
            r.transport = item.transport;
            info.candidates.push_back(r);
        }
        // Read back from the text, as the peer's arrives.
        mrs::IceConnectionInfo read;
        ASSERT_TRUE(mrs::decodeIceConnectionInfo(mrs::encodeIceConnectionInfo(info), read));
        std::vector<uint16_t> ports;
        for (const mrs::IceCandidateRecord& r : mrs::iceCandidatesToOffer(read))
            ports.push_back(static_cast<uint16_t>(nice_address_get_port(&r.address)));
        // Comparing vectors also checks that the order of the text is kept.
        EXPECT_EQ(ports, c.offered);
    }
}

}  // namespace
