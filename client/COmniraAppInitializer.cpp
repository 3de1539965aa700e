#include "client/COmniraAppInitializer.h"
#include "client/LocaleList.h"

#include "config/site/SiteFile.h"
#include "logging/BlogConfig.h"
#include "logging/BlogCore.h"
#include "logging/BlogRegistry.h"
#include "logging/blog.h"
#include "misc/util/CCmdLineArgs.h"
#include "misc/util/CEnvironment.h"
#include "misc/util/UserInfo.h"
#include "misc/util/sigslot.h"
#include "misc/util/stack_trace.h"
#include "misc/util/string_utils.h"
#include "security/SecureBuffer.h"
#include "security/SecureValueCodec.h"

#include "localisation/CTranslator.h"
#include "logging/crash/ACrashDump.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <clocale>
#include <filesystem>
#include <sys/stat.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::atomic<bool> gInitialized{false};

void openMissingStandardDescriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // open() takes the lowest free descriptor, which is this one.
        int opened = ::open("/dev/null", O_RDWR);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

void terminateHandler()
{
    static std::atomic<bool> entered{false};
    if (!entered.exchange(true)) {
        std::string what = "no exception in flight";
        if (std::exception_ptr current = std::current_exception()) {
            try {
                std::rethrow_exception(current);
            } catch (const std::exception& e) {
                what = std::string("exception -- ") + e.what();
            } catch (...) {
                what = "unknown exception";
            }
        }
        if (blogEnabled(BC_NONE, BL_FATAL))
            blogPrintf(BC_NONE, BL_FATAL, "terminate called -- %s\n", what.c_str());
        std::fprintf(stderr, "terminate called -- %s\n", escapeForConsole(what).c_str());
        logStackTrace(__FILE__, __LINE__);
    }
    std::abort();
}

std::string homeBase()
{
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/')
        return home;
    return UserInfo::effective().getHomeDir();
}

bool isRegularFile(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

std::string COmniraAppInitializer::defaultLoggingConfig()
{
    return "[blog/omniraDefault1]\n"
           "announcements=0\n"
           "output=syslog\n"
           "category.USER=Info\n"
           "include_prefix=0\n"
           "[blog/omniraDefault2]\n"
           "announcements=0\n"
           "output=stderr\n"
           "category.USER=Info\n"
           "include_prefix=0\n";
}

std::vector<std::string> COmniraAppInitializer::loggingConfigDirs()
{
    std::vector<std::string> dirs;
    try {
        dirs.push_back(CEnvironment::AppDir().getPath());
    } catch (const std::exception&) {
    }
    std::string home = homeBase();
    if (!home.empty())
        dirs.push_back(home + "/.config/zvclient/");
    dirs.push_back("/etc/zvclient/");
    return dirs;
}

std::string COmniraAppInitializer::findLoggingConfig(const std::vector<std::string>& dirs)
{
    for (std::string dir : dirs) {
        if (dir.empty())
            continue;
        if (dir.back() != '/')
            dir += '/';
        if (isRegularFile(dir + "blog.ini"))
            return dir + "blog.ini";
        std::vector<std::string> names;
        if (DIR* d = ::opendir(dir.c_str())) {
            while (dirent* e = ::readdir(d)) {
                std::string name = e->d_name;
                if (name.size() > 9 && name.compare(0, 5, "blog-") == 0
                    && name.compare(name.size() - 4, 4, ".ini") == 0 && isRegularFile(dir + name))
                    names.push_back(name);
            }
            ::closedir(d);
        }
        if (!names.empty())
            return dir + *std::min_element(names.begin(), names.end());
    }
    return {};
}

std::string COmniraAppInitializer::masterKeyFilePath()
{
    std::string home = homeBase();
    if (!home.empty())
        return home + "/.config/zvclient/master-" + std::to_string(::geteuid()) + ".key";
    return CEnvironment::DataDir().getPath() + ".master-" + std::to_string(::geteuid()) + ".key";
}

bool COmniraAppInitializer::parseImagePid(const std::string& text, int& pid)
{
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    long value = std::strtol(text.c_str(), nullptr, 10);
    // 0 and 1 would reach the process group or init, never one helper.
    if (value <= 1 || value > 0x7fffffff)
        return false;
    pid = static_cast<int>(value);
    return true;
}

namespace {

// The directories the process writes to: the data directory and its
// temporary directory, owner-only when made here.
void makeDirectories()
{
    const std::string data = CEnvironment::DataDir().getPath();
    std::error_code error;
    if (!data.empty() && !std::filesystem::exists(data, error)) {
        std::filesystem::create_directories(data, error);
        if (!error)
            ::chmod(data.c_str(), 0700);
    }
    (void)CEnvironment::AppTempDir();
}

// "--getlocalelist": the site's locale list on standard output, one a line.
int printLocaleList()
{
    try {
        for (const std::string& line : fetchLocaleList(CEnvironment::GetSiteValue("WWWHOST"), 30000))
            // The web host's bytes, never raw: as standard error's texts are,
            // reordering controls too.
            std::printf("%s\n", escapeForConsole(line).c_str());
        std::fflush(stdout);
        return 0;
    } catch (const std::exception& e) {
        if (blogEnabled(BC_NONE, BL_ERROR))
            blogPrintf(BC_NONE, BL_ERROR, "%s\n", e.what());
        // The reason may quote the web host's bytes (a header line).
        std::fprintf(stderr, "%s\n", escapeForConsole(e.what()).c_str());
        return 1;
    }
}

} // namespace

COmniraAppInitializer::COmniraAppInitializer(int* argc, char** argv, const AppDescription& description)
{
    if (gInitialized.exchange(true))
        return; // once per process

    openMissingStandardDescriptors();
    if (description.installTerminateHandler()) {
        previousTerminate_ = std::set_terminate(terminateHandler);
        ownsTerminateHandler_ = true;
    }
    blogInstallLibrary();
    std::signal(SIGPIPE, SIG_IGN);

    CEnvironment::setArgs(argc ? *argc : 0, argv);
    CCmdLineArgs args;

    int killAt = args.indexOf("--kill-image-process");
    if (killAt >= 0) {
        int pid = 0;
        if (!parseImagePid(args.get(killAt + 1), pid)) {
            std::fprintf(stderr, "--kill-image-process needs a process id\n");
            std::exit(1);
        }
        ::kill(pid, SIGKILL);
        std::exit(0);
    }
    if (args.indexOf("--test") >= 0)
        std::exit(0);

    makeDirectories();

    if (!description.siteFileName().empty())
        site::loadSiteValuesOrExit(CEnvironment::AppDir().getPath() + description.siteFileName());
    sigslot::threadCheckArmed = CEnvironment::GetSiteValue("QA") == "1";

    security::registerLevelText('u', masterKeyFilePath());
    security::installSecureValueCodec();

    if (description.readLoggingConfiguration()) {
        // Drops the standard-error outlet of static initialisation.
        blogReset(true);
        // A service unit names the configuration installed for it.
        const char* named = std::getenv("ZV_LOGGING_CONFIG");
        loggingConfigFile_ = named != nullptr && named[0] == '/' && isRegularFile(named)
            ? std::string(named)
            : findLoggingConfig(loggingConfigDirs());
        // The default only comes with a file: without one nothing is logged.
        if (!loggingConfigFile_.empty()) {
            // Our two sections go in front of any default text stored before.
            blogSetDefaultConfig(defaultLoggingConfig() + blogGetDefaultConfig());
            blogReadConfig(loggingConfigFile_);
        }
    }

    if (args.indexOf("--getlocalelist") >= 0)
        std::exit(printLocaleList());

    if (description.writeStartBanner()) {
        if (blogEnabled(BC_NONE, BL_NOTICE)) {
            blogPrintf(BC_NONE, BL_NOTICE, "Process Started\n");
            blogPrintf(BC_NONE, BL_NOTICE, "Licensed Product: %s\n",
                       CEnvironment::GetSiteValue("PRODUCT").c_str());
        }
    }

    if (!std::setlocale(LC_ALL, ""))
        std::setlocale(LC_ALL, "C");

    if (description.enableTranslatedTexts()) {
        // Made once and never destroyed: translated texts may be asked for
        // until the process ends.
        if (!gTranslator)
            gTranslator = new CTranslator();
        std::string preload = CEnvironment::ResourceDir().getPath() + "preload-en-us.rdf";
        if (isRegularFile(preload))
            gTranslator->LoadRDF(preload, "en-us", true, true);
    }

    if (description.hasProductCode()) {
        crashArgs_ = std::make_shared<CCmdLineArgs>();
        crashDump_ = std::make_shared<ACrashDump>(crashArgs_.get(), nullptr);
        // The names the report server reads.
        crashDump_->setInfo("VXProduct", description.productCode());
        crashDump_->setInfo("VXProductVersion", CEnvironment::GetBuildVersion());
        crashDump_->setInfo("Company", CEnvironment::GetSiteValue("COMPANY"));
        crashDump_->enabled = CEnvironment::GetSiteValue("CRASHDUMP") == "1";
        crashDump_->Initialize(); // does not return in a "-sendcrash" copy
    }
}

COmniraAppInitializer::~COmniraAppInitializer()
{
    crashDump_.reset();
    crashArgs_.reset();
    if (ownsTerminateHandler_)
        std::set_terminate(previousTerminate_);
}
