// Request maps through the service's processMessage, over a fake provider
// and over the Linux catalogue with a fake runner: every reply is an escaped
// map, and every run of packets puts back together into one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "misc/util/compressed_string.h"
#include "misc/util/escaped_map.h"
#include "session/CDispatchedMessage.h"
#include "session/CDispatcher.h"
#include "session/IMessageRouterCluster.h"
#include "sysinfo/SILinuxProvider.h"
#include "sysinfo/SIManager.h"
#include "sysinfo/SIPlatform.h"

using namespace sysinfo;

namespace {

constexpr uint32_t kOwnRouter = 7777;

class FuzzCluster : public mrs::IMessageRouterCluster {
public:
    // Routers 1 and kOwnRouter count as local; router 4096, used for a foreign sender below, does
    // not.
    bool isLocalAddress(const mrs::RAddress& a) override { return a.routerID == 1 || a.routerID == kOwnRouter; }
    std::shared_ptr<mrs::CMailbox> createMailboxForAddress(const mrs::RAddress&) override { return nullptr; }
};

// The first line of the current input. It is global because the providers and the fake runner
// outlive a single input and must see the new text each time.
std::string gContent;
// Replies caught by the transport, cleared before each request so that checkReplies judges one
// request at a time.
std::vector<std::string> gSent;

void check(bool ok, const char* what)
{
    if (!ok) {
        fprintf(stderr, "fuzz_si_request: %s\n", what);
        std::abort();
    }
}

// Mode 0 prints the content once, 1 repeats it, and 2 throws while gathering. The four actions
// cover success, failure, an exception and a missing handler.
class Fake : public ASISubcategory {
public:
    Fake(ASICategory* c, const std::string& id, int mode)
        : ASISubcategory(c, id, id, "table", 0, 0, "ascending")
        , mode_(mode)
    {
        formats() = {"", "itemID", "actions"};
        SIAction ok;
        ok.handler = [](const std::string&, const std::string& item, SIActionResult& r) {
            r.itemData = {{item, gContent.substr(0, 64), ""}};
            return true;
        };
        SIAction fail;
        fail.handler = [](const std::string&, const std::string&, SIActionResult& r) {
            r.message = gContent.substr(0, 100);
            return false;
        };
        SIAction boom;
        boom.handler = [](const std::string&, const std::string&, SIActionResult&) -> bool {
            throw std::runtime_error("handler");
        };
        addAction("ok", ok);
        addAction("fail", fail);
        addAction("boom", boom);
        addAction("none", SIAction());
    }
    void gatherData(SIGrid& grid, std::vector<std::string>& popup) override
    {
        if (mode_ == 2)
            throw std::runtime_error("gather");
        std::string text = gContent;
        // Empty content must be excluded, or the loop would never end. Content of 15000 bytes
        // grows to 45000, the first multiple that reaches 40000.
        while (mode_ == 1 && !text.empty() && text.size() < 40000)
            text += gContent;
        grid[0][0] = text;
        // Row 1 and column 0 of row 2 are left out on purpose of the grid, so the table text has
        // to fill both gaps.
        grid[2][1] = gContent.substr(0, 10);
        if (!gContent.empty() && gContent[0] == 'p')
            popup.push_back(gContent);
    }

private:
    int mode_;
};

std::unique_ptr<ASIProvider> fakeProvider(SIReplySink& sink)
{
    // Categories keep the raw provider pointer, which stays valid when the unique_ptr is returned
    // because the object itself does not move.
    auto p = std::make_unique<ASIProvider>(&sink);
    for (const char* id : {"a", "b"}) {
        ASICategory* c = p->addCategory(std::make_unique<ASICategory>(p.get(), id, id, id[0] == 'a'));
        c->addSubcategory(std::make_unique<Fake>(c, "small", 0));
        c->addSubcategory(std::make_unique<Fake>(c, "big", 1));
        c->addSubcategory(std::make_unique<Fake>(c, "throw", 2));
    }
    auto snap = std::make_unique<ASICategory>(p.get(), "System Snapshot", "csi_system_snapshot", false);
    snap->addSubcategory(std::make_unique<Fake>(snap.get(), "sys_summary", 0));
    p->setSnapshotCategory(std::move(snap));
    return p;
}

struct World {
    FuzzCluster cluster;
    message_dispatcher::CDispatcher dispatcher{&cluster};
    std::unique_ptr<ScopedPlatform> seam;
    std::unique_ptr<CSIManager> fake;
    std::unique_ptr<CSIManager> linuxService;

    World()
    {
        Platform p = defaultPlatform();
        p.run = [](const std::string& line) {
            RunResult r;
            r.started = true;
            // Content whose length is a multiple of 3 makes commands succeed: 6 bytes give status
            // 0, 7 give 1. Output is cut at 64 bytes per character of the command line, so a
            // 10-character command prints at most 640.
            r.status = gContent.size() % 3 == 0 ? 0 : 1;
            r.output = gContent.substr(0, line.size() * 64);
            return r;
        };
        p.findExecutable = [](const std::string& name) { return name == "rpm" ? std::string() : "/usr/bin/" + name; };
        p.isReadable = [](const std::string&) { return true; };
        // The start time depends only on the process id, so it never appears to change, and the
        // empty sleepStep keeps waits from taking real time.
        p.processStartTime = [](pid_t pid) { return std::to_string(pid) + ":"; };
        p.sleepStep = [] {};
        p.waitReadable = [](int, int) { return false; };
        seam = std::make_unique<ScopedPlatform>(p);
        auto capture = [](const mrs::RAddress&, const std::string& text, int32_t) {
            gSent.push_back(text);
            return true;
        };
        fake = std::make_unique<CSIManager>(&dispatcher, nullptr, ConferenceKey("K"), fakeProvider);
        linuxService = std::make_unique<CSIManager>(&dispatcher, nullptr, ConferenceKey(), CSIManager::linuxProviderMaker());
        fake->setTransport(capture);
        linuxService->setTransport(capture);
        // Never signal the machine's processes from here.
        std::vector<ASICategory*> all = linuxService->provider()->categories();
        for (ASICategory* c : all)
            for (ASISubcategory* s : c->subcategories())
                if (s->actions().count("endProcess")) {
                    // Copying the action keeps its label and texts, so structure replies still
                    // carry them. addAction then replaces the entry under the same id, leaving
                    // only the handler different.
                    SIAction stub = s->actions().at("endProcess");
                    stub.handler = [](const std::string&, const std::string&, SIActionResult& r) {
                        r.message = "stub";
                        return false;
                    };
                    s->addAction("endProcess", stub);
                }
    }
};

World& world()
{
    // Built on first use and shared by all inputs, so state such as the snapshot's cleared
    // interactive flag carries over from one input to the next.
    static World* w = new World;  // lives to the end of the process
    return *w;
}

void checkReplies()
{
    // Unfinished runs by key, each holding the compressed text joined so far.
    std::map<std::string, std::string> assembling;
    for (const std::string& text : gSent) {
        check(text.size() <= CSIManager::kWholeReplyLimit + 64 + CSIManager::kPacketBytes * 2, "reply too long");
        const StringMap reply = escapedStringToMap(text);
        // Parsing and writing back must give the same bytes, which a stray separator or a repeated
        // key would not survive.
        check(mapToEscapedString(reply) == text, "reply is not an escaped map");
        const auto action = reply.find("action");
        check(action != reply.end(), "reply without action");
        if (action->second != "Packet") {
            check(text.size() <= CSIManager::kWholeReplyLimit, "whole reply over the limit");
            continue;
        }
        // A packet lacking one of these fields makes at() throw, and the uncaught exception also
        // ends the run as a failure.
        const std::string& key = reply.at("key");
        const std::string& transmission = reply.at("transmission");
        check(reply.at("packet").size() <= CSIManager::kPacketBytes, "packet over 8192 bytes");
        if (transmission == "begin") {
            check(!assembling.count(key), "begin twice");
            assembling[key] = reply.at("packet");
            continue;
        }
        // An "end" without a "begin" is accepted as a run of one packet; only a middle packet
        // needs an open run.
        check(transmission == "end" || assembling.count(key), "middle without begin");
        assembling[key] += reply.at("packet");
        if (transmission == "end") {
            std::string whole;
            check(decompressString(assembling[key], whole), "packets do not inflate");
            // The counterpart of the whole-reply check above: only a reply over the limit may be
            // sent as packets.
            check(whole.size() > CSIManager::kWholeReplyLimit, "small reply packetised");
            check(mapToEscapedString(escapedStringToMap(whole)) == whole, "packets are not an escaped map");
            assembling.erase(key);
        }
    }
    check(assembling.empty(), "a run of packets without end");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    World& w = world();
    const std::string input(reinterpret_cast<const char*>(data), size);
    // First line: what commands and subcategories print; then one request a line.
    size_t pos = input.find('\n');
    // Without a newline the whole input becomes content and no request is made.
    gContent = input.substr(0, pos);
    int requests = 0;
    while (pos != std::string::npos && pos < input.size() && requests < 8) {
        // pos stands on the newline before the line. For "xy" newline "AB" newline "CD", pos 2 and
        // end 5 give the two characters "AB"; the last line has no end and runs to the end of the
        // input.
        size_t end = input.find('\n', pos + 1);
        const std::string line = input.substr(pos + 1, end == std::string::npos ? std::string::npos : end - pos - 1);
        pos = end;
        if (line.empty())
            continue;
        ++requests;
        // Bit 0 picks the service, bits 1 and 2 the sender's router, and bit 3 withholds the
        // grant. '0' asks the fake service as a granted sender from the reply address's router;
        // '3' asks the Linux one from router 4096.
        const unsigned char mode = static_cast<unsigned char>(line[0]);
        StringMap values = escapedStringToMap(std::string_view(line).substr(1));
        // Indexing adds an empty respAddress when the request has none, so the message built below
        // carries that key in either case.
        const mrs::RAddress reply(values["respAddress"]);
        // Mostly from the reply address's own router (served); else from
        // another or from our own.
        mrs::RAddress from(reply.nodeID, reply.routerID, 0);
        if ((mode & 6) == 2)
            from = mrs::RAddress(1, 4096, 0);
        else if ((mode & 6) == 4)
            from = mrs::RAddress(reply.nodeID, kOwnRouter, 0);
        const message_dispatcher::CDispatchedMessage message(&w.dispatcher, "SystemInfo", values, from,
                                                             mrs::RAddress(1, kOwnRouter, 2048), false);
        gSent.clear();
        CSIManager& service = mode & 1 ? *w.linuxService : *w.fake;
        // Mostly a granted sender; else one tied to no granted member.
        service.setGrantedSenders((mode & 8) == 0 ? std::vector<mrs::RAddress>{from} : std::vector<mrs::RAddress>{});
        // Nothing here catches, so the exceptions thrown by Fake have to be handled inside the
        // service or the run ends.
        service.processMessage(message);
        checkReplies();
    }
    gSent.clear();
    return 0;
}
