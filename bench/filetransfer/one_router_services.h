// What the file-transfer benches share: a serving engine and the
// LocalFileTransfer service on one router, over a big file in a temporary
// tree. The benches keep their world until exit and never destroy it, so a
// watcher process removes the tree once the bench is gone.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>

#include "filetransfer/CFileTransferService.h"
#include "misc/util/CPath.h"
#include "misc/util/ev.h"
#include "misc/util/tests/process_temp_dir.h"
#include "router/CMessageRouter.h"
#include "session/CDispatcher.h"
#include "session/CDispatcherFeeder.h"
#include "session/IMessageRouterCluster.h"

namespace benchft {

class OneRouter : public mrs::IMessageRouterCluster {
public:
    explicit OneRouter(mrs::CMessageRouter& r) : router_(r) {}
    bool isLocalAddress(const mrs::RAddress& a) override { return a.routerID == 1 || router_.isLocalAddress(a); }
    std::shared_ptr<mrs::CMailbox> createMailboxForAddress(const mrs::RAddress&) override
    {
        return router_.createMailbox();
    }

private:
    mrs::CMessageRouter& router_;
};

// The plain engine as requester: its end event is what a bench waits on.
class DirectRequester : public FileTransferService2::AFileTransferService {
public:
    using AFileTransferService::AFileTransferService;
    ~DirectRequester() override { shutdown(); }
    void onDownloadTransferEnded(int32_t, const std::string& reason, bool) override
    {
        std::lock_guard<std::mutex> hold(mutex_);
        ended_ = true;
        result_ = reason;
        changed_.notify_all();
    }
    // The next end's reason.
    std::string wait()
    {
        std::unique_lock<std::mutex> hold(mutex_);
        changed_.wait(hold, [&] { return ended_; });
        ended_ = false;
        return result_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool ended_ = false;
    std::string result_;
};

struct NoLink : FileTransferSessionLink {
    std::string ownMemberNumber() override { return "5"; }
    int64_t serverTime() override { return 0; }
    void sendToBrain(const std::string&, const StringMap&, int, bool) override {}
    void setSessionValue(const std::string&, const std::string&) override {}
};

// A file of `bytes`, the 1 MiB `block` repeated.
inline void writeRepeated(const std::string& path, int64_t bytes, const std::string& block)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    for (int64_t done = 0; f && done < bytes; done += static_cast<int64_t>(block.size()))
        std::fwrite(block.data(), 1, block.size(), f);
    if (f)
        std::fclose(f);
}

// The serving engine, the service and the dispatcher's feeder on one router
// of node 7; `subdirs` are made in the tree.
struct OneRouterServices {
    OneRouterServices(const std::string& stem, std::initializer_list<const char*> subdirs) : tmp(stem)
    {
        dir = CPath(tmp.path(), CPath::kFollowLinks, "/").getRealPath(false);
        for (const char* sub : subdirs)
            ::mkdir((dir + sub).c_str(), 0700);
        router.setNodeID(7);
        feeder = std::make_unique<message_dispatcher::CDispatcherFeeder>(&router, &dispatcher, true);
        dispatcher.setPrimaryFeeder(feeder.get());
        server = std::make_unique<FileTransferService2::AFileTransferService>(FileTransferService2::routerStreams(router));
        service = std::make_unique<CFileTransferService>("", FileTransferService2::routerStreams(router), &dispatcher,
                                                         &link);
    }
    ~OneRouterServices()
    {
        service.reset();
        server.reset();
        feeder.reset();
    }
    OneRouterServices(const OneRouterServices&) = delete;
    OneRouterServices& operator=(const OneRouterServices&) = delete;

    zvtest::ProcessTempDir tmp;
    std::string dir;
    mrs::CMessageRouter router{0};
    OneRouter cluster{router};
    message_dispatcher::CDispatcher dispatcher{&cluster};
    std::unique_ptr<message_dispatcher::CDispatcherFeeder> feeder;
    NoLink link;
    std::unique_ptr<FileTransferService2::AFileTransferService> server;
    std::unique_ptr<CFileTransferService> service;
    ev::RunnableContext loop;
};

}  // namespace benchft
