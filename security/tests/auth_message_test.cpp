/*
 * Tests the MAC-protected tokens of the message managers: what a token holds, when it expires,
 * whom it is bound to and what a failed check logs. All tests but the last run on a fixture that
 * joins a manager to a fake clock and a fake Director, so a test moves time or changes an answer
 * and then calls verify. The fake Director also records its queries, which shows whether a check
 * stopped before asking. The last test compares a MAC and a token with answers read from a data
 * file.
 */
#include "security/ClientAuthMessage.h"
#include "security/base64.h"
#include "security/tests/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

using security::AuthAddress;

namespace {

// A settable clock: source 1 and 2 read `now`, others 0.
struct FakeClock {
    // Static, so that the clock lambda can read it without a capture, and atomic, so that threads
    // may share it. The value lasts for the whole process and no test sets it back; tests
    // therefore count from the current value and not from the initial one.
    static std::atomic<int64_t>& now()
    {
        static std::atomic<int64_t> t{1700000000};
        return t;
    }
    FakeClock()
    {
        CAuthMessageOptions::setClock([](int source) -> int64_t { return source == 1 || source == 2 ? now().load() : 0; });
    }
    ~FakeClock() { CAuthMessageOptions::setClock(nullptr); }
};

// The appliance's "Director" as the token check sees it.
class FakeDirector : public security::IDirectorLink {
public:
    std::string gatewaySessionKey() const override { return "gs-key"; }
    bool sendMessageToNodeBrainAndWaitForResponse(const AuthAddress& node, const std::string& service,
                                                  const StringMap& request, std::string& replyService, StringMap& reply,
                                                  int timeoutMs, bool checkSessionKey) override
    {
        // Recorded before the answer is chosen, so a query that gets no reply still counts: the
        // "gsn no reply" case expects one request.
        requests.push_back(request);
        EXPECT_EQ(service, "Director");
        EXPECT_EQ(timeoutMs, 120000);
        EXPECT_TRUE(checkSessionKey);
        lastNode = node.node;
        if (!answerNumber)
            return false;
        replyService = "Director";
        reply["their_master_gsnumber"] = memberNumber;
        return true;
    }
    bool sendMessageToBrainAndWaitForResponse(const std::string& service, const StringMap& request,
                                              std::string& replyService, StringMap& reply, int timeoutMs,
                                              bool checkSessionKey) override
    {
        requests.push_back(request);
        EXPECT_EQ(service, "Director");
        EXPECT_EQ(timeoutMs, 10000);
        EXPECT_TRUE(checkSessionKey);
        replyService = "Director";
        reply["action"] = membershipAction;
        reply["result"] = membershipResult;
        return true;
    }

    // The defaults describe a caller with number 12 who is inside the conference. Bindings
    // overwrites the first four fields before each of its cases.
    bool answerNumber = true;
    std::string memberNumber = "12";
    std::string membershipAction = "GSNumberIsWithinConference";
    std::string membershipResult = "1";
    int lastNode = -1;
    std::vector<StringMap> requests;
};

class AuthTokens : public ::testing::Test {
protected:
    // The order matters: members are built from top to bottom and destroyed in reverse, so the
    // clock is in place before the manager exists, and the manager goes before the Director it
    // points to.
    FakeClock clock_;
    FakeDirector director_;
    CClientAuthMessageManager manager_{&director_};
    AuthAddress from_{3, 7, 9};
};

} // namespace

TEST_F(AuthTokens, KeysPerTag)
{
    EXPECT_EQ(manager_.getKey("never"), "");
    std::string a = manager_.getOrCreateKey("a");
    EXPECT_EQ(a.size(), 64u);
    EXPECT_EQ(manager_.getOrCreateKey("a"), a);
    EXPECT_NE(manager_.getOrCreateKey("b"), a);
    std::string mac = manager_.computeMessageAuthenticator("text", a);
    // 32 bytes give 44 base64 characters: the first 30 bytes fill 40, the last 2 need three more,
    // and one '=' completes the group of four.
    EXPECT_EQ(mac.size(), 44u);
    EXPECT_EQ(mac.back(), '=');
}

// A check for one tag refuses a genuine token of another tag of the manager.
TEST_F(AuthTokens, ATagCheckRefusesTheOtherTags)
{
    const std::string token = manager_.generate("b", CClientAuthMessageOptions("file_transfer"));
    std::string body = "stale";
    // The token itself is genuine, as the second check proves, so only the tag can cause the
    // refusal. The refused call must also empty the caller's string, or "stale" could pass for a
    // verified body.
    EXPECT_FALSE(manager_.verify(token, "remote_shell", nullptr, &body, nullptr));
    EXPECT_EQ(body, "");
    EXPECT_TRUE(manager_.verify(token, "file_transfer", nullptr, &body, nullptr));
    EXPECT_EQ(body, "b");
    EXPECT_FALSE(manager_.verify("", "", nullptr, nullptr, nullptr));
}

TEST_F(AuthTokens, PlainTokenPassesFromAnywhereWithoutAsking)
{
    CClientAuthMessageOptions options("remote_shell");
    std::string token = manager_.generate("the body", options);
    EXPECT_EQ(token, manager_.generate("the body", options));  // nothing random but the key
    StringMap outer = escapedStringToMap(token);
    // A token is an escaped map of tag, msg and mac, and msg is an escaped map in its turn.
    // Without a binding or an expiration the inner map holds the body alone.
    EXPECT_EQ(outer.size(), 3u);
    EXPECT_EQ(outer["tag"], "remote_shell");
    EXPECT_EQ(escapedStringToMap(outer["msg"]), (StringMap{{"body", "the body"}}));

    std::string body, number = "stale";
    EXPECT_TRUE(manager_.verify(token, nullptr, &body, &number));
    EXPECT_EQ(body, "the body");
    // The number is an output of the Director query. This token needs no query, so the old content
    // has to be cleared rather than left standing.
    EXPECT_EQ(number, "");
    EXPECT_TRUE(manager_.verify(token, &from_, nullptr, nullptr));
    // Passing a sender address is not enough to cause a query; only a binding inside the token
    // does.
    EXPECT_TRUE(director_.requests.empty());
    EXPECT_FALSE(manager_.verify("", &from_, &body, nullptr));
}

// The token is good up to the second before its expiration and not from it on.
TEST_F(AuthTokens, ExpiresAtItsExactSecond)
{
    CClientAuthMessageOptions options("remote_shell");
    options.setExpiration(60, 1);
    const int64_t issued = FakeClock::now();
    std::string token = manager_.generate("b", options);
    StringMap inner = escapedStringToMap(escapedStringToMap(token)["msg"]);
    EXPECT_EQ(inner["exp"], std::to_string(issued + 60));
    EXPECT_EQ(inner["expsrc"], "1");
    struct Case {
        int64_t at;
        bool ok;
    } cases[] = {{0, true}, {59, true}, {60, false}, {61, false}};
    for (const Case& c : cases) {
        // Moves the shared clock instead of waiting. The limit itself is excluded: at issued + 59
        // the token passes, at issued + 60 it equals exp and fails.
        FakeClock::now() = issued + c.at;
        EXPECT_EQ(manager_.verify(token, nullptr, nullptr, nullptr), c.ok) << c.at;
    }
}

TEST_F(AuthTokens, ExpirationNeedsAKnownClock)
{
    StringMap none{{"body", "x"}};
    EXPECT_TRUE(CAuthMessageOptions::verify(none));
    StringMap noSource{{"exp", std::to_string(FakeClock::now() + 100)}};
    // An expiration that does not name its clock cannot be judged, so it counts as failed even
    // though it lies 100 seconds ahead.
    EXPECT_FALSE(CAuthMessageOptions::verify(noSource));
    StringMap badSource{{"exp", std::to_string(FakeClock::now() + 100)}, {"expsrc", "7"}};
    // The fake clock gives 0 for source 7, and 0 is earlier than exp, so a bare comparison of
    // times would accept this map. The test demands that an unknown source is refused.
    EXPECT_FALSE(CAuthMessageOptions::verify(badSource));
    CAuthMessageOptions o("t");
    EXPECT_FALSE(o.hasExpiration());
    EXPECT_EQ(o.getExpirationTime(), INT64_MAX);
    o.setExpiration(5, 2);
    EXPECT_TRUE(o.hasExpiration());
    o.clearExpiration();
    EXPECT_FALSE(o.hasExpiration());
    EXPECT_EQ(o.clockSource(), 1);
}

// No single changed byte of a token, nor of its MAC, ever verifies.
TEST_F(AuthTokens, FlippedBytesNeverVerify)
{
    CClientAuthMessageOptions options("remote_shell");
    options.setExpiration(600, 1);
    std::string token = manager_.generate("body=with;escapes\\", options);
    ASSERT_TRUE(manager_.verify(token, nullptr, nullptr, nullptr));
    for (size_t i = 0; i < token.size(); ++i) {
        // The three masks change the lowest bit, the bit that switches the case of an ASCII
        // letter, and the top bit, which takes the byte out of ASCII.
        for (char bit : {'\x01', '\x20', '\x80'}) {
            std::string t = token;
            t[i] = static_cast<char>(t[i] ^ bit);
            EXPECT_FALSE(manager_.verify(t, nullptr, nullptr, nullptr)) << "byte " << i;
        }
    }
    StringMap outer = escapedStringToMap(token);
    // The loop reaches the closing '=' too. Padding carries no data, so this also demands that a
    // MAC which differs only there is refused.
    for (size_t i = 0; i < outer["mac"].size(); ++i) {
        std::string mac = outer["mac"];
        mac[i] = static_cast<char>(mac[i] ^ 0x01);
        EXPECT_FALSE(manager_.verifyMAC(outer["msg"], mac, "remote_shell")) << i;
    }
    EXPECT_FALSE(manager_.verifyMAC(outer["msg"], outer["mac"], "other_tag"));
    // A MAC that is one character short must fail as well, so the comparison has to take the
    // length into account.
    EXPECT_FALSE(manager_.verifyMAC(outer["msg"], outer["mac"].substr(1), "remote_shell"));
}

TEST_F(AuthTokens, AnotherProcessKeyFails)
{
    CClientAuthMessageManager other(&director_);
    std::string token = other.generate("b", CClientAuthMessageOptions("remote_shell"));
    // Gives this manager its own key for the tag. Without it the check would fail for lack of a
    // key and would not show that a different key is refused.
    manager_.getOrCreateKey("remote_shell");
    EXPECT_FALSE(manager_.verify(token, nullptr, nullptr, nullptr));
}

// Member and conference bindings, checked through the Director.
TEST_F(AuthTokens, Bindings)
{
    // Each row sets the binding in the token, the sender, the Director's replies, the verdict and
    // the number of queries. The count pins the order of the checks: the member number is asked
    // for first, and a missing reply, a mismatch or a blank number ends the check before the
    // conference query.
    struct Case {
        const char* name;
        std::string gsn;
        std::string ckey;
        bool fromGiven;
        bool answerNumber;
        std::string answer;
        std::string action;
        std::string result;
        bool ok;
        size_t requests;
    } cases[] = {
        {"gsn match", "12", "", true, true, "12", "", "", true, 1},
        {"gsn mismatch", "12", "", true, true, "13", "", "", false, 1},
        {"gsn no reply", "12", "", true, false, "", "", "", false, 1},
        {"gsn without from", "12", "", false, true, "12", "", "", false, 0},
        {"both", "12", "conf", true, true, "12", "GSNumberIsWithinConference", "1", true, 2},
        {"ckey only", "", "conf", true, true, "12", "GSNumberIsWithinConference", "1", true, 2},
        {"ckey blank number", "", "conf", true, true, "", "GSNumberIsWithinConference", "1", false, 1},
        {"ckey not member", "", "conf", true, true, "12", "GSNumberIsWithinConference", "0", false, 2},
        {"ckey wrong action", "", "conf", true, true, "12", "Other", "1", false, 2},
        {"ckey without from", "", "conf", false, true, "12", "GSNumberIsWithinConference", "1", false, 0},
    };
    for (const Case& c : cases) {
        director_.requests.clear();
        director_.answerNumber = c.answerNumber;
        director_.memberNumber = c.answer;
        director_.membershipAction = c.action;
        director_.membershipResult = c.result;
        CClientAuthMessageOptions options("remote_shell");
        options.setRequiredGSNumber(c.gsn);
        options.setRequiredConferenceKey(c.ckey);
        std::string token = manager_.generate("b", options);
        // Stands for a sender that was not given: the pointer is set, but the middle part of the
        // address is 0. The rows that use it expect a refusal without a single query.
        AuthAddress noRouter{3, 0, 9};
        std::string number;
        EXPECT_EQ(manager_.verify(token, c.fromGiven ? &from_ : &noRouter, nullptr, &number), c.ok) << c.name;
        // ASSERT rather than EXPECT, because the code below indexes requests by this count.
        ASSERT_EQ(director_.requests.size(), c.requests) << c.name;
        // The number reaches the caller only with a passing verdict. In "ckey not member" the
        // Director did answer 12, yet the string must stay empty.
        EXPECT_EQ(number, c.ok ? c.answer : "") << c.name;
        if (c.requests >= 1) {
            EXPECT_EQ(director_.requests[0],
                      (StringMap{{"action", "GetMasterGSNumberForAddress"}, {"gskey", "gs-key"}, {"their_address", "3:7:9"}}))
                << c.name;
            EXPECT_EQ(director_.lastNode, 3);
        }
        if (c.requests == 2) {
            // The conference query carries the number from the first reply, not one taken from the
            // token; in "ckey only" the token holds none.
            EXPECT_EQ(director_.requests[1], (StringMap{{"action", "IsGSNumberWithinConference"},
                                                        {"gskey", "gs-key"},
                                                        {"ckey", "conf"},
                                                        {"their_gsnumber", c.answer}}))
                << c.name;
        }
    }
}

// Threads that race on the first token of a tag must end with one key that
// verifies every token handed out.
TEST_F(AuthTokens, RacingFirstKeyGivesOneKey)
{
    for (int round = 0; round < 20; ++round) {
        // A new tag for each round, since the manager keeps the key of a tag once it is made and a
        // repeated tag would leave nothing to race for.
        const std::string tag = "race" + std::to_string(round);
        std::vector<std::string> tokens(8);
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (size_t i = 0; i < tokens.size(); ++i)
            threads.emplace_back([&, i] {
                // Holds the threads back until all eight are started, so that their first calls
                // overlap as far as possible.
                while (!go)
                    std::this_thread::yield();
                // Each thread writes just its own element of a vector that no longer grows, so no
                // lock is needed; the joins below come before the first read.
                tokens[i] = manager_.generate("t" + std::to_string(i), CClientAuthMessageOptions(tag));
            });
        go = true;
        for (auto& t : threads)
            t.join();
        for (const std::string& token : tokens)
            EXPECT_TRUE(manager_.verify(token, nullptr, nullptr, nullptr)) << tag;
    }
}

// A failed check says why without writing the token, the MAC or the key.
TEST_F(AuthTokens, NeverLogsSecrets)
{
    CClientAuthMessageOptions options("remote_shell");
    std::string token = manager_.generate("private body", options);
    StringMap outer = escapedStringToMap(token);
    std::string tampered = token;
    // Changes one letter of the body and leaves the MAC as it was, so the check gets as far as
    // comparing MACs.
    tampered[tampered.find("private")] = 'P';
    std::string key = manager_.getKey("remote_shell");
    {
        sectest::LogCapture log;
        EXPECT_FALSE(manager_.verify(tampered, nullptr, nullptr, nullptr));
        EXPECT_FALSE(manager_.verifyMAC(outer["msg"], "bogus-mac", "remote_shell"));
        EXPECT_FALSE(manager_.verifyMAC(outer["msg"], outer["mac"], "unknown"));
        EXPECT_TRUE(manager_.verify(token, nullptr, nullptr, nullptr));
        const std::string& text = log.text();
        // Two of the four calls reach a failed comparison: the tampered token and the bogus MAC.
        // The unknown tag stops earlier with its own message, and the last call succeeds.
        EXPECT_EQ(log.occurrences("verify failed -- MACs differed"), 2u) << text;
        EXPECT_EQ(log.occurrences("no key has been set for the tag: 'unknown'"), 1u);
        EXPECT_EQ(text.find(outer["mac"]), std::string::npos);
        EXPECT_EQ(text.find("bogus-mac"), std::string::npos);
        EXPECT_EQ(text.find(tampered), std::string::npos);
        EXPECT_EQ(text.find(base64Encode(key, 0, true)), std::string::npos);
        // Looks for a mere prefix, so a shortened key in the log is found too: 20 characters cover
        // the first 15 bytes of the key.
        EXPECT_EQ(text.find(base64Encode(key, 0, false).substr(0, 20)), std::string::npos);
    }
}

namespace {

// Known answers made outside the program by tests/data/make_auth_vectors.py.
std::map<std::string, std::string> authVectors()
{
    std::ifstream in(std::string(ZV_SECURITY_TEST_DATA) + "/auth_vectors.txt");
    std::map<std::string, std::string> v;
    // Splits at the first '=' only, so a base64 value keeps its own padding: "m=YWI=" becomes m
    // and "YWI=". A file that cannot be opened gives an empty map.
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#')
            v[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
    return v;
}

std::string fromHex(const std::string& hex)
{
    std::string out;
    // Reads two digits per byte, so "4a6f" becomes "Jo"; an odd digit at the end is dropped.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

} // namespace

TEST(AuthMessage, AuthenticatorAndTokenMatchKnownAnswers)
{
    auto v = authVectors();
    // Has to come before the lookups: operator[] turns a missing name into an empty string, and
    // the test would then compare against nothing.
    ASSERT_EQ(v.size(), 6u) << "auth_vectors.txt is missing or incomplete";
    CAuthMessageManagerBase manager;
    const std::string key = fromHex(v["key"]);
    EXPECT_EQ(manager.computeMessageAuthenticator(fromHex(v["msg"]), key), v["mac_base64"]);
    EXPECT_EQ(manager.generateWithKey(key, fromHex(v["body"]), CAuthMessageOptions(v["tag"])), fromHex(v["token"]));
}
