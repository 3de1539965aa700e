// The process entry: the two wrappers, then the application assembled in a
// fixed order and torn down in the reverse one.
#include "app/ProcessWrappers.h"
#include "client/ASDCustClient.h"
#include "client/AppDescription.h"
#include "client/COmniraAppInitializer.h"
#include "client/SettingsDBs.h"
#include "config/AConfigDB.h"
#include "config/site/SiteFile.h"
#include "connection/COmniraConnectionFactory.h"
#include "connection/ProxyDetection.h"
#include "logging/blog.h"
#include "misc/util/CCmdLineArgs.h"
#include "misc/util/CEnvironment.h"
#include "misc/util/ev.h"
#include "misc/util/string_utils.h"
#include "pinned_client/CHeadlessSDPinnedCustClient.h"
#include "pinned_client/protocol/PassiveListenThread.h"
#include "pinned_client/protocol/PinnedClientProtocolThread.h"
#include "pinned_client/protocol/PinnedClientUpgradeThread.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// Stores the keys of "--pinned-setup" and returns the process status.
int pinnedSetup(const CCmdLineArgs& args, int at, ASDCustClient& client, CHeadlessSDPinnedCustClient& pinned,
                AConfigDB& settings, AConfigDB& pinnedSettings)
{
    const std::string keyInfo = readKeyInfoArgument(args.get(at + 1));
    // Refused as a session's "--qc-key-info" without one is, before anything
    // is written: a pinned client without a key would never log in.
    if (ASDCustClient::parseKeyInfo(keyInfo)["sessionKey"].empty()) {
        const char* const why = "no session key in the key information";
        if (blogEnabled(BC_NONE, BL_ERROR))
            blogPrintf(BC_NONE, BL_ERROR, "%s\n", why);
        std::fprintf(stderr, "%s\n", why);
        return 1;
    }
    // The key goes to the pinned store as a protected value, in a file only
    // this user can read, before anything else is written: it never reaches
    // a file in clear, and a set-up that cannot protect it stores nothing.
    // A key left in clear by an earlier run goes too.
    try {
        const std::string key = ASDCustClient::parseKeyInfo(keyInfo)["sessionKey"];
        pinnedSettings.writeSecureValue("authKey", key, 'u', "");
    } catch (...) {
        try {
            settings.writeValue("sessionKey", "", "", 1);
        } catch (const std::exception&) {
        }
        throw;
    }
    ::chmod((CEnvironment::DataDir().getPath() + "settings.ini").c_str(), 0600);
    client.applyKeyInfo(keyInfo, false);
    settings.writeValue("sessionKey", "", "", 1);
    settings.writeValue("sessionKeyType", "", "", 1);
    // Later processes start from elsewhere: a relative program path would
    // name the wrong directory for them.
    std::string dir = CEnvironment::AppDir().getPath();
    if (dir.empty() || dir[0] != '/')
        dir = CEnvironment::CurrentDir() + "/" + (dir == "./" ? "" : dir);
    settings.writeValue("install_dir", dir, "", 1);
    int status = 0;
    pinned.handleMassDeployArgs(args, status);
    return status;
}

} // namespace

int main(int rawCount, char** rawArgs)
{
    // Everything below reads copies of the arguments, "--option=value" as
    // two words; the secrets leave the process's own command line, which
    // any local user can read, before anything else happens.
    CEnvironment::setArgumentMemory(rawArgs);
    std::vector<std::string> words = splitOptionValues(std::vector<std::string>(rawArgs, rawArgs + rawCount));
    hideSecretArguments(words);
    std::vector<char*> wordArgs;
    for (std::string& word : words)
        wordArgs.push_back(word.data());
    wordArgs.push_back(nullptr);
    int argc = static_cast<int>(words.size());
    char** argv = wordArgs.data();

    handleDaemonArgument(argc, argv);
    int supervised = handleRestartLoopArgument(argc, argv);
    if (supervised >= 0)
        return supervised;
    keepKeyDescriptorsFromChildren(words);

    AppDescription description;
    description.setSiteFileName("server.lic");
    description.setReadLoggingConfiguration();
    description.setWriteStartBanner();
    description.setEnableTranslatedTexts();
    description.setProductCode("VOD", 0, "");
    description.setShortName("vod");

    COmniraAppInitializer initializer(&argc, argv, description);
    CCmdLineArgs args;
    // Ignored, as callers that pass options of their own expect, but said,
    // escaped as every text of standard error is: whoever made the command
    // line (a service line, a wrapper named after a downloaded file) chose
    // its words.
    for (const std::string& option : unknownOptions(args.getArgs()))
        std::fprintf(stderr, "unknown option %s ignored\n", escapeForConsole(option).c_str());
    if (args.indexOf("-test", 0) >= 0)
        return 0;

    int status = 0;
    try {
        ev::RunnableContext mainContext;
        std::unique_ptr<AConfigDB> settings(createClientSettingsDB());
        std::unique_ptr<AConfigDB> pinnedSettings(createPinnedSettingsDB());
        std::unique_ptr<AConfigDB> proxySettings(createProxySettingsDB());
        proxydetect::installProxyDetection();
        COmniraConnectionFactory factory(proxySettings.get(), nullptr, 110);
        factory.setProxyDetectionInChild(true);
        factory.handleCmdLineArgs(args);
        CHeadlessSDCustClient client(mainContext, args, *settings, factory);
        pinned::installPinnedProtocolThreadMaker();
        pinned::installPassiveListenerMaker();
        pinned::installPinnedUpgradeThreadMaker(pinned::pinnedClientUpgradeThreadMaker());
        CHeadlessSDPinnedCustClient pinned(mainContext, client, *settings, *pinnedSettings, factory);
        client.setPinnedClient(&pinned);

        int at = args.indexOf("--pinned-setup", 0);
        if (at >= 0 && at + 1 < args.count())
            status = pinnedSetup(args, at, client, pinned, *settings, *pinnedSettings);
        else
            status = client.run();
    } catch (const std::exception& e) {
        // Said on standard error too: without a logging configuration
        // nothing else would tell why the run ended.
        if (blogEnabled(BC_NONE, BL_ERROR))
            blogPrintf(BC_NONE, BL_ERROR, "exception -- %s\n", e.what());
        // Escaped as the log's copy is: the text may quote a peer.
        std::fprintf(stderr, "%s\n", escapeForConsole(e.what()).c_str());
        return 1;
    } catch (...) {
        if (blogEnabled(BC_NONE, BL_ERROR))
            blogPrintf(BC_NONE, BL_ERROR, "unknown exception\n");
        std::fprintf(stderr, "unknown exception\n");
        return 1;
    }
    if (blogEnabled(BC_NONE, BL_DBG1))
        blogPrintf(BC_NONE, BL_DBG1, "application torn down -- exit status %d\n", status);
    return status;
}
