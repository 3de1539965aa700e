// The engine of a cluster logged into the test appliance, asked by the
// appliance as a representative (ft_request): listings, "mkdir" and "rename"
// with good, expired, wrong-right and forged tokens.
#include "router/cluster/tests/cluster_test_util.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "filetransfer/tests/file_bytes.h"
#include "filetransfer/tests/ft_test_util.h"
#include "localisation/CTranslator.h"

using clustertest::ClientSide;
using clustertest::ClusterAppliance;
using clustertest::jsonField;
using clustertest::jsonQuote;
using fttest::Tree;

namespace {

// The engine with the receive threads it starts recorded.
class Engine : public FileTransferService2::AFileTransferService {
public:
    using AFileTransferService::AFileTransferService;
    // shutdown() runs here, while the overrides below, the mutex and the vectors still exist. Left
    // to the base destructor it would come too late: the members are gone by then, and a virtual
    // call from a transfer thread no longer reaches this class.
    ~Engine() override { shutdown(); }
    // The cast filters: a created thread that does not receive files, such as one for a deletion,
    // leaves no entry. An entry is the relay address and the resume state, as in "0:0:0 resume"
    // when no relay is named.
    void transferThreadCreated(FileTransferService2::ATransferThread* thread) override
    {
        if (auto* receive = dynamic_cast<FileTransferService2::CReceiveFilesThread*>(thread)) {
            std::lock_guard<std::mutex> hold(mutex);
            receives.push_back(receive->relay().toString() + (receive->enableResume() ? " resume" : " no-resume"));
        }
    }
    void onDirectoryListingEnded(int32_t, const std::string& status, const std::string& detail) override
    {
        std::lock_guard<std::mutex> hold(mutex);
        ends.push_back("listing " + status + (detail.empty() ? "" : " " + detail));
    }
    // The brackets keep an empty reason visible, so a deletion without an error reads "deleted
    // []".
    void onFileDeleted(int32_t, const std::string& reason) override
    {
        std::lock_guard<std::mutex> hold(mutex);
        ends.push_back("deleted [" + reason + "]");
    }
    void onDeleteOperationEnded(int32_t, const std::string& status, bool errors) override
    {
        std::lock_guard<std::mutex> hold(mutex);
        ends.push_back("delete " + status + (errors ? " errors" : ""));
    }
    // This is the condition the tests poll while the engine's threads append. The mutex is not
    // recursive, so a caller that already holds it must read ends directly.
    size_t endCount()
    {
        std::lock_guard<std::mutex> hold(mutex);
        return ends.size();
    }
    // One text for each finished listing, deleted file and finished deletion, in the order the
    // callbacks came in. Guarded by mutex.
    std::vector<std::string> ends;
    // Takes the entries and leaves the vector empty, so each check sees just the receive threads
    // created since the previous one.
    std::vector<std::string> takeReceives()
    {
        std::lock_guard<std::mutex> hold(mutex);
        return std::exchange(receives, {});
    }
    std::mutex mutex;
    std::vector<std::string> receives;
};

class FtOnAppliance : public ::testing::Test {
protected:
    // The order matters: the running appliance supplies the certificate that installSite() needs
    // and the port that login() needs, and the engine is built on the logged-in cluster. A failed
    // ASSERT here skips the test body, but TearDown() still runs.
    void SetUp() override
    {
        appliance = std::make_unique<ClusterAppliance>(dir.path());
        ASSERT_TRUE(appliance->ok()) << appliance->child->output();
        clustertest::installSite(appliance->cacertDer);
        client = std::make_unique<ClientSide>(settings);
        // login() hands back the text of the exception it met, so the literal "<no exception>" is
        // the success value.
        ASSERT_EQ(client->login(appliance->port(1)), "<no exception>");
        engine = std::make_unique<Engine>(client->cluster);
    }
    void TearDown() override
    {
        // The skew is shared by the whole process. Without this line a test that moved the clock
        // would pass its skew on to the next one.
        clocks::setMonotonicSkewMs(0);
        // The engine goes first because it works on the client's cluster and its threads may still
        // be using it.
        engine.reset();
        // SetUp() may have stopped before there was an appliance. The streamed failures.front() is
        // evaluated only when the expectation fails, so an empty list is not read.
        if (appliance) {
            EXPECT_TRUE(appliance->failures.empty()) << appliance->failures.front();
        }
        client.reset();
        appliance.reset();
        clustertest::clearSite();
    }

    // The appliance's answer to one request of a representative.
    std::string ask(const StringMap& request, const std::string& reply = "payloads")
    {
        // The request becomes the members of a JSON object, keys and values both quoted: {"path",
        // ""} turns into "path": "". The separator goes in front of each member but the first.
        std::string members;
        for (const auto& [key, value] : request)
            members += (members.empty() ? "" : ", ") + jsonQuote(key) + ": " + jsonQuote(value);
        // The engine's own listener address tells the appliance where to send the request. The
        // reply argument picks the form of the answer: the tests look for "payloads" by default
        // and for "lines" where they ask for it.
        const mrs::RAddress address = engine->getListenerAddress();
        return appliance->command("\"cmd\": \"ft_request\", \"node\": " + std::to_string(address.nodeID) +
                                  ", \"address\": \"" + address.toString() + "\", \"reply\": \"" + reply +
                                  "\", \"request\": {" + members + "}");
    }

    // Members are destroyed in reverse order, so the two directories outlive the engine, the
    // client and the appliance that use them.
    tlstest::TempDir dir;
    zvtest::TempDir settings;
    std::unique_ptr<ClusterAppliance> appliance;
    std::unique_ptr<ClientSide> client;
    std::unique_ptr<Engine> engine;
};

// Builds the fragment an answer must contain: {"failed", "File exists"} gives "payloads":
// ["failed", "File exists"]. The closing bracket makes the match exact, so payloads({"success"})
// does not match an answer with a second item.
std::string payloads(const std::vector<std::string>& items)
{
    std::string out = "\"payloads\": [";
    for (size_t i = 0; i < items.size(); ++i)
        out += (i ? ", " : "") + jsonQuote(items[i]);
    return out + "]";
}

}  // namespace

TEST_F(FtOnAppliance, ListsMakesDirectoriesAndRenames)
{
    Tree t;
    // The three flags are the download, upload and delete rights, and the last argument is the
    // lifetime in seconds. down lacks the upload right that mkdir and rename need, and brief has
    // it but lives 5 seconds.
    const std::string up = engine->createSecurityToken(true, true, false, {t.file("docs")}, 60);
    const std::string down = engine->createSecurityToken(true, false, false, {t.file("docs")}, 60);
    const std::string brief = engine->createSecurityToken(true, true, false, {t.file("docs")}, 5);

    // The path is empty, yet the listing names a.txt, which lies in docs, the directory the token
    // shares.
    std::string answer = ask({{"request", "get directory listing"}, {"token", up}, {"path", ""}}, "lines");
    EXPECT_NE(answer.find("\"lines\": [\"begin\", \"8\", \"unix\", "), std::string::npos) << answer;
    EXPECT_NE(answer.find("name=a.txt;"), std::string::npos) << answer;
    EXPECT_NE(answer.find("\"ended\": true"), std::string::npos) << answer;

    answer = ask({{"request", "mkdir"}, {"token", up}, {"path", t.file("docs/made")}});
    EXPECT_NE(answer.find(payloads({"success"})), std::string::npos) << answer;
    EXPECT_TRUE(CPath(t.file("docs/made"), 0).isDir());
    // The same request again must fail, with the system's error text as the second payload.
    answer = ask({{"request", "mkdir"}, {"token", up}, {"path", t.file("docs/made")}});
    EXPECT_NE(answer.find(payloads({"failed", "File exists"})), std::string::npos) << answer;

    // newName is a bare name and the entry stays in its directory. The second payload is the full
    // new path, which the next request uses.
    answer = ask({{"request", "rename"}, {"token", up}, {"path", t.file("docs/made")}, {"newName", "renamed"}});
    EXPECT_NE(answer.find(payloads({"success", t.file("docs/renamed")})), std::string::npos) << answer;
    // A plain rename(2) would silently replace a.txt, so the engine has to notice the existing
    // name itself. The expected text goes through EX_TR to match the wording the translator gives.
    answer = ask({{"request", "rename"}, {"token", up}, {"path", t.file("docs/renamed")}, {"newName", "a.txt"}});
    EXPECT_NE(answer.find(payloads({"failed", EX_TR("File or directory already exists with the new name")})),
              std::string::npos)
        << answer;

    // Wrong right, forged and expired tokens are refused alike.
    const std::string denied = payloads({"failed", "permission denied by administrator"});
    // brief comes last because its turn moves the clock, and the skew then stays for the rest of
    // the test. The forged token has the shape of a real one, a rights prefix and digits, so its
    // form alone does not give it away.
    for (const std::string& token : {down, std::string("du:00000000000000000001"), brief}) {
        // 6000 ms is past the 5 second lifetime of brief.
        if (token == brief)
            clocks::setMonotonicSkewMs(6000);
        answer = ask({{"request", "mkdir"}, {"token", token}, {"path", t.file("docs/other")}});
        EXPECT_NE(answer.find(denied), std::string::npos) << answer;
        answer = ask({{"request", "rename"}, {"token", token}, {"path", t.file("docs/a.txt")}, {"newName", "b"}});
        EXPECT_NE(answer.find(denied), std::string::npos) << answer;
    }
    // The answers alone would not show that nothing was done before the refusal, so the disk is
    // checked too.
    EXPECT_FALSE(CPath(t.file("docs/other"), 0).exists());
    EXPECT_TRUE(CPath(t.file("docs/a.txt"), 0).exists());
    // A refused listing is the single line "failed", without the reason that mkdir and rename
    // give.
    answer = ask({{"request", "get directory listing"}, {"token", brief}, {"path", t.file("docs")}}, "lines");
    EXPECT_NE(answer.find("\"lines\": [\"failed\"]"), std::string::npos) << answer;
}

TEST_F(FtOnAppliance, StartersReachTheApplianceServer)
{
    const int node = static_cast<int>(engine->getListenerAddress().nodeID);
    const std::string node_ = "\"node\": " + std::to_string(node) + ", ";
    // ft_serve opens a server on the appliance and returns its address. "answers" scripts the
    // replies by request name: here mkdir fails with the given text, while rename has no script
    // and still succeeds below.
    const mrs::RAddress server(jsonField(appliance->command(node_ + "\"cmd\": \"ft_serve\", \"answers\": {\"mkdir\": [\"failed\", \"No space left on device\"]}"), "address"));
    ASSERT_NE(server.handlerID, 0u);
    std::string error;
    std::string newPath;
    // The second item of the scripted answer must arrive in error unchanged.
    EXPECT_FALSE(engine->makeRemoteDirectory("/srv/new", server, "u:1", error));
    EXPECT_EQ(error, "No space left on device");
    // The trailing slash does not count as a name: the last name of "/x/y/" is y, and replacing it
    // gives "/x/z".
    EXPECT_TRUE(engine->renameRemote("/x/y/", "z", server, "u:1", error, newPath));
    EXPECT_EQ(newPath, "/x/z");
    EXPECT_GT(engine->startDownloadFiles({"/r1", "/r2"}, "/local", server, "d:1", "", {{"k", "v"}}, true, false, true),
              0);
    EXPECT_GT(engine->startDeleteFiles({"/x", "/y"}, server, "l:1", {}), 0);
    // This early snapshot serves just the failure message. The starters return before their
    // requests need to have arrived, so the loop below asks for the events anew at each try.
    const std::string seen = appliance->command(node_ + "\"cmd\": \"events\", \"event\": \"ft_request_in\"");
    // Lists of paths travel as one string with a semicolon after each entry, the last one
    // included: {"/r1", "/r2"} becomes "/r1;/r2;".
    for (const char* needle : {"\"request\": \"mkdir\"", "\"newName\": \"z\"", "\"preserveFileInfo\": \"1\"",
                                      "\"filenames\": \"/r1;/r2;\"", "\"paths\": \"/x;/y;\""})
        EXPECT_TRUE(clustertest::eventually([&] {
            return appliance->command(node_ + "\"cmd\": \"events\", \"event\": \"ft_request_in\"").find(needle) !=
                   std::string::npos;
        })) << needle << " in " << seen;
    // One entry, because the deletion started above has no receive thread.
    EXPECT_EQ(engine->takeReceives(), std::vector<std::string>{"0:0:0 resume"});

    // A relay named by the node's session value turns resume off.
    appliance->command(node_ + "\"cmd\": \"private\", \"push\": true, \"values\": {\"ft_relay_address\": \"" +
                       std::to_string(node) + ":4096:77\"}");
    // The pushed value reaches the client with a delay. A download started before it is there
    // would still find no relay and record "0:0:0 resume".
    ASSERT_TRUE(clustertest::eventually([&] {
        return client->cluster.getSessionValue(static_cast<uint32_t>(node), "ft_relay_address") ==
               std::to_string(node) + ":4096:77";
    }));
    EXPECT_GT(engine->startAnonymousDownload("/local", server, "4242", {}, true, false, true), 0);
    EXPECT_EQ(engine->takeReceives(), std::vector<std::string>{std::to_string(node) + ":4096:77 no-resume"});
}

TEST_F(FtOnAppliance, ListingAndDeletionAgainstTheApplianceServer)
{
    const int node = static_cast<int>(engine->getListenerAddress().nodeID);
    const std::string node_ = "\"node\": " + std::to_string(node) + ", ";
    // The scripted listing announces two entries, a and b. The scripted deletion reports one
    // deleted file and then its end, which makes two callbacks.
    const mrs::RAddress server(jsonField(
        appliance->command(node_ + "\"cmd\": \"ft_serve\", \"answers\": {\"get directory listing\": "
                                   "[\"begin\", \"2\", \"unix\", \"a\", \"b\"], \"delete files\": [\"1\", \"3\", "
                                   "\"fileSize=3;path=/x;status=deleted\", \"status=finished\"]}"),
        "address"));
    std::string error;
    ASSERT_GT(engine->startGetDirectoryListing("/srv", server, "u:1", error), 0) << error;
    // Waiting here fixes the order of ends. Started together, the listing and the deletion could
    // finish in either order and the comparison below would vary.
    ASSERT_TRUE(clustertest::eventually([&] { return engine->endCount() == 1; }));
    ASSERT_GT(engine->startDeleteFiles({"/x"}, server, "l:1", {}), 0);
    // Three is the listing's end, the one deleted file and the deletion's end.
    ASSERT_TRUE(clustertest::eventually([&] { return engine->endCount() == 3; }));
    // ends is read directly from here on, so the lock is taken by hand. Calling endCount() in this
    // scope would deadlock.
    std::lock_guard<std::mutex> hold(engine->mutex);
    EXPECT_EQ(engine->ends, (std::vector<std::string>{"listing finished", "deleted []", "delete finished"}));
}

TEST_F(FtOnAppliance, RepresentativeDeletesOnlyWhatTheTokenAdmits)
{
    Tree t;
    // Only the delete right is given, and only for docs.
    const std::string token = engine->createSecurityToken(false, false, true, {t.file("docs")}, 60);
    // One request names a path inside the share and one outside it. The refusal applies to the
    // single path: a.txt is deleted, secret.txt stays, and the operation still ends with
    // "status=finished".
    const std::string got = ask({{"request", "delete files"},
                                 {"token", token},
                                 {"paths", t.file("docs/a.txt") + ";" + t.file("outside/secret.txt") + ";"}},
                                "lines");
    EXPECT_NE(got.find("permission denied by administrator"), std::string::npos) << got;
    EXPECT_NE(got.find("status=finished"), std::string::npos) << got;
    EXPECT_FALSE(CPath(t.file("docs/a.txt")).exists());
    EXPECT_TRUE(CPath(t.file("outside/secret.txt")).exists());
}

// ---- files through the engine, the appliance at the other end -------------------
namespace {

using fttest::bytesOf;
using fttest::fileText;
using fttest::putFile;

// Writes {"a", "b"} as ["a", "b"] for the arguments of a command. An empty vector gives [].
std::string jsonList(const std::vector<std::string>& items)
{
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i)
        out += (i ? ", " : "") + jsonQuote(items[i]);
    return out + "]";
}

}  // namespace

TEST_F(FtOnAppliance, RepresentativeDownloadsAndUploadsThroughTheEngine)
{
    zvtest::TempDir files("zvftapp");
    // Tokens keep resolved paths. Resolving the root first keeps the paths built from it the same
    // as the engine's, even where the temporary directory is reached through a link.
    const std::string root = CPath(files.path(), CPath::kFollowLinks, "/").getRealPath(false);
    for (const char* d : {"/src", "/src/tree", "/rep", "/up", "/repsrc"})
        ::mkdir((root + d).c_str(), 0755);
    putFile(root + "/src/one.bin", bytesOf(100000, 1));
    putFile(root + "/src/tree/a.txt", "alpha");
    // 3145745 bytes, which leaves plenty to send when the transfer is cancelled after 1500000, and
    // no round size at the end.
    const std::string big = bytesOf(3 * 1024 * 1024 + 17, 2);
    putFile(root + "/src/big.bin", big);
    const mrs::RAddress address = engine->getListenerAddress();
    // The start of each command below. It ends with a comma and a space, so "cmd" must follow.
    const std::string head = "\"node\": " + std::to_string(address.nodeID) + ", \"address\": \"" +
                             address.toString() + "\", ";
    const std::string down = engine->createSecurityToken(true, false, false, {root + "/src"}, 600);

    // A file and a directory in one request: the directory arrives under its own name, so its
    // content lands in /rep/tree.
    std::string answer = appliance->command(head + "\"cmd\": \"ft_get\", \"token\": " + jsonQuote(down) +
                                            ", \"filenames\": " + jsonList({root + "/src/one.bin", root + "/src/tree"}) +
                                            ", \"dest\": " + jsonQuote(root + "/rep"));
    EXPECT_EQ(fileText(root + "/rep/one.bin"), bytesOf(100000, 1)) << answer;
    EXPECT_EQ(fileText(root + "/rep/tree/a.txt"), "alpha") << answer;

    // Cancelled by the representative with the partial file kept, then
    // resumed: the next offer starts 7936 bytes before the partial's end.
    answer = appliance->command(head + "\"cmd\": \"ft_get\", \"token\": " + jsonQuote(down) + ", \"filenames\": " +
                                jsonList({root + "/src/big.bin"}) + ", \"dest\": " + jsonQuote(root + "/rep") +
                                ", \"cancel_after\": 1500000, \"keep_partial\": true");
    // The receiving side keeps an unfinished file under the final name plus this suffix.
    const std::string partial = root + "/rep/big.bin.n$t";
    ASSERT_TRUE(CPath(partial, 0).exists()) << answer;
    // The size has to be read before the second ft_get, which completes the file. It depends on
    // when the cancel took hold, so the expected offset is computed from it: a partial of 1500000
    // bytes would give 1492064.
    const int64_t partialSize = CPath(partial, 0).getSize();
    answer = appliance->command(head + "\"cmd\": \"ft_get\", \"token\": " + jsonQuote(down) + ", \"filenames\": " +
                                jsonList({root + "/src/big.bin"}) + ", \"dest\": " + jsonQuote(root + "/rep"));
    EXPECT_NE(answer.find("\"offsets\": [" + std::to_string(partialSize - 7936) + "]"), std::string::npos) << answer;
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of 3 MB each.
    EXPECT_TRUE(fileText(root + "/rep/big.bin") == big);

    // An anonymous share's download.
    const std::string share = engine->shareFilesAnonymously({root + "/src/tree/a.txt"}, 600);
    ::unlink((root + "/rep/a.txt").c_str());
    // No filenames are sent, so the share's token alone decides what comes. The unlink before it
    // makes sure that an a.txt found in /rep is from this download.
    answer = appliance->command(head + "\"cmd\": \"ft_get\", \"anonymous\": true, \"token\": " + jsonQuote(share) +
                                ", \"dest\": " + jsonQuote(root + "/rep"));
    EXPECT_EQ(fileText(root + "/rep/a.txt"), "alpha") << answer;

    // Uploads: a file, and a hostile sender's lines.
    const std::string up = engine->createSecurityToken(false, true, false, {root + "/up"}, 600);
    putFile(root + "/repsrc/sent.txt", "from the representative");
    answer = appliance->command(head + "\"cmd\": \"ft_put\", \"token\": " + jsonQuote(up) + ", \"save_to\": " +
                                jsonQuote(root + "/up") + ", \"files\": " + jsonList({root + "/repsrc/sent.txt"}));
    EXPECT_EQ(fileText(root + "/up/sent.txt"), "from the representative") << answer;
    EXPECT_NE(answer.find("\"do want file\", \"good\""), std::string::npos) << answer;
    // As text this path begins with the shared /up, but the ".." takes it into /src. A check of
    // the prefix alone would let it through.
    const std::string evil = mapToEscapedString({{"cmd", "want file?"},
                                                 {"dest_filename", root + "/up/../src/evil"},
                                                 {"src_filesize", "1"}});
    const std::string evilDir = mapToEscapedString({{"cmd", "mkdir"}, {"path", root + "/repsrc/made/"}});
    // "lines" sends the given protocol lines as they stand instead of real files. The file offer
    // is answered with "skip file"; for the mkdir the test looks at the disk.
    answer = appliance->command(head + "\"cmd\": \"ft_put\", \"token\": " + jsonQuote(up) + ", \"save_to\": " +
                                jsonQuote(root + "/up") + ", \"lines\": " + jsonList({evil, evilDir}));
    EXPECT_NE(answer.find("skip file"), std::string::npos) << answer;
    EXPECT_FALSE(CPath(root + "/src/evil", 0).exists());
    EXPECT_FALSE(CPath(root + "/repsrc/made", 0).exists());
}

TEST_F(FtOnAppliance, StartersMoveFilesToAndFromTheApplianceServer)
{
    zvtest::TempDir files("zvftsrv");
    const std::string root = CPath(files.path(), CPath::kFollowLinks, "/").getRealPath(false);
    for (const char* d : {"/served", "/local"})
        ::mkdir((root + d).c_str(), 0755);
    putFile(root + "/served/there.txt", "served by the appliance");
    putFile(root + "/local/here.txt", "sent by the engine");
    const std::string node_ = "\"node\": " + std::to_string(engine->getListenerAddress().nodeID) + ", ";
    // With "root" the appliance serves a real directory, where the earlier tests gave it scripted
    // answers.
    const mrs::RAddress server(jsonField(
        appliance->command(node_ + "\"cmd\": \"ft_serve\", \"root\": " + jsonQuote(root + "/served")), "address"));
    ASSERT_NE(server.handlerID, 0u);
    EXPECT_GT(engine->startDownloadFiles({root + "/served/there.txt"}, root + "/local", server, "d:1", "", {}, true,
                                         false, false),
              0);
    // The starter returns a handle while the copy goes on in another thread. Polling for the full
    // content also covers the time in which the file is there but incomplete.
    EXPECT_TRUE(clustertest::eventually([&] { return fileText(root + "/local/there.txt") == "served by the appliance"; }));
    // For an upload the local files come first and the directory on the server second. The file
    // must turn up there under its own name.
    EXPECT_GT(engine->startUploadFiles({root + "/local/here.txt"}, root + "/served", server, "u:1", "", {}, true, false,
                                       false),
              0);
    EXPECT_TRUE(clustertest::eventually([&] { return fileText(root + "/served/here.txt") == "sent by the engine"; }));
}
