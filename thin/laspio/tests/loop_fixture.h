// A socket event loop on its own thread, with work run on the loop thread
// and waited for within a bound, and loopback peers for its connections.
#pragma once

#include "misc/Socket/src/ListenSocket.h"
#include "misc/Socket/src/Socket.h"
#include "misc/util/clocks.h"
#include "thin/laspio/Connection.h"
#include "thin/laspio/SocketEventLoop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <poll.h>

namespace looptest {

inline const bool kSigpipeIgnored = (std::signal(SIGPIPE, SIG_IGN), true);

class FunctionEvent : public ev::Queue::Event {
public:
    explicit FunctionEvent(std::function<void()> f)
        : f_(std::move(f))
    {
    }
    bool run() override
    {
        f_();
        return true;
    }
    bool discard() override { return true; }

private:
    std::function<void()> f_;
};

// The loop, run on a thread of its own.
class LoopThread {
public:
    LoopThread() { start(); }
    ~LoopThread() { halt(); }

    void start()
    {
        thread_ = std::thread([this] {
            try {
                loop.run();
            } catch (const std::exception& e) {
                std::lock_guard<std::mutex> lock(mutex_);
                error_ = e.what();
            }
        });
        // Bound: run has started once a posted event ran.
        onLoop([] {});
    }
    void halt()
    {
        if (thread_.joinable()) {
            loop.stop();
            thread_.join();
        }
    }
    void join()
    {
        if (thread_.joinable())
            thread_.join();
    }
    std::string error()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return error_;
    }

    // Runs f on the loop thread and waits for it (at most 10 s).
    bool onLoop(const std::function<void()>& f)
    {
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> ready = done->get_future();
        loop.runnableContext().post(new FunctionEvent([f, done] {
            f();
            done->set_value();
        }));
        return ready.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    }
    // Until the steps triggered so far have run: two cycles.
    bool sync() { return onLoop([] {}) && onLoop([] {}); }

    laspio::SocketEventLoop loop;

private:
    std::thread thread_;
    std::mutex mutex_;
    std::string error_;
};

// A connected pair over 127.0.0.1; the loop side is handed over.
struct Peer {
    CTCPListenSocket listener{true};
    std::unique_ptr<CTCPSocket> loopSide = std::make_unique<CTCPSocket>(true);
    CTCPSocket peer{true};

    bool open()
    {
        const uint16_t port = listener.listen("127.0.0.1", 0, 8);
        return peer.connect("127.0.0.1", port, 5000) && listener.accept(*loopSide, 5000);
    }
    // Reads until count bytes came, the stream ended or 10 s passed.
    std::string readBytes(size_t count, int timeoutMs = 10000)
    {
        std::string out;
        const int64_t end = clocks::monotonicMs() - clocks::monotonicSkewMs() + timeoutMs;
        while (out.size() < count) {
            const int64_t left = end - (clocks::monotonicMs() - clocks::monotonicSkewMs());
            if (left <= 0)
                break;
            pollfd p{peer.getHandle(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0)
                continue;
            char buffer[65536];
            int error = 0;
            const size_t want = std::min(sizeof buffer, count - out.size());
            const int n = peer.read(CTCPSocket::WaitNone, buffer, static_cast<int>(want), error);
            if (n < 0)
                break;
            out.append(buffer, static_cast<size_t>(n));
        }
        return out;
    }
    // True when the loop side closed the connection within 10 s.
    bool seesEnd(int timeoutMs = 10000)
    {
        const int64_t end = clocks::monotonicMs() - clocks::monotonicSkewMs() + timeoutMs;
        for (;;) {
            const int64_t left = end - (clocks::monotonicMs() - clocks::monotonicSkewMs());
            if (left <= 0)
                return false;
            pollfd p{peer.getHandle(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0)
                continue;
            char buffer[65536];
            int error = 0;
            if (peer.read(CTCPSocket::WaitNone, buffer, sizeof buffer, error) < 0)
                return true;
        }
    }
    void send(const std::string& bytes)
    {
        int error = 0;
        peer.write(CTCPSocket::WaitAll, bytes.data(), static_cast<int>(bytes.size()), error);
    }
};

// Records its steps and input; optional output at start and a fixed result.
class RecordingHandler : public laspio::ProtocolHandler {
public:
    explicit RecordingHandler(int64_t timeoutMs = 60000, laspio::StepResult result = laspio::StepWait)
        : ProtocolHandler(timeoutMs)
        , result_(result)
    {
    }
    ~RecordingHandler() override
    {
        if (destroyed)
            *destroyed = true;
    }
    void onStart(laspio::Stream&) override
    {
        ++starts;
        if (!greeting.empty())
            queueWrite(greeting);
    }
    laspio::StepResult process(laspio::Stream& stream) override
    {
        ++steps;
        if (consume && stream.readAvailable() > 0) {
            input.append(reinterpret_cast<const char*>(stream.readData()), stream.readAvailable());
            stream.consume(stream.readAvailable());
        }
        if (onProcess)
            return onProcess(stream);
        return result_;
    }
    void onTimeout() override { ++timeouts; }

    int steps = 0;
    int starts = 0;
    int timeouts = 0;
    bool consume = true;
    std::string input;
    std::string greeting;
    bool* destroyed = nullptr;
    std::function<laspio::StepResult(laspio::Stream&)> onProcess;

private:
    laspio::StepResult result_;
};

// Undoes any clock skew a test set.
class SkewGuard {
public:
    ~SkewGuard() { clocks::setMonotonicSkewMs(0); }
    void set(int64_t ms) { clocks::setMonotonicSkewMs(ms); }
};

} // namespace looptest
