// A FUSE file system that answers its INIT and nothing after it: every call
// that reaches it waits until the file system is released (the device
// closed, which ends the connection: the waiting calls fail). No library:
// the device is read and INIT answered here.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fttest {

class SilentFuse {
public:
    explicit SilentFuse(const std::string& mountPoint) : mountPoint_(mountPoint)
    {
        device_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (device_ < 0) {
            reason = std::string("FUSE is not available here (/dev/fuse: ") + std::strerror(errno) + ")";
            return;
        }
        wake_ = ::eventfd(0, EFD_CLOEXEC);
        const std::string options =
            "fd=" + std::to_string(device_) + ",rootmode=40000,user_id=0,group_id=0,allow_other";
        if (wake_ < 0 || ::mount("zvsilent", mountPoint.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            reason = std::string("FUSE cannot be mounted here (") + std::strerror(errno) + ")";
            return;
        }
        mounted_ = true;
        reader_ = std::thread([this] { serve(); });
    }
    // Released whatever the test did, so that no call stays stuck in it.
    ~SilentFuse() { release(); }
    SilentFuse(const SilentFuse&) = delete;
    SilentFuse& operator=(const SilentFuse&) = delete;

    bool mounted() const { return mounted_; }
    // Requests taken and never answered, INIT not counted.
    int unanswered() const { return unanswered_.load(); }
    // Ends the file system: every call waiting on it fails (the connection
    // ends with the device), and the mount is detached.
    void release()
    {
        if (reader_.joinable()) {
            const uint64_t one = 1;
            if (::write(wake_, &one, sizeof one) != static_cast<ssize_t>(sizeof one))
                ::close(wake_);
            reader_.join();
        }
        if (device_ >= 0)
            ::close(device_);
        device_ = -1;
        if (mounted_)
            ::umount2(mountPoint_.c_str(), MNT_DETACH);
        mounted_ = false;
        if (wake_ >= 0)
            ::close(wake_);
        wake_ = -1;
    }

    std::string reason;

private:
    void serve()
    {
        std::vector<char> buffer(FUSE_MIN_READ_BUFFER + 1048576);
        while (true) {
            pollfd fds[2] = {{device_, POLLIN, 0}, {wake_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (fds[1].revents != 0 || (fds[0].revents & (POLLERR | POLLHUP)) != 0)
                return;
            const ssize_t n = ::read(device_, buffer.data(), buffer.size());
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == ENOENT)
                    continue;
                return;
            }
            if (static_cast<size_t>(n) < sizeof(fuse_in_header))
                continue;
            fuse_in_header in;
            std::memcpy(&in, buffer.data(), sizeof in);
            if (in.opcode != FUSE_INIT) {
                unanswered_.fetch_add(1);
                continue;
            }
            fuse_init_in init;
            std::memcpy(&init, buffer.data() + sizeof in, sizeof init);
            struct {
                fuse_out_header header;
                fuse_init_out body;
            } reply{};
            reply.header.len = sizeof reply;
            reply.header.unique = in.unique;
            reply.body.major = FUSE_KERNEL_VERSION;
            reply.body.minor = init.minor < FUSE_KERNEL_MINOR_VERSION ? init.minor : FUSE_KERNEL_MINOR_VERSION;
            reply.body.max_readahead = init.max_readahead;
            reply.body.max_write = 65536;
            reply.body.max_background = 16;
            reply.body.congestion_threshold = 12;
            reply.body.time_gran = 1;
            if (::write(device_, &reply, sizeof reply) != static_cast<ssize_t>(sizeof reply))
                return;
        }
    }

    std::string mountPoint_;
    int device_ = -1;
    int wake_ = -1;
    bool mounted_ = false;
    std::atomic<int> unanswered_{0};
    std::thread reader_;
};

}  // namespace fttest
