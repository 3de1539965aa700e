#include "router/cluster/Events.h"

#include "misc/util/escaped_map.h"

namespace mrs {

Event::Event(std::string message, int64_t time) : message_(std::move(message)), time_(time) {}

Event::~Event() = default;

std::string Event::toString()
{
    if (text_.empty())
        text_ = mapToEscapedString({{"event_time", std::to_string(time_)}, {"message", message_}});
    return text_;
}

Events::Events(size_t limit) : limit_(limit) {}

Events::~Events() = default;

void Events::add(const Event& event)
{
    CMutexLocker hold(lock_);
    events_.push_back(event);
    while (events_.size() > limit_)
        events_.pop_front();
}

size_t Events::size()
{
    CMutexLocker hold(lock_);
    return events_.size();
}

std::deque<Event> Events::snapshot()
{
    CMutexLocker hold(lock_);
    return events_;
}

}  // namespace mrs
