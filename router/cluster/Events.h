// The cluster's short history of node connections: each event a message
// and the appliance-clock time it happened, kept newest last up to a limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "misc/util/CMutex.h"

namespace mrs {

class Event {
public:
    Event(std::string message, int64_t time);
    virtual ~Event();
    Event(const Event&) = default;
    Event& operator=(const Event&) = default;

    // The escaped map text with "event_time" and "message"; built on the
    // first call and kept.
    std::string toString();
    const std::string& getMessage() const { return message_; }
    int64_t getTime() const { return time_; }

private:
    std::string message_;
    int64_t time_;
    std::string text_;
};

class Events {
public:
    explicit Events(size_t limit);
    virtual ~Events();
    Events(const Events&) = delete;
    Events& operator=(const Events&) = delete;

    // Appends a copy and drops the oldest beyond the limit.
    void add(const Event& event);
    size_t size();
    // A copy of the held events, oldest first.
    std::deque<Event> snapshot();

private:
    std::deque<Event> events_;
    size_t limit_;
    CMutex lock_{true};
};

}  // namespace mrs
