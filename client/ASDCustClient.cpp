#include "client/ASDCustClient.h"

#include "config/AConfigDB.h"
#include "logging/blog.h"
#include "misc/util/escaped_map.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr size_t kMaxKeyInfo = 64 * 1024;

std::string trimLineEnd(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}
} // namespace

ASDCustClient::ASDCustClient(ev::RunnableContext& context, const CCmdLineArgs& args, AConfigDB& settings,
                             COmniraConnectionFactory& factory)
    : context_(context), args_(args), settings_(settings), factory_(factory)
{
}

ASDCustClient::~ASDCustClient() = default;

StringMap ASDCustClient::parseKeyInfo(const std::string& keyInfo)
{
    StringMap fields;
    if (keyInfo.find('=') != std::string::npos)
        fields = escapedStringToMap(keyInfo);
    else
        fields["sessionKey"] = keyInfo;
    return fields;
}

bool ASDCustClient::applyKeyInfo(const std::string& keyInfo, bool storeSessionKey)
{
    StringMap fields = parseKeyInfo(keyInfo);
    const std::string key = fields["sessionKey"];
    if (blogEnabled(BC_NONE, BL_INFO))
        blogPrintf(BC_NONE, BL_INFO, "using session key: '%s'\n", redactSecret(key).c_str());
    if (key.empty())
        return false;
    settings_.writeValue("sessionKey", storeSessionKey ? key : std::string(), "", 1);
    settings_.writeValue("sessionKeyType", fields["sessionKeyType"], "", 1);
    settings_.writeValue("elevationMode", fields["elevationMode"], "", 1);
    settings_.writeValue("quietUi", fields["quietUi"], "", 1);
    return true;
}

int ASDCustClient::run()
{
    if (blogEnabled(BC_NONE, BL_NOTICE))
        blogPrintf(BC_NONE, BL_NOTICE, "support session part is not built in this version -- nothing to run\n");
    return 0;
}

CHeadlessSDCustClient::~CHeadlessSDCustClient() = default;

std::string redactSecret(const std::string& secret)
{
    if (secret.empty())
        return "";
    return "<hidden, " + std::to_string(secret.size()) + " characters>";
}

std::string readKeyInfoArgument(const std::string& argument)
{
    const char* op = "readKeyInfoArgument -- ";
    if (argument == "-") {
        std::string text;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(0, buf, sizeof buf)) != 0) {
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                throw std::runtime_error(std::string(op) + "cannot read standard input -- " + std::strerror(errno));
            text.append(buf, static_cast<size_t>(n));
            if (text.size() > kMaxKeyInfo)
                throw std::runtime_error(std::string(op) + "key information too long");
        }
        return trimLineEnd(text);
    }
    if (argument.empty() || argument[0] != '@')
        return argument;
    const std::string path = argument.substr(1);
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error(std::string(op) + "cannot open " + path + " -- " + std::strerror(errno));
    struct stat st {};
    std::string text;
    bool ok = ::fstat(fd, &st) == 0;
    std::string problem;
    if (!ok || !S_ISREG(st.st_mode))
        problem = "is not a regular file";
    else if (st.st_uid != ::geteuid())
        problem = "is not owned by this user";
    else if ((st.st_mode & 077) != 0)
        problem = "can be read or written by others (needs mode 0600)";
    else if (static_cast<size_t>(st.st_size) > kMaxKeyInfo)
        problem = "is too large";
    if (problem.empty()) {
        text.resize(static_cast<size_t>(st.st_size));
        size_t got = 0;
        while (got < text.size()) {
            ssize_t n = ::read(fd, text.data() + got, text.size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        text.resize(got);
    }
    ::close(fd);
    if (!problem.empty())
        throw std::runtime_error(std::string(op) + path + " " + problem);
    return trimLineEnd(text);
}
