// The special-action factory: fetches the custom tasks from the appliance
// once, builds each menu tree on a thread of its own (built-in tasks from
// the concrete factory, custom tasks pruned and merged in) and hands it to
// the client through a signal; it also makes the workers that run tasks.
#pragma once

#include "misc/util/AThread.h"
#include "misc/util/CMutex.h"
#include "misc/util/escaped_map.h"
#include "misc/util/sigslot.h"
#include "scripts/canned/SpecialActionInfo.h"

#include <memory>
#include <set>
#include <string>

class AGatewaySessionClient;
class ICredential;

struct SpecialActionTreeOptions {
    bool builtinDesktopActionsEnabled = true;
    bool controlPanelEnumEnabled = false;
    bool clientElevated = false;
    bool ignoreDisabledInjection = false;
    bool reservedFlag = false;
};

// Runs one task for one request on the calling thread.
class SpecialActionWorker {
public:
    explicit SpecialActionWorker(const std::string& id)
        : id(id)
    {
    }
    virtual ~SpecialActionWorker() = default;
    // Runs the task; error stays empty when it started. An exception from
    // run() is logged and reported as "internal error".
    void start(const std::shared_ptr<ICredential>& credential, const StringMap& arguments, std::string& error);

    std::string id;

protected:
    virtual void run(const std::shared_ptr<ICredential>& credential, const StringMap& arguments,
                     std::string& error) = 0;
};

class SpecialActionFactoryBase {
public:
    using Tree = std::shared_ptr<SpecialActionInfoCategory>;
    static constexpr const char* kService = "SDSpecialActions";
    static constexpr const char* kCustomPrefix = "cstm-";
    static constexpr int kFetchTimeoutMs = 20000;
    static constexpr int kBuilderStopWaitMs = 15000;

    SpecialActionFactoryBase();
    virtual ~SpecialActionFactoryBase();
    SpecialActionFactoryBase(const SpecialActionFactoryBase&) = delete;
    SpecialActionFactoryBase& operator=(const SpecialActionFactoryBase&) = delete;

    // ---- hooks ----
    virtual bool customSpecialActionsEnabled() { return true; }
    virtual std::unique_ptr<SpecialActionInfoCategory> createBuiltinTree(const SpecialActionTreeOptions& options,
                                                                         const std::set<int>& excludedFamilies) = 0;
    virtual std::unique_ptr<SpecialActionWorker> createBuiltinWorker(const std::string& id) = 0;
    virtual std::unique_ptr<SpecialActionWorker> createCustomWorker(const CustomSpecialActionInfoTask& task) = 0;
    virtual std::string expandCustomText(const std::string& text) { return text; }
    virtual bool isCustomTaskAllowed(const CustomSpecialActionInfoTask& task) = 0;
    virtual bool credentialsSupported() { return true; }

    // On the main thread: stops the running builder, fetches the custom
    // actions once, starts a new builder.
    void startCreateSpecialActionsTree(AGatewaySessionClient& session, const SpecialActionTreeOptions& options);
    // The same without the fetch: stops the running builder, starts a new one.
    void startTreeBuilder(const SpecialActionTreeOptions& options);
    // Fills the cache once per factory; a failure leaves it empty.
    void fetchCustomSpecialActions(AGatewaySessionClient& session);
    // Removes in place what may not run here; returns early when the
    // calling thread is told to stop.
    void pruneCustomSpecialActionTree(SpecialActionInfoCategory& category, const SpecialActionTreeOptions& options);
    // Copies the custom items of source into target ("cstm-" ids); source
    // is not changed.
    void mergeCustomSpecialActionTree(SpecialActionInfoCategory& target, const SpecialActionInfoCategory& source);

    // A custom task of the cache by its id (no prefix), or null. The pointer
    // keeps the cache it came from alive.
    std::shared_ptr<CustomSpecialActionInfoTask> findCustomSpecialActionInfoTaskById(const std::string& id);
    // The worker for a published task id, or null.
    std::unique_ptr<SpecialActionWorker> createSpecialActionWorker(const std::string& id);

    // The cache and whether it was pruned since the fetch (a snapshot).
    Tree customSpecialActions() const;
    bool customSpecialActionsPruned() const;
    // Replaces the cache as a fetch would (not pruned yet).
    void setCustomSpecialActions(Tree cache);
    // Waits for the current builder to end; false when it did not in time.
    bool waitForBuilder(int ms);
    // Stops and deletes the current builder. The builder calls the hooks,
    // so a concrete factory calls this first in its own destructor.
    void stopTreeBuilder();
    // The fetch's wait for each reply (kFetchTimeoutMs unless a test sets it).
    void setFetchTimeoutMs(int ms) { fetchTimeoutMs_ = ms; }

    // Each finished tree; the receiver keeps it.
    sigslot::signal<Tree> specialActionTreeCreated;

    class CreateTreeThread : public AThread {
    public:
        CreateTreeThread(SpecialActionFactoryBase& factory, const SpecialActionTreeOptions& options)
            : factory_(factory)
            , options_(options)
        {
        }
        ~CreateTreeThread() override;
        void main() override;

    private:
        SpecialActionFactoryBase& factory_;
        SpecialActionTreeOptions options_;
    };

protected:
    // Test seam: runs on the builder thread just before pruning starts.
    virtual void beforePrune() {}

private:
    friend class CreateTreeThread;
    void buildTree(const SpecialActionTreeOptions& options);
    // The pruned cache to merge from, or null when the build was stopped.
    Tree prunedCache(const SpecialActionTreeOptions& options);

    // Guards the cache pointer and its flag; the trees themselves are never
    // changed once published here, so readers need no lock while they read.
    mutable CMutex cacheLock_{true};
    Tree customSpecialActions_;
    bool customSpecialActionsPruned_ = false;
    std::unique_ptr<CreateTreeThread> createTreeThread_;
    int fetchTimeoutMs_ = kFetchTimeoutMs;
};

// A deep copy of an item.
std::unique_ptr<SpecialActionInfoBase> cloneSpecialActionInfo(const SpecialActionInfoBase& item);
