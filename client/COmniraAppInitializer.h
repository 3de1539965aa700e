// The once-per-process set-up of the program (see the constructor).
#pragma once

#include "client/AppDescription.h"

#include <exception>
#include <memory>
#include <string>
#include <vector>

class ACrashDump;
class CCmdLineArgs;

class COmniraAppInitializer {
public:
    // In order: standard descriptors, terminate handler, logging, SIGPIPE,
    // arguments, "--kill-image-process" and "--test" (both end the
    // process), site file and site values (the thread check follows "QA"),
    // master-key file, logging configuration, banner, locale, translator.
    COmniraAppInitializer(int* argc, char** argv, const AppDescription& description);
    ~COmniraAppInitializer();
    COmniraAppInitializer(const COmniraAppInitializer&) = delete;
    COmniraAppInitializer& operator=(const COmniraAppInitializer&) = delete;

    // The logging configuration file the set-up read, empty when none.
    const std::string& loggingConfigFile() const { return loggingConfigFile_; }
    // The crash reporter the set-up made, null without a product code.
    const ACrashDump* crashDump() const { return crashDump_.get(); }

    // Where the set-up looks for a logging configuration, first match wins.
    static std::vector<std::string> loggingConfigDirs();
    // "blog.ini", else the first "blog-*.ini" by name; empty when none.
    static std::string findLoggingConfig(const std::vector<std::string>& dirs);
    // The per-user master-key file of the secure buffers.
    static std::string masterKeyFilePath();
    // The built-in default that is read together with a configuration file.
    static std::string defaultLoggingConfig();
    // Parses the "--kill-image-process" argument: a process id above 1.
    static bool parseImagePid(const std::string& text, int& pid);

private:
    bool ownsTerminateHandler_ = false;
    std::terminate_handler previousTerminate_ = nullptr;
    std::string loggingConfigFile_;
    // Only set when the crash reporter is built in (shared_ptr: the type may
    // stay incomplete in builds without it).
    std::shared_ptr<CCmdLineArgs> crashArgs_;
    std::shared_ptr<ACrashDump> crashDump_;
};
