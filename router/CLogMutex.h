// Named router locks; the mutex also counts its holds so that code which
// must run under a link's mutex can check that it does.
#pragma once

#include <atomic>
#include <string>

#include "misc/util/CMutex.h"
#include "misc/util/CRWMutex.h"

class CLogMutex : public CMutex {
public:
    explicit CLogMutex(const std::string& name) : CMutex(true), name_(name) {}
    bool trylock(int ms) override
    {
        if (!CMutex::trylock(ms))
            return false;
        ++holds_;
        return true;
    }
    void unlock() override
    {
        if (holds_ > 0)
            --holds_;
        CMutex::unlock();
    }
    int holdCount() const { return holds_; }
    const std::string& name() const { return name_; }

private:
    std::string name_;
    int holds_ = 0;  // changed only by the holder
};

class CLogRWMutex : public CRWMutex {
public:
    explicit CLogRWMutex(const std::string& name) : name_(name) {}
    const std::string& name() const { return name_; }

private:
    std::string name_;
};
