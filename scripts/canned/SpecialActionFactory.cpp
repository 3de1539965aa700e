#include "scripts/canned/SpecialActionFactory.h"

#include "localisation/CTranslator.h"
#include "logging/blog.h"
#include "session/AGatewaySessionClient.h"

#include <exception>

namespace {

bool stopRequested()
{
    AThread* self = AThread::currentThread();
    return self != nullptr && self->isStopping();
}

}  // namespace

std::unique_ptr<SpecialActionInfoBase> cloneSpecialActionInfo(const SpecialActionInfoBase& item)
{
    if (const auto* custom = dynamic_cast<const CustomSpecialActionInfoTask*>(&item))
        return std::make_unique<CustomSpecialActionInfoTask>(*custom);
    if (const auto* task = dynamic_cast<const SpecialActionInfoTask*>(&item))
        return std::make_unique<SpecialActionInfoTask>(*task);
    if (dynamic_cast<const SpecialActionInfoSeparator*>(&item) != nullptr)
        return std::make_unique<SpecialActionInfoSeparator>();
    const auto& category = dynamic_cast<const SpecialActionInfoCategory&>(item);
    auto copy = std::make_unique<SpecialActionInfoCategory>(category.getName());
    copy->setId(category.getId());
    copy->setIcon(category.getIcon());
    for (const auto& child : category.getChildren())
        copy->appendChild(cloneSpecialActionInfo(*child));
    return copy;
}

// ---- worker ---------------------------------------------------------------------------

void SpecialActionWorker::start(const std::shared_ptr<ICredential>& credential, const StringMap& arguments,
                                std::string& error)
{
    static int counter = 0;
    BlogTrace trace(&counter, "start", BC_SA, BL_DBG1);
    BLOG_PRINTF(BC_SA, BL_DBG1, "special action [%s]\n", id.c_str());
    try {
        run(credential, arguments, error);
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_SA, BL_ERROR, "exception caught while running action [%s] -- %s\n", id.c_str(), e.what());
        error = "internal error";
    }
}

// ---- factory ---------------------------------------------------------------------------

SpecialActionFactoryBase::SpecialActionFactoryBase() = default;

SpecialActionFactoryBase::~SpecialActionFactoryBase()
{
    // A concrete factory has stopped it already; this is the last resort.
    stopTreeBuilder();
}

SpecialActionFactoryBase::CreateTreeThread::~CreateTreeThread() { stopAndWait(); }

void SpecialActionFactoryBase::CreateTreeThread::main()
{
    AThread::setCurrentThreadName("special_action_enum");
    factory_.buildTree(options_);
}

SpecialActionFactoryBase::Tree SpecialActionFactoryBase::customSpecialActions() const
{
    CMutexLocker hold(cacheLock_);
    return customSpecialActions_;
}

bool SpecialActionFactoryBase::customSpecialActionsPruned() const
{
    CMutexLocker hold(cacheLock_);
    return customSpecialActionsPruned_;
}

void SpecialActionFactoryBase::setCustomSpecialActions(Tree cache)
{
    CMutexLocker hold(cacheLock_);
    customSpecialActions_ = std::move(cache);
    customSpecialActionsPruned_ = false;
}

bool SpecialActionFactoryBase::waitForBuilder(int ms) { return !createTreeThread_ || createTreeThread_->wait(ms); }

void SpecialActionFactoryBase::stopTreeBuilder()
{
    if (!createTreeThread_)
        return;
    createTreeThread_->setStop(true);
    (void)createTreeThread_->wait(kBuilderStopWaitMs);
    // The thread base waits on without limit for a builder still running.
    createTreeThread_.reset();
}

void SpecialActionFactoryBase::startCreateSpecialActionsTree(AGatewaySessionClient& session,
                                                             const SpecialActionTreeOptions& options)
{
    BLOG_TRACE(BC_SA, BL_DBG1);
    stopTreeBuilder();
    fetchCustomSpecialActions(session);
    createTreeThread_ = std::make_unique<CreateTreeThread>(*this, options);
    createTreeThread_->start(AThread::kDefaultStackSize);
}

void SpecialActionFactoryBase::startTreeBuilder(const SpecialActionTreeOptions& options)
{
    stopTreeBuilder();
    createTreeThread_ = std::make_unique<CreateTreeThread>(*this, options);
    createTreeThread_->start(AThread::kDefaultStackSize);
}

void SpecialActionFactoryBase::fetchCustomSpecialActions(AGatewaySessionClient& session)
{
    BLOG_TRACE(BC_SA, BL_DBG1);
    if (!customSpecialActionsEnabled())
        return;
    {
        CMutexLocker hold(cacheLock_);
        if (customSpecialActions_)
            return;
        // A failed fetch leaves an empty cache, never asked again.
        customSpecialActions_ = std::make_shared<SpecialActionInfoCategory>();
    }
    try {
        StringMap request{{"action", "EnumCustomSpecialActions"}, {"gskey", session.getSessionKey()}};
        std::string replyService;
        StringMap reply;
        if (!session.sendMessageToBrainAndWaitForChunkedResponse(kService, request, replyService, reply,
                                                                 fetchTimeoutMs_, true, true)) {
            BLOG_PRINTF(BC_SA, BL_WARNING, "fetchCustomSpecialActions: failed to receive response\n");
        } else {
            const auto actions = reply.find("actions");
            std::unique_ptr<SpecialActionInfoBase> item =
                SpecialActionInfoBase::fromString(actions == reply.end() ? std::string() : actions->second, true);
            auto* category = dynamic_cast<SpecialActionInfoCategory*>(item.get());
            // No "actions" at all reads as the empty text, an empty category:
            // only a text that names something else is the wrong type.
            if (category == nullptr || actions == reply.end()) {
                BLOG_PRINTF(BC_SA, BL_WARNING,
                            "fetchCustomSpecialActions deserialized returned wrong type or failed\n");
            } else {
                (void)item.release();
                Tree fetched(category);
                BLOG_PRINTF(BC_SA, BL_DBG1, "fetched %zu custom special actions\n", fetched->getChildren().size());
                CMutexLocker hold(cacheLock_);
                customSpecialActions_ = std::move(fetched);
            }
        }
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_NONE, BL_ERROR, "exception fetching special actions [%s]\n", e.what());
    }
    CMutexLocker hold(cacheLock_);
    customSpecialActionsPruned_ = false;
}

SpecialActionFactoryBase::Tree SpecialActionFactoryBase::prunedCache(const SpecialActionTreeOptions& options)
{
    Tree cache;
    {
        CMutexLocker hold(cacheLock_);
        if (!customSpecialActions_ || customSpecialActionsPruned_)
            return customSpecialActions_;
        cache = customSpecialActions_;
    }
    // Pruned on a copy of our own: look-ups on the main thread read the
    // cache meanwhile, and a stopped build leaves it as it was.
    Tree copy(static_cast<SpecialActionInfoCategory*>(cloneSpecialActionInfo(*cache).release()));
    beforePrune();
    pruneCustomSpecialActionTree(*copy, options);
    if (stopRequested())
        return nullptr;
    CMutexLocker hold(cacheLock_);
    // A fetch in between replaced the cache: this copy is of the old one.
    if (customSpecialActions_ != cache)
        return nullptr;
    customSpecialActions_ = copy;
    customSpecialActionsPruned_ = true;
    return copy;
}

void SpecialActionFactoryBase::buildTree(const SpecialActionTreeOptions& options)
{
    std::unique_ptr<SpecialActionInfoCategory> tree;
    try {
        std::set<int> excluded;
        if (!options.builtinDesktopActionsEnabled)
            excluded = {0, 4};
        tree = createBuiltinTree(options, excluded);
        if (!tree)
            tree = std::make_unique<SpecialActionInfoCategory>();
        if (stopRequested())
            return;
        if (customSpecialActionsEnabled() && customSpecialActions()) {
            Tree cache = prunedCache(options);
            if (!cache)
                return;
            if (!cache->getChildren().empty()) {
                if (!tree->getChildren().empty() && options.builtinDesktopActionsEnabled) {
                    auto custom = std::make_unique<SpecialActionInfoCategory>(EX_TR("Custom Actions"));
                    custom->setIcon(0);
                    mergeCustomSpecialActionTree(*custom, *cache);
                    if (!tree->hasSeparator())
                        tree->insertChild(0, std::make_unique<SpecialActionInfoSeparator>());
                    tree->insertChild(0, std::move(custom));
                } else {
                    mergeCustomSpecialActionTree(*tree, *cache);
                }
            }
        }
        if (specialActionTreeCreated.connection_count() > 0)
            specialActionTreeCreated.emit(Tree(tree.release()));
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_SA, BL_FATAL, "exception while building special action tree -- %s\n", e.what());
    }
}

void SpecialActionFactoryBase::pruneCustomSpecialActionTree(SpecialActionInfoCategory& category,
                                                            const SpecialActionTreeOptions& options)
{
    static int counter = 0;
    BlogTrace trace(&counter, "pruneCustomSpecialActionTree", BC_SA, BL_DBG1);
    size_t position = 0;
    while (position < category.getChildren().size()) {
        if (stopRequested())
            return;
        SpecialActionInfoBase* child = category.getChildren()[position].get();
        if (auto* sub = dynamic_cast<SpecialActionInfoCategory*>(child)) {
            pruneCustomSpecialActionTree(*sub, options);
            if (stopRequested())
                return;
            if (sub->getChildren().empty()) {
                category.removeChild(position);
                continue;
            }
        } else if (auto* custom = dynamic_cast<CustomSpecialActionInfoTask*>(child)) {
            if (!isCustomTaskAllowed(*custom) || (custom->elevated && !options.clientElevated)) {
                category.removeChild(position);
                continue;
            }
            if (!credentialsSupported())
                custom->needsCredentials = false;
        } else if (auto* plain = dynamic_cast<SpecialActionInfoTask*>(child)) {
            // A plain task is a built-in one: from the appliance it would be
            // published and run as such, past every check of a custom task.
            BLOG_PRINTF(BC_SA, BL_WARNING, "dropping the plain task [%s] of the custom special actions\n",
                        plain->id.c_str());
            category.removeChild(position);
            continue;
        }
        ++position;
    }
}

void SpecialActionFactoryBase::mergeCustomSpecialActionTree(SpecialActionInfoCategory& target,
                                                            const SpecialActionInfoCategory& source)
{
    for (const auto& child : source.getChildren()) {
        if (const auto* category = dynamic_cast<const SpecialActionInfoCategory*>(child.get())) {
            SpecialActionInfoCategory* namesake = nullptr;
            for (const auto& existing : target.getChildren()) {
                auto* c = dynamic_cast<SpecialActionInfoCategory*>(existing.get());
                if (c != nullptr && c->getName() == category->getName()) {
                    namesake = c;
                    break;
                }
            }
            if (namesake == nullptr) {
                // A category of its own: its custom tasks get their prefix too.
                auto added = std::make_unique<SpecialActionInfoCategory>(category->getName());
                added->setId(category->getId());
                added->setIcon(category->getIcon());
                namesake = added.get();
                target.appendChild(std::move(added));
            }
            mergeCustomSpecialActionTree(*namesake, *category);
        } else if (dynamic_cast<const CustomSpecialActionInfoTask*>(child.get()) != nullptr) {
            std::unique_ptr<SpecialActionInfoBase> copy =
                SpecialActionInfoBase::fromString(SpecialActionInfoBase::toString(*child), true);
            auto* task = dynamic_cast<CustomSpecialActionInfoTask*>(copy.get());
            if (task == nullptr)
                throw std::runtime_error("SpecialActionFactoryBase::mergeCustomSpecialActionTree -- "
                                         "a custom task did not read back as one");
            task->id = kCustomPrefix + task->id;
            target.appendChild(std::move(copy));
        } else {
            // Separators go over as they are (pruning left no plain task).
            target.appendChild(cloneSpecialActionInfo(*child));
        }
    }
}

std::shared_ptr<CustomSpecialActionInfoTask>
SpecialActionFactoryBase::findCustomSpecialActionInfoTaskById(const std::string& id)
{
    static int counter = 0;
    BlogTrace trace(&counter, "findCustomSpecialActionInfoTaskById", BC_SA, BL_DBG1);
    const Tree cache = customSpecialActions();
    if (!cache) {
        BLOG_PRINTF(BC_SA, BL_WARNING, "findCustomSpecialActionInfoTaskById called but cache hasn't been created [%s]\n",
                    id.c_str());
        return nullptr;
    }
    if (auto* custom = dynamic_cast<CustomSpecialActionInfoTask*>(cache->findTaskById(id)))
        return std::shared_ptr<CustomSpecialActionInfoTask>(cache, custom);
    BLOG_PRINTF(BC_SA, BL_WARNING, "findCustomSpecialActionInfoTaskById found no action with id [%s]\n", id.c_str());
    return nullptr;
}

std::unique_ptr<SpecialActionWorker> SpecialActionFactoryBase::createSpecialActionWorker(const std::string& id)
{
    static int counter = 0;
    BlogTrace trace(&counter, "createSpecialActionWorker", BC_SA, BL_DBG1);
    const std::string prefix = kCustomPrefix;
    if (id.compare(0, prefix.size(), prefix) == 0) {
        const auto task = findCustomSpecialActionInfoTaskById(id.substr(prefix.size()));
        if (!task) {
            BLOG_PRINTF(BC_SA, BL_ERROR, "unhandled custom special action id [%s]\n", id.c_str());
            return nullptr;
        }
        std::unique_ptr<SpecialActionInfoBase> copy =
            SpecialActionInfoBase::fromString(SpecialActionInfoBase::toString(*task), true);
        auto* custom = dynamic_cast<CustomSpecialActionInfoTask*>(copy.get());
        if (custom == nullptr)
            return nullptr;
        custom->cmd = expandCustomText(custom->cmd);
        custom->arg = expandCustomText(custom->arg);
        return createCustomWorker(*custom);
    }
    std::unique_ptr<SpecialActionWorker> worker = createBuiltinWorker(id);
    if (!worker)
        BLOG_PRINTF(BC_SA, BL_ERROR, "unhandled built-in special action id [%s]\n", id.c_str());
    return worker;
}
