// No requested path and no link planted in the share gets a descriptor of
// anything outside it: the input's first line is the path asked for (below
// the share), the next three the targets of links l0, l1 and l2 in it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "filetransfer/AFileTransferService.h"
#include "misc/util/CDir.h"
#include "misc/util/tests/process_temp_dir.h"
#include "router/CMessageRouter.h"

using namespace FileTransferService2;

namespace {

struct World {
    explicit World(const std::string& dir)
    {
        base = CPath(dir, CPath::kFollowLinks, "/").getRealPath(false);
        share = base + "/share";
        ::mkdir(share.c_str(), 0700);
        ::mkdir((share + "/sub").c_str(), 0700);
        ::mkdir((base + "/outside").c_str(), 0700);
        std::FILE* f = std::fopen((share + "/sub/f").c_str(), "w");
        if (f)
            std::fclose(f);
        engine = std::make_unique<AFileTransferService>(routerStreams(router));
        token = engine->createSecurityToken(true, false, false, {share}, 1000000);
    }
    std::string base;
    std::string share;
    mrs::CMessageRouter router{0};
    std::unique_ptr<AFileTransferService> engine;
    std::string token;
};

World& world()
{
    // The World is left to the process's end; the directory has an owner of
    // its own that removes it when the fuzzer exits, however it exits.
    static zvtest::ProcessTempDir dir("zvft-policy");
    static World* w = new World(dir.path());
    return *w;
}

// What the descriptor really is must lie in the share.
void checkInside(const World& w, int fd)
{
    if (fd < 0)
        return;
    char buffer[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
    if (n <= 0)
        return;
    const std::string target(buffer, static_cast<size_t>(n));
    if (target != w.share && target.compare(0, w.share.size() + 1, w.share + "/") != 0)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096)
        return 0;
    World& w = world();
    std::vector<std::string> lines(1);
    for (size_t i = 0; i < size; ++i) {
        const char c = static_cast<char>(data[i]);
        if (c == '\n')
            lines.emplace_back();
        else if (c != '\0')
            lines.back() += c;
    }
    for (size_t i = 1; i < lines.size() && i <= 3; ++i)
        ::symlink(lines[i].c_str(), (w.share + "/l" + std::to_string(i - 1)).c_str());
    const std::string requested = w.share + "/" + lines[0];
    const Admission admission = w.engine->admitPath(w.token, requested);
    if (admission.admitted) {
        if (admission.root != w.share + "/")
            std::abort();
        for (int flags : {O_RDONLY, O_RDONLY | O_DIRECTORY}) {
            UniqueFd fd = openBeneath(admission, flags);
            checkInside(w, fd.get());
        }
    }
    // The walks themselves, on whatever relative text came in.
    UniqueFd root(::open(w.share.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (bool openat2 : {true, false}) {
        UniqueFd fd = openBeneathFd(root.get(), lines[0], O_RDONLY, openat2);
        checkInside(w, fd.get());
    }
    for (int i = 0; i < 3; ++i)
        ::unlink((w.share + "/l" + std::to_string(i)).c_str());
    return 0;
}
