// Helpers of the crash tests: a fresh temporary directory, child programs
// that are always reaped, a test CA made with openssl, and a local HTTPS
// server on a thread.
#pragma once

#include "misc/util/tests/temp_dir.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace crashtest {

using TempDir = zvtest::TempDir;

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);
std::vector<std::string> listDir(const std::string& dir);

struct RunResult {
    int status = -1;  // as from waitpid; -1 when it did not end in time
    std::string stderrText;
};
// Runs a program with exactly the given environment; kills it after
// timeoutSec (a generous bound, never a timing assertion).
RunResult runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env, int timeoutSec = 120);

// The test program next to the test binary.
std::string victimPath();

// A CA and a server certificate for "localhost" signed by it; false when
// openssl cannot run here.
struct TestPki {
    std::string caFile, certFile, keyFile;
    std::string otherCaFile;  // a CA that signed nothing of ours
};
bool makeTestPki(const std::string& dir, TestPki& pki);

class TlsServer {
public:
    enum class Mode { Reply, NeverAnswer, NoTls };
    TlsServer(const TestPki& pki, Mode mode, const std::string& reply = "HTTP/1.1 200 OK\r\nServer: test\r\n\r\n");
    ~TlsServer();
    int port() const { return port_; }
    // Requests received in full, in arrival order.
    std::vector<std::string> requests();
    int connections() const { return connections_.load(); }
    // Server names the clients asked for (SNI), one per handshake.
    std::vector<std::string> serverNames();

private:
    void run();
    void serve(int fd);

    Mode mode_;
    std::string reply_;
    int listenFd_ = -1;
    int port_ = 0;
    int wakeFd_[2] = {-1, -1};
    void* ctx_ = nullptr;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::mutex mutex_;
    std::vector<std::string> requests_;
    std::vector<std::string> names_;
    std::thread thread_;
};

} // namespace crashtest
