// The "SystemInfo" service in process over a fake provider: requests and
// their gate, whole replies and packets, failures, and destruction under a
// running request.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

#include "misc/util/AThread.h"
#include "misc/util/clocks.h"
#include "misc/util/compressed_string.h"
#include "misc/util/tests/log_capture.h"
#include "misc/util/tests/temp_dir.h"
#include "sysinfo/SICmdOutput.h"
#include "sysinfo/SIManager.h"
#include "sysinfo/SIPlatform.h"
#include "sysinfo/tests/si_rig.h"
#include "sysinfo/tests/si_test_util.h"

using namespace sysinfo;
using sitest::addCategory;
using sitest::addFake;

namespace {

// What the fake "raw/send" subcategory sends as its own reply next.
struct Script {
    // Plain map without a lock: the test thread writes it before the request goes out and the
    // service's thread reads it while handling that request. Service::send waits for both replies,
    // so the next write comes after the handler has run.
    StringMap next;
    // Tells the test that the "blocking" handler is running on the service's thread, so that
    // destroying the service from then on really meets a request in progress.
    std::atomic<bool> entered{false};
    std::atomic<bool> finished{false};
    // Milliseconds the handler went on after it saw the stop; stored before `finished`, so a test
    // that sees `finished` set also sees this value.
    std::atomic<int> blockedFor{0};
};

// The maker and the handlers it builds keep a reference to `script`, so the script has to outlive
// the manager that uses them.
CSIManager::ProviderMaker fakeMaker(Script& script)
{
    return [&script](SIReplySink& sink) {
        auto provider = std::make_unique<ASIProvider>(&sink);
        ASICategory* raw = addCategory(*provider, "raw");
        // The handler sends its own message while the subcategory is being gathered, and the
        // subcategory's normal reply still follows: one request for "send" gives two replies.
        addFake(raw, "send", [&script, &sink](SIGrid&, std::vector<std::string>&) { sink.sendMessage(script.next); });
        addFake(raw, "throw", [](SIGrid&, std::vector<std::string>&) { throw std::runtime_error("gathering broke"); });
        auto* block = addFake(raw, "block");
        block->formats() = {"x"};
        // `block` is a raw pointer to another node of the same provider tree. It stays valid just
        // as long as the tree does, which is what this handler puts to the test.
        addFake(raw, "blocking", [&script, block](SIGrid&, std::vector<std::string>&) {
            script.entered = true;
            // Hold on past the service's own wait for its thread, then use
            // the tree: it must still be there.
            while (!AThread::currentThread()->isStopping())
                AThread::sleep(0, 5);
            // Timed from the moment the stop is seen, not from the start of the request: 4500 ms
            // from here is longer than the service's 4 s wait for its thread, whatever time passed
            // before.
            const int64_t stopSeen = clocks::monotonicMs();
            while (clocks::monotonicMs() - stopSeen < 4500)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            // Writes into the tree after that wait has run out. Had the destructor freed the
            // provider by then, this would touch freed memory.
            block->formats().push_back("still here");
            script.blockedFor = static_cast<int>(clocks::monotonicMs() - stopSeen);
            script.finished = true;
        });
        // A second category, so that the structure has more than one entry and the gate tests have
        // a target apart from the scripted ones.
        ASICategory* big = addCategory(*provider, "big");
        addFake(big, "eleven");
        return provider;
    };
}

// A map whose escaped text is exactly `size` bytes: "action=X;b=" and filler.
StringMap sized(size_t size, bool incompressible)
{
    // "action=X;" takes 9 bytes and "b=" 2, so size 16369 leaves 16358 bytes of filler. A size
    // under 11 would wrap around, as size_t is unsigned.
    std::string filler(size - 11, 'a');
    if (incompressible) {
        // A fixed seed gives the same bytes on each run, so the search for a certain compressed
        // size finds the same map every time.
        std::mt19937 random(7);
        for (char& c : filler) {
            unsigned char b;
            // Draws again for bytes that separate or escape fields in the text form. An escaped
            // byte would take more than one place and the text would no longer be `size` bytes
            // long.
            do
                b = static_cast<unsigned char>(random());
            while (b == '\\' || b == 0 || b == '\n' || b == 0x7F || b == ';' || b == '=');
            c = static_cast<char>(b);
        }
    }
    return {{"action", "X"}, {"b", filler}};
}

// The order of the members matters: they are destroyed in reverse, so the manager goes first,
// while the rig it sends through and the script its handlers refer to still exist.
struct Service {
    sitest::Rig rig;
    Script script;
    std::unique_ptr<CSIManager> manager;
    explicit Service(ConferenceKey key = ConferenceKey("CONF-KEY"))
    {
        // EXPECT and not ASSERT, because ASSERT returns from the function, which a constructor
        // does not allow.
        EXPECT_TRUE(rig.linked);
        manager = std::make_unique<CSIManager>(&rig.dispatcher, [this] { return rig.feeder->getAddress(); }, key,
                                               fakeMaker(script));
        // Without a grant for the rig's address the service would refuse the requests the tests
        // send.
        manager->setGrantedSenders({rig.repAddress});
    }
    // Has the service send `next` as a reply and returns what arrived, whole or rebuilt from
    // packets. The second reply is read here too; left unread, it would be taken for the answer to
    // the next request.
    std::optional<StringMap> send(const StringMap& next)
    {
        script.next = next;
        EXPECT_TRUE(rig.request({{"action", "GetSubcategoryInfo"}, {"catID", "raw"}, {"subcatID", "send"}}));
        std::optional<StringMap> sent = rig.reply();
        std::optional<StringMap> info = rig.reply();  // the subcategory's own reply follows
        EXPECT_TRUE(info && (*info)["subcatID"] == "send");
        return sent;
    }
};

// The process id a started command writes to its marker file; empty when
// none comes.
std::string pidWrittenTo(const std::string& marker)
{
    // Stays empty while the file is missing or has been created but not yet written, since the
    // shell opens it before echo writes. Both cases are polled again for up to 20 s.
    std::string pid;
    dsptest::eventually(
        [&] {
            std::ifstream in(marker);
            return static_cast<bool>(std::getline(in, pid)) && !pid.empty();
        },
        20000);
    return pid;
}

}  // namespace

TEST(SIManager, RunsOnItsOwnThreadAndNamesItsPingAddress)
{
    Service s;
    EXPECT_EQ(s.manager->getName(), "SystemInfo");
    EXPECT_EQ(s.manager->processingThread().threadName(), "proc{SystemInfo}");
    EXPECT_EQ(s.manager->getPingAddress(), s.rig.feeder->getAddress());
    ASSERT_TRUE(s.rig.request({{"action", "GetInfoStructure"}}));
    std::optional<StringMap> r = s.rig.reply();
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["action"], "GotInfoStructure");
    EXPECT_EQ((*r)["ckey"], "CONF-KEY");
    EXPECT_EQ((*r)["firstInfoStructure"], "1");
    // The fake provider has two categories, "raw" and "big": two structure replies are expected,
    // the first one marked, and then the closing message.
    EXPECT_EQ(s.rig.reply()->at("action"), "GotInfoStructure");
    EXPECT_EQ(*s.rig.reply(), (StringMap{{"action", "FinishedSendingStructure"}, {"ckey", "CONF-KEY"}}));
}

TEST(SIManager, WholeRepliesUpToTheLimitPacketsAbove)
{
    Service s;
    const StringMap exact = sized(16369, false);
    ASSERT_EQ(mapToEscapedString(exact).size(), 16369u);
    EXPECT_EQ(s.send(exact), exact);
    EXPECT_TRUE(s.rig.packets.empty()) << "16369 bytes go out whole";

    // One byte over the limit. The filler is a single repeated letter, so it shrinks far below
    // 8192 bytes and one packet, marked "end", carries everything.
    const StringMap over = sized(16370, false);
    EXPECT_EQ(s.send(over), over);
    ASSERT_EQ(s.rig.packets.size(), 1u) << "compressed under 8192 bytes: one packet";
    EXPECT_EQ(s.rig.packets[0].transmission, "end");
    EXPECT_EQ(s.rig.packets[0].key, "0");
    EXPECT_EQ(s.rig.packets[0].ckey, "CONF-KEY");
    EXPECT_EQ(s.rig.packets[0].bytes, compressString(mapToEscapedString(over), 2));
    EXPECT_EQ(static_cast<unsigned char>(s.rig.packets[0].bytes[0]), 0xBC);

    // Exactly 16384 bytes after compression: begin and middle full, end empty.
    StringMap dense;
    // The compressed size can't be chosen directly, so the text grows byte by byte until it
    // compresses to 16384 = 2 x 8192. The random filler hardly shrinks, which puts the hit close
    // to that length.
    for (size_t size = 16300; size < 16600 && dense.empty(); ++size) {
        const StringMap candidate = sized(size, true);
        if (compressString(mapToEscapedString(candidate), 2).size() == 16384)
            dense = candidate;
    }
    ASSERT_FALSE(dense.empty());
    EXPECT_EQ(s.send(dense), dense);
    // One packet from `over` plus three from this reply, as the rig keeps collecting. An exact
    // multiple of 8192 still needs a closing packet, which is then empty.
    ASSERT_EQ(s.rig.packets.size(), 4u);
    EXPECT_EQ(s.rig.packets[1].transmission, "begin");
    EXPECT_EQ(s.rig.packets[1].bytes.size(), 8192u);
    EXPECT_EQ(s.rig.packets[2].transmission, "middle");
    EXPECT_EQ(s.rig.packets[2].bytes.size(), 8192u);
    EXPECT_EQ(s.rig.packets[3].transmission, "end");
    EXPECT_EQ(s.rig.packets[3].bytes, "");
    for (size_t i = 1; i < 4; ++i)
        EXPECT_EQ(s.rig.packets[i].key, "1") << "one key per reply, the next reply the next key";

    // Many packets of a compressed reply.
    StringMap letters = sized(60000, false);
    // Random letters instead of one repeated: each of 26 holds about 4.7 bits, so 60000 of them
    // need some 35000 bytes even when compressed, which is more than four full packets.
    std::mt19937 random(3);
    for (char& c : letters["b"])
        c = static_cast<char>('a' + random() % 26);
    const size_t before = s.rig.packets.size();
    EXPECT_EQ(s.send(letters), letters);
    EXPECT_GT(s.rig.packets.size() - before, 3u);

    // A new instance starts again at key 0.
    s.manager.reset();
    // Built once the old instance is gone, so the two don't share the dispatcher at any time. The
    // null function in place of an address source makes getPingAddress() return a default address,
    // checked below.
    s.manager = std::make_unique<CSIManager>(&s.rig.dispatcher, nullptr, ConferenceKey("CONF-KEY"),
                                             fakeMaker(s.script));
    // The earlier grant was given to the old instance; this one gets its own before its first
    // request.
    s.manager->setGrantedSenders({s.rig.repAddress});
    EXPECT_EQ(s.send(over), over);
    EXPECT_EQ(s.rig.packets.back().key, "0");
    EXPECT_EQ(s.manager->getPingAddress(), mrs::RAddress());
}

TEST(SIManager, UnsetConferenceKeyGivesEmptyCkeyEverywhere)
{
    Service s{ConferenceKey()};
    // Above the whole-reply limit, so the key is checked in the packet header here and in an
    // ordinary reply further down.
    const StringMap big = sized(20000, false);
    EXPECT_EQ(s.send(big), big);
    ASSERT_FALSE(s.rig.packets.empty());
    EXPECT_EQ(s.rig.packets[0].ckey, "");
    ASSERT_TRUE(s.rig.request({{"action", "GetCategoryInfo"}, {"id", "big"}}));
    std::optional<StringMap> r = s.rig.reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->at("ckey"), "");
    EXPECT_EQ(r->at("subcatID"), "eleven");
}

// Requests carry no credential: only a representative's router reaching
// us for a mailbox of its own is served.
TEST(SIManager, GateByRouter)
{
    Service s;
    LogCapture log({{BC_SECURITY, BL_WARNING}, {BC_SI, BL_WARNING}});
    // Two mailboxes to tell apart: `local` belongs to the service's own router and must be
    // ignored, `second` to the representative's router and must be served.
    std::shared_ptr<mrs::CMailbox> local = s.rig.router.createMailbox();
    const mrs::RAddress localAddress = local->allocateAddress();
    std::shared_ptr<mrs::CMailbox> second = s.rig.repRouter.createMailbox();
    const mrs::RAddress secondAddress = second->allocateAddress();
    const StringMap ask{{"action", "GetSubcategoryInfo"}, {"catID", "big"}, {"subcatID", "eleven"}};
    auto with = [&](const std::string& resp) {
        StringMap m = ask;
        m["respAddress"] = resp;
        return m;
    };
    // Each ignored: no reply comes before the marker's.
    ASSERT_TRUE(s.rig.request(ask, nullptr, false));                                     // no respAddress: 0:0:0
    ASSERT_TRUE(s.rig.request(with(mrs::RAddress(7, 99999, 5).toString())));             // another router
    ASSERT_TRUE(s.rig.request(with(localAddress.toString())));                           // our own mailbox
    ASSERT_TRUE(s.rig.request(with(mrs::RAddress(7, 1, 2048).toString())));              // any router of the node
    ASSERT_TRUE(s.rig.request(with(s.rig.repAddress.toString()), local.get()));          // from a local mailbox
    ASSERT_TRUE(s.rig.request(with(localAddress.toString()), local.get()));              // ... for itself
    ASSERT_TRUE(s.rig.request(with(secondAddress.toString())));  // same router, its other mailbox: served
    mrs::RMailboxMessage m;
    // The served request named this mailbox, so its reply arrives here and not at the rig's
    // address, where it would be mistaken for the marker's.
    ASSERT_TRUE(second->read(m, 20000));
    EXPECT_NE(m.payload.find("subcatID=eleven"), std::string::npos);
    // The marker.
    ASSERT_TRUE(s.rig.request({{"action", "GetSubcategoryInfo"}, {"catID", "raw"}, {"subcatID", "block"}}));
    std::optional<StringMap> r = s.rig.reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->at("subcatID"), "block") << "the first reply is the marker's";
    EXPECT_TRUE(log.contains("smells like an attempt at spoofing on the GetSubcategoryInfo operation!"));
    EXPECT_TRUE(log.contains("from a router of this process ignored"));
    // No waiting needed: both requests naming this mailbox went out before the marker, and the
    // marker has been answered.
    EXPECT_FALSE(local->read(m, 0));
}

// Only senders tied to a member granted the service are served; an action
// gets the failure, anything else nothing.
TEST(SIManager, OnlyGrantedSendersAreServed)
{
    Service s;
    LogCapture log({{BC_SI, BL_WARNING}});
    std::shared_ptr<mrs::CMailbox> second = s.rig.repRouter.createMailbox();
    const mrs::RAddress secondAddress = second->allocateAddress();
    const StringMap action{{"action", "PerformAction"}, {"catID", "big"}, {"subcatID", "eleven"}, {"itemID", "3"},
                           {"actionID", "a"}};
    // No grant at all, another router under the same first number, and the right router number
    // under 8 instead of 7: both parts have to match for a sender to be served.
    for (const std::vector<mrs::RAddress>& granted :
         {std::vector<mrs::RAddress>{}, {mrs::RAddress(7, 99999, 0)}, {mrs::RAddress(8, s.rig.repAddress.routerID, 0)}}) {
        s.manager->setGrantedSenders(granted);
        // Sent ahead of the action on purpose: if it were answered, its reply would come first and
        // the comparison below would fail.
        ASSERT_TRUE(s.rig.request({{"action", "GetInfoStructure"}}));
        ASSERT_TRUE(s.rig.request(action));
        std::optional<StringMap> r = s.rig.reply();
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, (StringMap{{"action", "PerformActionResult"},
                                 {"ckey", "CONF-KEY"},
                                 {"catID", "big"},
                                 {"subcatID", "eleven"},
                                 {"actionID", "a"},
                                 {"status", "failure"},
                                 {"reason", "System information access has not been granted."}}))
            << "the action's failure, and nothing for the structure before it";
    }
    EXPECT_TRUE(log.contains("'GetInfoStructure' from 7:" + std::to_string(s.rig.repAddress.routerID) +
                             ":0 refused: no member granted system information sends from there"))
        << log.text();
    // Granted by router: any mailbox of it.
    s.manager->setGrantedSenders({mrs::RAddress(7, s.rig.repAddress.routerID, 12345)});
    StringMap fromSecond = action;
    fromSecond["respAddress"] = secondAddress.toString();
    ASSERT_TRUE(s.rig.request(fromSecond, second.get()));
    mrs::RMailboxMessage m;
    ASSERT_TRUE(second->read(m, 20000));
    // This reason comes from handling the action and differs from the refusal above, so it shows
    // that the request got through the gate.
    EXPECT_NE(m.payload.find("reason=Unrecognized action."), std::string::npos) << m.payload;
}

// A request over a link that names a mailbox of this process as its reply
// address gets nothing, even from a granted router.
TEST(SIManager, ALocalReplyMailboxOverALinkGetsNothing)
{
    // With this argument the rig's reply address counts as one of this process, as the expected
    // log text shows. It is granted below as well, so a missing grant can't be what stops the
    // reply.
    sitest::Rig rig(true);
    Script script;
    LogCapture log({{BC_SI, BL_WARNING}});
    CSIManager manager(&rig.dispatcher, nullptr, ConferenceKey("K"), fakeMaker(script));
    manager.setGrantedSenders({rig.repAddress});
    ASSERT_TRUE(rig.request({{"action", "GetSubcategoryInfo"}, {"catID", "raw"}, {"subcatID", "block"}}));
    // Nothing is sent back, so the log is the one sign that the request has been dealt with.
    ASSERT_TRUE(dsptest::eventually([&] { return log.contains("with the local reply address"); }, 20000));
    EXPECT_TRUE(log.contains("'GetSubcategoryInfo' with the local reply address " + rig.repAddress.toString()));
    EXPECT_FALSE(rig.reply(0));
}

TEST(SIManager, ActionsOutsideTheTableAndFailuresGoOnServing)
{
    Service s;
    LogCapture log({{BC_SI, BL_ERROR}});
    // An empty name and one in the wrong case: action names are matched exactly, and a name that
    // isn't known gets no reply.
    ASSERT_TRUE(s.rig.request({{"action", ""}}));
    ASSERT_TRUE(s.rig.request({{"action", "getinfostructure"}}));
    ASSERT_TRUE(s.rig.request({{"action", "GetSubcategoryInfo"}, {"catID", "raw"}, {"subcatID", "throw"}}));
    ASSERT_TRUE(s.rig.request({{"action", "PerformAction"}, {"catID", "raw"}, {"subcatID", ""}, {"actionID", "a"}}));
    ASSERT_TRUE(s.rig.request({{"action", "PerformAction"}, {"catID", "big"}, {"subcatID", "eleven"},
                               {"itemID", "3"}, {"actionID", "a"}}));
    // The first reply read must already be an action result: neither the unknown names nor the
    // subcategory that throws may answer before it, and the exception must not end the serving.
    std::optional<StringMap> r = s.rig.reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->at("action"), "PerformActionResult");
    EXPECT_EQ(r->at("reason"), "Unrecognized action.");
    EXPECT_TRUE(log.contains("CSIManager::processMessage error: gathering broke"));
    EXPECT_FALSE(s.manager->isBroken());
}

// The tree outlives a request that outlasts the dispatcher's wait for the
// processing thread.
TEST(SIManager, DestroyedUnderABlockedRequestReturnsOnlyOnceItEnded)
{
    Service s;
    ASSERT_TRUE(s.rig.request({{"action", "GetSubcategoryInfo"}, {"catID", "raw"}, {"subcatID", "blocking"}}));
    // Without this wait the service could be destroyed before it took up the request, and the test
    // would pass without having tested anything.
    ASSERT_TRUE(dsptest::eventually([&] { return s.script.entered.load(); }, 20000));
    s.manager.reset();
    EXPECT_TRUE(s.script.finished);
    EXPECT_GE(s.script.blockedFor.load(), 4500);
}

// A command that never ends is killed with its group when the service goes:
// the destructor does not wait for the command's time limit.
TEST(SIManager, DestroyedDuringAHungCommandReturnsPromptly)
{
    zvtest::TempDir dir;
    const std::string marker = dir.file("started");
    sitest::Rig rig;
    auto manager = std::make_unique<CSIManager>(
        &rig.dispatcher, nullptr, ConferenceKey("K"), [&marker](SIReplySink& sink) {
            auto p = std::make_unique<ASIProvider>(&sink);
            ASICategory* c = addCategory(*p, "c");
            // `exec` replaces the shell with sleep under the same process id, so the id in the
            // marker file is that of the process that hangs.
            c->addSubcategory(std::make_unique<CSICmdOutputTextSubcategory>(
                "echo $$ > '" + marker + "'; exec sleep 1000", c, "Hung", "hung"));
            return p;
        });
    manager->setGrantedSenders({rig.repAddress});
    ASSERT_TRUE(rig.request({{"action", "GetSubcategoryInfo"}, {"catID", "c"}, {"subcatID", "hung"}}));
    const std::string pid = pidWrittenTo(marker);
    ASSERT_FALSE(pid.empty());
    const int64_t started = clocks::monotonicMs();
    manager.reset();
    // Well inside the service's own 4 s wait for its thread (the command's
    // limit is 30 s).
    EXPECT_LT(clocks::monotonicMs() - started, 3500);
    // Signal 0 sends nothing and just looks the id up; the call fails once the process has ended
    // and been reaped, which may be a moment after the destructor returns.
    EXPECT_TRUE(dsptest::eventually([&] { return ::kill(std::stoi(pid), 0) != 0; }, 20000)) << "the command is gone";
}

// A process's start time is read through ps under the runner's limits: a
// ps that hangs is killed when the service goes, and the destructor returns.
TEST(SIManager, DestroyedDuringAHungStartTimeReadReturns)
{
    zvtest::TempDir dir;
    const std::string marker = dir.file("ps-started");
    const std::string bin = dir.file("bin");
    ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
    // The stream is a temporary, closed at the end of this statement. The script is thus complete,
    // and no longer open for writing when it is run, which Linux would refuse.
    std::ofstream(bin + "/ps") << "#!/bin/sh\necho $$ > '" << marker << "'\nexec sleep 1000\n";
    ASSERT_EQ(::chmod((bin + "/ps").c_str(), 0755), 0);
    // Copied into a string below, because the pointer from getenv may no longer be valid after
    // setenv.
    const char* oldPath = getenv("PATH");
    const std::string savedPath = oldPath != nullptr ? oldPath : "";
    // The directory with the fake comes first, so a search for `ps` finds it before the real one;
    // the rest of the path stays for the other commands.
    setenv("PATH", (bin + ":" + savedPath).c_str(), 1);

    sitest::Rig rig;
    auto manager = std::make_unique<CSIManager>(&rig.dispatcher, nullptr, ConferenceKey("K"), [](SIReplySink& sink) {
        auto p = std::make_unique<ASIProvider>(&sink);
        addFake(addCategory(*p, "c"), "start", [](SIGrid& g, std::vector<std::string>&) {
            g[0][0] = platform().processStartTime(getpid());
        });
        return p;
    });
    manager->setGrantedSenders({rig.repAddress});
    ASSERT_TRUE(rig.request({{"action", "GetSubcategoryInfo"}, {"catID", "c"}, {"subcatID", "start"}}));
    const std::string pid = pidWrittenTo(marker);
    ASSERT_FALSE(pid.empty());
    // The marker shows that the fake is already running, so the search path has done its work and
    // can be put back for the tests that follow.
    setenv("PATH", savedPath.c_str(), 1);
    std::atomic<bool> returned{false};
    // Destroyed on a thread of its own so that this one can keep the time; a destructor that hangs
    // would otherwise hang the test instead of failing it.
    std::thread destroyer([&] {
        manager.reset();
        returned = true;
    });
    const bool inTime = dsptest::eventually([&] { return returned.load(); }, 30000);
    if (!inTime)
        ::kill(std::stoi(pid), SIGKILL);  // lets a destructor that waits on ps go
    // The thread uses locals of this test by reference, so it has to end before they go out of
    // scope.
    destroyer.join();
    EXPECT_TRUE(inTime) << "the destructor waited for ps";
    EXPECT_TRUE(dsptest::eventually([&] { return ::kill(std::stoi(pid), 0) != 0; }, 20000)) << "ps is gone";
}
