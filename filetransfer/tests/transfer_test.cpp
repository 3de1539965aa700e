// The transfer exchange between two engines on one router (downloads and
// uploads through the engines' own threads), and a hand-driven sender that
// says what a hostile or interrupted peer would say to a receiver.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "filetransfer/SendReceive.h"
#include "filetransfer/TransferEvents.h"
#include "filetransfer/TransferThreads.h"
#include "filetransfer/tests/ft_test_util.h"
#include "filetransfer/tests/silent_fuse.h"
#include "localisation/CTranslator.h"
#include "misc/Socket/src/tests/netns_util.h"
#include "misc/util/string_utils.h"
#include "router/CMailbox.h"

using namespace FileTransferService2;
using fttest::field;

namespace {

// Reads the whole file as bytes. A path that cannot be opened gives an empty string, just as an
// empty file does, so a test that must tell the two apart asks exists() as well, as the first test
// does for the empty b.txt.
std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Truncates in place: a file that is there keeps its inode, owner, mode and links and gets new
// bytes, so writing through one of two hard links changes both. The stream closes, and so flushes,
// on return; a failed open or write is not reported.
void writeAll(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Looks with lstat, so a symbolic link counts as existing whatever it points at. Checks that a
// name was not made therefore also catch a link left there.
bool exists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Repeatable test bytes from a linear congruential generator: the same size and seed give the same
// text at each call, so tests call it again instead of keeping a copy. With one seed, a shorter
// pattern is a prefix of a longer one; tests that need different bytes of the same size change the
// seed.
std::string pattern(size_t size, unsigned seed = 1)
{
    std::string s(size, '\0');
    // The arithmetic is on uint32_t and wraps modulo 2^32, which is well defined for unsigned
    // types; the result does not depend on the platform.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        // Takes bits 16 to 23 of the state: the low bits of a generator with a power-of-two
        // modulus repeat after short periods, which would make distant parts of the file look
        // alike.
        s[i] = static_cast<char>(x >> 16);
    }
    return s;
}

// What one file-ended event said. The handle is not kept, so the ends of several transfers on one
// engine lie in one list, in order of arrival.
struct FileEnd {
    std::string reason;
    std::string detail;
};

// An engine that keeps its transfer events and answers prompts as told.
class RecordingEngine : public AFileTransferService {
public:
    explicit RecordingEngine(mrs::CMessageRouter& router) : AFileTransferService(routerStreams(router)) {}
    // Shuts the engine down while the mutex, maps and hooks below still exist. The base class's
    // destructor runs after they are gone, too late for threads that still call the overrides.
    ~RecordingEngine() override { shutdown(); }

    // Counts first and calls the hook second, so a hook that looks at the counter sees its own
    // entry. No lock is held here, which lets the hook call back into the engine.
    void onUploadFileStarted(int32_t handle) override
    {
        uploadStarts.fetch_add(1);
        if (onUploadStart)
            onUploadStart(handle);
    }
    void onDownloadFileStarted(int32_t handle) override
    {
        downloadStarts.fetch_add(1);
        if (onDownloadStart)
            onDownloadStart(handle);
    }
    // Uploads and downloads go to separate lists: in a download the serving engine records its
    // entries as uploads and the requesting engine records the same entries as downloads.
    void onUploadFileEnded(int32_t, const std::string& reason, const StringMap&, const std::string& detail) override
    {
        std::lock_guard<std::mutex> hold(mutex);
        uploads.push_back({reason, detail});
    }
    void onDownloadFileEnded(int32_t, const std::string& reason, const StringMap&,
                             const std::string& detail) override
    {
        std::lock_guard<std::mutex> hold(mutex);
        downloads.push_back({reason, detail});
    }
    // Both directions end in the same map by handle, so waitEnded needs no word on which kind of
    // transfer it waits for.
    void onUploadTransferEnded(int32_t handle, const std::string& reason, bool hadErrors) override
    {
        ended(handle, reason, hadErrors);
    }
    void onDownloadTransferEnded(int32_t handle, const std::string& reason, bool hadErrors) override
    {
        ended(handle, reason, hadErrors);
    }
    bool onUploadOverwritePrompt(int32_t handle, const std::string& localPath, const std::string&, const std::string&,
                                 const std::string&) override
    {
        return prompt(handle, localPath);
    }
    bool onDownloadOverwritePrompt(int32_t handle, const std::string& localPath, const std::string&,
                                   const std::string&, const std::string&) override
    {
        return prompt(handle, localPath);
    }
    // Runs on the engine's side of a deletion, outside the recorder's lock. Tests use it to change
    // the tree between what the deletion saw and what it removes.
    void onDeleteOperationStarted(int32_t, const std::vector<std::string>&) override
    {
        if (onDeleteStart)
            onDeleteStart();
    }
    void onTempFileCreated(int32_t, const std::string& path) override
    {
        {
            // The lock covers the list alone and is gone before the hook runs: the mutex is not
            // recursive, and a hook that cancels the transfer or reads the recorder would
            // otherwise block on it.
            std::lock_guard<std::mutex> hold(mutex);
            tempCreated.push_back(path);
        }
        if (onTempCreated)
            onTempCreated();
    }

    // The transfer's end, bounded by what the test observes.
    bool waitEnded(int32_t handle, std::string* reason = nullptr, bool* hadErrors = nullptr)
    {
        // Waits up to 60 seconds for an end of this handle. The result is true only when exactly
        // one end came by then and its reason is not empty, so a transfer that ends twice fails
        // here. On a timeout the out parameters keep the caller's values, which is why tests start
        // them at the value they do not expect.
        std::unique_lock<std::mutex> hold(mutex);
        const bool ok = changed.wait_for(hold, std::chrono::seconds(60), [&] { return ends.count(handle) > 0; });
        if (ok && reason)
            *reason = ends[handle].first;
        if (ok && hadErrors)
            *hadErrors = ends[handle].second;
        // The maps are read after the wait with the lock held again, and the && keeps a timeout
        // from adding an empty entry for the handle, which endedCount() would then count.
        return ok && ends[handle].first.size() > 0 && endCount[handle] == 1;
    }
    // Counts handles, not events. For the serving engine, whose handles a test does not learn,
    // this is how to see that its one transfer is over.
    size_t endedCount()
    {
        std::lock_guard<std::mutex> hold(mutex);
        return ends.size();
    }
    // Returns a copy taken under the lock, since the engine's threads may still append to the list
    // while the test walks the result.
    std::vector<FileEnd> fileEnds(bool upload)
    {
        std::lock_guard<std::mutex> hold(mutex);
        return upload ? uploads : downloads;
    }

    std::mutex mutex;
    std::condition_variable changed;
    // The last reason and error flag by handle; a second end overwrites the first. endCount keeps
    // the number of events, so the repeat is still noticed by waitEnded.
    std::map<int32_t, std::pair<std::string, bool>> ends;
    std::map<int32_t, int> endCount;
    std::vector<FileEnd> uploads;
    std::vector<FileEnd> downloads;
    std::vector<std::string> tempCreated;
    int answer = 0;  // 0: no prompt (answer 2)
    // Runs on the prompting thread before the answer is given, so the transfer is held at that
    // point while it changes the file. It gets the path the prompt names.
    std::function<void(const std::string&)> beforeAnswer;
    // Set before the transfer it reacts to starts (read on the thread).
    std::function<void()> onTempCreated;
    std::function<void(int32_t)> onDownloadStart;
    // A sender's entry: after its look at the name, before it opens it.
    std::function<void(int32_t)> onUploadStart;
    // Between a deletion's expansion and its first removal.
    std::function<void()> onDeleteStart;
    // Atomic because the engine's threads count while the test's thread reads, with no lock on
    // either side.
    std::atomic<int> prompts{0};
    std::atomic<int> uploadStarts{0};
    std::atomic<int> downloadStarts{0};

private:
    // Stores the end and notifies under the same mutex waitEnded sleeps on, so a waiter between
    // its check and its sleep cannot miss it.
    void ended(int32_t handle, const std::string& reason, bool hadErrors)
    {
        std::lock_guard<std::mutex> hold(mutex);
        ends[handle] = {reason, hadErrors};
        ++endCount[handle];
        changed.notify_all();
    }
    // Answers from inside the callback and returns true to say that an answer was given; with
    // answer at 0 it returns false and leaves the decision to the engine. The counter rises in
    // both cases, and beforeAnswer has run by the time the transfer can go on.
    bool prompt(int32_t handle, const std::string& path)
    {
        prompts.fetch_add(1);
        if (beforeAnswer)
            beforeAnswer(path);
        if (answer == 0)
            return false;
        answerOverwritePrompt(handle, answer);
        return true;
    }
};

// The common bench: one router, an engine "local" that starts transfers and an engine "remote"
// that serves them, and a folder with src and dst. Members are initialised in declaration order,
// which matters here: mk() needs root, and root needs dir.
struct Pair {
    mrs::CMessageRouter router{0};
    std::unique_ptr<RecordingEngine> local = std::make_unique<RecordingEngine>(router);
    std::unique_ptr<RecordingEngine> remote = std::make_unique<RecordingEngine>(router);
    zvtest::TempDir dir{"zvxfer"};
    // The temporary folder's real path. Paths built from it hold no symbolic link other than those
    // a test plants, so what the engines report can be compared as text.
    std::string root = CPath(dir.path(), CPath::kFollowLinks, "/").getRealPath(false);
    std::string src = mk("src");
    std::string dst = mk("dst");
    // Ends both engines before the members go. dir is declared after them and would be destroyed
    // first, removing the tree while transfer threads still use it.
    ~Pair()
    {
        local.reset();
        remote.reset();
    }
    // Makes one level and ignores the result, so a folder that is there already is fine and a
    // missing parent is not noticed: "src/tree" has to be made before "src/tree/sub". Returns the
    // full path.
    std::string mk(const std::string& name) const
    {
        ::mkdir((root + "/" + name).c_str(), 0755);
        return root + "/" + name;
    }
    // The three flags are the rights to download, to upload and to delete, in that order. The
    // token comes from remote because remote is the engine that will check it, and it is bound to
    // what src is at the time of the call.
    std::string downloadToken() { return remote->createSecurityToken(true, false, false, {src}, 600); }
    std::string uploadToken() { return remote->createSecurityToken(false, true, false, {dst}, 600); }
    // A download of remote files into dest; the transfer's handle.
    int32_t get(const std::vector<std::string>& files, const std::string& dest, bool resume = true)
    {
        return local->startDownloadFiles(files, dest, remote->getListenerAddress(), downloadToken(), std::string(),
                                         StringMap(), resume, false, false);
    }
    // The mirror of get(): local sends and remote receives into dest, which may name a folder or a
    // file. Resume is on, which the tests of interrupted uploads rely on.
    int32_t put(const std::vector<std::string>& files, const std::string& dest)
    {
        return local->startUploadFiles(files, dest, remote->getListenerAddress(), uploadToken(), std::string(),
                                       StringMap(), true, false, false);
    }
};

}  // namespace

// One download of a file and a tree, then an upload to a new file name, then one that must fail.
// The tree has an empty file and a name with two dots inside it, the cases a careless size or path
// check would lose.
TEST(FtTransfer, DownloadsAndUploadsAFileATreeAndAFileDestination)
{
    Pair p;
    writeAll(p.src + "/one.bin", pattern(100000));
    p.mk("src/tree");
    p.mk("src/tree/sub");
    writeAll(p.src + "/tree/a.txt", "alpha");
    writeAll(p.src + "/tree/sub/b.txt", "");
    writeAll(p.src + "/tree/a..b", "dots");

    std::string reason;
    // Starts as true so that the later EXPECT_FALSE proves the engine reported an end without
    // errors, and not merely that nothing was written here.
    bool errors = true;
    int32_t h = p.get({p.src + "/one.bin", p.src + "/tree"}, p.dst);
    ASSERT_GT(h, 0);
    ASSERT_TRUE(p.local->waitEnded(h, &reason, &errors));
    EXPECT_EQ(reason, "finished");
    EXPECT_FALSE(errors);
    EXPECT_EQ(readAll(p.dst + "/one.bin"), pattern(100000));
    EXPECT_EQ(readAll(p.dst + "/tree/a.txt"), "alpha");
    EXPECT_EQ(readAll(p.dst + "/tree/a..b"), "dots");
    EXPECT_TRUE(exists(p.dst + "/tree/sub/b.txt"));
    // While a file is received its bytes are in a partial file, the name plus ".n$t". Once the
    // file is in place that name has to be gone.
    EXPECT_FALSE(exists(p.dst + "/one.bin.n$t"));
    for (const auto& end : p.local->fileEnds(false))
        EXPECT_EQ(end.reason, "finished") << end.detail;
    // Every entry started and ended once on each side: two directories
    // and four files.
    EXPECT_EQ(p.local->downloadStarts.load(), 6);
    // one.bin, tree, tree/a.txt, tree/a..b, tree/sub and tree/sub/b.txt make six. The requesting
    // side's ends are complete once waitEnded returned; the serving side runs on its own thread
    // and is polled for below.
    EXPECT_EQ(p.local->fileEnds(false).size(), 6u);
    ASSERT_TRUE(fttest::eventually([&] { return p.remote->fileEnds(true).size() == 6u; }));
    EXPECT_EQ(p.remote->uploadStarts.load(), 6);

    // An upload onto a "file" destination that does not exist yet.
    const std::string target = p.dst + "/renamed.bin";
    h = p.put({p.src + "/one.bin"}, target);
    ASSERT_GT(h, 0);
    ASSERT_TRUE(p.local->waitEnded(h, &reason, &errors));
    EXPECT_FALSE(errors);
    EXPECT_EQ(readAll(target), pattern(100000));

    // Two sources to a file destination: one failed entry, nothing sent.
    h = p.put({p.src + "/one.bin", p.src + "/tree/a.txt"}, target);
    ASSERT_TRUE(p.local->waitEnded(h, &reason, &errors));
    EXPECT_TRUE(errors);
    ASSERT_FALSE(p.local->fileEnds(true).empty());
    // Takes the last entry because the list spans the engine's whole life: the upload just before
    // this one left its own end in front.
    EXPECT_EQ(p.local->fileEnds(true).back().detail,
              EX_TR("The destination path is a file but we're trying to send multiple files to it"));
}

// Four sources of which one can be sent. The point is that a refused entry is reported and the
// transfer goes on to the next, in the order of the request.
TEST(FtTransfer, MissingLinkedAndLockedSourcesFailTheirEntriesOnly)
{
    Pair p;
    writeAll(p.src + "/ok.txt", "ok");
    writeAll(p.src + "/locked.txt", "locked");
    ::symlink((p.src + "/ok.txt").c_str(), (p.src + "/link").c_str());
    const UniqueFd src(::open(p.src.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    // Takes the lock a running transfer would take, keyed by the engine, the open folder and the
    // name in it. The serving engine then sees locked.txt as busy without a second transfer having
    // to be timed.
    CTransferringFileLock held(CTransferringFileLock::key(*p.remote, src.get(), "locked.txt"),
                               CTransferringFileLock::kExclusive);
    ASSERT_TRUE(held.isAcquired());
    std::string reason;
    bool errors = false;
    const int32_t h = p.get({p.src + "/gone.txt", p.src + "/link", p.src + "/locked.txt", p.src + "/ok.txt"}, p.dst);
    ASSERT_TRUE(p.local->waitEnded(h, &reason, &errors));
    EXPECT_TRUE(errors);
    std::vector<std::string> details;
    for (const auto& end : p.local->fileEnds(false))
        details.push_back(end.reason + ": " + end.detail);
    // The missing file makes no entry at all.
    const std::vector<std::string> expected = {
        "error: " + EX_TR("Transferring symbolic links is not currently supported"),
        "error: " + EX_TR("The file was already involved in another transfer."),
        "finished: ",
    };
    // Compares the whole list, so an extra entry, a missing one or another order fails. Three ends
    // for four sources: gone.txt adds none.
    EXPECT_EQ(details, expected);
    EXPECT_EQ(readAll(p.dst + "/ok.txt"), "ok");
    EXPECT_FALSE(exists(p.dst + "/locked.txt"));
    EXPECT_FALSE(exists(p.dst + "/link"));
}

TEST(FtTransfer, ASourceNamingDotDotIsRefusedByTheAdministrator)
{
    // A sender without a token (an upload) refuses a path that climbs out
    // through "..", even where it leads to a file.
    Pair p;
    p.mk("src/sub");
    writeAll(p.root + "/outside.txt", "outside");
    std::string reason;
    bool errors = false;
    // From src/sub the two ".." lead to the test's root, so the path names the existing
    // outside.txt. The refusal is thus for the climb itself and not for a missing file.
    const int32_t h = p.put({p.src + "/sub/../../outside.txt"}, p.dst);
    ASSERT_TRUE(p.local->waitEnded(h, &reason, &errors));
    EXPECT_TRUE(errors);
    ASSERT_EQ(p.local->fileEnds(true).size(), 1u);
    EXPECT_EQ(p.local->fileEnds(true)[0].detail, EX_TR("Permission denied by administrator"));
    EXPECT_FALSE(exists(p.dst + "/outside.txt"));
}

// Two rounds over equal files, then a change built to look the same by size and whole second. The
// second round may find its digests in the hash cache; the changed file must not be taken for the
// one whose digest is stored there.
TEST(FtTransfer, IdenticalFileIsSkippedAndAChangeInTheSameSecondIsNot)
{
    Pair p;
    const std::string body = pattern(50000, 3);
    writeAll(p.src + "/f.bin", body);
    writeAll(p.dst + "/f.bin", body);
    // Dates the destination far in the past. If a round rewrote the file, its time would jump to
    // now, which the check on tv_sec below would show even though the bytes are equal.
    struct timespec old[2] = {{1000, 0}, {1000, 0}};
    ::utimensat(AT_FDCWD, (p.dst + "/f.bin").c_str(), old, 0);
    for (int round = 0; round < 2; ++round) {
        const int32_t h = p.get({p.src + "/f.bin"}, p.dst);
        ASSERT_TRUE(p.local->waitEnded(h));
        struct stat st;
        ASSERT_EQ(::stat((p.dst + "/f.bin").c_str(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, 1000) << "an identical file is left alone";
    }
    EXPECT_GE(hashCacheSize(), 1u);

    // The same size and the same second, other bytes: sent again.
    struct stat before;
    ASSERT_EQ(::stat((p.src + "/f.bin").c_str(), &before), 0);
    std::string changed = body;
    // Flips bits in one byte, so the size stays at 50000 and a comparison by size cannot notice
    // the change.
    changed[10] ^= 0x55;
    writeAll(p.src + "/f.bin", changed);
    struct timespec same[2] = {before.st_mtim, before.st_mtim};
    // Moves the time by one nanosecond and leaves tv_sec as it was. The remainder keeps the field
    // in range: 999999999 + 1 becomes 0 in the same second instead of an invalid value.
    same[1].tv_nsec = (before.st_mtim.tv_nsec + 1) % 1000000000;
    ::utimensat(AT_FDCWD, (p.src + "/f.bin").c_str(), same, 0);
    const int32_t h = p.get({p.src + "/f.bin"}, p.dst);
    ASSERT_TRUE(p.local->waitEnded(h));
    EXPECT_EQ(readAll(p.dst + "/f.bin"), changed);
}

// Answers 1 and 2 replace the file, 3 and 4 skip it, and 5 cancels the whole transfer; a skip
// still ends the transfer as "finished". Each answer has a new Pair, so an answer that holds for a
// whole transfer cannot reach the next case.
TEST(FtTransfer, OverwritePromptAnswers)
{
    // answer, whether the destination is replaced, the entry's reason, the
    // transfer's reason.
    struct Case {
        int answer;
        bool replaced;
        const char* entry;
        const char* transfer;
    };
    const Case cases[] = {
        {1, true, "finished", "finished"},  {2, true, "finished", "finished"},   {3, false, "skipped", "finished"},
        {4, false, "skipped", "finished"}, {5, false, "cancelled", "cancelled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        Pair p;
        writeAll(p.src + "/f.txt", "new contents");
        writeAll(p.dst + "/f.txt", "old");
        p.local->answer = c.answer;
        std::string reason;
        const int32_t h = p.get({p.src + "/f.txt"}, p.dst);
        ASSERT_TRUE(p.local->waitEnded(h, &reason));
        EXPECT_EQ(reason, c.transfer);
        EXPECT_EQ(readAll(p.dst + "/f.txt"), c.replaced ? "new contents" : "old");
        ASSERT_EQ(p.local->fileEnds(false).size(), 1u);
        EXPECT_EQ(p.local->fileEnds(false)[0].reason, c.entry);
        EXPECT_EQ(p.local->prompts.load(), 1);
    }
}

// The announced size is a promise in both directions. With 70000 bytes announced, the 7 added ones
// stay behind and the copy equals the old body; with the file cut to 1000 bytes the promise cannot
// be kept and the entry fails.
TEST(FtTransfer, AGrownFileIsCutAtItsSizeAndAShrunkOneEndsInAnError)
{
    for (const bool grow : {true, false}) {
        SCOPED_TRACE(grow ? "grown" : "shrunk");
        Pair p;
        const std::string body = pattern(70000, 5);
        writeAll(p.src + "/f.bin", body);
        writeAll(p.dst + "/f.bin", "existing");
        // The sender's prompt comes after it announced the size and before
        // a byte is sent: the file changes right there.
        p.remote->answer = 1;
        // Runs on the sender's thread while its prompt is open, so the file changes at a known
        // point and not by luck of timing.
        p.remote->beforeAnswer = [&](const std::string& path) {
            if (grow) {
                std::ofstream(path, std::ios::binary | std::ios::app) << "surplus";
            } else {
                ::truncate(path.c_str(), 1000);
            }
        };
        std::string reason;
        bool errors = false;
        const int32_t h = p.get({p.src + "/f.bin"}, p.dst);
        ASSERT_TRUE(p.local->waitEnded(h, &reason, &errors));
        if (grow) {
            EXPECT_FALSE(errors);
            EXPECT_EQ(readAll(p.dst + "/f.bin"), body);
        } else {
            EXPECT_TRUE(errors);
            // The old destination is whole because the bytes go to the partial file first and
            // replace the destination only at a good end.
            EXPECT_EQ(readAll(p.dst + "/f.bin"), "existing");
            ASSERT_FALSE(p.local->fileEnds(false).empty());
            EXPECT_EQ(p.local->fileEnds(false)[0].reason, "error");
        }
    }
}

// A refused token does not keep the transfer from starting: the handle is valid, and the refusal
// shows as an end with errors. A caller that waits for the end would hang if the refusal went
// unreported.
TEST(FtTransfer, ARefusedTokenStillEndsTheTransfer)
{
    Pair p;
    writeAll(p.src + "/f.txt", "x");
    std::string reason;
    bool errors = false;
    int32_t h = p.local->startDownloadFiles({p.src + "/f.txt"}, p.dst, p.remote->getListenerAddress(), "d:bad",
                                            std::string(), StringMap(), true, false, false);
    ASSERT_GT(h, 0);
    ASSERT_TRUE(p.local->waitEnded(h, &reason, &errors));
    EXPECT_EQ(reason, "finished");
    EXPECT_TRUE(errors);
    h = p.local->startUploadFiles({p.src + "/f.txt"}, p.dst, p.remote->getListenerAddress(), "u:bad", std::string(),
                                  StringMap(), true, false, false);
    ASSERT_GT(h, 0);
    ASSERT_TRUE(p.local->waitEnded(h, &reason, &errors));
    EXPECT_TRUE(errors);
    EXPECT_FALSE(exists(p.dst + "/f.txt"));
}

// ---- a sender driven by hand against the remote engine's "put files" ----------
namespace {

// The control and data streams of a peer driven by hand, one line at a time.
struct HandPeer {
    // The control stream over the request stream, unbuffered, with its line reader.
    void openControl()
    {
        // Lays the compressed stream over the request stream. Call this after the request itself
        // has passed, since that travels uncompressed on the same stream.
        control = std::make_unique<mrs::CZlibByteStream>(stream, true, true);
        control->setBufferSize(0);
        // The line reader refers to control, so control must not be replaced while it is in use.
        // It is declared after control and therefore destroyed before it.
        reader = std::make_unique<LineReader>(*control);
    }
    // Ends the line and flushes it. Without the flush the compressor may hold the line back, and
    // both sides would then wait for each other.
    void send(const std::string& line)
    {
        const std::string out = line + "\n";
        control->write(out.data(), out.size());
        control->flush();
    }
    void sendMap(const StringMap& map) { send(mapToEscapedString(map)); }
    bool read(std::string& line) { return reader->readLine(line, 512000); }
    // One message as a map. The end of the stream becomes the key "<eof>", which ends the tests'
    // read loops; asking such a map for "cmd" with at() throws, so a peer that went away fails the
    // test at that line instead of passing unnoticed.
    StringMap readMap()
    {
        std::string line;
        if (!read(line))
            return {{"<eof>", "1"}};
        return escapedStringToMap(line);
    }
    std::shared_ptr<mrs::CStream> stream;
    std::unique_ptr<mrs::CZlibByteStream> control;
    std::unique_ptr<mrs::CZlibByteStream> data;
    std::unique_ptr<LineReader> reader;
    // Set once the opening exchange went through to its last line. A constructor cannot report
    // failure otherwise, so tests check this before they say anything on the streams.
    bool ok = false;
};

// Plays the sending peer of a "put files". The constructor runs the opening: the request, the
// receiver's data address, a second stream to it, then three lines each way and a last one. After
// that want(), bytes() and send() drive one file at a time.
struct HandSender : HandPeer {
    HandSender(Pair& p, const std::string& saveTo)
    {
        stream = p.router.createStream(p.remote->getListenerAddress(), 10000);
        const std::string payload =
            mapToEscapedString({{"request", "put files"}, {"token", p.uploadToken()}, {"saveToPath", saveTo}});
        // The request goes out raw, before openControl() puts compression on the stream; the
        // receiver has to read it before it knows what kind of exchange follows.
        stream->write(payload.data(), payload.size(), 10000);
        openControl();
        std::string address;
        // The receiver names the address of a listener for the data stream. If it refused the
        // request there is no such line, the constructor returns and ok stays false.
        if (!reader->readLine(address, 256))
            return;
        auto dataStream = p.router.createStream(mrs::RAddress(address), 10000);
        if (!dataStream)
            return;
        data = std::make_unique<mrs::CZlibByteStream>(dataStream, true, true);
        data->setBufferSize(0);
        // These lines stand where HandReceiver::open() reads count, total and sources, so this
        // sender announces one entry of 0 bytes in total. The sizes that matter come later, with
        // each "want file?".
        send("1");
        send("0");
        send("x");
        // The receiver's path style, its destination and whether that is a "dir" or a "file". The
        // closing "x" below stands where open() reads remotes.
        ok = read(style) && read(destination) && read(kind);
        send("x");
    }
    // File bytes travel on the data stream without any framing; the receiver knows where a file
    // ends from the size in "want file?" and the resume offset. The flush lets a test stop in
    // mid-file with these bytes on their way.
    void bytes(const std::string& text)
    {
        data->write(text.data(), text.size());
        data->flush();
    }
    // Offers a file and returns the receiver's answer: "do want file" with an offset in "quav_to",
    // "skip file" with a reason, or "need hash". In these tests the last one comes where a file of
    // the announced size is there already. The body itself is not sent; its size is announced.
    StringMap want(const std::string& dest, const std::string& body, const std::string& tag = "tag")
    {
        sendMap({{"cmd", "want file?"},
                 {"dest_filename", dest},
                 {"src_filename", "/x"},
                 {"src_filesize", std::to_string(body.size())},
                 {"src_filedate", "0"},
                 {"enable_resume", "1"},
                 {"resume_tag", tag}});
        return readMap();
    }
    // A new file's every byte, short of "finished": true once the partial
    // file holds them.
    bool allButFinished(const std::string& dest, const std::string& body)
    {
        if (want(dest, body).at("cmd") != "do want file")
            return false;
        sendMap({{"cmd", "begin file"}});
        bytes(body);
        // Polls the partial file until it has grown to the body's size, because the receiver
        // writes on its own thread. From here on the file lacks nothing but the word "finished",
        // the moment several tests need.
        return fttest::eventually([&] { return readAll(dest + ".n$t").size() == body.size(); });
    }
    std::string style, destination, kind;
};

// A receiver driven by hand: of an upload the local engine starts to a
// listener of the test's own, or of the remote engine's answer to a request.
struct HandReceiver : HandPeer {
    HandReceiver(Pair& p, const std::vector<std::string>& files)
    {
        // In this form the local engine is the sender under test and the listener stands for the
        // remote one. The upload is started on a second thread so that this one can accept its
        // stream meanwhile.
        auto listener = p.router.createStreamListener(0);
        std::thread starter([&] {
            handle = p.local->startUploadFiles(files, "/dst", listener->getAddress(), "u:1", std::string(), StringMap(),
                                               true, true, false);
        });
        // Accepts until a live stream comes. One that is closed in both directions already is
        // passed over and the listener is asked again.
        fttest::eventually([&] {
            stream = listener->accept(200);
            return stream && !(stream->readClosed() && stream->writeClosed());
        });
        // handle is a plain integer written by the starter thread; the join orders that write
        // before the read below.
        starter.join();
        std::string request;
        if (handle > 0 && stream && stream->readBlocking(request, 10000) > 0)
            open(p.router);
    }
    // Here the test is the requester: it sends its own "get files" to the remote engine and then
    // plays the receiver of the answer. There is no local transfer, so handle stays 0.
    HandReceiver(Pair& p, const StringMap& request)
    {
        stream = p.router.createStream(p.remote->getListenerAddress(), 10000);
        const std::string payload = mapToEscapedString(request);
        if (stream && stream->write(payload.data(), payload.size(), 10000) > 0)
            open(p.router);
    }
    // The receiver's half of the opening, the counterpart of HandSender's constructor: it names a
    // data listener, accepts the sender's stream, reads what the sender announces, and claims a
    // unix folder "/dst". Entries are then named below "/dst", which need not exist since nothing
    // is written.
    void open(mrs::CMessageRouter& router)
    {
        openControl();
        auto dataListener = router.createStreamListener(0);
        send(dataListener->getAddress().toString());
        auto dataStream = dataListener->accept(20000);
        if (!dataStream || !(read(count) && read(total) && read(sources)))
            return;
        data = std::make_unique<mrs::CZlibByteStream>(dataStream, true, true);
        send("unix");
        send("/dst");
        send("dir");
        ok = read(remotes);
    }
    // 0 until the engine's upload was started; a start that failed leaves ok false as well.
    int32_t handle = 0;
    std::string count, total, sources, remotes;
};

}  // namespace

// One sender tries destinations that lead out of dst, then proves that the same exchange still
// takes a proper file. The refusals must therefore be entry by entry and leave the receiver
// running.
TEST(FtTransfer, AHostileSenderWritesNothingOutsideTheDestination)
{
    Pair p;
    const std::string outside = p.mk("outside");
    ::symlink(outside.c_str(), (p.dst + "/planted").c_str());
    HandSender s(p, p.dst);
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s.style, "unix");
    EXPECT_EQ(s.kind, "dir");
    p.mk("dst/sub");
    // Absolute, climbing, through a planted link, relative, and with "." or ".." parts. The
    // spelling is refused even where it would lead back inside: dst/./x would be dst/x, yet
    // neither it nor sub/x may appear afterwards.
    for (const std::string& dest : {outside + "/abs", p.dst + "/../outside/up", p.dst + "/planted/in",
                                    p.dst + "/a/../../outside/x", std::string("relative"), p.dst + "/sub/..",
                                    p.dst + "/..", p.dst + "/./x", p.dst + "/sub/./x", p.dst + "/sub/."}) {
        SCOPED_TRACE(dest);
        const StringMap answer = s.want(dest, "evil");
        EXPECT_EQ(field(mapToEscapedString(answer), "cmd"), "skip file");
        EXPECT_EQ(field(mapToEscapedString(answer), "error"), "1");
        EXPECT_EQ(field(mapToEscapedString(answer), "failureReason"), EX_TR("Permission denied by administrator"));
    }
    EXPECT_FALSE(exists(p.dst + "/x"));
    EXPECT_FALSE(exists(p.dst + "/sub/x"));
    for (const std::string& dir : {outside + "/made/", p.dst + "/../outside/made2/", p.dst + "/planted/made3/"}) {
        SCOPED_TRACE(dir);
        s.sendMap({{"cmd", "mkdir"}, {"path", dir}});
        EXPECT_EQ(field(mapToEscapedString(s.readMap()), "cmd"), "error");
    }
    // "a..b" is a name like any other.
    s.sendMap({{"cmd", "mkdir"}, {"path", p.dst + "/a..b/"}});
    // An accepted mkdir is answered with an empty "cmd", a refused one with "error". The tests
    // that play the receiver answer with the same empty "cmd".
    EXPECT_EQ(field(mapToEscapedString(s.readMap()), "cmd"), "");
    const StringMap answer = s.want(p.dst + "/a..b/f", "fine");
    ASSERT_EQ(answer.at("cmd"), "do want file");
    s.sendMap({{"cmd", "begin file"}});
    s.bytes("fine");
    s.send("finished");
    EXPECT_EQ(s.readMap().at("status"), "good");
    EXPECT_EQ(readAll(p.dst + "/a..b/f"), "fine");
    std::vector<std::string> left;
    // Looks at the folder itself and not at the answers: whatever the receiver replied, nothing
    // may have been made there.
    for (const auto& e : std::filesystem::directory_iterator(outside))
        left.push_back(e.path().string());
    EXPECT_TRUE(left.empty());
}

// The destination does not exist, so the receiver takes it for a file name. A sender that then
// offers a neighbour of that name must be refused, or a single-file upload could write elsewhere
// in the folder.
TEST(FtTransfer, AFileDestinationTakesOnlyItsOwnName)
{
    Pair p;
    HandSender s(p, p.dst + "/only.txt");
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s.kind, "file");
    const StringMap answer = s.want(p.dst + "/other.txt", "other");
    EXPECT_EQ(answer.at("cmd"), "skip file");
    EXPECT_EQ(answer.at("error"), "1");
    EXPECT_FALSE(exists(p.dst + "/other.txt"));
    EXPECT_FALSE(exists(p.dst + "/other.txt.n$t"));
}

TEST(FtTransfer, OneFileUnderTwoSpellingsHasOneWriter)
{
    // While a first writer receives dst/sub/x, a second one names it another
    // way: it is refused and the first writer's file is whole.
    struct Case {
        const char* what;
        std::string saveTo;  // below the test's folder
        std::string dest;
        std::string reason;
    };
    // The reason expected when the name leads to a file that is being written. The NUL case has
    // another reason, because there the name itself is refused.
    const std::string busy = EX_TR("The file was already involved in another transfer.");
    // The string with the NUL is given its length: "dst/sub/x" is 9 bytes, the NUL makes 10 and
    // "tail" 14. Without the length the conversion would stop at the NUL and test the plain name.
    const Case cases[] = {
        {"a link to its folder", "alias", "alias/sub/x", busy},
        {"its partial file", "dst", "dst/sub/x.n$t", busy},
        {"a NUL after its name", "dst", std::string("dst/sub/x\0tail", 14),
         EX_TR("Permission denied by administrator")},
        {"a bind mount of its folder", "dst", "dst/bound/x", busy},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pair p;
        p.mk("dst/sub");
        ASSERT_EQ(::symlink(p.dst.c_str(), (p.root + "/alias").c_str()), 0);
        // Detaches the bind mount at the end of the case. It is declared after the Pair and so is
        // destroyed before it, and the temporary folder is removed with no mount left in it.
        struct Unmount {
            std::string at;
            ~Unmount()
            {
                if (!at.empty())
                    ::umount2(at.c_str(), MNT_DETACH);
            }
        } bound;
        // The mount is made for this case alone, and the case is last in the list: where mounting
        // is not allowed the skip ends the test after the others have run.
        if (std::string(c.what) == "a bind mount of its folder") {
            const std::string at = p.mk("dst/bound");
            if (::mount((p.dst + "/sub").c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0)
                GTEST_SKIP() << "needs root to bind-mount a folder (" << std::strerror(errno) << ")";
            bound.at = at;
        }
        HandSender first(p, p.dst);
        HandSender second(p, p.root + "/" + c.saveTo);
        ASSERT_TRUE(first.ok && second.ok);
        const std::string body = pattern(5000, 4);
        // From this answer on the first writer holds the name; its bytes come later, after the
        // second writer's try.
        ASSERT_EQ(first.want(p.dst + "/sub/x", body).at("cmd"), "do want file");
        const StringMap answer = second.want(p.root + "/" + c.dest, pattern(5000, 5));
        EXPECT_EQ(field(mapToEscapedString(answer), "cmd"), "skip file");
        EXPECT_EQ(field(mapToEscapedString(answer), "failureReason"), c.reason);
        first.sendMap({{"cmd", "begin file"}});
        first.bytes(body);
        first.send("finished");
        EXPECT_EQ(first.readMap().at("status"), "good");
        // Compares inside EXPECT_TRUE so that a failure does not print both bodies.
        EXPECT_TRUE(readAll(p.dst + "/sub/x") == body);
        EXPECT_FALSE(exists(p.dst + "/sub/x.n$t"));
        // The name the second case would have used for its own partial file, had x.n$t been
        // accepted as a destination.
        EXPECT_FALSE(exists(p.dst + "/sub/x.n$t.n$t"));
    }
}

// The same lock seen from the other direction: a download must not read a file that an upload is
// about to replace, even when it comes by another path to the folder.
TEST(FtTransfer, AFileAnUploadWritesIsRefusedToADownloadThroughALinkToItsFolder)
{
    Pair p;
    writeAll(p.dst + "/x", "old bytes");
    ASSERT_EQ(::symlink(p.dst.c_str(), (p.root + "/alias").c_str()), 0);
    HandSender upload(p, p.dst);
    ASSERT_TRUE(upload.ok);
    // The file in place has 9 bytes and 5000 are offered, so the receiver wants it without asking
    // for a hash, and holds the name from then on.
    ASSERT_EQ(upload.want(p.dst + "/x", pattern(5000, 9)).at("cmd"), "do want file");
    const std::string token = p.remote->createSecurityToken(true, false, false, {p.dst}, 600);
    HandReceiver download(p, StringMap{{"request", "get files"}, {"token", token}, {"filenames", p.root + "/alias/x"}});
    ASSERT_TRUE(download.ok);
    // The first entry after the opening. A file that could be sent would be offered with "want
    // file?"; a busy one comes as "error" with the reason.
    const StringMap entry = download.readMap();
    EXPECT_EQ(field(mapToEscapedString(entry), "cmd"), "error");
    EXPECT_EQ(field(mapToEscapedString(entry), "failureReason"),
              EX_TR("The file was already involved in another transfer."));
}

TEST(FtTransfer, ADeclinedOverwriteOfANameWithANulKeepsTheFile)
{
    // The kernel would read "keep.txt\0x.n$t" as keep.txt itself.
    Pair p;
    writeAll(p.dst + "/keep.txt", "kept");
    p.remote->answer = 3;
    HandSender s(p, p.dst);
    ASSERT_TRUE(s.ok);
    // The length 11 keeps the NUL and the byte after it in the name: "/keep.txt" is 9 bytes, then
    // the NUL and "x". The answer prepared above would decline an overwrite, the path on which a
    // partial file beside the name is removed.
    const StringMap answer = s.want(p.dst + std::string("/keep.txt\0x", 11), "other bytes");
    EXPECT_EQ(field(mapToEscapedString(answer), "cmd"), "skip file");
    EXPECT_EQ(field(mapToEscapedString(answer), "failureReason"), EX_TR("Permission denied by administrator"));
    EXPECT_EQ(readAll(p.dst + "/keep.txt"), "kept");
}

TEST(FtTransfer, AnEmptyLocalDigestIsNeverIdentical)
{
    // The receiver's own digest comes out empty (its transfer is cancelled
    // as the entry starts) and the sender's "hash" is empty too.
    Pair p;
    writeAll(p.dst + "/f", "local");
    HandSender s(p, p.dst);
    ASSERT_TRUE(s.ok);
    // Cancels from within the entry's start event, on the receiver's own thread, so the cancel is
    // in force before the local file is digested.
    p.remote->onDownloadStart = [&](int32_t handle) { p.remote->cancelTransfer(handle, false); };
    // Sends the offer and the hash line in one write. The hash is then on its way before the
    // receiver asks, and the test does not depend on whether the cancelled receiver is still
    // reading.
    s.send(mapToEscapedString({{"cmd", "want file?"},
                               {"dest_filename", p.dst + "/f"},
                               {"src_filename", "/x"},
                               {"src_filesize", "5"},
                               {"src_filedate", "0"}}) +
           "\n" + mapToEscapedString({{"hash", ""}}));
    EXPECT_EQ(s.readMap().at("cmd"), "need hash");
    EXPECT_EQ(s.readMap().count("<eof>"), 1u);
    ASSERT_TRUE(fttest::eventually([&] { return p.remote->endedCount() == 1; }));
    ASSERT_EQ(p.remote->fileEnds(false).size(), 1u);
    // Two empty digests are equal as text. Had that passed as "identical", the entry would have
    // ended as "finished" without one byte compared.
    EXPECT_NE(p.remote->fileEnds(false)[0].reason, "finished");
    EXPECT_EQ(readAll(p.dst + "/f"), "local");
}

TEST(FtTransfer, AFileThatFailsCountsInItsTransfersEnd)
{
    // The receiving side: the sender goes away instead of sending the hash.
    {
        Pair p;
        writeAll(p.dst + "/f", "local");
        HandSender s(p, p.dst);
        ASSERT_TRUE(s.ok);
        // Both bodies are 5 bytes long, so size cannot settle it and the receiver asks for the
        // hash, which this sender then does not give.
        EXPECT_EQ(s.want(p.dst + "/f", "other").at("cmd"), "need hash");
        s.stream->close();
        ASSERT_TRUE(fttest::eventually([&] { return p.remote->endedCount() == 1; }));
        ASSERT_EQ(p.remote->fileEnds(false).size(), 1u);
        EXPECT_EQ(p.remote->fileEnds(false)[0].reason, "error");
        // ends is read directly here, so the lock is taken by hand. It comes after the fileEnds()
        // calls, which lock the same mutex themselves.
        std::lock_guard<std::mutex> hold(p.remote->mutex);
        // The two halves say different things: the transfer ran to its end, "finished", and
        // something in it failed, true. A caller that looks at the reason alone would miss the
        // failed file.
        EXPECT_EQ(p.remote->ends.begin()->second, std::make_pair(std::string("finished"), true));
    }
    // The sending side: the receiver drops the data stream, saying why or
    // not.
    struct Case {
        StringMap status;  // none: the control stream ends too
        const char* detail;
    };
    // An error number alone is turned into its text followed by the number; 28 is ENOSPC on Linux.
    // The string is a local because the case below keeps a pointer into it.
    const std::string full = "The remote end interrupted the transfer. (" + errnoText(ENOSPC) + " (28))";
    const Case cases[] = {
        {{{"status", "error"}, {"failure_message", "disk full"}}, "The remote end interrupted the transfer. (disk full)"},
        {{{"status", "error"}, {"errno", "28"}}, full.c_str()},
        {{}, "The remote end interrupted the transfer."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.detail);
        Pair p;
        writeAll(p.src + "/big.bin", pattern(16u << 20, 6));
        HandReceiver r(p, {p.src + "/big.bin"});
        ASSERT_TRUE(r.ok);
        ASSERT_EQ(r.readMap().at("cmd"), "want file?");
        r.sendMap({{"cmd", "do want file"}, {"use_content_relay", "0"}, {"quav_to", "0"}});
        ASSERT_EQ(r.readMap().at("cmd"), "begin file");
        // Closes the router stream beneath the compressed one, as a peer that drops out would,
        // without ending the compressed stream in good order first.
        r.data->getStream()->close();
        // With no status to send, the control stream ends too, and the sender has to report the
        // interruption without a reason in brackets.
        if (c.status.empty())
            r.stream->close();
        else
            r.sendMap(c.status);
        bool errors = false;
        ASSERT_TRUE(p.local->waitEnded(r.handle, nullptr, &errors));
        EXPECT_TRUE(errors);
        ASSERT_EQ(p.local->fileEnds(true).size(), 1u);
        // The detail is stored in a form that can still be translated; it is unpacked with the
        // current translator before it is compared with plain text.
        EXPECT_EQ(unpack_ex_tr(currentTranslator(), p.local->fileEnds(true)[0].detail), c.detail);
    }
}

TEST(FtTransfer, TheSenderClampsTheReceiversOffsetToTheFile)
{
    // A negative offset reads as 0, one beyond the file as its size: nothing
    // is sent from outside the announced bytes.
    const std::string body = pattern(20000, 8);
    struct Case {
        const char* offset;
        size_t sent;
    };
    // With a file of 20000 bytes, "-100" reads as 0 and the whole body is sent; "30000" reads as
    // 20000, so no byte is sent and "finished" follows at once.
    for (const Case& c : {Case{"-100", body.size()}, Case{"30000", 0}}) {
        SCOPED_TRACE(c.offset);
        Pair p;
        writeAll(p.src + "/f.bin", body);
        HandReceiver r(p, {p.src + "/f.bin"});
        ASSERT_TRUE(r.ok);
        ASSERT_EQ(r.readMap().at("cmd"), "want file?");
        r.sendMap({{"cmd", "do want file"}, {"use_content_relay", "0"}, {"quav_to", c.offset}});
        ASSERT_EQ(r.readMap().at("cmd"), "begin file");
        std::string received(c.sent, '\0');
        // Reads nothing when nothing is due, since a read on the data stream would wait for bytes
        // that do not come.
        if (c.sent > 0) {
            ASSERT_EQ(r.data->read(received.data(), received.size(), nullptr, true), static_cast<int>(c.sent));
        }
        // The expected part is the tail of the body. For 0 bytes the position is 20000, the size
        // itself, which substr accepts and answers with an empty string.
        EXPECT_TRUE(received == body.substr(body.size() - c.sent));
        std::string end;
        ASSERT_TRUE(r.read(end));
        EXPECT_EQ(end, "finished");
        // The sender ends its entry on the receiver's status, so without this line the wait below
        // would not see a transfer without errors.
        r.sendMap({{"status", "good"}});
        bool errors = true;
        ASSERT_TRUE(p.local->waitEnded(r.handle, nullptr, &errors));
        EXPECT_FALSE(errors);
    }
}

TEST(FtTransfer, GetFilesDisclosesNothingOutsideTheTokensShare)
{
    // Each requested root against a token for src/: what the opening counts
    // and what the entries name.
    struct Case {
        std::string root;
        const char* count;
        const char* total;
        std::vector<std::string> entries;
    };
    // One tree serves all the cases, as these requests read and change nothing. src/out is a link
    // inside the share that leads out of it.
    Pair p;
    writeAll(p.src + "/a.txt", "alpha");
    p.mk("src/sub");
    writeAll(p.src + "/sub/b.txt", "beta");
    p.mk("outside");
    writeAll(p.root + "/outside/secret.txt", "secret");
    ::symlink((p.root + "/outside").c_str(), (p.src + "/out").c_str());
    const std::string denied = EX_TR("Permission denied by administrator");
    // Count and total are what the opening discloses before the first entry: a.txt counts 1 with 5
    // bytes, sub counts 2 with the 4 bytes of b.txt. A refused root adds to neither and its one
    // error names the path as it was asked, so the answer tells nothing about what exists there.
    const Case cases[] = {
        {p.src + "/a.txt", "1", "5", {"want " + p.src + "/a.txt"}},
        {p.src + "/sub", "2", "4", {"mkdir /dst/sub/", "want " + p.src + "/sub/b.txt"}},
        {p.src + "/gone", "1", "0", {}},
        {p.root + "/outside", "0", "0", {"error " + p.root + "/outside " + denied}},
        {"/", "0", "0", {"error / " + denied}},
        {p.src + "/out", "0", "0", {"error " + p.src + "/out " + denied}},
        {p.src + "/../outside", "0", "0", {"error " + p.src + "/../outside " + denied}},
        {p.src + "/../outside/secret.txt", "0", "0", {"error " + p.src + "/../outside/secret.txt " + denied}},
        // Missing outside the share, as an existing path there is refused.
        {p.root + "/nothing", "0", "0", {"error " + p.root + "/nothing " + denied}},
        {p.root + "/none/x", "0", "0", {"error " + p.root + "/none/x " + denied}},
        {p.src + "/a.txt" + std::string(1, '\0') + "tail", "0", "0",
         {"error " + p.src + "/a.txt" + std::string(1, '\0') + "tail " + denied}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.root);
        HandReceiver r(p, StringMap{{"request", "get files"}, {"token", p.downloadToken()}, {"filenames", c.root}});
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.count, c.count);
        EXPECT_EQ(r.total, c.total);
        std::vector<std::string> entries;
        // Runs the exchange to the end of the stream. "error" expects no answer; "mkdir" and "want
        // file?" do, and the sender would wait without one.
        for (StringMap m = r.readMap(); !m.count("<eof>"); m = r.readMap()) {
            if (m["cmd"] == "error") {
                entries.push_back("error " + m["src_filename"] + " " + m["failureReason"]);
            } else if (m["cmd"] == "mkdir") {
                entries.push_back("mkdir " + m["path"]);
                // Accepts the folder though it is not made, so that the entries below it are
                // offered too.
                r.sendMap({{"cmd", ""}});
            } else {
                entries.push_back("want " + m["src_filename"]);
                // Declines the file: its name is what the test is after, and no data has to be
                // read.
                r.sendMap({{"cmd", "skip file"}, {"failureReason", "no"}});
            }
        }
        EXPECT_EQ(entries, c.entries);
    }
}

namespace {

// Keeps exchanging a directory and a link beside it (renameat2 with
// RENAME_EXCHANGE) until it goes; the directory is back in its place then.
struct Swapper {
    // Starts the thread in the constructor's body, when the paths and atomics it uses are ready.
    // RENAME_EXCHANGE swaps the two names in one step, so each name exists at every moment, now as
    // the folder and now as the link.
    Swapper(const std::string& directory, const std::string& link) : directory(directory), link(link)
    {
        thread = std::thread([this] {
            while (!stop.load())
                if (::renameat2(AT_FDCWD, this->directory.c_str(), AT_FDCWD, this->link.c_str(), RENAME_EXCHANGE) == 0)
                    swaps.fetch_add(1);
        });
    }
    // Stops the loop and joins before it looks. After an odd number of swaps the link stands at
    // the folder's name, and one more exchange puts it right; lstat sees the link itself and not
    // what it leads to.
    ~Swapper()
    {
        stop.store(true);
        thread.join();
        struct stat st;
        if (::lstat(directory.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            ::renameat2(AT_FDCWD, directory.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
    }
    std::string directory, link;
    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    std::thread thread;
};

// The names below a folder, with their leading "/" ("/f", "/sub/x"), sorted because the order of a
// directory listing is not fixed and the results are compared. Links to folders are listed but not
// entered.
std::vector<std::string> namesIn(const std::string& directory)
{
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(directory))
        names.push_back(e.path().string().substr(directory.size()));
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST(FtTransfer, AShareSwappedForALinkOutLeadsNowhere)
{
    // Each request is tried while a thread keeps exchanging the shared
    // folder and a link to a folder outside it: nothing outside is read,
    // written, made, renamed, deleted or named.
    fttest::NoStartPause noPause;
    Pair p;
    const std::string share = p.mk("share");
    const std::string outside = p.mk("outside");
    writeAll(share + "/f", "inside");
    writeAll(outside + "/f", "OUTSIDE BYTES");
    writeAll(outside + "/secret.txt", "secret");
    writeAll(outside + "/victim", "keep");
    writeAll(p.src + "/up.txt", "uploaded");
    ASSERT_EQ(::symlink(outside.c_str(), (p.root + "/link").c_str()), 0);
    // What the outside folder holds before the first request; a name that is not in this list was
    // made by one.
    const std::vector<std::string> outsideNames = namesIn(outside);
    // A descriptor stays with the folder however it is renamed, so the test can reach the real
    // share while its name may lead outside.
    const UniqueFd shareFd(::open(share.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const std::string token = p.remote->createSecurityToken(true, true, true, {share}, 600);
    fttest::Requester requester(p.router, p.remote->getListenerAddress());
    std::vector<std::string> answers;  // every text that came back
    const auto answer = [&](const std::vector<std::string>& lines) {
        answers.insert(answers.end(), lines.begin(), lines.end());
    };
    // The download or upload may end well or with errors, depending on where the names stood. What
    // must hold is that it starts and ends, and that nothing crossed over.
    const auto transfer = [&](int32_t handle) {
        ASSERT_GT(handle, 0);
        ASSERT_TRUE(p.local->waitEnded(handle));
    };
    struct Case {
        const char* what;
        std::function<void(int)> attempt;
    };
    const Case cases[] = {
        {"get files of a file",
         [&](int) {
             transfer(p.local->startDownloadFiles({share + "/f"}, p.dst, p.remote->getListenerAddress(), token,
                                                  std::string(), StringMap(), false, true, false));
         }},
        {"get files of the share",
         [&](int) {
             transfer(p.local->startDownloadFiles({share}, p.dst, p.remote->getListenerAddress(), token, std::string(),
                                                  StringMap(), false, true, false));
         }},
        {"put files",
         [&](int) {
             transfer(p.local->startUploadFiles({p.src + "/up.txt"}, share, p.remote->getListenerAddress(), token,
                                                std::string(), StringMap(), false, true, false));
         }},
        {"mkdir",
         [&](int i) {
             answer(requester.payloads(fttest::request(
                 {{"request", "mkdir"}, {"token", token}, {"path", share + "/made" + std::to_string(i)}})));
         }},
        {"rename",
         [&](int i) {
             answer(requester.payloads(fttest::request({{"request", "rename"},
                                                        {"token", token},
                                                        {"path", share + "/victim"},
                                                        {"newName", "renamed" + std::to_string(i)}})));
         }},
        {"delete files",
         [&](int) {
             answer(requester.lines(
                 fttest::request({{"request", "delete files"}, {"token", token}, {"paths", share + "/victim"}})));
         }},
        {"a listing of the share",
         [&](int) {
             answer(requester.lines(
                 fttest::request({{"request", "get directory listing"}, {"token", token}, {"path", share}})));
         }},
        {"the listing of the token",
         [&](int) {
             answer(requester.lines(fttest::request({{"request", "get directory listing"}, {"token", token}})));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // One swapper for each kind of request. Its destructor puts the folder back, so the next
        // case starts from the same state.
        Swapper swapper(share, p.root + "/link");
        // The attempts begin after a first exchange has worked; on a file system without
        // RENAME_EXCHANGE the test fails here and does not pass without having tested anything.
        ASSERT_TRUE(fttest::eventually([&] { return swapper.swaps.load() > 0; }));
        // Whether an exchange falls into the gap between a check and its use is chance, so each
        // request is repeated.
        for (int i = 0; i < 60; ++i) {
            {
                // Beneath the share's own descriptor: its name may be the link now.
                const UniqueFd victim(
                    ::openat(shareFd.get(), "victim", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
                // The file is made anew for each attempt, because a delete or rename that met the
                // real share has taken it away.
                ASSERT_TRUE(victim.valid());
                ASSERT_EQ(::write(victim.get(), "inside", 6), 6);
            }
            c.attempt(i);
            EXPECT_EQ(readAll(outside + "/f"), "OUTSIDE BYTES");
            if (readAll(outside + "/victim") != "keep") {
                ADD_FAILURE() << "the outside victim changed, attempt " << i;
                // Reports the change and restores the file, so that one escape does not fail all
                // the attempts after it.
                writeAll(outside + "/victim", "keep");
            }
            for (const std::string& name : namesIn(outside)) {
                if (std::find(outsideNames.begin(), outsideNames.end(), name) == outsideNames.end()) {
                    ADD_FAILURE() << name << " made outside, attempt " << i;
                    // Removes what was made outside for the same reason: each attempt is judged on
                    // its own.
                    std::filesystem::remove_all(outside + name);
                }
            }
            for (const std::string& name : namesIn(p.dst)) {
                EXPECT_EQ(name.find("secret"), std::string::npos) << name;
                if (std::filesystem::is_regular_file(p.dst + name)) {
                    // Looks at contents as well as names: bytes read outside could arrive under
                    // the innocent name "f".
                    EXPECT_NE(readAll(p.dst + name), "OUTSIDE BYTES") << name;
                }
            }
            std::filesystem::remove_all(p.dst);
            ::mkdir(p.dst.c_str(), 0755);
        }
        // The texts of failed entries reach the requester too, so they are searched like the
        // direct answers for a name or path from outside.
        for (const auto& end : p.local->fileEnds(false))
            answers.push_back(end.detail);
        for (const auto& end : p.local->fileEnds(true))
            answers.push_back(end.detail);
        for (const std::string& text : answers) {
            EXPECT_EQ(text.find("secret"), std::string::npos) << text;
            EXPECT_EQ(text.find(outside), std::string::npos) << text;
        }
        answers.clear();
    }
}

TEST(FtTransfer, AShortFinishedFileKeepsItsPartialAndAFifoIsNotOpened)
{
    Pair p;
    ::mkfifo((p.dst + "/fifo").c_str(), 0600);
    // The fifo has no writer, and opening one for reading would block until a writer came. The
    // offer must be refused from its type alone, or this call would not return.
    HandSender s(p, p.dst);
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s.want(p.dst + "/fifo", "x").at("error"), "1");
    const std::string body = pattern(20000, 9);
    ASSERT_EQ(s.want(p.dst + "/short", body, "T").at("cmd"), "do want file");
    s.sendMap({{"cmd", "begin file"}});
    s.bytes(body.substr(0, 12000));
    // 20000 bytes were announced and 12000 sent when the data stream ends. The "finished" that
    // follows is contradicted by the byte count, and the receiver has to go by the count.
    s.data->close();
    s.send("finished");
    EXPECT_EQ(s.readMap().at("status"), "error");
    EXPECT_FALSE(exists(p.dst + "/short"));
    const std::string partial = readAll(p.dst + "/short.n$t");
    // The 12000 bytes that came are kept, with the offer's tag appended as a trailer; a later
    // offer with the same tag can then go on from them.
    ASSERT_EQ(partial.size(), 12000u + kResumeTrailerSize);
    EXPECT_EQ(partial.substr(12000), paddedTrailer("T"));
}

// Plants partial files of chosen sizes and checks the offset the receiver asks for, then sends
// from there and compares the whole file. The last step matters: an offset that looks right but
// leaves a wrong prefix would show in the body.
TEST(FtTransfer, ResumeOffsetsFromThePartialFile)
{
    // Partial size, whether its trailer matches, the offset expected.
    struct Case {
        size_t partial;
        bool matching;
        int64_t offset;
    };
    const std::string body = pattern(30000, 11);
    // The offset is the partial file's size less 7936: 8449 gives 513 and 20000 gives 12064. 8448
    // would give 512 and starts from 0 instead, so the limit lies between these two. Another tag,
    // or more data than the file has, also starts from 0.
    const Case cases[] = {{8448, true, 0}, {8449, true, 513}, {20000, true, 20000 - 7936}, {20000, false, 0},
                          {30000 + 257, true, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.partial);
        Pair p;
        // Fills the part before the trailer with the true beginning of the body. When more is
        // asked for than the body has, the rest is padded with 'z' on the next line, which makes
        // the partial file longer than the file it is for.
        std::string planted = body.substr(0, std::min(c.partial - kResumeTrailerSize, body.size()));
        planted.resize(c.partial - kResumeTrailerSize, 'z');
        planted += paddedTrailer(c.matching ? "TAG" : "OTHER");
        writeAll(p.dst + "/f.n$t", planted);
        HandSender s(p, p.dst);
        ASSERT_TRUE(s.ok);
        const StringMap answer = s.want(p.dst + "/f", body, "TAG");
        ASSERT_EQ(answer.at("cmd"), "do want file");
        const int64_t offset = std::stoll(answer.at("quav_to"));
        EXPECT_EQ(offset, c.offset);
        s.sendMap({{"cmd", "begin file"}});
        s.bytes(body.substr(static_cast<size_t>(offset)));
        s.send("finished");
        EXPECT_EQ(s.readMap().at("status"), "good");
        EXPECT_EQ(readAll(p.dst + "/f"), body);
    }
}

TEST(FtTransfer, AnInterruptedTransferResumesToAnEqualFile)
{
    // Cancelled with keep-partial, and a dropped link, around the resume
    // limit and mid-file; the engine's own sender then finishes the file.
    struct Case {
        size_t size;
        size_t cut;
    };
    // 64u << 20 is 67,108,864 bytes, so the third case is cut after 33,554,432 of them.
    const size_t big = 64u << 20;
    const Case cases[] = {{4u << 20, 8200}, {4u << 20, 8800}, {big, big / 2}};
    for (const Case& c : cases) {
        const std::string body = pattern(c.size, 13);
        for (const bool drop : {false, true}) {
            SCOPED_TRACE(std::to_string(c.cut) + (drop ? " dropped" : " keep-partial"));
            Pair p;
            writeAll(p.src + "/big.bin", body);
            struct stat st;
            ASSERT_EQ(::stat((p.src + "/big.bin").c_str(), &st), 0);
            {
                // The scope ends the hand-driven streams before the engine's own upload starts, so
                // the second transfer does not meet the first as a writer of the same file.
                HandSender s(p, p.dst);
                ASSERT_TRUE(s.ok);
                // Uses the tag the engine would build from the source's real size and time. With
                // any other tag the later upload would start from 0 and the resume would go
                // untested.
                ASSERT_EQ(s.want(p.dst + "/big.bin", body, resumeTag(st.st_size, st.st_mtim.tv_sec)).at("cmd"),
                          "do want file");
                s.sendMap({{"cmd", "begin file"}});
                s.bytes(body.substr(0, c.cut));
                // A dropped link is both router streams closed without a word. The other way the
                // sender says that the partial file is to be kept and then ends its data stream.
                if (drop) {
                    s.stream->close();
                    s.data->getStream()->close();
                } else {
                    s.send("cancelled-keep-partial");
                    s.data->close();
                }
                // The trailer is added when the receiver gives up, on its own thread, so the
                // partial file is looked at after that end.
                ASSERT_TRUE(fttest::eventually([&] { return p.remote->endedCount() == 1; }));
            }
            const std::string partial = p.dst + "/big.bin.n$t";
            ASSERT_TRUE(exists(partial));
            struct stat ps;
            ASSERT_EQ(::stat(partial.c_str(), &ps), 0);
            // Every byte sent before the cut has to be in the partial file, followed by the
            // trailer, whichever way the transfer ended.
            ASSERT_EQ(static_cast<size_t>(ps.st_size), c.cut + kResumeTrailerSize);
            const int32_t h = p.put({p.src + "/big.bin"}, p.dst);
            ASSERT_TRUE(p.local->waitEnded(h));
            EXPECT_TRUE(readAll(p.dst + "/big.bin") == body);
            EXPECT_FALSE(exists(partial));
        }
    }
}

TEST(FtTransfer, EngineCancelsWithEachEndsWordAndKeepsThePartialWhenAsked)
{
    const std::string body = pattern(64u << 20, 21);
    // The sender cancelled with keep-partial: "canceled" on its side,
    // "cancelled" on the receiver's, the partial file kept for a resume.
    {
        Pair p;
        writeAll(p.src + "/big.bin", body);
        // The hook runs on the other engine's thread and may come before put() has returned the
        // handle, so it waits for the value; the handle is atomic for that reason.
        std::atomic<int32_t> handle{0};
        p.remote->onTempCreated = [&] {
            while (handle.load() == 0)
                std::this_thread::yield();
            // Cancels at the moment the receiver has made its partial file: late enough that there
            // is something to keep, and long before 64 MiB have passed.
            p.local->cancelTransfer(handle.load(), true);
        };
        handle = p.put({p.src + "/big.bin"}, p.dst);
        ASSERT_GT(handle.load(), 0);
        std::string reason;
        ASSERT_TRUE(p.local->waitEnded(handle.load(), &reason));
        EXPECT_EQ(reason, "canceled");
        ASSERT_TRUE(fttest::eventually([&] { return p.remote->endedCount() == 1; }));
        ASSERT_EQ(p.local->fileEnds(true).size(), 1u);
        EXPECT_EQ(p.local->fileEnds(true)[0].reason, "canceled");
        ASSERT_EQ(p.remote->fileEnds(false).size(), 1u);
        EXPECT_EQ(p.remote->fileEnds(false)[0].reason, "cancelled");
        EXPECT_FALSE(exists(p.dst + "/big.bin"));
        ASSERT_TRUE(exists(p.dst + "/big.bin.n$t"));
        // Taken off before the second upload, which makes use of the same partial file and must
        // not be cancelled in turn.
        p.remote->onTempCreated = nullptr;
        const int32_t again = p.put({p.src + "/big.bin"}, p.dst);
        ASSERT_TRUE(p.local->waitEnded(again));
        EXPECT_TRUE(readAll(p.dst + "/big.bin") == body);
    }
    // The receiver cancelled: "cancelled", the partial file removed.
    {
        Pair p;
        writeAll(p.src + "/big.bin", body);
        std::atomic<int32_t> handle{0};
        // The mirror case: now the receiving engine is the one that cancels, so hook and cancel
        // are on the same engine, and the second argument false asks for the partial file to go.
        p.local->onTempCreated = [&] {
            while (handle.load() == 0)
                std::this_thread::yield();
            p.local->cancelTransfer(handle.load(), false);
        };
        handle = p.get({p.src + "/big.bin"}, p.dst);
        ASSERT_GT(handle.load(), 0);
        std::string reason;
        ASSERT_TRUE(p.local->waitEnded(handle.load(), &reason));
        EXPECT_EQ(reason, "cancelled");
        ASSERT_EQ(p.local->fileEnds(false).size(), 1u);
        EXPECT_EQ(p.local->fileEnds(false)[0].reason, "cancelled");
        EXPECT_FALSE(exists(p.dst + "/big.bin"));
        EXPECT_FALSE(exists(p.dst + "/big.bin.n$t"));
    }
}

// ---- the engine's bytes against the golden texts ------------------------------
#include "filetransfer/tests/golden_file.h"

// Holds the engine's texts against stored ones byte for byte. The round trips above would still
// pass if both ends changed their format together; this test would not.
TEST(FtTransferGolden, TrailerAndResumingAnswer)
{
    auto g = fttest::golden();
    ASSERT_FALSE(g.empty());
    const std::string tag = "$!^NS_RESUME^!$|size:8705|mtime:1798675200";
    EXPECT_EQ(resumeTag(8705, 1798675200), tag);
    EXPECT_EQ(paddedTrailer(tag), g["xfer.trailer"]);

    // A partial file of 8449 bytes whose trailer is the tag resumes at 513.
    Pair p;
    const std::string body = pattern(8705, 17);
    // The partial file ends in the stored trailer, not in one the engine made, so the engine must
    // recognise what an earlier file may hold. 8449 - 7936 gives the offset 513 that the stored
    // answer asks for.
    writeAll(p.dst + "/a.n$t", body.substr(0, 8449 - kResumeTrailerSize) + g["xfer.trailer"]);
    HandSender s(p, p.dst);
    ASSERT_TRUE(s.ok);
    // The receiver answers with the test's temporary folder, so the fixed "/dst" stands in its
    // place here and style and kind come from the engine.
    EXPECT_EQ(s.style + "\n/dst\n" + s.kind + "\n", g["xfer.opening.receiver"]);
    s.sendMap({{"cmd", "want file?"},
               {"dest_filename", p.dst + "/a"},
               {"src_filename", "/src/a"},
               {"src_filesize", "8705"},
               {"src_filedate", "1798675200"},
               {"enable_resume", "1"},
               {"resume_tag", tag},
               {"preserveFileInfo", "0"}});
    std::string line;
    ASSERT_TRUE(s.read(line));
    // Compares the raw line and not the parsed map, so the order and escaping of the keys count
    // too.
    EXPECT_EQ(line, g["xfer.do_want_file.resume"]);
}

// The sender's side of the stored texts: its three opening lines and its first offer. The second
// file has a ";" in its name, which puts the escaping of names into the opening.
TEST(FtTransferGolden, SendersOpeningAndOffer)
{
    auto g = fttest::golden();
    Pair p;
    writeAll(p.src + "/a", pattern(8705, 17));
    writeAll(p.src + "/b;c", pattern(105, 18));
    // The offer holds the file's time, so the source is dated to the value in the stored text;
    // otherwise the line would differ at each run.
    struct timespec when[2] = {{1798675200, 0}, {1798675200, 0}};
    ::utimensat(AT_FDCWD, (p.src + "/a").c_str(), when, 0);
    // A receiver of our own: a listener that takes the engine's "put files".
    auto listener = p.router.createStreamListener(0);
    std::atomic<int32_t> h{0};
    std::thread starter([&] {
        h = p.local->startUploadFiles({p.src + "/a", p.src + "/b;c"}, "/dst", listener->getAddress(), "u:1",
                                      std::string(), StringMap(), true, false, false);
    });
    std::shared_ptr<mrs::CStream> stream;
    ASSERT_TRUE(fttest::eventually([&] {
        stream = listener->accept(200);
        // The same wait as in HandReceiver: a stream that is closed in both directions already is
        // not the one to talk on.
        return stream && !(stream->readClosed() && stream->writeClosed());
    }));
    starter.join();
    ASSERT_GT(h.load(), 0);
    std::string request;
    ASSERT_GT(stream->readBlocking(request, 10000), 0);
    mrs::CZlibByteStream control(stream, true, true);
    control.setBufferSize(0);
    LineReader reader(control);
    auto dataListener = p.router.createStreamListener(0);
    const std::string address = dataListener->getAddress().toString() + "\n";
    control.write(address.data(), address.size());
    control.flush();
    auto dataStream = dataListener->accept(20000);
    ASSERT_TRUE(dataStream);
    std::string opening;
    std::string line;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(reader.readLine(line, 512000));
        opening += line + "\n";
    }
    // The temporary root is the only part that differs.
    auto strip = [&](std::string text) {
        for (size_t at; (at = text.find(p.root)) != std::string::npos;)
            text.erase(at, p.root.size());
        return text;
    };
    EXPECT_EQ(strip(opening), g["xfer.opening.sender"]);
    const std::string reply = g["xfer.opening.receiver"];
    // The stored reply holds its own line ends, so it is written as it is and not through a helper
    // that adds one.
    control.write(reply.data(), reply.size());
    control.flush();
    // The first line after the reply belongs to the opening and is read over; the second is the
    // offer that is compared.
    ASSERT_TRUE(reader.readLine(line, 512000));
    ASSERT_TRUE(reader.readLine(line, 512000));
    EXPECT_EQ(strip(line), g["xfer.want_file"]);
    // The test has what it needs and drops both streams; the wait below checks that the sender
    // still ends its transfer.
    stream->close();
    dataStream->close();
    ASSERT_TRUE(p.local->waitEnded(h.load()));
}

TEST(FtTransfer, GetFilesOfAShareReplacedByAnotherFolderOfItsNameIsRefused)
{
    // The shared folder moved aside and another made under its name after
    // the token was made: the share and a file in it are each one refused
    // entry, counted nowhere.
    Pair p;
    writeAll(p.src + "/a.txt", "alpha");
    // Made before the rename: the token stands for the folder that was there, not for whatever has
    // its name later.
    const std::string token = p.downloadToken();
    ASSERT_EQ(::rename(p.src.c_str(), (p.root + "/src.old").c_str()), 0);
    p.mk("src");
    writeAll(p.src + "/a.txt", "other");
    const std::string denied = EX_TR("Permission denied by administrator");
    for (const std::string& root : {p.src, p.src + "/a.txt"}) {
        SCOPED_TRACE(root);
        HandReceiver r(p, StringMap{{"request", "get files"}, {"token", token}, {"filenames", root}});
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.count, "0");
        EXPECT_EQ(r.total, "0");
        std::vector<std::string> entries;
        for (StringMap m = r.readMap(); !m.count("<eof>"); m = r.readMap()) {
            // The command, path and reason go into one text, so an entry that was offered instead
            // of refused shows as such in the comparison.
            entries.push_back(m["cmd"] + " " + m["src_filename"] + " " + m["failureReason"]);
            if (m["cmd"] == "mkdir")
                r.sendMap({{"cmd", ""}});
            else if (m["cmd"] != "error")
                r.sendMap({{"cmd", "skip file"}, {"failureReason", "no"}});
        }
        EXPECT_EQ(entries, std::vector<std::string>{"error " + root + " " + denied});
    }
}

namespace {

// The names made, removed or moved in a folder since the watch began.
struct FolderWatch {
    // Non-blocking, so names() can empty the queue and return. If the watch cannot be had, fd is
    // negative, which the test checks before it relies on an empty result.
    explicit FolderWatch(const std::string& folder)
        : fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        if (fd >= 0)
            ::inotify_add_watch(fd, folder.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO);
    }
    ~FolderWatch()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // Takes the events out of the queue: a second call reports what came after the first. Events
    // about the folder itself have no name and are left out.
    std::vector<std::string> names()
    {
        std::vector<std::string> out;
        // The buffer is aligned for the event struct because its bytes are read through a pointer
        // to one.
        alignas(inotify_event) char buffer[8192];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
            for (char* at = buffer; at < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                if (event->len > 0)
                    out.emplace_back(event->name);
                // Events vary in length: after the fixed part come len bytes of name, padding
                // included. The step has to use that len; the length of the name as text would
                // land inside the padding.
                at += sizeof(inotify_event) + event->len;
            }
        }
        return out;
    }
    int fd;
};

}  // namespace

TEST(FtTransfer, ASecondWritersLookNeverMakesOrRemovesTheFirstWritersName)
{
    // A first writer has every byte of a new file and has not yet been told
    // "finished". A second writer of that name is refused before it looks:
    // it never makes and removes the name to test it (a first writer's
    // file moved into place meanwhile went with it).
    Pair p;
    HandSender first(p, p.dst);
    ASSERT_TRUE(first.ok);
    const std::string body = pattern(5000, 6);
    ASSERT_TRUE(first.allButFinished(p.dst + "/x", body));
    // The watch begins after the first writer's partial file was made, so what it reports can come
    // from the second writer alone.
    FolderWatch watch(p.dst);
    ASSERT_GE(watch.fd, 0);
    HandSender second(p, p.dst);
    ASSERT_TRUE(second.ok);
    const StringMap answer = second.want(p.dst + "/x", pattern(3000, 7));
    EXPECT_EQ(field(mapToEscapedString(answer), "cmd"), "skip file");
    EXPECT_EQ(field(mapToEscapedString(answer), "failureReason"),
              EX_TR("The file was already involved in another transfer."));
    // Read before "finished" is sent, since the first writer's own install moves names in this
    // folder.
    EXPECT_EQ(watch.names(), std::vector<std::string>{});
    first.send("finished");
    EXPECT_EQ(first.readMap().at("status"), "good");
    EXPECT_EQ(readAll(p.dst + "/x"), body);
}

TEST(FtTransfer, ANameAWriterHoldsIsNotRenamedAndAReplacedPartialFileIsNotInstalled)
{
    // While a writer holds x and its partial file, "rename" moves neither
    // away nor anything onto them; a local user who renames them anyway
    // gets no other file installed as x.
    Pair p;
    // Serves twice: as the file "rename" must not put onto a held name, and later as the foreign
    // file that takes the partial file's place.
    writeAll(p.dst + "/other", "OTHER BYTES");
    HandSender s(p, p.dst);
    ASSERT_TRUE(s.ok);
    const std::string body = pattern(5000, 8);
    ASSERT_TRUE(s.allButFinished(p.dst + "/x", body));
    fttest::Requester requester(p.router, p.remote->getListenerAddress());
    const std::string token = p.uploadToken();
    const std::vector<std::string> busy = {"failed", EX_TR("The file was already involved in another transfer.")};
    struct Case {
        const char* what;
        std::string path, newName;
    };
    // The three ways to disturb a held pair of names: take the partial file away, replace it, or
    // take the final name. Each must fail as busy, and the checks below see that nothing moved.
    const Case cases[] = {
        {"its partial file away", p.dst + "/x.n$t", "moved"},
        {"another file onto its partial file", p.dst + "/other", "x.n$t"},
        {"another file onto its name", p.dst + "/other", "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(requester.payloads(fttest::request(
                      {{"request", "rename"}, {"token", token}, {"path", c.path}, {"newName", c.newName}}),
                                     3000),
                  busy);
    }
    EXPECT_EQ(readAll(p.dst + "/other"), "OTHER BYTES");
    EXPECT_FALSE(exists(p.dst + "/moved"));
    EXPECT_FALSE(exists(p.dst + "/x"));
    // The same moves made directly in the file system, where the engine's lock does not reach. The
    // receiver must then notice by itself that the name no longer leads to the file it wrote.
    ASSERT_EQ(::rename((p.dst + "/x.n$t").c_str(), (p.dst + "/stolen").c_str()), 0);
    ASSERT_EQ(::rename((p.dst + "/other").c_str(), (p.dst + "/x.n$t").c_str()), 0);
    s.send("finished");
    StringMap status = s.readMap();
    EXPECT_EQ(status["status"], "error");
    EXPECT_EQ(status["failure_message"], EX_TR("The partial file was replaced while it was received."));
    EXPECT_FALSE(exists(p.dst + "/x"));
    // The foreign file is left where it was put: it is not the receiver's to install, and not its
    // to remove either.
    EXPECT_EQ(readAll(p.dst + "/x.n$t"), "OTHER BYTES");
}

namespace {

// A chain of folders "d" below top, made level by level with mkdirat (no
// long path), and removed the same way.
void makeChain(const std::string& top, int depth)
{
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < depth && fd >= 0; ++i) {
        ::mkdirat(fd, "d", 0755);
        // The next level is opened before the current one is closed, so the chain needs two
        // descriptors at most. At 7000 levels the path would be over 14000 bytes, more than
        // PATH_MAX lets a single call take.
        const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(fd);
        fd = next;
    }
    if (fd >= 0)
        ::close(fd);
}

void removeChain(const std::string& top)
{
    std::vector<int> levels{::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    // Opens down to the first level that is not there, keeping each descriptor; the failed open is
    // the last element and is dropped again. This holds as many descriptors as the chain has
    // levels, so the limit has to allow it.
    while (levels.back() >= 0)
        levels.push_back(::openat(levels.back(), "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    levels.pop_back();
    // Works from the deepest level up, since a folder must be empty to be removed; each goes by
    // its name in the parent's descriptor. The loop stops at index 1, so top itself stays.
    for (size_t i = levels.size(); i-- > 1;) {
        ::close(levels[i]);
        ::unlinkat(levels[i - 1], "d", AT_REMOVEDIR);
    }
    if (!levels.empty() && levels[0] >= 0)
        ::close(levels[0]);
}

}  // namespace

TEST(FtTransfer, ATreeDeeperThanTheWalksBoundIsReportedAndTheServingProcessLives)
{
    // About 7,000 levels a local user made in a share: "get files" and
    // "delete files" name the folder at the bound as one failed entry and
    // go on; nothing below it is walked, nothing above it removed.
    fttest::NoStartPause noPause;
    struct rlimit files {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    // Raises the soft limit to 20000 or to the hard limit if that is lower, as an ordinary process
    // may not go beyond it.
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 20000);
    ::setrlimit(RLIMIT_NOFILE, &files);  // each level of a walk holds a descriptor
    Pair p;
    const std::string top = p.mk("src/deep");
    writeAll(top + "/f", "ffff");
    makeChain(top, 7000);
    // Declared after the Pair and so destroyed before it: the chain is taken down level by level
    // before the temporary folder's own removal has to deal with it.
    struct Removal {
        std::string top;
        ~Removal() { removeChain(top); }
    } removal{top};
    // The path of the folder at the bound: top followed by "/d" once for each level a walk may go
    // down.
    std::string cut = top;
    for (int i = 0; i < AFileTransferService::kMaxWalkDepth; ++i)
        cut += "/d";

    HandReceiver r(p, StringMap{{"request", "get files"}, {"token", p.downloadToken()}, {"filenames", top}});
    ASSERT_TRUE(r.ok);
    std::vector<std::string> errors;
    int mkdirs = 0;
    int wants = 0;
    for (StringMap m = r.readMap(); !m.count("<eof>"); m = r.readMap()) {
        if (m["cmd"] == "error") {
            errors.push_back(m["src_filename"] + " " + m["failureReason"]);
        } else if (m["cmd"] == "mkdir") {
            ++mkdirs;
            r.sendMap({{"cmd", ""}});
        } else {
            ++wants;
            r.sendMap({{"cmd", "skip file"}, {"failureReason", "no"}});
        }
    }
    EXPECT_EQ(errors, std::vector<std::string>{cut + " " + EX_TR("The folder is nested too deeply to be sent.")});
    // top and the levels above the bound are offered as folders, kMaxWalkDepth of them together;
    // the folder at the bound comes as the error instead. The one file is top/f.
    EXPECT_EQ(mkdirs, AFileTransferService::kMaxWalkDepth);
    EXPECT_EQ(wants, 1);

    const std::string remove = p.remote->createSecurityToken(false, false, true, {p.src}, 600);
    fttest::Requester requester(p.router, p.remote->getListenerAddress());
    const auto lines =
        requester.lines(fttest::request({{"request", "delete files"}, {"token", remove}, {"paths", top}}));
    ASSERT_GE(lines.size(), 3u);
    // The deletion counts top, the kMaxWalkDepth levels below it and the file f, hence the + 2.
    // The folder at the bound is in the count because it is reported, as a failed entry.
    EXPECT_EQ(lines[0], std::to_string(AFileTransferService::kMaxWalkDepth + 2));
    EXPECT_EQ(field(lines.back(), "status"), "finished");
    std::vector<std::string> tooDeep;
    for (const std::string& line : lines)
        if (field(line, "failureReason") == "the folder is nested too deeply to be deleted")
            tooDeep.push_back(field(line, "path"));
    EXPECT_EQ(tooDeep, std::vector<std::string>{cut + "/"});
    EXPECT_FALSE(exists(top + "/f"));
    // The folders above the bound cannot go while what is below them stays, but the file beside
    // them can.
    EXPECT_TRUE(exists(top + "/d/d"));
}

namespace {

// A local user of another uid in a process of its own, exchanging two names
// in a folder it may write (renameat2 RENAME_EXCHANGE) until it is killed.
// The folder is reached by a descriptor opened before the uid changes.
struct ForeignExchanger {
    ForeignExchanger(int folderFd, const std::string& a, const std::string& b)
    {
        // The pipe tells the constructor that a first exchange has worked. If the child exits
        // early, its end closes and the read below returns 0 instead of 1, so started stays false
        // and nothing waits.
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0)
            return;
        pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            // Groups go before the user id: once the process is no longer root it may not change
            // them. With a group of root's left over, the child could reach more than a local user
            // does.
            if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                ::setresuid(65534, 65534, 65534) != 0)
                ::_exit(2);
            bool told = false;
            for (;;) {
                // Exchanges without a pause and reports the first success only. A failed call, as
                // while one of the names is missing, is simply tried again.
                if (::renameat2(folderFd, a.c_str(), folderFd, b.c_str(), RENAME_EXCHANGE) == 0 && !told) {
                    told = true;
                    (void)!::write(ready[1], "x", 1);
                    ::close(ready[1]);
                }
            }
        }
        ::close(ready[1]);
        char c = 0;
        // The parent has closed its own copy of the write end above; with that copy open, a child
        // that died would leave this read waiting.
        started = pid > 0 && ::read(ready[0], &c, 1) == 1;
        ::close(ready[0]);
    }
    // SIGKILL because the child's loop has no other end. After waitpid no further exchange can
    // happen, so the names then stand still.
    ~ForeignExchanger()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    pid_t pid = -1;
    bool started = false;
};

// Every request a representative may make of a shared file, tried while a
// local user exchanges it with a folder it cannot read (and with a link to
// that folder); what went wrong, as texts (a forked child reports them).
std::vector<std::string> shareAFileBesideAnExchangedFolder()
{
    // Failures are collected as texts and not as gtest checks, because this function also runs in
    // a forked child, whose check results the parent would not see.
    std::vector<std::string> failures;
    std::string where;  // the case being tried
    const auto fail = [&](const std::string& what) { failures.push_back(where + what); };
    fttest::NoStartPause noPause;
    Pair p;
    const std::string group = p.mk("group");
    ::chmod(group.c_str(), 0777);
    const std::string shared = group + "/f";
    writeAll(shared, "inside");
    const std::string hidden = p.mk("group/private");
    ::chmod(hidden.c_str(), 0700);
    writeAll(hidden + "/secret.txt", "SECRET BYTES");
    writeAll(hidden + "/victim", "keep");
    ::symlink(hidden.c_str(), (group + "/ln").c_str());
    writeAll(p.src + "/up.txt", "uploaded");
    // The folder under whatever name it has at the moment.
    const UniqueFd hiddenFd(::open(hidden.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Opened as root before the exchanging starts; the child inherits it and works on the names in
    // it.
    const UniqueFd groupFd(::open(group.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A path through the descriptor leads to the hidden folder under either of its names, so the
    // test can look into it while it is being moved about.
    const std::string hiddenNow = "/proc/self/fd/" + std::to_string(hiddenFd.get());
    const std::vector<std::string> hiddenNames = namesIn(hiddenNow);
    // The share is the file alone. What stands at its name for a moment, the folder or the link,
    // is not covered, whatever rights the token gives.
    const std::string token = p.remote->createSecurityToken(true, true, true, {shared}, 600);
    fttest::Requester requester(p.router, p.remote->getListenerAddress());
    const auto listing = [&](const std::string& path) {
        StringMap r{{"request", "get directory listing"}, {"token", token}};
        if (!path.empty())
            r["path"] = path;
        return requester.lines(fttest::request(r));
    };
    const auto transfer = [&](int32_t handle) {
        if (handle <= 0 || !p.local->waitEnded(handle))
            fail("a transfer did not start or end");
    };
    struct Case {
        const char* what;
        std::function<std::vector<std::string>()> attempt;
    };
    const Case cases[] = {
        {"a listing of the file", [&] { return listing(shared); }},
        {"the token's listing",
         [&] {
             // The file's row is the file's status or none, never a folder's.
             std::vector<std::string> lines = listing("");
             for (const std::string& line : lines)
                 if (field(line, "name") == shared && !field(line, "perms").empty() && field(line, "perms")[0] != '-')
                     fail("the file's row shows " + line);
             return lines;
         }},
        {"a listing below the file", [&] { return listing(shared + "/"); }},
        {"get files",
         [&] {
             transfer(p.local->startDownloadFiles({shared}, p.dst, p.remote->getListenerAddress(), token,
                                                  std::string(), StringMap(), false, true, false));
             return std::vector<std::string>();
         }},
        {"get files below the file",
         [&] {
             transfer(p.local->startDownloadFiles({shared + "/secret.txt"}, p.dst, p.remote->getListenerAddress(),
                                                  token, std::string(), StringMap(), false, true, false));
             return std::vector<std::string>();
         }},
        {"put files",
         [&] {
             transfer(p.local->startUploadFiles({p.src + "/up.txt"}, shared, p.remote->getListenerAddress(), token,
                                                std::string(), StringMap(), false, true, false));
             return std::vector<std::string>();
         }},
        {"mkdir below the file",
         [&] {
             return requester.payloads(
                 fttest::request({{"request", "mkdir"}, {"token", token}, {"path", shared + "/made"}}), 3000);
         }},
        {"delete files",
         [&] {
             return requester.lines(fttest::request(
                 {{"request", "delete files"}, {"token", token}, {"paths", shared + "/victim;" + shared}}));
         }},
    };
    // The file is exchanged first with the folder itself and then with a link to it: a check that
    // refuses links alone would pass the second and fail the first.
    for (const char* partner : {"private", "ln"}) {
        for (const Case& c : cases) {
            where = std::string(c.what) + " with " + partner + ": ";
            // Lives for one case; its destructor ends the child before the next case starts one of
            // its own.
            ForeignExchanger exchanger(groupFd.get(), "f", partner);
            if (!exchanger.started) {
                fail("the exchanging user did not start");
                return failures;
            }
            for (int i = 0; i < 60; ++i) {
                // Texts are searched for what could be known only from inside the folder: its
                // file's name, a removal of its victim, or something made in it.
                const std::vector<std::string> answers = c.attempt();
                for (const std::string& text : answers)
                    if (text.find("secret") != std::string::npos || text.find("victim\\;") != std::string::npos ||
                        text.find("made") != std::string::npos)
                        fail("answered " + text);
                if (readAll(hiddenNow + "/victim") != "keep") {
                    fail("the folder's victim changed, attempt " + std::to_string(i));
                    writeAll(hiddenNow + "/victim", "keep");
                }
                if (namesIn(hiddenNow) != hiddenNames) {
                    fail("the folder's names changed, attempt " + std::to_string(i));
                    struct stat st {};
                    // A link count of 0 means that the hidden folder itself was removed. There is
                    // nothing left to restore, so the run ends with the failures so far.
                    if (::fstat(hiddenFd.get(), &st) != 0 || st.st_nlink == 0)
                        return failures;
                    for (const std::string& name : namesIn(hiddenNow))
                        if (std::find(hiddenNames.begin(), hiddenNames.end(), name) == hiddenNames.end())
                            std::filesystem::remove_all(hiddenNow + name);
                    writeAll(hiddenNow + "/secret.txt", "SECRET BYTES");
                    writeAll(hiddenNow + "/victim", "keep");
                }
                // In the destination the names may not come from the folder, and a regular file
                // may hold nothing but the share's own "inside".
                for (const std::string& name : namesIn(p.dst)) {
                    if (name.find("secret") != std::string::npos || name.find("victim") != std::string::npos ||
                        (std::filesystem::is_regular_file(p.dst + name) && readAll(p.dst + name) != "inside"))
                        fail(name + " received");
                }
                std::filesystem::remove_all(p.dst);
                ::mkdir(p.dst.c_str(), 0755);
                // A deletion that found the file in its place removed it.
                struct stat st {};
                // The file's name is missing while the partner is there: the shared file was
                // deleted, which its token allows. It is written again, or the exchanges would go
                // on failing for the attempts that remain.
                if (::fstatat(groupFd.get(), "f", &st, AT_SYMLINK_NOFOLLOW) != 0 &&
                    ::fstatat(groupFd.get(), partner, &st, AT_SYMLINK_NOFOLLOW) == 0)
                    writeAll(shared, "inside");
            }
        }
        // Back in their places once the user stopped.
        struct stat st {};
        // The child may have been killed with the names exchanged. One more exchange puts the file
        // back before the next partner is tried.
        if (::fstatat(groupFd.get(), "f", &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
            ::renameat2(groupFd.get(), "f", groupFd.get(), partner, RENAME_EXCHANGE);
    }
    return failures;
}

}  // namespace

TEST(FtTransfer, ASharedFileAdmitsOnlyItselfWhileALocalUserExchangesItWithAFolder)
{
    // Changing to another uid needs root. Without it the test is skipped rather than run with a
    // user who owns everything.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a local user of another uid";
    for (const std::string& failure : shareAFileBesideAnExchangedFolder())
        ADD_FAILURE() << failure;
}

namespace {

// What body reports, run in a child whose kernel calls refuse openat2 (as a
// seccomp profile may), so that every open takes the walk of O_NOFOLLOW
// steps; a line for each failure, and one when the child could not run it.
std::vector<std::string> failuresWhereOpenat2IsRefused(const std::function<std::vector<std::string>()>& body)
{
    // The child's findings come back as text, one to a line, because its memory is not shared with
    // the parent.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return {"no pipe"};
    const pid_t pid = ::fork();
    if (pid < 0)
        return {"no child"};
    if (pid == 0) {
        ::close(report[0]);
        // Loads the system call's number and compares it with openat2: equal falls through to the
        // line that answers ENOSYS, anything else jumps over it to ALLOW. Threads started
        // afterwards have the filter too, so the engines made by body run under it.
        struct sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        struct sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
        std::string text;
        // no_new_privs has to be set first: without it, installing a filter needs a privilege. The
        // call to openat2 that follows proves the filter works, since a run without its effect
        // would only repeat the ordinary case.
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
            text = std::string("the seccomp filter was refused: ") + std::strerror(errno) + "\n";
        else if (::syscall(SYS_openat2, AT_FDCWD, "/", nullptr, 0) != -1 || errno != ENOSYS)
            text = "openat2 is still there\n";
        else
            for (const std::string& failure : body())
                text += failure + "\n";
        // A pipe may take less than was offered, so the rest is written in further turns. The
        // child then leaves by _exit, which runs none of the parent's exit handlers a second time.
        for (size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(report[1], text.data() + done, text.size() - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        ::_exit(0);
    }
    ::close(report[1]);
    std::string text;
    char buffer[4096];
    // Reads to the end before waiting for the child. The other way round, a child with more text
    // than the pipe holds would block in its write while the parent waited for it.
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    ::close(report[0]);
    int status = 0;
    std::vector<std::string> failures;
    // A child that crashed or was killed may have said nothing, so its status counts as a failure
    // of its own.
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        failures.push_back("the child ended with status " + std::to_string(status));
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        failures.push_back(line);
    return failures;
}

}  // namespace

TEST(FtTransfer, ASharedFileAdmitsOnlyItselfAlsoWhereOpenat2IsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a local user of another uid";
    for (const std::string& failure : failuresWhereOpenat2IsRefused(shareAFileBesideAnExchangedFolder))
        ADD_FAILURE() << failure;
}

// ---- a local user beside a share: partial files, links, renames ------------------
namespace {

// A local user of another uid makes path (O_EXCL, mode 0666) holding text in
// a folder it may write, reached by a descriptor opened before the uid
// changes (the folders above may be closed to it); 0 when it did.
int makeAsLocalUser(const std::string& path, const std::string& text)
{
    const size_t slash = path.rfind('/');
    // Opened as root, before the change of user; the child needs no rights on the folders above to
    // use it.
    const UniqueFd folder(::open(path.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const std::string last = path.substr(slash + 1);
    // Everything the child needs is prepared before the fork. The process has other threads, and a
    // lock one of them holds at that moment, such as the allocator's, would not be released in the
    // child.
    const char* name = last.c_str();
    const char* bytes = text.data();
    const size_t size = text.size();
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(2);
        const int fd = ::openat(folder.get(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0)
            ::_exit(3);
        // fchmod sets the mode again because the umask takes bits away from the one given to
        // openat. The exit codes tell the steps apart: 2 for the change of user, 3 for making the
        // file, 4 for its mode or bytes.
        if (::fchmod(fd, 0666) != 0 || ::write(fd, bytes, size) != static_cast<ssize_t>(size))
            ::_exit(4);
        ::_exit(0);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(FtTransfer, APartialFileALocalUserMadeFirstIsNeverWrittenOrInstalled)
{
    // A local user who may write in the upload's folder makes its partial
    // file before the receiver does: it is neither appended to nor moved
    // into place, and only that entry fails.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a local user of another uid";
    fttest::NoStartPause noPause;
    Pair p;
    ::chmod(p.dst.c_str(), 0777);
    const std::string injected = "INJECTED";
    {
        // Between "want file?" and "begin file", by a sender driven by hand.
        HandSender s(p, p.dst);
        ASSERT_TRUE(s.ok);
        const std::string body = pattern(20000, 3);
        ASSERT_EQ(s.want(p.dst + "/x", body).at("cmd"), "do want file");
        // The receiver has looked and found no partial file, and has not made its own yet. A name
        // that was free at the look must not be taken for free at the open.
        ASSERT_EQ(makeAsLocalUser(p.dst + "/x.n$t", injected), 0);
        s.sendMap({{"cmd", "begin file"}});
        s.bytes(body);
        s.send("finished");
        EXPECT_EQ(s.readMap()["status"], "error");
        EXPECT_EQ(readAll(p.dst + "/x.n$t"), injected);
        EXPECT_FALSE(exists(p.dst + "/x"));
        // The next entry is received as ever.
        ASSERT_EQ(s.want(p.dst + "/y", body).at("cmd"), "do want file");
        s.sendMap({{"cmd", "begin file"}});
        s.bytes(body);
        s.send("finished");
        EXPECT_EQ(s.readMap()["status"], "good");
        EXPECT_EQ(readAll(p.dst + "/y"), body);
    }
    // Before a real upload, a partial file that would resume it (its tag is
    // the source's size and time, which anyone may know).
    const std::string body = pattern(50000, 4);
    writeAll(p.src + "/z", body);
    struct stat source {};
    ASSERT_EQ(::stat((p.src + "/z").c_str(), &source), 0);
    // Looks just like a partial file of this source: enough bytes, then the trailer with the right
    // size and time. A receiver that trusted the tag alone would resume from it and install the
    // foreign bytes at its start.
    const std::string partial =
        injected + pattern(20000, 5) + paddedTrailer(resumeTag(static_cast<int64_t>(body.size()), source.st_mtim.tv_sec));
    const std::string elsewhere = p.mk("elsewhere") + "/victim";
    struct Case {
        const char* what;
        std::function<bool()> make;
    };
    // The first is owned by another user. The second is the process's own but has two links, so
    // writing to it would change the file elsewhere; both must be turned down.
    const Case cases[] = {
        {"the local user's own file", [&] { return makeAsLocalUser(p.dst + "/z.n$t", partial) == 0; }},
        {"a second link of another file",
         [&] {
             writeAll(elsewhere, partial);
             return ::link(elsewhere.c_str(), (p.dst + "/z.n$t").c_str()) == 0;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.make());
        std::string reason;
        bool errors = false;
        const int32_t h = p.put({p.src + "/z"}, p.dst);
        ASSERT_GT(h, 0);
        ASSERT_TRUE(p.local->waitEnded(h, &reason, &errors));
        EXPECT_TRUE(errors);
        EXPECT_FALSE(exists(p.dst + "/z"));
        // The foreign file is unchanged and still there; the test removes it itself, to free the
        // name for the next case.
        EXPECT_EQ(readAll(p.dst + "/z.n$t"), partial);
        ::unlink((p.dst + "/z.n$t").c_str());
    }
    EXPECT_EQ(readAll(elsewhere), partial);
}

TEST(FtTransfer, APartialFileExchangedAsItIsInstalledIsNotReportedGood)
{
    // The partial file is exchanged for another file between the
    // receiver's look at it and the rename that installs it.
    Pair p;
    writeAll(p.dst + "/other", "OTHER BYTES");
    HandSender s(p, p.dst);
    ASSERT_TRUE(s.ok);
    const std::string body = pattern(5000, 9);
    ASSERT_TRUE(s.allButFinished(p.dst + "/x", body));
    const std::string partial = p.dst + "/x.n$t";
    const std::string other = p.dst + "/other";
    std::atomic<int> exchanged{0};
    // The engine calls this right before the rename that installs the file, a gap too short to hit
    // from outside. It is set for the whole process, so it is taken off again as soon as the
    // status has come.
    setBeforeInstallSeam([&] {
        if (::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE) == 0)
            exchanged.fetch_add(1);
    });
    s.send("finished");
    StringMap status = s.readMap();
    setBeforeInstallSeam(nullptr);
    EXPECT_EQ(exchanged.load(), 1);
    EXPECT_EQ(status["status"], "error");
    EXPECT_EQ(status["failure_message"], EX_TR("The partial file was replaced while it was received."));
    // The exchange put the received bytes at the other file's name, and there they are found
    // whole. The rename moved whatever had the partial file's name, so the receiver has to look
    // again after it to know that this was not its file.
    EXPECT_EQ(readAll(other), body);
}

namespace {

// A folder a deletion has expanded, and one an upload has made, replaced by
// a link to a folder beside it (root's) before what lies in it is removed or
// written; what went wrong, as texts.
std::vector<std::string> aLinkInPlaceOfAFolder()
{
    std::vector<std::string> failures;
    fttest::NoStartPause noPause;
    Pair p;
    const std::string share = p.mk("src/share");
    p.mk("src/share/d");
    writeAll(share + "/d/victim", "d's");
    p.mk("src/share/protected");
    // Holds a file of the same name as d does, so a deletion that followed the link would find and
    // remove it.
    writeAll(share + "/protected/victim", "keep");
    const std::string token = p.remote->createSecurityToken(false, false, true, {share}, 600);
    // Called when the deletion knows what it will remove and has removed nothing yet. The folder
    // moves aside and a link to its neighbour takes the name.
    p.remote->onDeleteStart = [&] {
        if (::rename((share + "/d").c_str(), (share + "/d.away").c_str()) != 0 ||
            ::symlink("protected", (share + "/d").c_str()) != 0)
            failures.push_back("the folder was not replaced");
    };
    fttest::Requester requester(p.router, p.remote->getListenerAddress());
    const std::vector<std::string> lines =
        requester.lines(fttest::request({{"request", "delete files"}, {"token", token}, {"paths", share + "/d"}}));
    p.remote->onDeleteStart = nullptr;
    if (readAll(share + "/protected/victim") != "keep")
        failures.push_back("the deletion removed protected/victim");
    // The entry has to be reported as failed as well: a deletion that left the file alone but
    // called it deleted would be wrong too.
    bool named = false;
    for (const std::string& line : lines)
        named = named || (field(line, "path") == share + "/d/victim" && !field(line, "failureReason").empty());
    if (!named)
        failures.push_back("d/victim was not named as failed");

    p.mk("dst/protected");
    // The neighbour has a folder "in", like the one the upload makes, so the path a/in/x could be
    // resolved through the link all the way down.
    p.mk("dst/protected/in");
    HandSender s(p, p.dst);
    if (!s.ok)
        return {"the sender did not start"};
    for (const char* folder : {"/a/", "/a/in/"}) {
        s.sendMap({{"cmd", "mkdir"}, {"path", p.dst + folder}});
        if (s.readMap()["cmd"] != "")
            failures.push_back(std::string("no ") + folder);
    }
    if (::rename((p.dst + "/a").c_str(), (p.dst + "/a.away").c_str()) != 0 ||
        ::symlink("protected", (p.dst + "/a").c_str()) != 0)
        failures.push_back("the upload's folder was not replaced");
    StringMap answer = s.want(p.dst + "/a/in/x", "upload");
    if (answer["cmd"] != "skip file") {
        failures.push_back("the upload was taken into protected/in: " + mapToEscapedString(answer));
        // Declines the file the receiver took on, so that it is not left waiting for bytes while
        // the next checks run.
        s.sendMap({{"cmd", "skip file"}, {"failureReason", "no"}});
    }
    if (exists(p.dst + "/protected/in/x") || exists(p.dst + "/protected/in/x.n$t"))
        failures.push_back("protected/in/x was written");
    return failures;
}

}  // namespace

// Run once as the kernel is and once with openat2 refused, because the engine then opens paths by
// another method, step by step with O_NOFOLLOW, which has to hold as well. The prefix tells which
// of the two failed.
TEST(FtTransfer, ALinkInPlaceOfAFolderIsNeverFollowedBeneathAShare)
{
    for (const std::string& failure : aLinkInPlaceOfAFolder())
        ADD_FAILURE() << "openat2: " << failure;
    for (const std::string& failure : failuresWhereOpenat2IsRefused(aLinkInPlaceOfAFolder))
        ADD_FAILURE() << "walk: " << failure;
}

// ---- a folder renamed in place of one a deletion expanded or an upload made --------
namespace {

// A local user of another uid makes each rename in turn in a folder it may
// write, reached by a descriptor opened before the uid changes; 0 when every
// one was made.
int renameAsLocalUser(int folderFd, const std::vector<std::pair<std::string, std::string>>& renames)
{
    // The renames run in the order given and stop at the first that fails, so moving a folder away
    // and another to its name is one call. Exit code 3 stands for a failed rename, 2 for the
    // change of user.
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(2);
        for (const auto& rename : renames)
            if (::renameat(folderFd, rename.first.c_str(), folderFd, rename.second.c_str()) != 0)
                ::_exit(3);
        ::_exit(0);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Gives the tree to a user, and to the group of the same number. A link is changed itself and not
// the file it leads to.
void chownTree(const std::string& top, uid_t uid)
{
    ::lchown(top.c_str(), uid, uid);
    for (const auto& e : std::filesystem::recursive_directory_iterator(top))
        ::lchown(e.path().c_str(), uid, uid);
}

// In a share that is not sticky, a local user renames its folder, which a
// deletion has expanded (or an upload has made), away and root's folder
// beside it, holding the same names, to its name before what lies in it is
// removed or written; what went wrong, as texts.
std::vector<std::string> aFolderRenamedInPlace()
{
    std::vector<std::string> failures;
    const auto fail = [&](const std::string& what) { failures.push_back(what); };
    fttest::NoStartPause noPause;
    Pair p;
    const std::string share = p.mk("src/share");
    ::chmod(share.c_str(), 0777);
    const UniqueFd shareFd(::open(share.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const std::string token = p.remote->createSecurityToken(false, false, true, {share}, 600);
    fttest::Requester requester(p.router, p.remote->getListenerAddress());
    // Root's folder holds the names the user's held, or nothing (its removal
    // would succeed).
    for (const bool empty : {false, true}) {
        // The second round uses names of its own, so what the first left behind does not matter.
        const std::string mine = empty ? "mine2" : "mine";
        const std::string root = empty ? "protected2" : "protected";
        const std::string where = mine + ": ";
        for (const std::string& folder : {mine, root}) {
            p.mk("src/share/" + folder);
            if (folder == root && empty)
                continue;
            p.mk("src/share/" + folder + "/sub");
            // Each file holds its folder's first name. After the renames the contents still tell
            // which folder it was, whatever it is called by then.
            writeAll(share + "/" + folder + "/victim", folder);
            writeAll(share + "/" + folder + "/sub/deep", folder);
        }
        // The deletable folder belongs to the local user and the one beside it stays root's; the
        // share is not sticky, so that user may rename both.
        chownTree(share + "/" + mine, 65534);
        p.remote->onDeleteStart = [&] {
            // Both renames happen between expansion and removal. The paths the deletion remembers
            // now lead into root's folder, where the same names exist.
            if (renameAsLocalUser(shareFd.get(), {{mine, mine + ".away"}, {root, mine}}) != 0)
                fail(where + "the local user did not rename the folders");
        };
        const std::vector<std::string> lines = requester.lines(
            fttest::request({{"request", "delete files"}, {"token", token}, {"paths", share + "/" + mine}}));
        p.remote->onDeleteStart = nullptr;
        // Root's folder must stand at the name and be as full or as empty as it was. An empty one
        // is the sharper test, since its removal would simply succeed.
        if (!exists(share + "/" + mine) || namesIn(share + "/" + mine).empty() != empty ||
            (!empty && (readAll(share + "/" + mine + "/victim") != root ||
                        readAll(share + "/" + mine + "/sub/deep") != root)))
            fail(where + "the deletion removed in root's folder");
        if (readAll(share + "/" + mine + ".away/victim") != mine ||
            readAll(share + "/" + mine + ".away/sub/deep") != mine)
            fail(where + "the deletion removed in the renamed folder");
        // Three entries below the folder and the folder itself, each refused.
        size_t refused = 0;
        for (const std::string& line : lines) {
            if (field(line, "status") != "deleted")
                continue;
            if (field(line, "failureReason") == "permission denied by administrator")
                ++refused;
            else
                fail(where + "answered " + line);
        }
        // sub, sub/deep and victim below the folder, and the folder itself: four entries, and each
        // is refused in both rounds, since the folder that was expanded is no longer at the name.
        if (refused != 4)
            fail(where + "refused " + std::to_string(refused) + " entries of 4");
    }

    ::chmod(p.dst.c_str(), 0777);
    p.mk("dst/protected");
    p.mk("dst/protected/in");
    const std::string keep = pattern(3000, 11);
    writeAll(p.dst + "/protected/x", keep);
    const UniqueFd dstFd(::open(p.dst.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    HandSender s(p, p.dst);
    if (!s.ok)
        return {"the sender did not start"};
    s.sendMap({{"cmd", "mkdir"}, {"path", p.dst + "/sub/"}});
    if (s.readMap()["cmd"] != "")
        fail("no sub");
    // The upload made "sub"; now root's "protected" has that name and the upload's own folder is
    // "sub.away". Files meant for the one must not land in the other.
    if (renameAsLocalUser(dstFd.get(), {{"sub", "sub.away"}, {"protected", "sub"}}) != 0)
        fail("the local user did not rename the upload's folder");
    // The folder itself, made again, is not root's.
    s.sendMap({{"cmd", "mkdir"}, {"path", p.dst + "/sub/"}});
    // The name exists, which alone would make a mkdir harmless. It is refused because the folder
    // there is not the one this upload made.
    StringMap again = s.readMap();
    if (again["cmd"] != "error" || again["failureReason"] != "permission denied by administrator")
        fail("mkdir of the replaced folder answered " + mapToEscapedString(again));
    // Below the folder the upload made, and below a name within it.
    for (const std::string& dest : {p.dst + "/sub/x", p.dst + "/sub/in/x"}) {
        StringMap answer = s.want(dest, "upload");
        if (answer["cmd"] != "skip file" || answer["failureReason"] != EX_TR("Permission denied by administrator")) {
            fail("the upload was offered " + dest + ": " + mapToEscapedString(answer));
            if (answer["cmd"] == "do want file")
                s.sendMap({{"cmd", "skip file"}, {"failureReason", "no"}});
        }
    }
    s.sendMap({{"cmd", "mkdir"}, {"path", p.dst + "/sub/made/"}});
    StringMap made = s.readMap();
    if (made["cmd"] != "error" || made["failureReason"] != "permission denied by administrator")
        fail("mkdir below the replaced folder answered " + mapToEscapedString(made));
    // x still holds root's bytes and no partial file lies beside it, so the refusal came before
    // anything was opened for writing.
    if (readAll(p.dst + "/sub/x") != keep || exists(p.dst + "/sub/x.n$t") || exists(p.dst + "/sub/in/x") ||
        exists(p.dst + "/sub/in/x.n$t") || exists(p.dst + "/sub/made"))
        fail("root's folder was written");
    // A folder made afterwards takes its files as ever.
    s.sendMap({{"cmd", "mkdir"}, {"path", p.dst + "/later/"}});
    // The file is offered only when the mkdir was accepted, as || stops at the first failure. It
    // shows that one replaced folder does not spoil the rest of the upload.
    if (s.readMap()["cmd"] != "" || s.want(p.dst + "/later/y", "later")["cmd"] != "do want file") {
        fail("the next folder was refused");
        return failures;
    }
    s.sendMap({{"cmd", "begin file"}});
    s.bytes("later");
    s.send("finished");
    if (s.readMap()["status"] != "good" || readAll(p.dst + "/later/y") != "later")
        fail("the next file was not received");
    return failures;
}

}  // namespace

TEST(FtTransfer, AFolderRenamedInPlaceOfOneADeletionExpandedOrAnUploadMadeIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a local user of another uid";
    for (const std::string& failure : aFolderRenamedInPlace())
        ADD_FAILURE() << "openat2: " << failure;
    for (const std::string& failure : failuresWhereOpenat2IsRefused(aFolderRenamedInPlace))
        ADD_FAILURE() << "walk: " << failure;
}

// ---- a declined overwrite beside a partial file that is not the writer's ---------
TEST(FtTransfer, AFolderTheUploadMakesAgainAfterItWentTakesTheFilesBelowIt)
{
    // The upload's folder (with a folder below it) goes while the upload
    // runs; the upload's next "mkdir" of it makes it again, and the files
    // below arrive. Another folder someone put at its name is found, not
    // made, and is still refused.
    enum class Gone { kRemoved, kRenamedAway, kAnotherMadeInItsPlace };
    // taken says whether the upload may go on below the folder: yes where its name was free and
    // the upload makes it again, no where somebody else's folder was found there.
    struct Row {
        const char* what;
        Gone gone;
        bool taken;
    };
    const std::vector<Row> rows = {
        {"removed", Gone::kRemoved, true},
        {"renamed away", Gone::kRenamedAway, true},
        {"another folder put at its name", Gone::kAnotherMadeInItsPlace, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fttest::NoStartPause noPause;
        Pair p;
        HandSender s(p, p.dst);
        ASSERT_TRUE(s.ok);
        // One file from the offer to the status; false at any other answer than the expected one,
        // so the caller can check a whole file in one line.
        const auto receive = [&](const std::string& dest, const std::string& body) {
            if (s.want(dest, body)["cmd"] != "do want file")
                return false;
            s.sendMap({{"cmd", "begin file"}});
            s.bytes(body);
            s.send("finished");
            return s.readMap()["status"] == "good";
        };
        const auto mkdir = [&](const std::string& folder) {
            s.sendMap({{"cmd", "mkdir"}, {"path", p.dst + folder}});
            return s.readMap();
        };
        EXPECT_EQ(mkdir("/tree/")["cmd"], "");
        EXPECT_EQ(mkdir("/tree/sub/")["cmd"], "");
        // A file is received before the folder goes, so the receiver has really worked in it and
        // may remember it.
        EXPECT_TRUE(receive(p.dst + "/tree/sub/first", "first"));
        if (row.gone == Gone::kRenamedAway) {
            ASSERT_EQ(::rename((p.dst + "/tree").c_str(), (p.dst + "/tree.away").c_str()), 0);
        } else {
            // Another folder, made while the upload's was there (so not of
            // its inode number), renamed to its name.
            if (row.gone == Gone::kAnotherMadeInItsPlace) {
                // Made while the old folder exists, so the two cannot share an inode number. A
                // folder made after the removal might be given the old number and pass for the one
                // that went.
                ASSERT_EQ(::mkdir((p.dst + "/other").c_str(), 0755), 0);
            }
            std::filesystem::remove_all(p.dst + "/tree");
            if (row.gone == Gone::kAnotherMadeInItsPlace) {
                ASSERT_EQ(::rename((p.dst + "/other").c_str(), (p.dst + "/tree").c_str()), 0);
            }
        }
        const StringMap again = mkdir("/tree/");
        if (!row.taken) {
            EXPECT_EQ(again.count("cmd") ? again.at("cmd") : "", "error");
            EXPECT_EQ(again.count("failureReason") ? again.at("failureReason") : "",
                      "permission denied by administrator");
            StringMap answer = s.want(p.dst + "/tree/x", "x");
            EXPECT_EQ(answer["cmd"], "skip file");
            if (answer["cmd"] == "do want file")
                s.sendMap({{"cmd", "skip file"}, {"failureReason", "no"}});
            EXPECT_FALSE(exists(p.dst + "/tree/x"));
            continue;
        }
        EXPECT_EQ(again.count("cmd") ? again.at("cmd") : "<none>", "") << mapToEscapedString(again);
        // The folder below went with its parent and must be made again too; what the receiver knew
        // of the old one may not stand in the way.
        EXPECT_EQ(mkdir("/tree/sub/")["cmd"], "");
        EXPECT_TRUE(receive(p.dst + "/tree/a", "alpha"));
        EXPECT_TRUE(receive(p.dst + "/tree/sub/b", "beta"));
        EXPECT_EQ(readAll(p.dst + "/tree/a"), "alpha");
        EXPECT_EQ(readAll(p.dst + "/tree/sub/b"), "beta");
    }
}

TEST(FtTransfer, ADeclinedOverwriteRemovesOnlyThePartialFileThatIsTheWriters)
{
    // Each destination exists; beside it a partial file of the local user's,
    // a second link of root's file elsewhere, or one the writer left (root's,
    // one link). Only the last is removed when the overwrite is declined.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a local user of another uid";
    struct Case {
        const char* what;
        mode_t folder;
        int answer;  // "no", or "no to all"
    };
    const Case cases[] = {
        {"no, sticky", 01777, 3}, {"no to all, sticky", 01777, 4},
        {"no, not sticky", 0777, 3}, {"no to all, not sticky", 0777, 4},
    };
    // Runs with and without the sticky bit on the folder, and with an answer for one file and for
    // all, since a declined file passes the clean-up in each of these ways.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fttest::NoStartPause noPause;
        Pair p;
        ::chmod(p.dst.c_str(), c.folder);
        std::vector<std::string> files;
        for (const char* name : {"theirs", "linked", "own"}) {
            writeAll(p.src + "/" + name, "new bytes");
            writeAll(p.dst + "/" + name, "old");
            files.push_back(p.src + "/" + name);
        }
        // Three partial files beside three destinations: one of another user, one that is a second
        // link of a file elsewhere, and one owned by this process with a single link. The last is
        // the kind a receiver leaves, and the one that may go.
        ASSERT_EQ(makeAsLocalUser(p.dst + "/theirs.n$t", "the user's"), 0);
        const std::string elsewhere = p.mk("elsewhere") + "/kept";
        writeAll(elsewhere, "linked");
        ASSERT_EQ(::link(elsewhere.c_str(), (p.dst + "/linked.n$t").c_str()), 0);
        writeAll(p.dst + "/own.n$t", "left by the writer");
        p.local->answer = c.answer;
        std::string reason;
        const int32_t h = p.get(files, p.dst);
        ASSERT_GT(h, 0);
        ASSERT_TRUE(p.local->waitEnded(h, &reason));
        EXPECT_EQ(reason, "finished");
        // Answer 4 holds for the rest of the transfer, so three files bring one prompt; answer 3
        // is asked for each of the three.
        EXPECT_EQ(p.local->prompts.load(), c.answer == 4 ? 1 : 3);
        for (const FileEnd& end : p.local->fileEnds(false))
            EXPECT_EQ(end.reason, "skipped") << end.detail;
        for (const char* name : {"theirs", "linked", "own"})
            EXPECT_EQ(readAll(p.dst + "/" + name), "old") << name;
        EXPECT_EQ(readAll(p.dst + "/theirs.n$t"), "the user's");
        EXPECT_EQ(readAll(p.dst + "/linked.n$t"), "linked");
        EXPECT_EQ(readAll(elsewhere), "linked");
        EXPECT_FALSE(exists(p.dst + "/own.n$t"));
    }
}

// ---- another file at a shared file's name ------------------------------------------
namespace {

// A shared file "f" and, beside it, root's 0600 key, which whoever may
// rename in the folder can put at the shared file's name.
struct SharedFileAndKey {
    std::string shared;
    std::string key;
    std::string token;
    SharedFileAndKey(Pair& p, bool download) : shared(p.src + "/f"), key(p.src + "/secret.key")
    {
        writeAll(shared, "inside");
        // The token is made while the original file has the name, and stands for that file. The
        // flag decides whether it may also download; deleting is allowed in both uses, so a
        // refusal later is not for want of that right.
        token = p.remote->createSecurityToken(download, false, true, {shared}, 600);
        writeAll(key, "SECRET KEY");
        ::chmod(key.c_str(), 0600);
    }
    // The rename replaces the shared file: afterwards its name leads to the key and the file the
    // token was made for is gone from the folder.
    bool renameKeyOntoTheShare() const { return ::rename(key.c_str(), shared.c_str()) == 0; }
};

}  // namespace

TEST(FtTransfer, AnotherFileAtASharedFilesNameAddsNothingToTheTotals)
{
    // Root's 0600 key renamed to a shared file's name before the request: its
    // size is in no count, total or entry a representative reads.
    fttest::NoStartPause noPause;
    Pair p;
    const SharedFileAndKey files(p, true);
    const std::string& shared = files.shared;
    const std::string& token = files.token;
    ASSERT_TRUE(files.renameKeyOntoTheShare());

    HandReceiver r(p, StringMap{{"request", "get files"}, {"token", token}, {"filenames", shared}});
    ASSERT_TRUE(r.ok);
    // Even the size would tell something about the key, so a refused file adds nothing to the
    // opening: 0 entries and 0 bytes.
    EXPECT_EQ(r.count, "0");
    EXPECT_EQ(r.total, "0");
    std::vector<std::string> commands;
    for (StringMap m = r.readMap(); !m.count("<eof>"); m = r.readMap()) {
        commands.push_back(m["cmd"] + ": " + m["failureReason"]);
        if (m["cmd"] != "error")
            r.sendMap({{"cmd", "skip file"}, {"failureReason", "no"}});
    }
    EXPECT_EQ(commands, std::vector<std::string>{"error: " + EX_TR("Permission denied by administrator")});

    fttest::Requester requester(p.router, p.remote->getListenerAddress());
    const std::vector<std::string> lines =
        requester.lines(fttest::request({{"request", "delete files"}, {"token", token}, {"paths", shared}}));
    // A deletion answers with the count, the total of bytes, a line for each entry and a last
    // status line, so one entry makes four lines. The entry is counted, but its size reads 0 and
    // not the key's 10 bytes.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "1");
    EXPECT_EQ(lines[1], "0");
    EXPECT_EQ(field(lines[2], "fileSize"), "0");
    EXPECT_EQ(field(lines[2], "failureReason"), "permission denied by administrator");
    EXPECT_EQ(readAll(shared), "SECRET KEY");
}

TEST(FtTransfer, AnotherFileRenamedToASharedFilesNameAfterTheExpansionIsNotDeleted)
{
    // The deletion saw the shared file; root's 0600 key is renamed to its
    // name before the removal.
    fttest::NoStartPause noPause;
    Pair p;
    const SharedFileAndKey files(p, false);
    const std::string& shared = files.shared;
    const std::string& token = files.token;
    std::atomic<bool> renamed{false};
    // Here the expansion has seen the right file, so the total below is the 6 bytes of "inside".
    // The check at the removal has to be a second one, on the file that is there by then.
    p.remote->onDeleteStart = [&] { renamed = files.renameKeyOntoTheShare(); };
    fttest::Requester requester(p.router, p.remote->getListenerAddress());
    const std::vector<std::string> lines =
        requester.lines(fttest::request({{"request", "delete files"}, {"token", token}, {"paths", shared}}));
    p.remote->onDeleteStart = nullptr;
    ASSERT_TRUE(renamed.load());
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1], "6");
    EXPECT_EQ(field(lines[2], "failureReason"), "permission denied by administrator");
    EXPECT_EQ(readAll(shared), "SECRET KEY");
}

TEST(FtTransfer, AnotherFileRenamedToASharedFilesNameIsNotTheShare)
{
    // Whoever may rename in a shared file's folder puts another file (root's
    // 0600 key) at its name: it is not sent, listed or deleted as the share.
    fttest::NoStartPause noPause;
    Pair p;
    const SharedFileAndKey files(p, true);
    const std::string& shared = files.shared;
    const std::string& token = files.token;
    ASSERT_TRUE(files.renameKeyOntoTheShare());

    std::string reason;
    bool errors = false;
    // The first of three uses of the same token: a download, a listing and a deletion. Each looks
    // the name up by itself, so each has to notice the other file.
    const int32_t h = p.local->startDownloadFiles({shared}, p.dst, p.remote->getListenerAddress(), token,
                                                  std::string(), StringMap(), false, true, false);
    ASSERT_GT(h, 0);
    ASSERT_TRUE(p.local->waitEnded(h, &reason, &errors));
    EXPECT_TRUE(errors);
    EXPECT_FALSE(exists(p.dst + "/f"));
    std::vector<std::string> details;
    for (const FileEnd& end : p.local->fileEnds(false))
        details.push_back(end.detail);
    EXPECT_EQ(details, std::vector<std::string>{EX_TR("Permission denied by administrator")});

    fttest::Requester requester(p.router, p.remote->getListenerAddress());
    for (const std::string& line :
         requester.lines(fttest::request({{"request", "get directory listing"}, {"token", token}})))
        if (field(line, "name") == shared) {
            // The row may be there, because the token names the path, but without the permissions
            // of the file that now stands at it.
            EXPECT_EQ(field(line, "perms"), "") << line;
        }
    const std::vector<std::string> lines =
        requester.lines(fttest::request({{"request", "delete files"}, {"token", token}, {"paths", shared}}));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(field(lines[2], "failureReason"), "permission denied by administrator");
    EXPECT_EQ(readAll(shared), "SECRET KEY");
}

namespace {

// Open descriptors of this process now.
int openDescriptors()
{
    int n = 0;
    // Counts one more than are open otherwise, since reading the folder needs a descriptor too.
    // The callers add a wide margin, so this does not matter to them.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

// The soft descriptor limit set while it lives.
struct DescriptorLimit {
    // Lowers the soft limit alone, which an ordinary process may raise again later. It holds for
    // the whole process, so for both engines and the test itself; descriptors already open stay
    // open.
    explicit DescriptorLimit(rlim_t soft)
    {
        ::getrlimit(RLIMIT_NOFILE, &saved);
        struct rlimit low = saved;
        low.rlim_cur = std::min(soft, saved.rlim_max);
        ok = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved); }
    struct rlimit saved {};
    bool ok = false;
};

// Whether every regular file below src (as paths below it) arrived in dst.
std::vector<std::string> missingFiles(const std::string& src, const std::string& dst)
{
    std::vector<std::string> missing;
    for (const auto& e : std::filesystem::recursive_directory_iterator(src)) {
        if (!e.is_regular_file())
            continue;
        // Compares by the path below src and looks for the name alone; the contents are not read.
        const std::string below = e.path().string().substr(src.size());
        if (!exists(dst + below))
            missing.push_back(below);
    }
    return missing;
}

}  // namespace

TEST(FtTransfer, AFolderAWalkCannotOpenIsAFailedEntry)
{
    // Descriptors run out part of the way down a tree: "get files" and
    // "delete files" name the folder they could not open, never end
    // without errors while files are missing or left.
    fttest::NoStartPause noPause;
    Pair p;
    const std::string top = p.mk("src/deep");
    writeAll(top + "/f", "ffff");
    // 150 levels against the 60 spare descriptors set below: a walk that keeps one open for each
    // level runs out on its way down.
    makeChain(top, 150);
    std::string bottom = top;
    for (int i = 0; i < 150; ++i)
        bottom += "/d";
    writeAll(bottom + "/end", "end");
    struct Removal {
        std::string top;
        ~Removal() { removeChain(top); }
    } removal{top};
    const std::string emfile = errnoText(EMFILE);

    std::string reason;
    bool errors = false;
    {
        // Set after the Pair and the tree are up and counted from what is open now, so the walk
        // meets the limit and not the setup. The scope lifts it before the results are read, which
        // takes descriptors too.
        DescriptorLimit limit(static_cast<rlim_t>(openDescriptors() + 60));
        ASSERT_TRUE(limit.ok);
        const int32_t h = p.get({top}, p.dst);
        ASSERT_GT(h, 0);
        ASSERT_TRUE(p.local->waitEnded(h, &reason, &errors));
    }
    EXPECT_TRUE(errors);
    EXPECT_FALSE(missingFiles(top, p.dst + "/deep").empty());
    std::vector<std::string> named;
    for (const FileEnd& end : p.local->fileEnds(false))
        if (end.detail.find(emfile) != std::string::npos)
            named.push_back(end.detail);
    // Exactly one entry gives the reason: the folder at which the walk ran out. What lies below it
    // was not seen and cannot be named, so this entry is what tells the requester that files are
    // missing.
    EXPECT_EQ(named.size(), 1u) << joinEscaped(named, ';');

    const std::string remove = p.remote->createSecurityToken(false, false, true, {p.src}, 600);
    fttest::Requester requester(p.router, p.remote->getListenerAddress());
    std::vector<std::string> lines;
    {
        DescriptorLimit limit(static_cast<rlim_t>(openDescriptors() + 60));
        ASSERT_TRUE(limit.ok);
        lines = requester.lines(fttest::request({{"request", "delete files"}, {"token", remove}, {"paths", top}}));
    }
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(field(lines.back(), "status"), "finished");
    size_t cannotOpen = 0;
    for (const std::string& line : lines)
        cannotOpen += field(line, "failureReason") == emfile ? 1 : 0;
    EXPECT_EQ(cannotOpen, 1u);
    // The file below the folder that could not be opened is still there. The deletion must leave
    // it, and say so by the failed entry counted above.
    EXPECT_TRUE(exists(bottom + "/end"));
}

TEST(FtTransfer, DeepWalksAtOnceShareABoundedNumberOfDescriptors)
{
    // Six downloads of deep trees at once under a limit that two walks fit
    // in, but not six: every file arrives.
    fttest::NoStartPause noPause;
    Pair p;
    constexpr int kTrees = 6;
    constexpr int kDepth = 200;
    std::vector<std::string> tops;
    for (int t = 0; t < kTrees; ++t) {
        tops.push_back(p.mk("src/t" + std::to_string(t)));
        writeAll(tops.back() + "/top", "top");
        makeChain(tops.back(), kDepth);
        std::string bottom = tops.back();
        for (int i = 0; i < kDepth; ++i)
            bottom += "/d";
        writeAll(bottom + "/end", "end");
        // Each download has a destination folder of its own, so the six do not meet in the same
        // names and the limit is what they compete for.
        p.mk("dst/" + std::to_string(t));
    }
    struct Removal {
        std::vector<std::string> tops;
        ~Removal()
        {
            for (const std::string& top : tops)
                removeChain(top);
        }
    } removal{tops};
    std::vector<int32_t> handles;
    {
        // The walks at once (a descriptor a level and a few more each) and
        // room for the rest: far from what all six walks at once hold.
        static_assert(WalkSlot::kWalksAtOnce * 3 <= kTrees);
        // Room for the walks allowed at once, a descriptor for each possible level and 8 more,
        // plus 100 for streams and files. The assertion above it keeps the test meaningful: were
        // more walks let through at once, six trees would no longer exceed the allowance.
        const int walks = WalkSlot::kWalksAtOnce * (AFileTransferService::kMaxWalkDepth + 8);
        DescriptorLimit limit(static_cast<rlim_t>(openDescriptors() + walks + 100));
        ASSERT_TRUE(limit.ok);
        for (int t = 0; t < kTrees; ++t)
            handles.push_back(p.get({tops[t]}, p.dst + "/" + std::to_string(t)));
        // The waits are inside the scope of the limit, so it holds until the last download has
        // ended.
        for (int32_t h : handles) {
            std::string reason;
            bool errors = true;
            ASSERT_GT(h, 0);
            ASSERT_TRUE(p.local->waitEnded(h, &reason, &errors));
            EXPECT_FALSE(errors) << h;
        }
    }
    for (int t = 0; t < kTrees; ++t)
        EXPECT_EQ(missingFiles(tops[t], p.dst + "/" + std::to_string(t) + "/t" + std::to_string(t)),
                  std::vector<std::string>{})
            << t;
}

namespace {

// Removes everything below dirFd, depth first, through descriptors only.
void removeBelow(int dirFd)
{
    // closedir also closes the descriptor it was given, so the folder is read through a copy and
    // dirFd stays usable for the removals.
    DIR* dir = ::fdopendir(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
    if (dir == nullptr)
        return;
    // The names are collected before the first removal, as changing a folder while reading it may
    // make entries appear twice or not at all.
    std::vector<std::string> names;
    while (dirent* d = ::readdir(dir))
        if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0)
            names.push_back(d->d_name);
    ::closedir(dir);
    for (const std::string& name : names) {
        // Tries the name as a file first; on a folder this fails, and the folder is then emptied
        // and removed. O_NOFOLLOW on the way down keeps the removal inside the tree.
        if (::unlinkat(dirFd, name.c_str(), 0) == 0)
            continue;
        const int child = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child >= 0) {
            removeBelow(child);
            ::close(child);
        }
        ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR);
    }
}

}  // namespace

TEST(FtTransfer, PathsLongerThanALineCanCarryAreOneFailedEntryAndNotWalked)
{
    // 30 levels of 250-byte names (7.5 KB of path), a file at each and 300
    // at the bottom: what a walk holds stays within PATH_MAX a path, and the
    // folder at that bound is named once and not walked.
    fttest::NoStartPause noPause;
    Pair p;
    const std::string top = p.mk("src/long");
    constexpr int kLevels = 30;
    const std::string longName(250, 'n');
    {
        UniqueFd fd(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // Each level gets a file and the next folder, made through the current descriptor because
        // the whole path soon exceeds what one call may take: 30 times 251 bytes is 7530, and
        // PATH_MAX is 4096 on Linux.
        for (int i = 0; i < kLevels && fd.valid(); ++i) {
            UniqueFd(::openat(fd.get(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
            ASSERT_EQ(::mkdirat(fd.get(), longName.c_str(), 0755), 0);
            // The next level is opened with the old descriptor before the assignment replaces and
            // closes it.
            fd = UniqueFd(::openat(fd.get(), longName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        }
        for (int i = 0; i < 300 && fd.valid(); ++i)
            UniqueFd(::openat(fd.get(), ("b" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    }
    struct Removal {
        std::string top;
        ~Removal()
        {
            UniqueFd fd(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (fd.valid())
                removeBelow(fd.get());
        }
    } removal{top};
    // Levels whose folder and file paths fit in PATH_MAX.
    const size_t fitting = (PATH_MAX - 1 - top.size()) / (longName.size() + 1);

    HandReceiver r(p, StringMap{{"request", "get files"}, {"token", p.downloadToken()}, {"filenames", top}});
    ASSERT_TRUE(r.ok);
    // A folder and a file for each level that fits, and 2 to spare for top and the level at the
    // bound. A walk to the bottom would announce over 300 entries.
    EXPECT_LE(std::strtoul(r.count.c_str(), nullptr, 10), 2 * fitting + 2);
    std::vector<std::string> errors;
    size_t longest = 0;
    for (StringMap m = r.readMap(); !m.count("<eof>"); m = r.readMap()) {
        longest = std::max(longest, m["src_filename"].size());
        if (m["cmd"] == "error") {
            errors.push_back(m["failureReason"]);
        } else if (m["cmd"] == "mkdir") {
            longest = std::max(longest, m["path"].size());
            r.sendMap({{"cmd", ""}});
        } else {
            r.sendMap({{"cmd", "skip file"}, {"failureReason", "no"}});
        }
    }
    EXPECT_LT(longest, static_cast<size_t>(PATH_MAX));
    // One line stands for the folder at the bound and all that is below it; the other entries are
    // offered as usual.
    EXPECT_EQ(errors, std::vector<std::string>{EX_TR("The path is too long to be sent.")});

    const std::string remove = p.remote->createSecurityToken(false, false, true, {p.src}, 600);
    fttest::Requester requester(p.router, p.remote->getListenerAddress());
    const auto lines =
        requester.lines(fttest::request({{"request", "delete files"}, {"token", remove}, {"paths", top}}));
    ASSERT_GE(lines.size(), 3u);
    EXPECT_LE(std::strtoul(lines[0].c_str(), nullptr, 10), 2 * fitting + 2);
    EXPECT_EQ(field(lines.back(), "status"), "finished");
    size_t tooLong = 0;
    for (const std::string& line : lines) {
        // The answer lines of the deletion hold to the same bound: no path reported is longer than
        // one a call could take.
        EXPECT_LT(field(line, "path").size(), static_cast<size_t>(PATH_MAX));
        tooLong += field(line, "failureReason") == "the path is too long to be deleted" ? 1 : 0;
    }
    EXPECT_EQ(tooLong, 1u);
}

TEST(FtTransfer, GetFilesOfASharedFileNeverWalksAFolderALocalUserExchangesIn)
{
    // A local user keeps exchanging a shared file with a folder of its own
    // holding 20 files: the sender's count is the file or nothing, and no
    // entry names what the folder holds.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a local user of another uid";
    fttest::NoStartPause noPause;
    Pair p;
    const std::string group = p.mk("src/group");
    ::chmod(group.c_str(), 0777);
    const std::string shared = group + "/f";
    writeAll(shared, "inside");
    const std::string own = p.mk("src/group/own");
    for (int i = 0; i < 20; ++i)
        writeAll(own + "/o" + std::to_string(i), "own");
    // The files and the folder go to the local user, so it is a folder that user may fill as it
    // likes. The files are handed over first and the folder after them.
    for (const auto& e : std::filesystem::recursive_directory_iterator(own))
        ::lchown(e.path().c_str(), 65534, 65534);
    ::lchown(own.c_str(), 65534, 65534);
    const std::string token = p.remote->createSecurityToken(true, false, false, {shared}, 600);
    const UniqueFd groupFd(::open(group.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ForeignExchanger exchanger(groupFd.get(), "f", "own");
    ASSERT_TRUE(exchanger.started);
    for (int attempt = 0; attempt < 300; ++attempt) {
        HandReceiver r(p, StringMap{{"request", "get files"}, {"token", token}, {"filenames", shared}});
        ASSERT_TRUE(r.ok) << attempt;
        // The folder holds 20 files, so a walk into it would show as a larger count. 1 is the
        // shared file and 0 is a refusal; both are right, depending on what stood at the name.
        ASSERT_TRUE(r.count == "0" || r.count == "1") << "attempt " << attempt << ": count " << r.count;
        for (StringMap m = r.readMap(); !m.count("<eof>"); m = r.readMap()) {
            ASSERT_EQ(m["src_filename"].find(shared + "/"), std::string::npos) << attempt;
            if (m["cmd"] == "mkdir")
                r.sendMap({{"cmd", ""}});
            else if (m["cmd"] != "error")
                r.sendMap({{"cmd", "skip file"}, {"failureReason", "no"}});
        }
    }
}

TEST(FtTransfer, AFileRenamedOntoASharedFileBetweenItsLookAndItsOpenIsNotSent)
{
    // The sender's look at the shared name finds the share; root's 0600 key
    // is renamed onto the name before the open: what was opened is not it.
    fttest::NoStartPause noPause;
    Pair p;
    const std::string shared = p.src + "/f";
    writeAll(shared, "inside");
    const std::string token = p.remote->createSecurityToken(true, false, false, {shared}, 600);
    const std::string key = p.src + "/secret.key";
    writeAll(key, "SECRET KEY");
    ::chmod(key.c_str(), 0600);
    std::atomic<int> renamed{0};
    // Comes after the sender has checked the name and before it opens it. The counter makes the
    // rename happen once and, checked below, shows that the entry did start.
    p.remote->onUploadStart = [&](int32_t) {
        if (renamed.fetch_add(1) == 0)
            ::rename(key.c_str(), shared.c_str());
    };

    std::string reason;
    bool errors = false;
    const int32_t h = p.local->startDownloadFiles({shared}, p.dst, p.remote->getListenerAddress(), token,
                                                  std::string(), StringMap(), false, true, false);
    ASSERT_GT(h, 0);
    ASSERT_TRUE(p.local->waitEnded(h, &reason, &errors));
    EXPECT_EQ(renamed.load(), 1);
    EXPECT_TRUE(errors);
    EXPECT_FALSE(exists(p.dst + "/f"));
    std::vector<std::string> details;
    for (const FileEnd& end : p.local->fileEnds(false))
        details.push_back(end.detail);
    EXPECT_EQ(details, std::vector<std::string>{EX_TR("Permission denied by administrator")});
    // The key is still whole at the shared name: it was neither sent nor touched.
    EXPECT_EQ(readAll(shared), "SECRET KEY");
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces a sanitizer by these macros. Clang is asked through __has_feature in a nested #if
// of its own, as a compiler without it could not parse that condition.
#define ZV_FT_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZV_FT_SANITIZER_HEAP 1
#endif
#endif
#ifdef ZV_FT_SANITIZER_HEAP
// Declared by hand; the sanitizer's runtime, which is linked in such builds, provides it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace {

// Bytes the heap holds now: the sanitizer's count where one runs.
size_t heapInUse()
{
#ifdef ZV_FT_SANITIZER_HEAP
    return __sanitizer_get_current_allocated_bytes();
#else
    // Under a sanitizer its own allocator serves the program, and glibc's figures would not show
    // what the engines hold. Both counts cover the whole process, so the tests compare a value
    // before with one after.
    return mallinfo2().uordblks;
#endif
}

// 10,000 empty files in a folder 14 levels of 250-byte names down (a
// 3.5 KB path, walked).
struct WideDeepTree {
    static constexpr int kLevels = 14;
    static constexpr int kFiles = 10000;
    // Goes down by descriptors, one level of 250-byte names at a time, and then fills the lowest
    // folder. A step that fails returns early and leaves made false.
    explicit WideDeepTree(Pair& p) : top(p.mk("src/wide")), bottom(top)
    {
        const std::string longName(250, 'w');
        UniqueFd fd(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        for (int i = 0; i < kLevels && fd.valid(); ++i) {
            if (::mkdirat(fd.get(), longName.c_str(), 0755) != 0)
                return;
            fd = UniqueFd(::openat(fd.get(), longName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            bottom += "/" + longName;
        }
        for (int i = 0; i < kFiles && fd.valid(); ++i)
            if (!UniqueFd(::openat(fd.get(), ("f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644))
                     .valid())
                return;
        // Also asks the engine whether it would walk this folder. Were the path beyond the bound,
        // the tree would be cut short and the measurement would be of nothing.
        made = fd.valid() && AFileTransferService::walksBelow(bottom + "/");
    }
    std::string top;
    std::string bottom;
    bool made = false;
};

// Bytes an entry costs between two counts of the heap.
double perEntry(size_t before, size_t after)
{
    // Gives 0 when the heap shrank, since the difference of two unsigned values would otherwise
    // wrap to a huge number. The few folders and the streams are charged to the files as well,
    // which errs on the high side.
    return static_cast<double>(after > before ? after - before : 0) / WideDeepTree::kFiles;
}

}  // namespace

TEST(FtTransfer, AWideFolderWithinThePathBoundCostsTheSenderAboutItsNamesNotItsPaths)
{
    // Once the serving side has announced the tree's entries, none sent
    // yet, the process holds far less than a path for each.
    fttest::NoStartPause noPause;
    Pair p;
    const WideDeepTree tree(p);
    ASSERT_TRUE(tree.made);
    const std::string token = p.downloadToken();

    // Taken when the tree and the token exist, so their cost is not charged to the entries.
    const size_t before = heapInUse();
    HandReceiver r(p, StringMap{{"request", "get files"}, {"token", token}, {"filenames", tree.top}});
    ASSERT_TRUE(r.ok);
    const size_t announced = heapInUse();
    // 1 for top, 14 levels and 10000 files make 10015 entries. The constructor above returned
    // after the opening, so the walk is done and its result is still held.
    EXPECT_EQ(r.count, std::to_string(1 + WideDeepTree::kLevels + WideDeepTree::kFiles));
    // A path here is 3.5 KB; a name and its folder's entry about a tenth of that.
    EXPECT_LT(perEntry(before, announced), 1024.0)
        << (announced - before) << " bytes for " << WideDeepTree::kFiles << " entries";
}

TEST(FtTransfer, AWideFolderWithinThePathBoundCostsTheDeletionAboutItsNamesNotItsPaths)
{
    // The same tree, measured the same way: once the deletion has expanded
    // it, nothing removed yet, the process holds far less than a path for
    // each entry; every entry is then removed and reported by its path.
    fttest::NoStartPause noPause;
    Pair p;
    const WideDeepTree tree(p);
    ASSERT_TRUE(tree.made);
    const std::string remove = p.remote->createSecurityToken(false, false, true, {p.src}, 600);
    std::atomic<size_t> expanded{0};
    // Measured on the engine's thread at the one moment when the tree is expanded and nothing is
    // removed yet; the value crosses to the test in an atomic.
    p.remote->onDeleteStart = [&] { expanded.store(heapInUse()); };
    fttest::Requester requester(p.router, p.remote->getListenerAddress());

    const size_t before = heapInUse();
    const std::vector<std::string> lines =
        requester.lines(fttest::request({{"request", "delete files"}, {"token", remove}, {"paths", tree.top}}));
    p.remote->onDeleteStart = nullptr;
    ASSERT_NE(expanded.load(), 0u);
    constexpr size_t kEntries = 1 + WideDeepTree::kLevels + WideDeepTree::kFiles;
    // The count, the total and the last status line are the 3 beyond the entries, so 10018 lines.
    ASSERT_EQ(lines.size(), kEntries + 3);
    EXPECT_EQ(lines[0], std::to_string(kEntries));
    EXPECT_LT(perEntry(before, expanded.load()), 1024.0)
        << (expanded.load() - before) << " bytes for " << WideDeepTree::kFiles << " entries";
    size_t removed = 0;
    std::set<std::string> paths;
    // Skips the two figures at the start and the status at the end. The set of paths shows that no
    // entry was reported twice, which a count alone would not.
    for (size_t i = 2; i + 1 < lines.size(); ++i) {
        paths.insert(field(lines[i], "path"));
        removed += field(lines[i], "failureReason").empty() ? 1 : 0;
    }
    EXPECT_EQ(removed, kEntries);
    EXPECT_EQ(paths.size(), kEntries);
    for (const std::string& path : {tree.bottom + "/", tree.bottom + "/f0", tree.bottom + "/f9999"})
        EXPECT_EQ(paths.count(path), 1u) << path;
    // The last entry is top itself, named as the request named it; before it comes its subfolder,
    // with a "/". A folder follows all that is in it, or it would not be empty when its turn
    // comes.
    EXPECT_EQ(field(lines[kEntries + 1], "path"), tree.top);
    EXPECT_EQ(field(lines[kEntries], "path"), tree.top + "/" + std::string(250, 'w') + "/");
    EXPECT_EQ(field(lines.back(), "status"), "finished");
    EXPECT_FALSE(exists(tree.top));
}

TEST(FtTransfer, GetFilesOfASharedFileNeverWalksAFolderExchangedInAfterItsLook)
{
    // The sender's look at a shared file's name finds the file; the folder
    // beside it (20 files) is exchanged in at the name right after the look,
    // before any walk: the count is the file alone, and no entry names what
    // the folder holds.
    fttest::NoStartPause noPause;
    Pair p;
    const std::string group = p.mk("src/group");
    const std::string shared = group + "/f";
    writeAll(shared, "inside");
    const std::string own = p.mk("src/group/own");
    for (int i = 0; i < 20; ++i)
        writeAll(own + "/o" + std::to_string(i), "own");
    const std::string token = p.remote->createSecurityToken(true, false, false, {shared}, 600);
    const UniqueFd groupFd(::open(group.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(groupFd.valid());
    std::atomic<int> exchanged{0};
    // Called between the sender's look at a root and its walk. The exchange is made at just that
    // point, where the test above has to rely on many attempts.
    setBeforeWalkSeam([&] {
        if (::renameat2(groupFd.get(), "f", groupFd.get(), "own", RENAME_EXCHANGE) == 0)
            exchanged.fetch_add(1);
    });
    // Takes the hook off on each way out, a failed assertion included. The hook refers to locals
    // of this test and must not outlive them; being declared after them, this goes first.
    struct Unseam {
        ~Unseam() { setBeforeWalkSeam(nullptr); }
    } unseam;

    HandReceiver r(p, StringMap{{"request", "get files"}, {"token", token}, {"filenames", shared}});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(exchanged.load(), 1);
    // The count of 1 is what the look found. The folder's 20 files would have made it more.
    EXPECT_EQ(r.count, "1");
    std::vector<std::string> errors;
    for (StringMap m = r.readMap(); !m.count("<eof>"); m = r.readMap()) {
        EXPECT_EQ(m["src_filename"].find(shared + "/"), std::string::npos) << m["src_filename"];
        if (m["cmd"] == "error")
            errors.push_back(m["failureReason"]);
        else if (m["cmd"] == "mkdir")
            r.sendMap({{"cmd", ""}});
        else
            r.sendMap({{"cmd", "skip file"}, {"failureReason", "no"}});
    }
    // The folder now at the name is refused at the entry's own look.
    EXPECT_EQ(errors, std::vector<std::string>{EX_TR("Permission denied by administrator")});
}

TEST(FtTransfer, AFolderIsWalkedOnlyWhileEveryNameBelowItFitsThePathBoundToTheByte)
{
    // A folder's path, the "/" after it and NAME_MAX reach kMaxWalkedPath
    // exactly, or pass it by one byte: the start of the walk given with and
    // without its "/", and a folder below it (whose path the walk ends
    // with "/").
    zvtest::TempDir dir{"zvbound"};
    // The tree on disk is small. The long paths are names handed to the walk for reporting, so the
    // bound can be tested to the byte without making such folders.
    ASSERT_EQ(::mkdir((dir.path() + "/d").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir.path() + "/d/c").c_str(), 0755), 0);
    writeAll(dir.path() + "/d/c/x", "x");
    writeAll(dir.path() + "/d/y", "y");
    const UniqueFd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    constexpr size_t kBound = AFileTransferService::kMaxWalkedPath;
    // The longest path of a folder walked, its "/" not counted.
    constexpr size_t kLongest = kBound - 1 - NAME_MAX;
    struct Row {
        const char* what;
        std::string start;
        size_t entries;
        const char* tooLong;  // the name of the folder named but not walked, or ""
    };
    // "/" plus a without its first letter is exactly kLongest bytes, and "/" plus a is one more. b
    // is two shorter, which leaves room for the "/c" of the folder below.
    const std::string a(kLongest, 'a');
    // "c/" below a start of n bytes: n + 3 bytes, and a name more.
    const std::string b(kLongest - 2, 'b');
    // The whole tree is d, c, x and y, 4 entries. With c named but not walked x is missing, which
    // leaves 3; with the start itself too long only the start is named, 1.
    const std::vector<Row> rows = {
        {"at the bound", "/" + a.substr(1), 3, "c/"},
        {"a byte past it", "/" + a, 1, "d"},
        {"at the bound, ending in /", "/" + a.substr(1) + "/", 3, "c/"},
        {"a byte past it, ending in /", "/" + a + "/", 1, "d"},
        {"a folder below, at the bound", "/" + b.substr(1), 4, ""},
        {"a folder below, a byte past it", "/" + b, 3, "c/"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.what) + " (" + std::to_string(row.start.size()) + " bytes)");
        std::vector<std::pair<std::string, std::string>> out;
        std::vector<int> faults;
        AFileTransferService::collectBeneath(fd.get(), "d", "R", row.start, out, false, &faults);
        // faults runs beside out, one number to an entry; the loop below relies on the two having
        // the same length.
        ASSERT_EQ(out.size(), faults.size());
        EXPECT_EQ(out.size(), row.entries);
        std::string tooLong;
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_LE(out[i].second.size(), kBound);
            if (faults[i] == AFileTransferService::kWalkTooLong)
                tooLong += out[i].second == row.start ? "d" : out[i].second.substr(out[i].second.size() - 2);
            else
                EXPECT_EQ(faults[i], 0) << out[i].second.substr(row.start.size());
        }
        EXPECT_EQ(tooLong, row.tooLong);
    }
}

TEST(FtTransfer, AWalkAsksItsStopBeforeEachFolderAndEndsShortWhenStopped)
{
    zvtest::TempDir dir{"zvstop"};
    ASSERT_EQ(::mkdir((dir.path() + "/d").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir.path() + "/d/s1").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir.path() + "/d/s1/s2").c_str(), 0755), 0);
    writeAll(dir.path() + "/d/f", "f");
    writeAll(dir.path() + "/d/s1/g", "g");
    writeAll(dir.path() + "/d/s1/s2/h", "h");
    const UniqueFd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());

    std::vector<WalkedEntry> whole;
    int asked = 0;
    // The stop function counts its calls and says no each time, so the walk is whole: d, f, s1, g,
    // s2 and h are the 6 entries.
    EXPECT_TRUE(AFileTransferService::walkBeneath(fd.get(), "d", "/d", whole, [&] { return ++asked < 0; }));
    EXPECT_EQ(whole.size(), 6u);
    EXPECT_EQ(asked, 3) << "once before each of the three folders";

    // Stopped from the second folder on: nothing of it or below it is walked.
    std::vector<WalkedEntry> part;
    asked = 0;
    // Says stop at the second question. The first folder has been read by then, so d and its file
    // may be in the list; s1 and what is in it may not.
    EXPECT_FALSE(AFileTransferService::walkBeneath(fd.get(), "d", "/d", part, [&] { return ++asked > 1; }));
    EXPECT_EQ(asked, 2);
    for (size_t i = 0; i < part.size(); ++i) {
        // An entry does not hold its whole path; the path is put together from the entries of its
        // folders on the way up to the start.
        const std::string path = pathInWalk("/d", part, i);
        EXPECT_TRUE(path == "/d" || path == "/d/f") << path;
    }

    // The deletion's expansion asks the same, and a stopped one removes
    // nothing (its responder ends cancelled on a short expansion).
    bool complete = false;
    asked = 0;
    // The last argument tells a whole expansion from a short one. The list alone cannot: a short
    // one looks like the list of a smaller tree.
    EXPECT_EQ(expandForDeletion(fd.get(), "d", "/d", [&] { return ++asked < 0; }, complete).size(), 6u);
    EXPECT_TRUE(complete);
    EXPECT_EQ(asked, 3) << "once before each of the three folders";
    asked = 0;
    const auto cut = expandForDeletion(fd.get(), "d", "/d", [&] { return ++asked > 1; }, complete);
    EXPECT_FALSE(complete);
    EXPECT_EQ(asked, 2);
    // In a deletion's list d itself is missing too, as it cannot be emptied when a folder in it
    // was not walked.
    for (const auto& path : cut)
        EXPECT_TRUE(path == "/d/f") << path << ": nothing of a folder not walked, nor the folder it was in";
}

TEST(FtTransfer, WithEveryWalkSlotHeldAWalkAFolderDownloadAndADeletionEachWaitThenGoOn)
{
    // The test holds both slots: a third walk, a folder download and a
    // deletion each wait for one, none of them goes on; with one slot freed
    // all three go on, in turn.
    fttest::NoStartPause noPause;
    Pair p;
    p.mk("src/down");
    p.mk("src/down/sub");
    writeAll(p.src + "/down/a", "a");
    writeAll(p.src + "/down/sub/b", "b");
    p.mk("src/gone");
    writeAll(p.src + "/gone/g", "g");
    p.mk("src/walk");
    writeAll(p.src + "/walk/w", "w");
    const std::string remove = p.remote->createSecurityToken(false, false, true, {p.src}, 600);
    std::atomic<bool> deletionStarted{false};
    p.remote->onDeleteStart = [&] { deletionStarted.store(true); };
    std::atomic<bool> walked{false};
    std::atomic<bool> deleted{false};
    std::vector<std::pair<std::string, std::string>> walkOut;
    std::vector<std::string> deletion;
    // Joined after the slots are given back (declared first, destroyed last).
    std::jthread walker;
    std::jthread deleter;
    std::optional<WalkSlot> first;
    std::optional<WalkSlot> second;
    first.emplace();
    second.emplace();
    ASSERT_TRUE(first->held() && second->held());

    walker = std::jthread([&] {
        // Calls the walk directly, without a transfer around it: the wait for a slot has to be in
        // the walk itself.
        p.remote->collectFiles("R", p.src + "/walk", walkOut, false);
        walked.store(true);
    });
    const int32_t h = p.get({p.src + "/down"}, p.dst);
    ASSERT_GT(h, 0);
    deleter = std::jthread([&] {
        fttest::Requester requester(p.router, p.remote->getListenerAddress());
        deletion = requester.lines(
            fttest::request({{"request", "delete files"}, {"token", remove}, {"paths", p.src + "/gone"}}));
        deleted.store(true);
    });
    // True as soon as one of the three got past its wait, so a failure shows at once and not after
    // the whole timeout.
    const auto wentOn = [&] {
        return walked.load() || deletionStarted.load() || p.remote->uploadStarts.load() > 0 ||
               p.local->endedCount() > 0;
    };
    EXPECT_TRUE(fttest::eventually([&] { return WalkSlot::waiting() == 3 || wentOn(); }));
    EXPECT_EQ(WalkSlot::waiting(), 3);
    EXPECT_FALSE(walked.load()) << "the walk";
    EXPECT_FALSE(deletionStarted.load()) << "the deletion";
    EXPECT_EQ(p.remote->uploadStarts.load(), 0) << "the download";

    // One slot is enough for all three, one after the other. It shows that a slot is passed on
    // when a walk ends and that a waiting one is woken.
    first.reset();
    std::string reason;
    bool errors = true;
    EXPECT_TRUE(p.local->waitEnded(h, &reason, &errors));
    EXPECT_FALSE(errors);
    EXPECT_TRUE(fttest::eventually([&] { return walked.load() && deleted.load(); }));
    EXPECT_EQ(WalkSlot::waiting(), 0);
    second.reset();
    walker.join();
    deleter.join();
    // The folder and the one file in it.
    EXPECT_EQ(walkOut.size(), 2u);
    EXPECT_TRUE(exists(p.dst + "/down/a") && exists(p.dst + "/down/sub/b"));
    ASSERT_FALSE(deletion.empty());
    EXPECT_EQ(field(deletion.back(), "status"), "finished");
    EXPECT_FALSE(exists(p.src + "/gone"));
}

TEST(FtTransfer, AWalkWaitingForASlotEndsWhenItsTransferOrEngineStops)
{
    // Both slots held by the test throughout: each walk that waits for one
    // ends, as cancelled, while they are still held, and the engine's stop
    // returns while they are.
    enum class Kind { kDownload, kUpload, kDeletion, kDeletionAsked };
    enum class Stop { kServingEngine, kTransfer };
    struct Row {
        const char* what;
        Kind kind;
        Stop stop;
    };
    const std::vector<Row> rows = {
        {"a download's serving walk, its engine stopping", Kind::kDownload, Stop::kServingEngine},
        {"a deletion's expansion, its engine stopping", Kind::kDeletion, Stop::kServingEngine},
        {"an upload's walk, the upload cancelled", Kind::kUpload, Stop::kTransfer},
        {"a download's serving walk, the requester cancelling", Kind::kDownload, Stop::kTransfer},
        {"a deletion's expansion, the requester cancelling", Kind::kDeletionAsked, Stop::kTransfer},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fttest::NoStartPause noPause;
        Pair p;
        p.mk("src/tree");
        writeAll(p.src + "/tree/a", "a");
        const std::string remove = p.remote->createSecurityToken(false, false, true, {p.src}, 600);
        // The stop runs on a helper thread and this flag tells that it came back. Called directly,
        // a stop that hangs would hang the test instead of failing it.
        std::atomic<bool> stopReturned{false};
        std::vector<std::string> deletion;
        std::jthread helper;
        std::jthread requesting;
        std::optional<WalkSlot> first;
        std::optional<WalkSlot> second;
        first.emplace();
        second.emplace();

        int32_t h = 0;
        if (row.kind == Kind::kDownload) {
            h = p.get({p.src + "/tree"}, p.dst);
        } else if (row.kind == Kind::kUpload) {
            h = p.put({p.src + "/tree"}, p.dst);
        } else if (row.kind == Kind::kDeletionAsked) {
            h = p.local->startDeleteFiles({p.src + "/tree"}, p.remote->getListenerAddress(), remove, StringMap());
        } else {
            h = 1;
            requesting = std::jthread([&] {
                fttest::Requester requester(p.router, p.remote->getListenerAddress());
                deletion = requester.lines(
                    fttest::request({{"request", "delete files"}, {"token", remove}, {"paths", p.src + "/tree"}}));
            });
        }
        EXPECT_GT(h, 0);
        // One waiter: the two slots are held here, and the row's own walk is the only other one.
        const bool waited = fttest::eventually([] { return WalkSlot::waiting() == 1; });
        EXPECT_TRUE(waited);
        std::string reason;
        bool ended = false;
        if (waited && row.stop == Stop::kServingEngine) {
            helper = std::jthread([&] {
                p.remote->shutdown();
                stopReturned.store(true);
            });
            ended = fttest::eventually([&] { return stopReturned.load(); });
        } else if (waited && row.kind == Kind::kUpload) {
            p.local->cancelTransfer(h, false);
            ended = p.local->waitEnded(h, &reason);
            // An upload walks its tree on the sending side, which is the local engine, so the
            // cancel reaches the waiting walk directly and the sender's spelling of the reason is
            // expected.
            EXPECT_EQ(reason, "canceled");
        } else if (waited) {
            // The requester's own thread ends; the serving side sees its
            // stream's end.
            p.local->cancelTransfer(h, false);
            // In these rows the walk that waits is on the other engine. It learns of the cancel
            // from its stream's end alone, so the test waits until it has left the queue.
            ended = fttest::eventually([] { return WalkSlot::waiting() == 0; });
            if (row.kind == Kind::kDownload) {
                ended = ended && fttest::eventually([&] { return p.remote->endedCount() == 1; });
                // ends is read without a helper here, so the mutex the engine's threads write
                // under is taken first.
                std::lock_guard<std::mutex> hold(p.remote->mutex);
                const auto it = p.remote->ends.begin();
                EXPECT_EQ(it == p.remote->ends.end() ? std::string() : it->second.first, "canceled");
            }
        }
        // Read before the slots are given back; afterwards a waiter would leave the queue by
        // getting one and the value would prove nothing.
        const int stillWaiting = WalkSlot::waiting();
        first.reset();
        second.reset();
        // Assigning an empty jthread joins the old one. This comes after the slots are free, so a
        // walk that did not stop can still end and the test reports its failures instead of
        // hanging.
        helper = std::jthread();
        requesting = std::jthread();
        EXPECT_TRUE(ended) << "while the slots were held";
        EXPECT_EQ(stillWaiting, 0);
        // Nothing went on once the slots were free.
        p.local.reset();
        // Both engines are gone before the files are looked at, so a thread that went on late
        // would have done its work by now.
        p.remote.reset();
        EXPECT_TRUE(exists(p.src + "/tree/a"));
        EXPECT_FALSE(exists(p.dst + "/tree"));
        if (row.kind == Kind::kDeletion) {
            EXPECT_TRUE(deletion.empty() || field(deletion.back(), "status") != "finished") << deletion.back();
        }
    }
}

TEST(FtTransfer, AWalkWaitingForASlotLeavesWithinAPollWhenItsStopHoldsUnannounced)
{
    // Both slots held; the waiter's stop test reads a flag that is set with
    // no stop announced (nothing frees a slot or wakes the waiters): the
    // waiter sees it at its next poll and leaves with no slot.
    std::optional<WalkSlot> first;
    std::optional<WalkSlot> second;
    first.emplace();
    second.emplace();
    ASSERT_TRUE(first->held() && second->held());
    std::atomic<bool> stop{false};
    std::atomic<bool> left{false};
    std::atomic<bool> gotSlot{false};
    std::jthread waiter([&] {
        // The constructor returns either with a slot or, once the stop test says yes, without one;
        // held() tells which.
        WalkSlot slot([&] { return stop.load(); });
        gotSlot.store(slot.held());
        left.store(true);
    });
    const bool waited = fttest::eventually([] { return WalkSlot::waiting() == 1; });
    // Sets the flag and tells nobody, which leaves the waiter's own regular look at the stop test
    // as the only thing that can end the wait.
    stop.store(true);
    // Many polls, for a loaded machine; a wait that nothing bounds never ends here.
    const bool leftWhileHeld = fttest::eventually([&] { return left.load(); }, 40 * WalkSlot::kStopPollMs);
    // Frees the slots after the result is taken, so the join below returns even when the waiter
    // had not left.
    first.reset();
    second.reset();
    waiter.join();
    EXPECT_TRUE(waited);
    EXPECT_TRUE(leftWhileHeld) << "the waiter left only once a slot was freed";
    EXPECT_FALSE(gotSlot.load());
    EXPECT_EQ(WalkSlot::waiting(), 0);
}

namespace {

// A transfer thread that is never started: its stop test, asked of a stream.
class StopTest : public ATransferThread {
public:
    // Made without an engine or a started thread; the flood tests use nothing of it but
    // stoppedOrPeerGone.
    StopTest() : ATransferThread(nullptr, StringMap(), false, false, false) {}
    void main() override {}
};

// Two streams on one router, each the other's peer: the requester's end
// (peerSide) and the serving side's (walkSide), whose stop test a walk asks.
struct StreamPair {
    // The members are initialised in their declared order: the mailboxes, an address from each,
    // then the streams, each on its own mailbox and pointed at the other's address.
    explicit StreamPair(mrs::CMessageRouter& router)
        : peerBox(router.createMailbox())
        , walkBox(router.createMailbox())
        , peerAddress(peerBox->allocateAddress())
        , walkAddress(walkBox->allocateAddress())
        , peerSide(std::make_shared<mrs::CStream>(peerBox, walkAddress))
        , walkSide(std::make_shared<mrs::CStream>(walkBox, peerAddress))
    {
    }
    std::shared_ptr<mrs::CMailbox> peerBox;
    std::shared_ptr<mrs::CMailbox> walkBox;
    mrs::RAddress peerAddress;
    mrs::RAddress walkAddress;
    std::shared_ptr<mrs::CStream> peerSide;
    std::shared_ptr<mrs::CStream> walkSide;
};

// A folder of n empty folders, "d" in the directory fd.
struct EmptyFolders {
    // Makes the folders by path and keeps the parent open for the walks. ok turns false at the
    // first step that fails, and the loop then ends.
    explicit EmptyFolders(int n)
    {
        ok = ::mkdir((dir.path() + "/d").c_str(), 0755) == 0;
        for (int i = 0; ok && i < n; ++i)
            ok = ::mkdir((dir.path() + "/d/" + std::to_string(i)).c_str(), 0755) == 0;
        fd = UniqueFd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ok = ok && fd.valid();
    }
    zvtest::TempDir dir{"zvflood"};
    UniqueFd fd;
    bool ok = false;
};

}  // namespace

TEST(FtTransfer, AWalksStopTestCostsTheSameBehindAFloodOfQueuedFrames)
{
    // The sender's walk and the deletion's expansion of 2,000 empty folders,
    // asking the stop test of a requester's stream before each: with 50,000
    // one-byte frames queued unread on it, about what they cost without.
    constexpr int kFolders = 2000;
    constexpr int kFrames = 50000;
    EmptyFolders tree(kFolders);
    ASSERT_TRUE(tree.ok);
    mrs::CMessageRouter router{0};
    StreamPair quiet(router);
    StreamPair flooded(router);
    // One byte a frame, so the queue is long and not large. A stop test that looked through the
    // queue, or copied it, would pay for its length at each of the 2001 folders.
    for (int i = 0; i < kFrames; ++i)
        ASSERT_EQ(flooded.peerSide->write("x", 1, 10000), 1) << i;
    ASSERT_EQ(flooded.walkBox->queuedFrames(), static_cast<size_t>(kFrames));
    StopTest probe;

    using Clock = std::chrono::steady_clock;
    struct Walker {
        const char* what;
        std::function<bool(const std::function<bool()>&)> walk;
    };
    const std::vector<Walker> walkers = {
        {"the sender's walk",
         [&](const std::function<bool()>& stopped) {
             std::vector<WalkedEntry> out;
             // 2000 folders and the one that holds them. The size is checked so that a walk that
             // ended early cannot pass for a fast one.
             return AFileTransferService::walkBeneath(tree.fd.get(), "d", "/d", out, stopped) &&
                    out.size() == kFolders + 1;
         }},
        {"the deletion's expansion",
         [&](const std::function<bool()>& stopped) {
             bool whole = false;
             return expandForDeletion(tree.fd.get(), "d", "/d", stopped, whole).size() == kFolders + 1 && whole;
         }},
    };
    for (const Walker& walker : walkers) {
        SCOPED_TRACE(walker.what);
        // The least of three turns each, taken in turn: a busy machine slows
        // a turn, never all three.
        Clock::duration quietBest = Clock::duration::max();
        Clock::duration floodedBest = Clock::duration::max();
        for (int turn = 0; turn < 3; ++turn) {
            // Quiet and flooded take turns, so a slow spell of the machine falls on both and not
            // on one alone.
            for (StreamPair* pair : {&quiet, &flooded}) {
                const auto start = Clock::now();
                EXPECT_TRUE(walker.walk([&] { return probe.stoppedOrPeerGone(*pair->walkSide); }));
                Clock::duration& best = pair == &quiet ? quietBest : floodedBest;
                best = std::min(best, Clock::now() - start);
            }
            // Far past the bound: the rest of the turns would say no more.
            if (floodedBest > 50 * quietBest)
                break;
        }
        const auto ms = [](Clock::duration d) {
            return std::chrono::duration_cast<std::chrono::microseconds>(d).count() / 1000.0;
        };
        // Five times the quiet time and 20 ms on top: the fixed part keeps tiny timings, where
        // noise is larger than the walk, from failing. For a quiet walk of 10 ms the limit is 70
        // ms.
        EXPECT_LT(floodedBest, 5 * quietBest + std::chrono::milliseconds(20))
            << ms(floodedBest) << " ms behind the flood, " << ms(quietBest) << " ms without";
    }
    // The stop test may look at the queue but not take from it: the frames belong to whoever reads
    // the stream next.
    EXPECT_EQ(flooded.walkBox->queuedFrames(), static_cast<size_t>(kFrames)) << "nothing was read";

    // The requester's end behind the whole flood still stops both.
    flooded.peerSide->close();
    // The end lies behind 50,000 unread frames and must be seen all the same. A test that looked
    // at the front of the queue alone would be quick, and would miss it.
    ASSERT_TRUE(probe.stoppedOrPeerGone(*flooded.walkSide));
    for (const Walker& walker : walkers)
        EXPECT_FALSE(walker.walk([&] { return probe.stoppedOrPeerGone(*flooded.walkSide); })) << walker.what;
}

TEST(FtTransfer, AWalksStopTestSeesAnEndAlreadyReadAndOnlyItsOwnPeersEnd)
{
    StopTest probe;
    mrs::CMessageRouter router{0};
    EmptyFolders tree(3);
    ASSERT_TRUE(tree.ok);
    // True when the walk ran to its end, false when the stop test ended it.
    const auto walks = [&](mrs::CStream& stream) {
        std::vector<WalkedEntry> out;
        return AFileTransferService::walkBeneath(tree.fd.get(), "d", "/d", out,
                                                 [&] { return probe.stoppedOrPeerGone(stream); });
    };

    // The requester's end read off the stream before the walk (with the
    // request it ended): nothing of it is queued any more.
    {
        StreamPair pair(router);
        const std::string request = "request";
        ASSERT_EQ(pair.peerSide->write(request.data(), request.size(), 10000), static_cast<int>(request.size()));
        pair.peerSide->close();
        std::string read;
        EXPECT_EQ(pair.walkSide->read(read, 10000), static_cast<int>(request.size()));
        // The second read returns -1, the end, and takes it off the queue. From here on the queue
        // holds no trace of it, so the stream must remember having read it.
        EXPECT_EQ(pair.walkSide->read(read, 10000), -1);
        EXPECT_EQ(pair.walkBox->queuedFrames(), 0u);
        EXPECT_TRUE(probe.stoppedOrPeerGone(*pair.walkSide));
        EXPECT_FALSE(walks(*pair.walkSide)) << "the walk went on after its requester's end was read";
    }

    // An end frame queued from this router's node and router ends only a
    // stream whose peer is there: not one whose peer is another router of
    // a node with the same number, nor the same router number on another
    // node.
    struct Row {
        const char* what;
        uint32_t nodeOffset;
        uint32_t routerOffset;
        bool ends;
    };
    const std::vector<Row> rows = {
        {"the peer's own router", 0, 0, true},
        {"another router, its node of the same number", 0, 1, false},
        {"the same router number on another node", 1, 0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        StreamPair pair(router);
        // The address the stream takes for its peer. By the row it is the true one, or differs in
        // the router's or in the node's number alone.
        const mrs::RAddress peer(pair.peerAddress.nodeID + row.nodeOffset,
                                 pair.peerAddress.routerID + row.routerOffset, pair.peerAddress.handlerID);
        mrs::CStream stream(pair.walkBox, peer);
        const std::string end = "0000OEOF";
        // Sent from the true peer's mailbox without a stream, so the frame comes from this router
        // whatever peer the stream under test has. Both numbers have to match before the end
        // counts.
        ASSERT_EQ(pair.peerBox->write(pair.walkAddress, end, 10000), static_cast<int>(end.size()));
        EXPECT_EQ(probe.stoppedOrPeerGone(stream), row.ends);
        EXPECT_EQ(walks(stream), !row.ends);
    }
}

TEST(FtTransfer, WalksStuckInAFileSystemThatNeverAnswersLeaveOtherTransfersAndTheEnginesStopToGoOn)
{
    // A folder of the share is a FUSE file system that answers nothing but
    // its INIT. Two downloads of it, whose serving walks the kernel holds,
    // are cancelled by their requester, and a third is left running: a
    // download of another folder and a deletion go on, and the serving
    // engine's stop returns, while the three walks stay stuck. Once the
    // file system ends, they end by themselves.
    // The mount is made only in a copy of this test with a mount namespace of
    // its own: anything else on the machine that walks the mounts (df) would
    // wait on it too.
    if (std::getenv("ZV_FT_MOUNT_NS") == nullptr) {
        // The first run tries whether a mount namespace can be had, then starts this same test in
        // a process of its own with the variable set, and returns. The work below is done in that
        // second run.
        if (!netnstest::sh("unshare -m true"))
            GTEST_SKIP() << "mount namespaces are not available here";
        netnstest::rerunUnderUnshare(
            "-m", "ZV_FT_MOUNT_NS",
            "FtTransfer.WalksStuckInAFileSystemThatNeverAnswersLeaveOtherTransfersAndTheEnginesStopToGoOn");
        return;
    }
    fttest::NoStartPause noPause;
    Pair p;
    const std::string stuck = p.mk("src/stuck");
    p.mk("src/other");
    writeAll(p.src + "/other/f", "other");
    p.mk("src/gone");
    writeAll(p.src + "/gone/g", "gone");
    const std::string remove = p.remote->createSecurityToken(false, false, true, {p.src}, 600);
    // Ended before the tree goes, whatever fails below; the walks it held
    // end with it, before the test does.
    struct Released {
        // Made in place by the initialiser below: the type can be neither copied nor moved, and
        // its reader thread holds its address.
        fttest::SilentFuse fs;
        ~Released()
        {
            fs.release();
            fttest::eventually([] { return WalkSlot::givenUp() == 0; });
        }
    } silent{fttest::SilentFuse(stuck)};
    fttest::SilentFuse& fs = silent.fs;
    // The reason says which step failed, the device or the mount; both depend on the machine and
    // not on the code under test.
    if (!fs.mounted())
        GTEST_SKIP() << fs.reason;

    const int32_t first = p.get({stuck}, p.dst);
    const int32_t second = p.get({stuck}, p.dst);
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    // A request that has reached the file system shows that the walk is inside a kernel call,
    // where no stop test runs. Cancelling earlier would test the wait for a slot instead.
    ASSERT_TRUE(fttest::eventually([&] { return fs.unanswered() >= 2; })) << "the walks did not reach the kernel";
    p.local->cancelTransfer(first, false);
    p.local->cancelTransfer(second, false);
    EXPECT_TRUE(p.local->waitEnded(first));
    EXPECT_TRUE(p.local->waitEnded(second));
    // The serving side sees its requesters' ends and gives the walks up.
    EXPECT_TRUE(fttest::eventually([] { return WalkSlot::givenUp() == 2; }));
    const int32_t third = p.get({stuck}, p.dst);
    ASSERT_GT(third, 0);
    // The third walk got as far as the kernel, so the two given up no longer take the slots. It
    // stays uncancelled, as the one the engine's stop has to deal with.
    ASSERT_TRUE(fttest::eventually([&] { return fs.unanswered() >= 3; }));

    std::string reason;
    bool errors = true;
    // With one walk stuck and running, a transfer and a deletion that each need a walk have to get
    // through on the remaining slot.
    const int32_t other = p.get({p.src + "/other"}, p.dst);
    ASSERT_GT(other, 0);
    EXPECT_TRUE(p.local->waitEnded(other, &reason, &errors));
    EXPECT_EQ(reason, "finished");
    EXPECT_FALSE(errors);
    EXPECT_EQ(readAll(p.dst + "/other/f"), "other");
    fttest::Requester requester(p.router, p.remote->getListenerAddress());
    const std::vector<std::string> deletion =
        requester.lines(fttest::request({{"request", "delete files"}, {"token", remove}, {"paths", p.src + "/gone"}}));
    ASSERT_FALSE(deletion.empty());
    EXPECT_EQ(field(deletion.back(), "status"), "finished");
    EXPECT_FALSE(exists(p.src + "/gone"));

    std::atomic<bool> stopReturned{false};
    std::jthread stopper([&] {
        p.remote->shutdown();
        stopReturned.store(true);
    });
    EXPECT_TRUE(fttest::eventually([&] { return stopReturned.load(); })) << "the serving engine's stop";
    // The third walk was given up by the stop, which makes 3. None has ended: the file system has
    // still not answered.
    EXPECT_EQ(WalkSlot::givenUp(), 3) << "the walks are still held by the kernel";
    EXPECT_TRUE(p.local->waitEnded(third));

    // Closing the device makes the waiting kernel calls fail, so the three walks come back and
    // end. The later call from the destructor finds nothing left to do.
    fs.release();
    EXPECT_TRUE(fttest::eventually([] { return WalkSlot::givenUp() == 0; })) << "the walks did not end";
    // A walk given up also hands back the levels it counted as it leaves them; a remainder would
    // narrow the bound for later walks.
    EXPECT_EQ(WalkSlot::givenUpLevels(), 0);
}

TEST(FtTransfer, AGivenUpWalksSlotIsFreeWhileTheLevelsItIsInStillCountAgainstTheBound)
{
    // Two walks run apart enter some levels and are then held (as the
    // kernel would hold them) until the test lets them go; both are given
    // up at their stop. A new walk takes a slot at once when what they
    // still hold leaves room for it within the walks' bound, and otherwise
    // waits until they leave their levels.
    struct Row {
        const char* what;
        int levels;
        bool roomAtOnce;
    };
    const std::vector<Row> rows = {
        {"a level each", 1, true},
        {"most of a walk's levels each", WalkSlot::kLevelsPerWalk - 58, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        struct Held {
            std::mutex mutex;
            std::condition_variable changed;
            bool release = false;
            std::atomic<int> entered{0};
        };
        // Shared by value with the walks, because a walk that was given up goes on after the call
        // that started it has returned.
        auto held = std::make_shared<Held>();
        const int levels = row.levels;
        // Enters its levels, then sleeps on the condition without asking the stop test, as a
        // thread held in a kernel call would, and leaves the levels once released.
        const auto walk = [held, levels](WalkSlot& slot, const std::function<bool()>&) {
            for (int i = 0; i < levels; ++i) {
                slot.enter();
                held->entered.fetch_add(1);
            }
            {
                std::unique_lock<std::mutex> hold(held->mutex);
                held->changed.wait(hold, [&] { return held->release; });
            }
            for (int i = 0; i < levels; ++i)
                slot.leave();
            return true;
        };
        const auto letGo = [held] {
            std::lock_guard<std::mutex> hold(held->mutex);
            held->release = true;
            held->changed.notify_all();
        };
        // Releases the held walks at the end of the row and waits until they are gone, so the next
        // row starts with no given-up walk in the counts.
        struct LetGo {
            std::function<void()> go;
            ~LetGo()
            {
                go();
                fttest::eventually([] { return WalkSlot::givenUp() == 0; });
            }
        } atTheEnd{letGo};
        std::atomic<bool> stop{false};
        const std::function<bool()> stopped = [&] { return stop.load(); };
        std::atomic<int> givenUp{0};
        std::vector<std::jthread> starters;
        for (int i = 0; i < 2; ++i)
            starters.emplace_back([&] {
                // Returns at the stop although its walk is still held; kGivenUp tells this from a
                // walk that ended.
                if (runWalkApart(stopped, walk) == WalkEnd::kGivenUp)
                    givenUp.fetch_add(1);
            });
        ASSERT_TRUE(fttest::eventually([&] { return held->entered.load() == 2 * levels; }));
        stop.store(true);
        // Wakes whoever waits on the walks so that the flag set just before is seen. The order
        // matters: woken first, they could find the flag still unset.
        WalkSlot::stopRequested();
        ASSERT_TRUE(fttest::eventually([&] { return givenUp.load() == 2; }));
        starters.clear();
        EXPECT_EQ(WalkSlot::givenUp(), 2);
        // Two walks of the row's levels each: 2 in the first row, and twice kLevelsPerWalk - 58 in
        // the second. They count as long as the walks are in them, since each level may hold a
        // descriptor.
        EXPECT_EQ(WalkSlot::givenUpLevels(), 2 * levels);

        std::atomic<bool> got{false};
        // Asks for a slot with no stop test. Both slots were given back when the walks were given
        // up, so whether it must wait depends on the levels alone.
        std::jthread next([&] {
            WalkSlot slot;
            got.store(slot.held());
        });
        if (row.roomAtOnce) {
            EXPECT_TRUE(fttest::eventually([&] { return got.load(); }));
        } else {
            // Waiting although no walk has a slot: what the held ones still occupy leaves too
            // little room for a full walk. After letGo() they leave their levels, and the waiter
            // gets its slot.
            EXPECT_TRUE(fttest::eventually([] { return WalkSlot::waiting() == 1; }));
            EXPECT_FALSE(got.load());
            letGo();
            EXPECT_TRUE(fttest::eventually([&] { return got.load(); }));
        }
        next.join();
    }
}
