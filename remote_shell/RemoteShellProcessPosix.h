// The shell on a POSIX pseudo-terminal: the child runs the shell as a login
// shell on the slave side; a reader thread drains the master.
#pragma once

#include "misc/util/AThread.h"
#include "misc/util/CMutex.h"
#include "remote_shell/RemoteShellProcess.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>

// Reads the master in blocks of at most 4 KiB into a buffer that the
// shell's main loop empties. Waits with poll on the master and a wake-up
// descriptor, so a stop never leaves it inside a read of a closed number.
class ReadConsumerThread : public AThread {
public:
    // One read takes what the terminal's line discipline holds, at most its
    // 4 KiB: smaller reads cost a system call and a wake-up of the
    // terminal's flush work per block, and a longer one goes on reading
    // behind that work while it refills the buffer, restarting it every
    // 64 bytes.
    static constexpr size_t kBlockSize = 4096;
    // A read shorter than this ends a piece of output: the reader polls.
    static constexpr size_t kShortRead = 1024;
    // Output not yet taken stops the reading here: the terminal then holds
    // the shell back.
    static constexpr size_t kBufferCap = 4 * 1024 * 1024;

    ReadConsumerThread(int fd, int wakeFd);
    ~ReadConsumerThread() override;

    void main() override;

    // Up to max bytes of output, oldest first. Waits until there is output,
    // the reader has ended or stopping() holds; empty in the latter cases.
    std::string take(size_t max, const std::function<bool()>& stopping);
    // Wakes a take() in progress so it looks at its stop condition again.
    void wakeConsumer();
    // Key input went to the shell: output is likely to follow at once.
    void expectOutput();
    // How long take() looks for output before it sleeps after key input.
    static constexpr int64_t kSpinNs = 100000;
    // Output taken this recently means output flows: take() then sleeps
    // until this much has gathered or the reader has found the terminal
    // empty.
    static constexpr int64_t kFlowingNs = 100000;
    static constexpr size_t kGatherBytes = 16384;

    // True once main() has ended, however it ended.
    bool hasEnded();
    int getLastErrno() const { return lastErrno.load(); }
    int getLastResult() const { return lastResult.load(); }
    size_t bufferedBytes() const { return available.load(std::memory_order_acquire); }
    // Times the reader has waited at the cap.
    int capWaits() const { return capWaits_.load(); }

    // Held by the shell's read for its whole run.
    CFastMutex readMutex;

private:
    void finish(int result, int error);
    // Looks for output without the lock while an echo of key input is
    // expected.
    void spinForOutput(const std::function<bool()>& stopping);

    const int fd;
    const int wakeFd;
    std::atomic<int> lastErrno{0};
    std::atomic<int> lastResult{0};
    std::mutex dataMutex;
    std::condition_variable dataCond;
    std::condition_variable roomCond;
    std::atomic<int> capWaits_{0};
    std::string buffer; // bytes from offset on are not yet taken
    size_t offset = 0;
    bool ended = false;
    bool consumerWaiting = false;
    // The waiting consumer wants kGatherBytes or an idle reader.
    bool consumerGathering = false;
    // The reader found the terminal empty and polls.
    bool readerIdle = true;
    // Bytes not yet taken, readable without the lock.
    std::atomic<size_t> available{0};
    std::atomic<bool> endedFlag{false};
    std::atomic<int64_t> spinUntilNs{0};
    int64_t lastTakeNs = 0; // the consumer's own

};

class RemoteShellProcessPosix : public RemoteShellProcess {
public:
    // Spawns the shell at once; throws "error forking pty" when the
    // terminal or the child cannot be made.
    RemoteShellProcessPosix(const CGuid& guid, ev::Context* context, ShellElevationType elevation,
                            const std::string& shellPath);
    ~RemoteShellProcessPosix() override;

    void stop() override;
    int write(const char* data, int length) override;
    std::shared_ptr<RemoteShellWindowSizeMessage const> setWindowSize(int rows, int columns) override;
    // VEOF, VEOL and VEOL2, VSTOP and VSTART, ICANON, VERASE, VKILL and
    // VINTR under ISIG as the shell has them set now, and NOFLSH; without
    // ICANON, from /proc, whether the program in the terminal's foreground
    // is a shell whose editor reads (takes C-c as its interrupt without
    // ISIG, moves at the arrows in every mode) and whether it ignores
    // SIGINT.
    TerminalKeys terminalKeys() override;
    std::string read() override;

    pid_t getPid() const { return pid; }
    // The reader's output not yet taken and its waits at the cap (0 before
    // the first read).
    size_t bufferedBytes();
    int capWaits();

    // Where the login records go (the system's files unless changed).
    static void setLoginRecordFiles(const std::string& utmpPath, const std::string& wtmpPath);

    // After the hang-up the shell has this long to end, then gets SIGTERM;
    // as long again, then SIGKILL. Both go to its process group.
    static constexpr int kHangupGraceMs = 1000;
    static constexpr int kTerminateGraceMs = 1000;
    // The reader's blocks and the most one read hands out.
    static constexpr size_t kReadBlock = ReadConsumerThread::kBlockSize;
    static constexpr size_t kMaxChunk = 65536;

private:
    void spawn(const std::string& shellPath);
    void endChild();

    pid_t pid = -1;
    int masterFd = -1;
    int wakeFd = -1;
    std::unique_ptr<ReadConsumerThread> reader;

    // Guards masterFd, wakeFd and reader against stop: users count
    // themselves in, stop closes the descriptors once they are out.
    std::mutex fdMutex;
    std::condition_variable fdCond;
    int fdUsers = 0;
    bool closing = false;
    bool closed = false;
};
