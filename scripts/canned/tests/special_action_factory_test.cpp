// The factory without a session: pruning and merging through a test
// factory whose built-in tree and rules each case sets, the builder's stop,
// look-ups beside a running builder, and the workers.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "misc/util/escaped_map.h"
#include "misc/util/tests/log_capture.h"
#include "scripts/canned/SpecialActionFactory.h"

namespace {

using Tree = SpecialActionFactoryBase::Tree;

std::unique_ptr<SpecialActionInfoBase> task(const std::string& id, bool elevated = false, bool credentials = false)
{
    auto t = std::make_unique<SpecialActionInfoTask>();
    t->id = id;
    t->name = id;
    t->elevated = elevated;
    t->needsCredentials = credentials;
    return t;
}

std::unique_ptr<SpecialActionInfoBase> custom(const std::string& id, bool elevated = false, bool credentials = false,
                                              const std::string& cmd = "")
{
    auto t = std::make_unique<CustomSpecialActionInfoTask>();
    t->id = id;
    t->name = id;
    t->elevated = elevated;
    t->needsCredentials = credentials;
    t->cmd = cmd;
    t->arg = "arg of " + id;
    return t;
}

std::unique_ptr<SpecialActionInfoBase> separator() { return std::make_unique<SpecialActionInfoSeparator>(); }

template <class... Items>
std::unique_ptr<SpecialActionInfoCategory> category(const std::string& name, Items... items)
{
    auto c = std::make_unique<SpecialActionInfoCategory>(name);
    (c->appendChild(std::move(items)), ...);
    return c;
}

// A tree as a short text: tasks by id (custom ones with "*", elevated with
// "!", asking credentials with "?"), "-" for a separator, categories as
// name[...].
std::string shape(const SpecialActionInfoBase& item)
{
    if (dynamic_cast<const SpecialActionInfoSeparator*>(&item))
        return "-";
    if (const auto* t = dynamic_cast<const SpecialActionInfoTask*>(&item)) {
        std::string s = t->id;
        if (dynamic_cast<const CustomSpecialActionInfoTask*>(t))
            s += "*";
        if (t->elevated)
            s += "!";
        if (t->needsCredentials)
            s += "?";
        return s;
    }
    const auto& c = dynamic_cast<const SpecialActionInfoCategory&>(item);
    std::string s = c.getName() + "[";
    for (size_t i = 0; i < c.getChildren().size(); ++i)
        s += (i ? "," : "") + shape(*c.getChildren()[i]);
    return s + "]";
}

class TestWorker : public SpecialActionWorker {
public:
    TestWorker(const std::string& id, std::function<void(std::string&)> body, std::string detail = "")
        : SpecialActionWorker(id)
        , body_(std::move(body))
        , detail(std::move(detail))
    {
    }
    void run(const std::shared_ptr<ICredential>&, const StringMap&, std::string& error) override { body_(error); }
    std::function<void(std::string&)> body_;
    std::string detail;
};

class TestFactory : public SpecialActionFactoryBase {
public:
    std::function<std::unique_ptr<SpecialActionInfoCategory>()> builtin = [] { return nullptr; };
    std::set<std::string> disallowed;
    bool credentials = true;
    bool customEnabled = true;
    std::function<void()> onPrune;
    std::function<void(const CustomSpecialActionInfoTask&)> onAllowed;
    std::vector<std::set<int>> excludedSeen;
    bool customWorkers = true;

    // The trees emitted, in order (the builder emits on its thread).
    std::vector<Tree> trees()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return trees_;
    }
    TestFactory()
    {
        specialActionTreeCreated.connect(&receiver_, [this](const Tree& tree) {
            std::lock_guard<std::mutex> hold(lock_);
            trees_.push_back(tree);
        });
    }
    ~TestFactory() override
    {
        stopTreeBuilder();
        receiver_.disconnect_all();
    }
    // One build to its end; the tree it emitted, or null.
    Tree build(const SpecialActionTreeOptions& options)
    {
        const size_t before = trees().size();
        startTreeBuilder(options);
        EXPECT_TRUE(waitForBuilder(-1));
        const std::vector<Tree> all = trees();
        return all.size() > before ? all.back() : nullptr;
    }

    bool customSpecialActionsEnabled() override { return customEnabled; }
    std::unique_ptr<SpecialActionInfoCategory> createBuiltinTree(const SpecialActionTreeOptions&,
                                                                 const std::set<int>& excluded) override
    {
        excludedSeen.push_back(excluded);
        return builtin();
    }
    std::unique_ptr<SpecialActionWorker> createBuiltinWorker(const std::string& id) override
    {
        if (id == "none")
            return nullptr;
        return std::make_unique<TestWorker>(id, [](std::string&) {}, "builtin");
    }
    std::unique_ptr<SpecialActionWorker> createCustomWorker(const CustomSpecialActionInfoTask& task) override
    {
        if (!customWorkers)
            return nullptr;
        return std::make_unique<TestWorker>(task.id, [](std::string&) {}, "custom " + task.cmd + " " + task.arg);
    }
    std::string expandCustomText(const std::string& text) override { return "<" + text + ">"; }
    bool isCustomTaskAllowed(const CustomSpecialActionInfoTask& task) override
    {
        if (onAllowed)
            onAllowed(task);
        return disallowed.count(task.id) == 0;
    }
    bool credentialsSupported() override { return credentials; }

protected:
    void beforePrune() override
    {
        if (onPrune)
            onPrune();
    }

private:
    sigslot::has_slots<> receiver_;
    std::mutex lock_;
    std::vector<Tree> trees_;
};

Tree cacheOf(std::unique_ptr<SpecialActionInfoCategory> c) { return Tree(c.release()); }

SpecialActionTreeOptions options(bool desktop, bool elevated = false)
{
    SpecialActionTreeOptions o;
    o.builtinDesktopActionsEnabled = desktop;
    o.clientElevated = elevated;
    return o;
}

}  // namespace

TEST(SpecialActionBuild, PruneAndMergeCases)
{
    using Builtin = std::function<std::unique_ptr<SpecialActionInfoCategory>()>;
    const Builtin flat = [] { return category("", task("b1"), task("b2")); };
    const Builtin withSeparator = [] { return category("", task("b1"), separator(), task("b2")); };
    const Builtin none = [] { return nullptr; };
    const Builtin empty = [] { return category(""); };
    const Builtin tools = [] { return category("", category("Tools", task("b1")), task("b2")); };
    const auto oneCustom = [] { return category("", custom("c1")); };

    const struct {
        const char* name;
        Builtin builtin;
        std::function<std::unique_ptr<SpecialActionInfoCategory>()> cache;
        SpecialActionTreeOptions options;
        std::set<std::string> disallowed;
        bool credentials;
        const char* expected;
        std::set<int> excluded;
    } rows[] = {
        {"a custom category first, then a new separator", flat, oneCustom, options(true), {}, true,
         "[Custom Actions[cstm-c1*],-,b1,b2]", {}},
        {"no separator added beside one", withSeparator, oneCustom, options(true), {}, true,
         "[Custom Actions[cstm-c1*],b1,-,b2]", {}},
        {"without desktop actions: families 0 and 4, straight into the root", flat, oneCustom, options(false), {},
         true, "[b1,b2,cstm-c1*]", {0, 4}},
        {"no built-in tree", none, oneCustom, options(true), {}, true, "[cstm-c1*]", {}},
        {"an empty built-in tree", empty, oneCustom, options(true), {}, true, "[cstm-c1*]", {}},
        {"a namesake category takes the custom items", tools,
         [] { return category("", category("Tools", custom("c1")), category("Other", custom("c2"))); },
         options(false), {}, true, "[Tools[b1,cstm-c1*],b2,Other[cstm-c2*]]", {0, 4}},
        {"elevated tasks go unless the client is elevated", empty,
         [] { return category("", custom("up", true), custom("plain")); }, options(true), {}, true, "[cstm-plain*]",
         {}},
        {"elevated tasks stay when it is", empty, [] { return category("", custom("up", true), custom("plain")); },
         options(true, true), {}, true, "[cstm-up*!,cstm-plain*]", {}},
        {"disallowed tasks go, and a category left empty", empty,
         [] { return category("", category("G", custom("no")), custom("no"), custom("yes")); }, options(true),
         {"no"}, true, "[cstm-yes*]", {}},
        {"no credentials supported: no prompt", empty, [] { return category("", custom("c", false, true)); },
         options(true), {}, false, "[cstm-c*]", {}},
        {"credentials supported: the prompt stays", empty, [] { return category("", custom("c", false, true)); },
         options(true), {}, true, "[cstm-c*?]", {}},
        {"separators of a custom tree go over, its plain tasks go", empty,
         [] { return category("", custom("c"), separator(), task("p"), category("G", task("q"))); }, options(true),
         {}, true, "[cstm-c*,-]", {}},
        {"an empty cache adds nothing", flat, [] { return category(""); }, options(true), {}, true, "[b1,b2]", {}},
    };
    for (const auto& row : rows) {
        TestFactory factory;
        factory.builtin = row.builtin;
        factory.disallowed = row.disallowed;
        factory.credentials = row.credentials;
        factory.setCustomSpecialActions(cacheOf(row.cache()));
        const Tree tree = factory.build(row.options);
        ASSERT_NE(tree, nullptr) << row.name;
        EXPECT_EQ(shape(*tree), row.expected) << row.name;
        ASSERT_EQ(factory.excludedSeen.size(), 1u);
        EXPECT_EQ(factory.excludedSeen[0], row.excluded) << row.name;
        EXPECT_TRUE(factory.customSpecialActionsPruned()) << row.name;
        if (!tree->getChildren().empty()) {
            auto* c = dynamic_cast<SpecialActionInfoCategory*>(tree->getChildren()[0].get());
            if (c != nullptr && c->getName() == "Custom Actions") {
                EXPECT_EQ(c->getIcon(), 0);
            }
        }
        if (!row.credentials) {
            EXPECT_EQ(SpecialActionInfoBase::toString(*tree).find("options"), std::string::npos) << row.name;
        }
    }
}

TEST(SpecialActionBuild, TwoBuildsGiveTheSameIdsAndLeaveTheCacheAlone)
{
    TestFactory factory;
    factory.setCustomSpecialActions(cacheOf(category("", category("G", custom("c1")), custom("c2"))));
    const Tree first = factory.build(options(false));
    const Tree second = factory.build(options(false));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(shape(*first), "[G[cstm-c1*],cstm-c2*]");
    EXPECT_EQ(SpecialActionInfoBase::toString(*first), SpecialActionInfoBase::toString(*second));
    EXPECT_EQ(shape(*factory.customSpecialActions()), "[G[c1*],c2*]");
    EXPECT_NE(first, second) << "each build is a tree of its own";
}

TEST(SpecialActionBuild, CustomActionsOffOrNoReceiver)
{
    {
        TestFactory factory;
        factory.customEnabled = false;
        factory.builtin = [] { return category("", task("b1")); };
        const Tree tree = factory.build(options(true));
        ASSERT_NE(tree, nullptr);
        EXPECT_EQ(shape(*tree), "[b1]");
        EXPECT_EQ(factory.customSpecialActions(), nullptr);
    }
    {
        // No cache yet (never fetched): built-in items only.
        TestFactory factory;
        factory.builtin = [] { return category("", task("b1")); };
        const Tree tree = factory.build(options(true));
        ASSERT_NE(tree, nullptr);
        EXPECT_EQ(shape(*tree), "[b1]");
    }
}

TEST(SpecialActionBuild, AStopWhilePruningLeavesTheCacheAndTheNextBuildPrunesAgain)
{
    TestFactory factory;
    factory.setCustomSpecialActions(cacheOf(category("", custom("up", true), custom("ok"))));
    const Tree cache = factory.customSpecialActions();
    // The stop arrives just as pruning begins.
    factory.onPrune = [] { AThread::currentThread()->setStop(true); };
    EXPECT_EQ(factory.build(options(true)), nullptr) << "a stopped build emits nothing";
    EXPECT_FALSE(factory.customSpecialActionsPruned());
    EXPECT_EQ(factory.customSpecialActions(), cache);
    EXPECT_EQ(shape(*cache), "[up*!,ok*]");

    int prunes = 0;
    factory.onPrune = [&] { ++prunes; };
    const Tree tree = factory.build(options(true));
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(shape(*tree), "[cstm-ok*]");
    EXPECT_EQ(prunes, 1);
    EXPECT_TRUE(factory.customSpecialActionsPruned());
    // Pruned once: the next build merges without pruning.
    ASSERT_NE(factory.build(options(true)), nullptr);
    EXPECT_EQ(prunes, 1);
}

TEST(SpecialActionBuild, AnExceptionEndsTheBuildWithItsLine)
{
    TestFactory factory;
    factory.builtin = []() -> std::unique_ptr<SpecialActionInfoCategory> { throw std::runtime_error("no catalogue"); };
    LogCapture log({{BC_SA, BL_FATAL}});
    EXPECT_EQ(factory.build(options(true)), nullptr);
    EXPECT_EQ(log.count(BC_SA, BL_FATAL, "exception while building special action tree -- no catalogue"), 1u)
        << log.text();
}

// The main thread looks tasks up while the builder prunes; the builder
// works on a copy of its own, so nothing the look-ups read changes under
// them.
TEST(SpecialActionBuild, LookUpsWhileTheBuilderPrunes)
{
    TestFactory factory;
    factory.setCustomSpecialActions(cacheOf(
        category("", custom("gate"), custom("gone"), category("G", custom("inner"), custom("gone2")), custom("kept"))));
    factory.disallowed = {"gone", "gone2"};
    std::mutex m;
    std::condition_variable cv;
    bool inPrune = false, release = false;
    factory.onAllowed = [&](const CustomSpecialActionInfoTask& t) {
        if (t.id != "gate")
            return;
        std::unique_lock<std::mutex> hold(m);
        inPrune = true;
        cv.notify_all();
        cv.wait(hold, [&] { return release; });
    };
    factory.startTreeBuilder(options(false));
    {
        std::unique_lock<std::mutex> hold(m);
        cv.wait(hold, [&] { return inPrune; });
    }
    for (int round = 0; round < 50; ++round)
        for (const char* id : {"gone", "gone2", "inner", "kept", "gate"})
            EXPECT_NE(factory.findCustomSpecialActionInfoTaskById(id), nullptr) << id;
    {
        std::lock_guard<std::mutex> hold(m);
        release = true;
    }
    cv.notify_all();
    // Looking up keeps going while the builder finishes.
    while (!factory.waitForBuilder(0))
        (void)factory.findCustomSpecialActionInfoTaskById("inner");
    EXPECT_EQ(factory.findCustomSpecialActionInfoTaskById("gone"), nullptr);
    EXPECT_NE(factory.findCustomSpecialActionInfoTaskById("inner"), nullptr);
    ASSERT_EQ(factory.trees().size(), 1u);
    EXPECT_EQ(shape(*factory.trees()[0]), "[cstm-gate*,G[cstm-inner*],cstm-kept*]");
}

TEST(SpecialActionWorkers, LookUpsAndWorkerChoice)
{
    TestFactory factory;
    {
        // Before any fetch there is no cache.
        LogCapture log({{BC_SA, BL_WARNING}, {BC_SA, BL_ERROR}});
        EXPECT_EQ(factory.createSpecialActionWorker("cstm-c1"), nullptr);
        EXPECT_EQ(log.count(BC_SA, BL_WARNING,
                            "findCustomSpecialActionInfoTaskById called but cache hasn't been created [c1]"),
                  1u)
            << log.text();
        EXPECT_EQ(log.count(BC_SA, BL_ERROR, "unhandled custom special action id [cstm-c1]"), 1u) << log.text();
    }
    factory.setCustomSpecialActions(
        cacheOf(category("", custom("c1", false, false, "run"), custom("", false, false, "blank"), task("plain"))));
    const struct {
        const char* id;
        const char* worker;  // its detail, or null for none
        const char* warning;
        const char* error;
    } rows[] = {
        {"cstm-c1", "custom <run> <arg of c1>", nullptr, nullptr},
        {"cstm-", "custom <blank> <arg of >", nullptr, nullptr},
        {"x-cstm-c1", "builtin", nullptr, nullptr},
        {"CSTM-c1", "builtin", nullptr, nullptr},
        {"cstm-plain", nullptr, "findCustomSpecialActionInfoTaskById found no action with id [plain]",
         "unhandled custom special action id [cstm-plain]"},
        {"cstm-nope", nullptr, "findCustomSpecialActionInfoTaskById found no action with id [nope]",
         "unhandled custom special action id [cstm-nope]"},
        {"none", nullptr, nullptr, "unhandled built-in special action id [none]"},
    };
    for (const auto& row : rows) {
        LogCapture log({{BC_SA, BL_WARNING}, {BC_SA, BL_ERROR}});
        std::unique_ptr<SpecialActionWorker> worker = factory.createSpecialActionWorker(row.id);
        if (row.worker) {
            ASSERT_NE(worker, nullptr) << row.id;
            EXPECT_EQ(dynamic_cast<TestWorker&>(*worker).detail, row.worker) << row.id;
        } else {
            EXPECT_EQ(worker, nullptr) << row.id;
        }
        EXPECT_EQ(log.count(BC_SA, BL_WARNING, ""), row.warning ? 1u : 0u) << row.id << ": " << log.text();
        if (row.warning) {
            EXPECT_TRUE(log.contains(row.warning)) << log.text();
        }
        EXPECT_EQ(log.count(BC_SA, BL_ERROR, ""), row.error ? 1u : 0u) << row.id << ": " << log.text();
        if (row.error) {
            EXPECT_TRUE(log.contains(row.error)) << log.text();
        }
    }
    // The expansion worked on a copy.
    auto cached = factory.findCustomSpecialActionInfoTaskById("c1");
    ASSERT_NE(cached, nullptr);
    EXPECT_EQ(cached->cmd, "run");
    EXPECT_EQ(cached->arg, "arg of c1");

    // No custom worker: none, without a line.
    factory.customWorkers = false;
    LogCapture log({{BC_SA, BL_WARNING}, {BC_SA, BL_ERROR}});
    EXPECT_EQ(factory.createSpecialActionWorker("cstm-c1"), nullptr);
    EXPECT_TRUE(log.lines().empty()) << log.text();
}

TEST(SpecialActionWorkers, ErrorTextsOfStart)
{
    const struct {
        const char* name;
        std::function<void(std::string&)> body;
        const char* error;
        bool logged;
    } rows[] = {
        {"started", [](std::string&) {}, "", false},
        {"its own text", [](std::string& e) { e = "disk full"; }, "disk full", false},
        {"raises after setting it",
         [](std::string& e) {
             e = "half";
             throw std::runtime_error("boom");
         },
         "internal error", true},
    };
    for (const auto& row : rows) {
        TestWorker worker("w1", row.body);
        LogCapture log({{BC_SA, BL_ERROR}});
        std::string error;
        worker.start(nullptr, {}, error);
        EXPECT_EQ(error, row.error) << row.name;
        EXPECT_EQ(log.count(BC_SA, BL_ERROR, "exception caught while running action [w1] -- boom"), row.logged ? 1u : 0u)
            << row.name;
    }
}
