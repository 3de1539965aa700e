// A content relay of the tests' own on an in-process router, and engine
// streams that name it as every node's relay.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "filetransfer/AFileTransferService.h"
#include "filetransfer/Relay.h"
#include "misc/util/escaped_map.h"
#include "router/CByteStream.h"
#include "router/CMailbox.h"
#include "router/CMessageRouter.h"
#include "router/CStream.h"

namespace fttest {

// Plays a content relay for tests inside one process: engines are told its address as a session
// value and ask it for permits, then send content through it. The relay's single thread takes one
// request at a time through the whole path: permit mailbox, grant, the sender's stream, the
// destination's stream. A second asker therefore waits until the first copy is over. The test's
// thread shares the stop flag with it and, under a mutex, the list of tokens that senders
// presented.
class NamedRelay : public FileTransferService2::EngineStreams {
public:
    NamedRelay(mrs::CMessageRouter& router, std::string relay)
        : inner_(FileTransferService2::routerStreams(router)), router_(router), relay_(std::move(relay))
    {
    }
    std::shared_ptr<mrs::CStreamListener> createStreamListener(uint32_t id) override
    {
        return inner_->createStreamListener(id);
    }
    std::shared_ptr<mrs::CStream> createStream(const mrs::RAddress& a, int ms) override
    {
        return inner_->createStream(a, ms);
    }
    // The session number is ignored, so whichever session asks gets the same relay; a key other
    // than ft_relay_address reads as an empty string.
    std::string getSessionValue(uint32_t, const std::string& key) override
    {
        return key == "ft_relay_address" ? relay_ : std::string();
    }
    std::shared_ptr<mrs::CMailbox> createMailbox(uint32_t) override { return router_.createMailbox(); }

private:
    std::unique_ptr<FileTransferService2::EngineStreams> inner_;
    mrs::CMessageRouter& router_;
    std::string relay_;
};

// Grants every permit and copies each sender's bytes to the receiver as data
// chunks, then an end chunk with the tag "fake"; with a forger router, a
// forged grant from there is sent first to every asker.
class FakeRelay {
public:
    explicit FakeRelay(mrs::CMessageRouter& home, mrs::CMessageRouter* forgerRouter = nullptr)
        : home_(home), permits_(home.createMailbox()), in_(home.createStreamListener(0))
    {
        // This mailbox address is where permit requests arrive; content goes to the separate
        // listener in_, whose address is given out in each grant.
        address_ = permits_->allocateAddress();
        if (forgerRouter != nullptr) {
            forger_ = forgerRouter->createMailbox();
            forger_->allocateAddress();
            forgedIn_ = forgerRouter->createStreamListener(0);
        }
        // Started last because run() reads the forger members without a lock; they must not change
        // once the thread runs.
        thread_ = std::thread([this] { run(); });
    }
    ~FakeRelay()
    {
        // The flag must be set before the join, as run() leaves its waiting loops only on it. It
        // looks at it between waits of 100 ms; a copy under way is finished first.
        stop_.store(true);
        thread_.join();
    }
    const mrs::RAddress& address() const { return address_; }
    std::vector<std::string> tokensSeen()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return tokens_;
    }
    // Whether anyone connected to the forger's listener.
    bool forgedUsed()
    {
        if (!forgedIn_)
            return false;
        // Does not wait, so a test calls it after the transfer. A stream with both sides closed
        // counts as no connection, as in run().
        const auto s = forgedIn_->accept(0);
        return s && !(s->readClosed() && s->writeClosed());
    }

private:
    static std::string header(size_t n)
    {
        // Type byte '0', then the length in four bytes, highest first: n = 5000 (0x1388) gives '0'
        // 00 00 13 88.
        std::string h = "0";
        for (int shift = 24; shift >= 0; shift -= 8)
            h += static_cast<char>((n >> shift) & 0xff);
        return h;
    }
    void run()
    {
        int granted = 0;
        while (!stop_.load()) {
            mrs::RMailboxMessage request;
            if (!permits_->read(request, 100))
                continue;
            // The map starts after the first line. Without a line end, find gives npos, npos + 1
            // wraps to 0 and the whole payload is parsed.
            const StringMap asked = escapedStringToMap(request.payload.substr(request.payload.find('\n') + 1));
            auto field = [&](const char* key) {
                auto it = asked.find(key);
                return it == asked.end() ? std::string() : it->second;
            };
            const mrs::RAddress reply(field("responseAddress"));
            const std::string head = std::string(FileTransferService2::kRelayService) + "\n";
            // Sent to the same reply address before the real grant, so an asker that took the
            // first reply without checking its origin would end up at forgedIn_.
            if (forger_)
                forger_->write(reply,
                               head + mapToEscapedString({{"success", "1"},
                                                          {"sendAddress", forgedIn_->getAddress().toString()},
                                                          {"token", "forged"}}),
                               10000);
            // Numbered from 1, so a test can tell which grant a sender used.
            const std::string token = "relay-secret-" + std::to_string(++granted);
            permits_->write(reply,
                            head + mapToEscapedString({{"success", "1"},
                                                       {"sendAddress", in_->getAddress().toString()},
                                                       {"token", token}}),
                            10000);
            std::shared_ptr<mrs::CStream> in;
            while (!stop_.load() && (!in || (in->readClosed() && in->writeClosed())))
                in = in_->accept(100);
            if (stop_.load())
                return;
            mrs::CByteStream from(in, false);
            std::string seen;
            // The sender's first line is taken as its token. It is recorded, not compared with the
            // one granted; a test judges it through tokensSeen().
            from.readLine(seen, 64);
            {
                std::lock_guard<std::mutex> hold(mutex_);
                tokens_.push_back(seen);
            }
            auto out = home_.createStream(mrs::RAddress(field("destinationAddress")), 10000);
            if (!out)
                continue;
            mrs::CByteStream to(out, false);
            std::string piece(5000, '\0');
            int n = 0;
            // Each read becomes one chunk of its own length. After a full read of 5000 a last one
            // of 2000 leaves 3000 old bytes in piece, which substr cuts off.
            while ((n = from.read(piece.data(), piece.size())) > 0) {
                const std::string chunk = header(static_cast<size_t>(n)) + piece.substr(0, static_cast<size_t>(n));
                to.write(chunk.data(), chunk.size());
            }
            // The end chunk has type '1' and, unlike the data chunks, no length: its map runs to
            // the line end.
            const std::string end = "1" + mapToEscapedString({{"is_tag", "fake"}}) + "\n";
            to.write(end.data(), end.size());
            to.flush();
            to.close();
        }
    }

    mrs::CMessageRouter& home_;
    std::shared_ptr<mrs::CMailbox> permits_;
    std::shared_ptr<mrs::CStreamListener> in_;
    mrs::RAddress address_;
    std::shared_ptr<mrs::CMailbox> forger_;
    std::shared_ptr<mrs::CStreamListener> forgedIn_;
    std::mutex mutex_;
    std::vector<std::string> tokens_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace fttest
