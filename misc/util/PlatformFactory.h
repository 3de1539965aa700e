// Shared path, directory and file objects.
#pragma once

#include "misc/util/CDir.h"
#include "misc/util/CFile.h"
#include "misc/util/CPath.h"

#include <memory>
#include <string>

class PlatformFactory {
public:
    static std::shared_ptr<CPath> createPath(const std::string& path, int flags = 0, const std::string& separator = "/");
    static std::shared_ptr<CDir> createDir(const std::string& path, int flags = 0, const std::string& separator = "/");
    static std::shared_ptr<CFile> createFile(const std::string& path, int flags = 0, const std::string& separator = "/");
};
