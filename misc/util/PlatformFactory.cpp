#include "misc/util/PlatformFactory.h"

std::shared_ptr<CPath> PlatformFactory::createPath(const std::string& path, int flags, const std::string& separator)
{
    return std::make_shared<CPath>(path, flags, separator);
}

std::shared_ptr<CDir> PlatformFactory::createDir(const std::string& path, int flags, const std::string& separator)
{
    return std::make_shared<CDir>(path, flags, separator);
}

std::shared_ptr<CFile> PlatformFactory::createFile(const std::string& path, int flags, const std::string& separator)
{
    return std::make_shared<CFile>(path, flags, separator);
}
