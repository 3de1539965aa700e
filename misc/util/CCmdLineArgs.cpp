#include "misc/util/CCmdLineArgs.h"

#include "misc/util/CEnvironment.h"
#include "misc/util/CMutex.h"
#include "misc/util/static_init.h"

#include <memory>

namespace {
CMutex gArgsLock ZV_STATIC_INIT(zvinit::kEnvironment);
std::unique_ptr<std::vector<std::string>> gProcessArgs ZV_STATIC_INIT(zvinit::kEnvironment);
} // namespace

CCmdLineArgs::CCmdLineArgs()
{
    {
        CMutexLocker lock(gArgsLock);
        if (gProcessArgs) {
            args_ = *gProcessArgs;
            return;
        }
    }
    args_ = CEnvironment::getArgs();
}

CCmdLineArgs::CCmdLineArgs(const std::vector<std::string>& args)
    : args_(args)
{
}

CCmdLineArgs::CCmdLineArgs(int argc, const char* const* argv)
{
    for (int i = 0; i < argc && argv != nullptr && argv[i] != nullptr; ++i)
        args_.emplace_back(argv[i]);
}

int CCmdLineArgs::indexOf(const std::string& text, int from) const
{
    if (from < 0)
        from = 0;
    for (size_t i = static_cast<size_t>(from); i < args_.size(); ++i)
        if (args_[i] == text)
            return static_cast<int>(i);
    return -1;
}

std::string CCmdLineArgs::valueAfter(const std::string& text, const std::string& fallback) const
{
    int i = indexOf(text);
    if (i < 0 || i + 1 >= count())
        return fallback;
    return args_[static_cast<size_t>(i) + 1];
}

std::string CCmdLineArgs::get(int index) const
{
    if (index < 0 || index >= count())
        return "";
    return args_[static_cast<size_t>(index)];
}

void CCmdLineArgs::removeAt(int index)
{
    if (index >= 0 && index < count())
        args_.erase(args_.begin() + index);
}

void CCmdLineArgs::setProcessArgs(const CCmdLineArgs& args)
{
    CMutexLocker lock(gArgsLock);
    gProcessArgs = std::make_unique<std::vector<std::string>>(args.args_);
}

void CCmdLineArgs::clearProcessArgs()
{
    CMutexLocker lock(gArgsLock);
    gProcessArgs.reset();
}
