// What the benches of two engines on two linked routers share: the
// requesting engine that waits for each transfer's end, and the files they
// copy.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>

#include "filetransfer/AFileTransferService.h"
#include "router/CMessageRouter.h"

namespace benchft {

// The engine that asks the other one for downloads and uploads.
class Requester : public FileTransferService2::AFileTransferService {
public:
    explicit Requester(mrs::CMessageRouter& router) : AFileTransferService(FileTransferService2::routerStreams(router))
    {
    }
    ~Requester() override { shutdown(); }
    void onDownloadFileEnded(int32_t, const std::string& status, const StringMap&, const std::string&) override
    {
        std::lock_guard<std::mutex> hold(mutex);
        lastStatus = status;
    }
    void onDownloadTransferEnded(int32_t handle, const std::string&, bool) override
    {
        std::lock_guard<std::mutex> hold(mutex);
        ended = handle;
        cv.notify_all();
    }
    void onUploadFileEnded(int32_t, const std::string& status, const StringMap&, const std::string&) override
    {
        std::lock_guard<std::mutex> hold(mutex);
        lastStatus = status;
    }
    void onUploadTransferEnded(int32_t handle, const std::string&, bool) override
    {
        std::lock_guard<std::mutex> hold(mutex);
        ended = handle;
        cv.notify_all();
    }
    // Starts one download and waits for its end; the last file's status.
    std::string download(const std::string& source, const std::string& destination, const mrs::RAddress& server,
                         const std::string& token, bool resume)
    {
        return waitFor(startDownloadFiles({source}, destination, server, token, "", {}, resume, true, false));
    }
    // The same for an upload of a local file or tree to the server's engine.
    std::string upload(const std::string& source, const std::string& destination, const mrs::RAddress& server,
                       const std::string& token)
    {
        return waitFor(startUploadFiles({source}, destination, server, token, "", {}, false, true, false));
    }
    std::string waitFor(int32_t handle)
    {
        std::unique_lock<std::mutex> hold(mutex);
        if (handle <= 0 || !cv.wait_for(hold, std::chrono::minutes(5), [&] { return ended == handle; }))
            return "no end";
        return lastStatus;
    }
    std::mutex mutex;
    std::condition_variable cv;
    int32_t ended = 0;
    std::string lastStatus;
};

// A file of random bytes, or of numbered text lines, in blocks of 1 MiB.
inline bool writeFile(const std::string& path, int64_t size, bool text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string block(1 << 20, '\0');
    std::ifstream random("/dev/urandom", std::ios::binary);
    uint64_t line = 0;
    for (int64_t done = 0; done < size; done += static_cast<int64_t>(block.size())) {
        if (text) {
            block.clear();
            while (block.size() < (1u << 20))
                block += "line " + std::to_string(++line) + ": the quick brown fox jumps over the lazy dog\n";
            block.resize(1 << 20);
        } else {
            random.read(block.data(), static_cast<std::streamsize>(block.size()));
        }
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    return static_cast<bool>(out);
}

inline int64_t sizeOf(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

}  // namespace benchft
