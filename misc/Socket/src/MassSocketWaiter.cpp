#include "misc/Socket/src/MassSocketWaiter.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include "logging/blog.h"
#include "misc/Socket/src/Socket.h"

namespace {

const char kAddDel[] = "addDelOrChangeSocket";

}  // namespace

bool CMassSocketWaiter::ReadySockets::next()
{
    size_t i = notStarted_ ? 0 : index_ + 1;
    notStarted_ = false;
    for (; i < entries_.size(); ++i) {
        const Registration* reg = waiter_ != nullptr ? waiter_->find(entries_[i].socket) : nullptr;
        if (reg != nullptr && reg->serial == entries_[i].serial) {
            index_ = i;
            return true;
        }
    }
    index_ = entries_.size();
    return false;
}

const CMassSocketWaiter::Entry& CMassSocketWaiter::ReadySockets::current() const
{
    if (notStarted_ || index_ >= entries_.size())
        throw std::logic_error("ReadySockets -- no current entry");
    return entries_[index_];
}

CMassSocketWaiter::CMassSocketWaiter()
{
    epollFd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epollFd_ < 0)
        throw std::runtime_error(std::string("CMassSocketWaiter -- error creating epoll structure -- ")
                                 + std::strerror(errno));
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        const int e = errno;
        ::close(epollFd_);
        throw std::runtime_error(std::string("CMassSocketWaiter -- error creating cancel pipe -- ")
                                 + std::strerror(e));
    }
    pipeRead_ = fds[0];
    pipeWrite_ = fds[1];
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.fd = pipeRead_;
    if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, pipeRead_, &ev) != 0) {
        const int e = errno;
        ::close(pipeRead_);
        ::close(pipeWrite_);
        ::close(epollFd_);
        throw std::runtime_error(std::string("CMassSocketWaiter -- error creating cancel pipe -- ")
                                 + std::strerror(e));
    }
    reallocEventsArray(6);
}

CMassSocketWaiter::~CMassSocketWaiter()
{
    ::close(epollFd_);
    ::close(pipeRead_);
    ::close(pipeWrite_);
}

const CMassSocketWaiter::Registration* CMassSocketWaiter::find(const ASocket* socket) const
{
    auto it = index_.find(socket);
    return it == index_.end() ? nullptr : it->second.get();
}

void CMassSocketWaiter::addDelOrChangeSocket(ASocket* socket, int mask)
{
    if (socket == nullptr)
        throw std::invalid_argument("addDelOrChangeSocket -- socket is null");
    const int handle = socket->getHandle(false);
    BLOG_PRINTF(BC_SOCK, BL_DBG2, "%s: socket: %p (handle: %d) event_mask: %d\n", kAddDel,
                static_cast<void*>(socket), handle, mask);
    auto it = index_.find(socket);
    if (it != index_.end() && mask == 0) {
        BLOG_PRINTF(BC_SOCK, BL_DBG2,
                    "%s: socket WAS found in index.. removing it from index and from epoll structure\n", kAddDel);
        epoll_event ev{};
        const int rc = epoll_ctl(epollFd_, EPOLL_CTL_DEL, handle, &ev);
        BLOG_PRINTF(BC_SOCK, BL_DBG2, "%s: epoll_ctl returned %d when removing the handle: %d\n", kAddDel, rc,
                    handle);
        dropReady(it->second.get());
        index_.erase(it);
        return;
    }

    epoll_event ev{};
    ev.events = ((mask & EventRead) != 0 ? EPOLLIN : 0u) | ((mask & EventWrite) != 0 ? EPOLLOUT : 0u);

    if (it != index_.end()) {
        BLOG_PRINTF(BC_SOCK, BL_DBG2, "%s: socket WAS found in index.. modifying it in the epoll structure\n",
                    kAddDel);
        Registration* reg = it->second.get();
        ev.data.ptr = reg;
        if (epoll_ctl(epollFd_, EPOLL_CTL_MOD, handle, &ev) != 0)
            throw std::runtime_error(std::string(kAddDel) + " -- error modifying the socket in the epoll structure -- "
                                     + std::strerror(errno) + " -- socket->getHandle(): " + std::to_string(handle));
        reg->mask = mask;
        if ((mask & EventRead) != 0)
            putReady(reg, EventRead, false);
        else
            dropReady(reg);
        return;
    }

    if (mask == 0) {
        BLOG_PRINTF(BC_SOCK, BL_DBG2, "%s: well.. mask is 0\n", kAddDel);
        return;
    }

    BLOG_PRINTF(BC_SOCK, BL_DBG2, "%s: socket not found in index.. adding it to index and to epoll structure\n",
                kAddDel);
    auto reg = std::make_unique<Registration>();
    reg->serial = counter_ + 1;
    reg->socket = socket;
    reg->mask = mask;
    ev.data.ptr = reg.get();
    if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, handle, &ev) != 0) {
        // Nothing is recorded for a socket the kernel refused.
        throw std::runtime_error(std::string(kAddDel) + " -- error adding socket to epoll structure -- "
                                 + std::strerror(errno) + " -- socket->getHandle(): " + std::to_string(handle));
    }
    ++counter_;
    Registration* raw = reg.get();
    index_.emplace(socket, std::move(reg));
    if ((mask & EventRead) != 0)
        putReady(raw, EventRead, false);
}

void CMassSocketWaiter::putReady(Registration* reg, int bits, bool merge)
{
    if (reg->readySlot < ready_.size()) {
        Entry& entry = ready_[reg->readySlot];
        entry = Entry{reg->serial, reg->socket, merge ? (entry.events | bits) : bits, reg->context};
        return;
    }
    reg->readySlot = ready_.size();
    ready_.push_back(Entry{reg->serial, reg->socket, bits, reg->context});
    readyRecords_.push_back(reg);
}

void CMassSocketWaiter::dropReady(Registration* reg)
{
    const size_t slot = reg->readySlot;
    if (slot >= ready_.size())
        return;
    const size_t last = ready_.size() - 1;
    if (slot != last) {
        ready_[slot] = ready_[last];
        readyRecords_[slot] = readyRecords_[last];
        readyRecords_[slot]->readySlot = slot;
    }
    ready_.pop_back();
    readyRecords_.pop_back();
    reg->readySlot = static_cast<size_t>(-1);
}

void CMassSocketWaiter::waitForRead(ASocket* socket)
{
    addDelOrChangeSocket(socket, getSocketEventMask(socket) | EventRead);
}

void CMassSocketWaiter::waitForWrite(ASocket* socket)
{
    addDelOrChangeSocket(socket, getSocketEventMask(socket) | EventWrite);
}

void CMassSocketWaiter::stopWaitingForRead(ASocket* socket)
{
    addDelOrChangeSocket(socket, getSocketEventMask(socket) & ~EventRead);
}

void CMassSocketWaiter::stopWaitingForWrite(ASocket* socket)
{
    addDelOrChangeSocket(socket, getSocketEventMask(socket) & ~EventWrite);
}

void CMassSocketWaiter::removeSocket(ASocket* socket)
{
    addDelOrChangeSocket(socket, 0);
}

int CMassSocketWaiter::getSocketEventMask(ASocket* socket) const
{
    const Registration* reg = find(socket);
    return reg == nullptr ? 0 : reg->mask;
}

void CMassSocketWaiter::setSocketContext(ASocket* socket, void* context)
{
    auto it = index_.find(socket);
    if (it != index_.end())
        it->second->context = context;
}

void CMassSocketWaiter::reallocEventsArray(size_t need)
{
    try {
        events_.resize(need);
    } catch (const std::bad_alloc&) {
        throw std::runtime_error("realloc_events_array -- realloc of epoll events array failed!");
    }
}

bool CMassSocketWaiter::wait(ReadySockets& result, int timeoutMs)
{
    // Carry over only the sockets that still hold buffered (decrypted) data.
    size_t kept = 0;
    for (size_t i = 0; i < ready_.size(); ++i) {
        Registration* reg = readyRecords_[i];
        if (reg->socket->hasPendingData()) {
            ready_[kept] = Entry{reg->serial, reg->socket, ready_[i].events, reg->context};
            readyRecords_[kept] = reg;
            reg->readySlot = kept++;
        } else {
            reg->readySlot = static_cast<size_t>(-1);
        }
    }
    ready_.resize(kept);
    readyRecords_.resize(kept);

    const size_t need = index_.size() + 6;
    if (events_.size() < need)
        reallocEventsArray(need);

    const int n = epoll_wait(epollFd_, events_.data(), static_cast<int>(events_.size()),
                             ready_.empty() ? timeoutMs : 0);
    if (n < 0 && errno != EINTR)
        throw std::runtime_error(std::string("wait -- epoll_wait failed -- ") + std::strerror(errno));

    bool drain = false;
    for (int i = 0; i < n; ++i) {
        const epoll_event& ev = events_[static_cast<size_t>(i)];
        // The pipe carries its descriptor number; socket records are pointers,
        // never that small.
        if (ev.data.u64 == static_cast<uint64_t>(pipeRead_)) {
            drain = true;
            continue;
        }
        auto* reg = static_cast<Registration*>(ev.data.ptr);
        const int bits =
            ((ev.events & EPOLLIN) != 0 ? EventRead : 0) | ((ev.events & EPOLLOUT) != 0 ? EventWrite : 0);
        putReady(reg, bits, true);
    }
    if (drain) {
        char buffer[16];
        while (::read(pipeRead_, buffer, sizeof buffer) > 0) {
        }
    }

    result.waiter_ = this;
    result.entries_.assign(ready_.begin(), ready_.end());
    result.notStarted_ = true;
    result.index_ = 0;
    return !ready_.empty();
}

void CMassSocketWaiter::wakeup()
{
    const char byte = 1;
    ssize_t rc;
    do {
        rc = ::write(pipeWrite_, &byte, 1);
    } while (rc < 0 && errno == EINTR);
}
