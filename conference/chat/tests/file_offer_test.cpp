// File offers over a joined conference whose session records what it sends,
// with the local file transfer service in process and real files in a fresh
// temporary tree.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "conference/chat/ChatContext.h"
#include "conference/chat/FileOfferController.h"
#include "conference/chat/FileOfferModel.h"
#include "conference/chat/FileTransferOperationModel.h"
#include "conference/chat/tests/file_process.h"
#include "conference/tests/conference_test_util.h"
#include "filetransfer/CFileTransferService.h"
#include "filetransfer/FileTransferDispatch.h"
#include "filetransfer/TransferOperation.h"
#include "misc/util/CEnvironment.h"
#include "misc/util/clocks.h"
#include "misc/util/tests/log_capture.h"
#include "misc/util/tests/platform_test_util.h"
#include "misc/util/tests/temp_dir.h"
#include "router/CMessageRouter.h"
#include "session/CDispatcherFeeder.h"
#include "session/CRecipientRegistrar.h"
#include "session/tests/dispatcher_test_util.h"

using namespace conftest;
using filetest::FileProcess;
using filetest::QuietLink;
using filetest::startedEvent;

namespace {

// Offers, receives and follows file transfers through one joined conference. The fixture builds a
// ChatContext over the conference and the in-process service. A test then either offers paths
// through the controller and reads the OfferFiles messages the session recorded, or feeds a
// message to the dispatcher and reads the models. feed() runs the main loop before it returns, so
// a model can be checked on the next line. Two tests drop the service and register a recorder for
// the same requests, to see what the operation model sends by itself. The context gets raw
// pointers to conference and service, so it is made after them and destroyed before them.
std::string fileAt(const zvtest::TempDir& dir, const std::string& name, const std::string& content)
{
    const std::string path = dir.file(name);
    std::ofstream(path) << content;
    return path;
}

// Members are destroyed in reverse order of declaration, so the process and the link, whose
// addresses the service is given, outlive the service, and the service outlives the context. Keep
// p and link above service, and service above context, when adding members.
class FileOffers : public ::testing::Test {
protected:
    void SetUp() override
    {
        env.set("HOME", home.path());
        CEnvironment::SetSiteValue("PRODUCT", "palvero");
        // join() defers building the conference to the main loop and then runs that loop, so
        // p.conference is null until it returns. The next line dereferences it.
        p.join();
        // This client's own capability value decides whether received offers are taken: with 3
        // they reach the model, while a later test sets 1 and sees them dropped.
        p.conference->getLocalMember()->setValues({{"cap_chat_send_file", "3"}}, false);
        // The streams come from the process's own router, the one its dispatcher feeds through.
        // The name "fts" matches the ftsName that startedEvent and the Ended events carry.
        service = std::make_unique<CFileTransferService>("fts", FileTransferService2::routerStreams(p.router),
                                                         &p.dispatcher, &link);
    }
    void TearDown() override
    {
        // The context goes first because it was handed raw pointers to the two objects reset after
        // it. Resetting the conference here leaves the process's destructor a null pointer, which
        // it resets harmlessly.
        context.reset();
        service.reset();
        p.conference.reset();

    }
    void makeContext(CFileTransferService* fts)
    {
        // When a context already exists, the assignment builds the new one first and then destroys
        // the old, so for a moment two contexts stand over the same conference.
        context = std::make_unique<ChatContext>(p.conference.get(), fts, "session_id/L/", false);
        // Starts from a filter of kind Any, so that a test about something else does not lose an
        // offer to the member filter. A test of the filter itself sets a narrower one afterwards.
        ConferenceMemberFilter filter;
        filter.kind = ConferenceMemberFilter::Any;
        context->setMemberFilter(filter);
    }
    void makeContext() { makeContext(service.get()); }
    void addRep(const std::string& number)
    {
        // Feeds the director's answer for a list of one member. The rep gets capability value 3,
        // which the offer action needs from somebody online before it becomes fully available. The
        // ckey has to be kKey, the conference joined in SetUp.
        p.director({{"action", "ConferenceMembersAdded"}, {"ckey", kKey}, {"memberCount", "1"},
                    {"requestAction", "Director.GetConferenceMembers"},
                    {"member0", memberEntry(number, "rep", {{"cap_chat_send_file", "3"}})}});
    }
    FileOfferModel& model() { return *context->getFileOfferModel(); }
    FileOfferController& controller() { return *context->getFileOfferController(); }
    // Picks out one action, so whatever else the session recorded does not disturb the counts. The
    // result is a copy: offers made later do not show up in it.
    std::vector<Sent> offers() const { return p.master.withAction("OfferFiles"); }
    // A received offer from member `from`, as the appliance relays it.
    void receiveOffer(const std::string& from, const std::string& token, const StringMap& extra = {})
    {
        // Writes the message with FileOffer's own writeTo, so the keys are those the product code
        // uses. The sender must be a decimal number, since std::stoi throws on other text.
        FileOffer offer;
        offer.setGsNumber(ClientId(std::stoi(from)));
        offer.setConferenceKey(ConferenceKey(kKey));
        // A path entry is name, size and directory flag: here a file of 3 bytes. A directory is
        // recorded as size 0 and flag 1.
        offer.setPaths({{"a.txt", 3, 0}});
        offer.setDownloadToken(token);
        StringMap m;
        offer.writeTo(m);
        // Applied last and by assignment, so a case can replace a field as well as add one:
        // gsnumber=99 takes the place of the sender 20 written above.
        for (const auto& [k, v] : extra)
            m[k] = v;
        p.feed("FileTransfer", m);
    }

    ScopedEnv env;
    zvtest::TempDir home{"zvfohome"};
    zvtest::TempDir tree{"zvfotree"};
    FileProcess p;
    QuietLink link;
    std::unique_ptr<CFileTransferService> service;
    std::unique_ptr<ChatContext> context;
};

}  // namespace

TEST_F(FileOffers, WithoutAServiceThereAreNoFileObjects)
{
    makeContext(nullptr);
    EXPECT_EQ(context->getFileOfferModel(), nullptr);
    EXPECT_EQ(context->getFileOfferController(), nullptr);
    EXPECT_EQ(context->getTransferOperationModel(), nullptr);
    // The second context stands over the same conference and differs in the service pointer alone,
    // so that pointer decides whether the three objects exist.
    makeContext();
    EXPECT_NE(context->getFileOfferModel(), nullptr);
    EXPECT_NE(context->getFileOfferController(), nullptr);
    EXPECT_NE(context->getTransferOperationModel(), nullptr);
}

TEST_F(FileOffers, ActionsCarryTheirNamesCaptionsAndAvailabilities)
{
    makeContext();
    FileOfferController& c = controller();
    EXPECT_EQ(c.offerAction.getName(), "offerFilesAction");
    EXPECT_EQ(c.acceptAction.getName(), "acceptFileOffer");
    EXPECT_EQ(c.rejectAction.getName(), "rejectFileOffer");
    EXPECT_EQ(c.acceptAction.availability.value(), AvailabilityFull);
    EXPECT_EQ(c.rejectAction.availability.value(), AvailabilityFull);
    // Nobody online yet.
    EXPECT_LT(c.offerAction.availability.value(), AvailabilityDisabled + 1);
    // The member's arrival alone raises the offer action from at most disabled to full: the test
    // does not touch the action or ask for a refresh.
    addRep("20");
    EXPECT_EQ(c.offerAction.availability.value(), AvailabilityFull);
    // This value overrides the presence of a capable member: rep 20 is still there, yet the action
    // drops to none.
    context->recipientCanAcceptFiles.setValue(false);
    EXPECT_EQ(c.offerAction.availability.value(), AvailabilityNone);
    // Full availability does not mean that the action does something without arguments: with an
    // empty set both report false.
    EXPECT_FALSE(c.acceptAction.perform({}));
    EXPECT_FALSE(c.rejectAction.perform({}));
}

TEST_F(FileOffers, OfferOfThreePathsWithTheMiddleOneMissing)
{
    // Two addresses are involved in an offer. The message to the others carries the service's
    // listener address, while the record kept in this client's own model takes the session's
    // fts_address, checked at the end as 5.6.7.
    p.master.setSessionValue("fts_address", "5.6.7");
    makeContext();
    addRep("20");
    // Choosing a recipient is what puts filterTo_gsnumbers=20 in the message and the id 20 in the
    // record's filter. An offer without a recipient has neither key.
    context->setRecipient(p.conference->findMember(ClientId(20)));
    const std::string a = fileAt(tree, "a.txt", "abc");
    const std::string c = fileAt(tree, "c.bin", "12345");
    controller().offerAction.offerFiles({CPath(a), CPath(tree.file("missing")), CPath(c)});
    ASSERT_TRUE(controller().offerAction.lastSuccess()) << controller().offerAction.lastMessage();

    const std::vector<Sent> sent = offers();
    ASSERT_EQ(sent.size(), 1u);
    // The token is made while the files are shared, so it cannot be known beforehand. It is read
    // from the message and then used to build the expected payload and to check the record.
    const std::string token = sent[0].values.at("downloadToken");
    ASSERT_FALSE(token.empty());
    const std::string address = service->getListenerAddress().toString();
    // The path that does not exist keeps its number: three paths were given, so pathCount is 3 and
    // path0 and path2 are sent without a path1. A reader must therefore accept gaps rather than
    // stop at the first absent index. The semicolons inside a path entry are escaped because the
    // entry is itself a list within a list with the same separator.
    EXPECT_EQ(sent[0].payload(),
              "FileTransfer\naction=OfferFiles;ckey=CK1;downloadToken=" + token
                  + ";filterTo_gsnumbers=20;gskey=GSKEY1;path0=name=a.txt\\;size=3\\;type=file;"
                    "path2=name=c.bin\\;size=5\\;type=file;pathCount=3;serverAddress="
                  + address);
    EXPECT_EQ(sent[0].timeoutMs, 10000);
    // The token opens the files: never logged.
    EXPECT_FALSE(sent[0].loggable);

    ASSERT_EQ(model().getCount(), 1);
    const FileOffer& record = *model().getAt(0).offer;
    // The record, unlike the message, closes the gap: a.txt and c.bin are entries 0 and 1, with
    // sizes 3 and 5 from the contents "abc" and "12345".
    EXPECT_EQ(record.getPaths(), (std::vector<FileOfferPath>{{"a.txt", 3, 0}, {"c.bin", 5, 0}}));
    EXPECT_EQ(record.getDownloadToken(), token);
    // An offer made here is listed like a received one, with this client as its sender.
    EXPECT_EQ(record.getGsNumber(), ClientId(std::stoi(kOwnNumber)));
    EXPECT_EQ(record.getFilter().ids, (std::vector<ClientId>{ClientId(20)}));
    EXPECT_FALSE(record.getSingleFileToTransfer());
    EXPECT_EQ(record.getServerAddress().toString(), mrs::RAddress("5.6.7").toString());
    EXPECT_EQ(model().getAt(0).status, 0);
}

TEST_F(FileOffers, DirectoriesAreNamedByTheirOwnLastComponent)
{
    std::filesystem::create_directories(tree.file("outer/inner"));
    const std::vector<std::pair<std::string, std::string>> cases = {
        {tree.file("outer/inner"), "inner"},
        {tree.file("outer/inner/"), "inner"},
        {tree.file("outer/inner//"), "inner"},
        {tree.file("outer"), "outer"},
    };
    // Trailing slashes have to be dropped before the last component is taken: cutting
    // "outer/inner//" after its final slash would leave an empty name.
    for (const auto& [path, name] : cases)
        EXPECT_EQ(offeredName(CPath(path)), name) << path;
    EXPECT_EQ(offeredName(CPath(fileAt(tree, "f.txt", "x"))), "f.txt");

    makeContext();
    controller().offerAction.offerFile(CPath(tree.file("outer/inner/")));
    const std::vector<Sent> sent = offers();
    ASSERT_EQ(sent.size(), 1u);
    // A directory is sent with type=dir and without a size key. The record fills in size 0 and
    // sets the directory flag.
    EXPECT_EQ(sent[0].values.at("path0"), "name=inner;type=dir");
    EXPECT_EQ(model().getAt(0).offer->getPaths(), (std::vector<FileOfferPath>{{"inner", 0, 1}}));
}

TEST_F(FileOffers, SingleFileToTransfer)
{
    std::filesystem::create_directories(tree.file("d"));
    const std::string f1 = fileAt(tree, "one", "1");
    const std::string f2 = fileAt(tree, "two", "22");
    // What counts is the paths that exist, not those that were given: f1 with a path that is gone
    // still makes a single file, while one directory does not, nor do two files.
    const struct {
        std::vector<std::string> paths;
        bool single;
    } cases[] = {
        {{f1}, true},
        {{tree.file("d")}, false},
        {{f1, f2}, false},
        {{f1, tree.file("gone")}, true},
    };
    makeContext();
    int index = 0;
    for (const auto& c : cases) {
        std::vector<CPath> paths;
        for (const std::string& s : c.paths)
            paths.emplace_back(s);
        controller().offerAction.offerFiles(paths);
        // Offers pile up in the model across the cases, each at the end, so the case's number is
        // also the index of its offer. The assertion stops the test before getAt could be called
        // beyond the end.
        ASSERT_EQ(model().getCount(), index + 1);
        EXPECT_EQ(model().getAt(index).offer->getSingleFileToTransfer(), c.single) << index;
        ++index;
    }
}

TEST_F(FileOffers, AnOfferWithNothingToOfferSendsNothingAndFails)
{
    makeContext();
    LogCapture log({{BC_REP_CORE, BL_WARNING}});
    // An empty list and a list of paths that do not exist end the same way, each with the same
    // warning, hence the count of 2 below.
    const std::vector<std::vector<CPath>> cases = {{}, {CPath(tree.file("no")), CPath(tree.file("nope"))}};
    for (const auto& paths : cases) {
        controller().offerAction.offerFiles(paths);
        EXPECT_FALSE(controller().offerAction.lastSuccess());
    }
    EXPECT_EQ(log.count(BC_REP_CORE, BL_WARNING, "none of the offerred file paths existed, ignoring file offer"), 2u);
    EXPECT_TRUE(offers().empty());
    EXPECT_EQ(model().getCount(), 0);
    // Destroys the context while the log capture, a local of this test, still exists. The reset in
    // TearDown then finds a null pointer.
    context.reset();
}

TEST_F(FileOffers, SubChatFilterAndEverybodyLeaveTheirKeysOut)
{
    makeContext();
    controller().offerAction.offerFile(CPath(fileAt(tree, "a", "x")));
    const std::vector<Sent> sent = offers();
    ASSERT_EQ(sent.size(), 1u);
    // No recipient was set, so the keys are left out altogether instead of being sent with empty
    // values.
    for (const char* key : {"subChatFilter", "filterTo_gstype", "filterTo_gsnumbers"})
        EXPECT_EQ(sent[0].values.count(key), 0u) << key;
}

TEST_F(FileOffers, ReceivedOffersAreAcceptedOnlyWhenTheyConcernThisClient)
{
    makeContext();
    addRep("20");
    LogCapture log({{BC_REP_CORE, BL_DBG1}, {BC_REP_CORE, BL_WARNING}});
    // Each case changes one field of an otherwise acceptable offer from rep 20. The filters have
    // to include this client, and the sender has to be a known member.
    const struct {
        const char* what;
        StringMap extra;
        bool accepted;
    } cases[] = {
        {"plain", {}, true},
        {"another sub-chat", {{"subChatFilter", "side"}}, false},
        {"only to this client", {{"filterTo_gsnumbers", kOwnNumber}}, true},
        {"to a rep type the member filter takes", {{"filterTo_gstype", "rep"}}, true},
        {"unknown member", {{"gsnumber", "99"}}, false},
    };
    // Runs through 1, 1, 2, 3, 3 over the five cases. The offers share the token "t", which shows
    // that a repeated token adds another entry and does not replace the earlier one.
    int expected = 0;
    for (const auto& c : cases) {
        receiveOffer("20", "t", c.extra);
        expected += c.accepted ? 1 : 0;
        EXPECT_EQ(model().getCount(), expected) << c.what;
    }
    EXPECT_EQ(log.count(BC_REP_CORE, BL_WARNING, "ignoring message with unknown member id -- [99]"), 1u);

    // Not enabled: only the capability line, with the value.
    p.conference->getLocalMember()->setValues({{"cap_chat_send_file", "1"}}, false);
    // The same plain offer that the first case accepted is now dropped, since the capability of
    // this client is looked at when the offer arrives. The count stays at 3.
    receiveOffer("20", "t");
    EXPECT_EQ(model().getCount(), expected);
    EXPECT_EQ(log.count(BC_REP_CORE, BL_DBG1, "ignoring received file offer because cap flag is 1"), 1u);
}

TEST_F(FileOffers, AnOfferToThisClientAndAnotherNeedsTheMemberFilter)
{
    makeContext();
    addRep("20");
    // Despite its name this filter selects by client id, and the one id it lists, 30, has not been
    // added to the conference.
    ConferenceMemberFilter onlyReps;
    onlyReps.kind = ConferenceMemberFilter::ClientIds;
    onlyReps.ids = {ClientId(30)};
    context->setMemberFilter(onlyReps);
    // Addressed to this client alone, the offer is taken although the filter does not list its
    // sender or its recipient.
    receiveOffer("20", "t", {{"filterTo_gsnumbers", kOwnNumber}});
    EXPECT_EQ(model().getCount(), 1);
    // With 20 as a second addressee the member filter is consulted, it lists neither number, and
    // the count stays at 1.
    receiveOffer("20", "t", {{"filterTo_gsnumbers", std::string(kOwnNumber) + ",20"}});
    EXPECT_EQ(model().getCount(), 1);
}

TEST_F(FileOffers, OffersOfAMemberWhoLeavesAreMarkedInListOrder)
{
    makeContext();
    addRep("20");
    addRep("21");
    // Lays the offers of the two members alternately, so member 20 owns indexes 0 and 2 and member
    // 21 owns index 1. Signals for 20 must skip the one between.
    receiveOffer("20", "a");
    receiveOffer("21", "b");
    receiveOffer("20", "c");
    std::vector<int> changed;
    struct Slot : sigslot::has_slots<Slot> {
        std::vector<int>* out;
        void on(FileOfferModel*, int i) { out->push_back(i); }
    } slot;
    slot.out = &changed;
    model().offerChanged.connect(&slot, &Slot::on);
    p.director({{"action", "ConferenceMembersStateChanged"}, {"ckey", kKey}, {"memberCount", "1"},
                {"member0", mapToEscapedString({{"gsnumber", "20"}, {"gsstate", "disconnected"}})}});
    EXPECT_EQ(changed, (std::vector<int>{0, 2}));
    EXPECT_EQ(model().getAt(1).status, 0);
    // Already marked: neither a reconnection nor the removal signals again.
    p.director({{"action", "ConferenceMembersStateChanged"}, {"ckey", kKey}, {"memberCount", "1"},
                {"member0", mapToEscapedString({{"gsnumber", "20"}, {"gsstate", "connected"}})}});
    p.director({{"action", "ConferenceMembersRemoved"}, {"ckey", kKey}, {"memberCount", "1"}, {"member0", "20"}});
    EXPECT_EQ(changed, (std::vector<int>{0, 2}));
    // Member 21 was not reported disconnected before, so this shows that removal marks offers by
    // itself.
    p.director({{"action", "ConferenceMembersRemoved"}, {"ckey", kKey}, {"memberCount", "1"}, {"member0", "21"}});
    EXPECT_EQ(changed, (std::vector<int>{0, 2, 1}));
    // slot and changed are locals that end before TearDown destroys the context, so the model's
    // connection to them is cut here.
    model().offerChanged.disconnect_all();
}

TEST_F(FileOffers, TokenLookUpIsNewestFirstAndNeedsAToken)
{
    makeContext();
    addRep("20");
    receiveOffer("20", "same");
    receiveOffer("20", "");
    receiveOffer("20", "same");
    // Index 0 and index 2 share a token and the later one wins. The offer at index 1 has an empty
    // token, and neither an empty token nor an absent key may find it.
    const struct {
        StringMap info;
        int index;  // -1: none
    } cases[] = {
        {{{"downloadToken", "same"}}, 2},
        {{{"downloadToken", "other"}}, -1},
        {{{"downloadToken", ""}}, -1},
        {{}, -1},
    };
    for (const auto& c : cases) {
        // This operation is not run: it only carries the info map that the look-up reads its token
        // from.
        file_transfer::DeleteOperation op(&p.dispatcher, nullptr, "fts", mrs::RAddress(), "", {}, "", 3);
        op.setInfo(c.info);
        const FileOfferModel::OfferItem* found = model().findOfferByDownloadToken(op);
        // Compares addresses, not contents: the look-up returns a pointer to the model's own item.
        // Contents could not tell the two offers with the same token apart.
        const FileOfferModel::OfferItem* want = c.index < 0 ? nullptr : &model().getAt(c.index);
        EXPECT_EQ(found, want) << c.index;
    }
}

TEST_F(FileOffers, UploadsOfAnOfferGoToTheOperationModel)
{
    makeContext();
    addRep("20");
    receiveOffer("20", "tok");
    FileTransferOperationModel& ops = *context->getTransferOperationModel();
    // Three things must hold together: the action is the start of an upload, the cause is "file
    // offer", and the token belongs to a known offer. Cases two to six each break one of them, so
    // the count stays at 1.
    const struct {
        const char* action;
        StringMap info;
        bool taken;
    } cases[] = {
        {"UploadTransferStarted", {{"cause", "file offer"}, {"downloadToken", "tok"}}, true},
        {"UploadTransferStarted", {{"cause", "file offer"}, {"downloadToken", "else"}}, false},
        {"UploadTransferStarted", {{"cause", "other"}, {"downloadToken", "tok"}}, false},
        {"UploadTransferStarted", {{"downloadToken", "tok"}}, false},
        {"DownloadTransferStarted", {{"cause", "file offer"}, {"downloadToken", "tok"}}, false},
        {"DeleteOperationStarted", {{"cause", "file offer"}, {"downloadToken", "tok"}}, false},
    };
    int expected = 0;
    int n = 0;
    for (const auto& c : cases) {
        // Each event gets a context of its own, ctx1 to ctx6, so a refused one cannot be put down
        // to a repeated operation.
        p.feed(CFileTransferService::kServiceName, startedEvent(c.action, c.info, "ctx" + std::to_string(++n)));
        expected += c.taken ? 1 : 0;
        EXPECT_EQ(ops.getCount(), expected) << c.action;
    }
    // A running upload starts the poll at once.
    EXPECT_TRUE(ops.progressTimer().isRunning());
}

namespace {

// Puts three signals into one list of strings, so tests check their order across signals as well
// as their number.
struct OperationRecorder : sigslot::has_slots<OperationRecorder> {
    std::vector<std::string> events;
    void added(file_transfer::TransferOperation*) { events.push_back("added"); }
    void inserted(FileTransferOperationModel*, int index, int count)
    {
        events.push_back("inserted " + std::to_string(index) + " " + std::to_string(count));
    }
    void changed(FileTransferOperationModel*, int index) { events.push_back("changed " + std::to_string(index)); }
    void watch(FileTransferOperationModel& m)
    {
        m.operationAdded.connect(this, &OperationRecorder::added);
        m.operationsInserted.connect(this, &OperationRecorder::inserted);
        m.operationChanged.connect(this, &OperationRecorder::changed);
    }
};

// An operation that records its follow-up requests as the service would get them.
struct ServiceRecorder {
    explicit ServiceRecorder(message_dispatcher::CDispatcher* dispatcher)
        : registrar(dispatcher)
    {
        // Two registrations under the service's name, one for each action, feed one list, so the
        // order between polls and cancels can be seen.
        registrar.registerRecipient(
            [this](const message_dispatcher::CDispatchedMessage& m) {
                std::lock_guard<std::mutex> hold(lock);
                // Adds a word for a key that has a value: a request with fence=1 is noted as
                // "GetTransferProgress fence", a plain poll as the bare action.
                requests_.push_back(m.getValue("action") + (m.getValue("keepPartial").empty() ? "" : " keep")
                                    + (m.getValue("fence").empty() ? "" : " fence"));
                return true;
            },
            CFileTransferService::kServiceName, {{"action", "GetTransferProgress"}}, 0, nullptr);
        registrar.registerRecipient(
            [this](const message_dispatcher::CDispatchedMessage& m) {
                std::lock_guard<std::mutex> hold(lock);
                requests_.push_back(m.getValue("action") + (m.getValue("keepPartial").empty() ? "" : " keep"));
                return true;
            },
            CFileTransferService::kServiceName, {{"action", "CancelTransfer"}}, 0, nullptr);
    }
    // Recipients run on the dispatcher's thread.
    std::vector<std::string> requests()
    {
        // Returns a copy made under the lock, because the caller goes on reading it on the test's
        // thread while requests may still be added.
        std::lock_guard<std::mutex> hold(lock);
        return requests_;
    }
    void clear()
    {
        std::lock_guard<std::mutex> hold(lock);
        requests_.clear();
    }
    std::mutex lock;
    std::vector<std::string> requests_;
    // Declared last so that it is destroyed first: the registered callbacks use the lock and the
    // list above it.
    message_dispatcher::CRecipientRegistrar registrar;
};

}  // namespace

TEST_F(FileOffers, OperationModelFollowsStartsEndsAndPollsOnlyWhileRunning)
{
    // The recorder plays the service here.
    service.reset();
    ServiceRecorder serviceSide(&p.dispatcher);
    auto ops = std::make_unique<FileTransferOperationModel>(p.serverContext());
    const std::string timerName = ops->progressTimer().getName();
    EXPECT_EQ(timerName.rfind("ft-progress-timer:", 0), 0u);
    {
        FileTransferOperationModel second(p.serverContext());
        // The prefix "ft-progress-timer:" is 18 characters long, so substr(18) leaves the serial
        // number. A model made next gets a number one higher, which keeps the timer names apart.
        EXPECT_EQ(std::stoi(second.progressTimer().getName().substr(18)), std::stoi(timerName.substr(18)) + 1);
    }
    OperationRecorder rec;
    rec.watch(*ops);
    EXPECT_FALSE(ops->progressTimer().isRunning());

    // Two running uploads from their Started events.
    for (const char* context : {"opA", "opB"}) {
        // The event is built by hand and not fed, so the test decides itself when the operation
        // enters the model.
        message_dispatcher::CDispatchedMessage started(&p.dispatcher, CFileTransferService::kServiceName,
                                                       startedEvent("UploadTransferStarted", {}, context),
                                                       mrs::RAddress(1, 1, 0), mrs::RAddress(1, 2, 0), true);
        ops->addOperation(file_transfer::TransferOperationRemote::create(&p.dispatcher, nullptr, started), false);
    }
    // Adding one operation signals three times in a fixed order: added, then inserted with index
    // and count, then changed. The second operation goes to the end, at index 1.
    EXPECT_EQ(rec.events, (std::vector<std::string>{"added", "inserted 0 1", "changed 0", "added", "inserted 1 1",
                                                    "changed 1"}));
    EXPECT_TRUE(ops->progressTimer().isRunning());
    rec.events.clear();
    // Calls the timer's handler directly instead of waiting for a tick. One call signals a change
    // and sends a progress request for each running operation, two of each here.
    ops->onProgressTimer(nullptr);
    EXPECT_EQ(rec.events, (std::vector<std::string>{"changed 0", "changed 1"}));
    // The requests are recorded on the dispatcher's thread, so their arrival has to be waited for.
    // The wait gives up after a minute.
    ASSERT_TRUE(p.runUntil([&] { return serviceSide.requests().size() >= 2; }));
    EXPECT_EQ(serviceSide.requests(), (std::vector<std::string>{"GetTransferProgress", "GetTransferProgress"}));

    // The first ends: the poll goes on; then the second: it stops.
    rec.events.clear();
    // Both operations have the transfer handle 7, so it is the context, opA or opB, that tells
    // which one has ended.
    p.feed(CFileTransferService::kServiceName,
           {{"action", "UploadTransferEnded"}, {"context", "opA"}, {"transferHandle", "7"}, {"ftsName", "fts"}, {"reason", "finished"}});
    EXPECT_EQ(ops->getAt(0)->getState(), file_transfer::OperationBase::kFinished);
    EXPECT_TRUE(ops->progressTimer().isRunning());
    p.feed(CFileTransferService::kServiceName,
           {{"action", "UploadTransferEnded"}, {"context", "opB"}, {"transferHandle", "7"}, {"ftsName", "fts"}, {"reason", "finished"}});
    EXPECT_FALSE(ops->progressTimer().isRunning());
    EXPECT_EQ(rec.events, (std::vector<std::string>{"changed 0", "changed 1"}));

    // Ended operations are neither polled nor cancelled: a request sent
    // after them arrives alone.
    serviceSide.clear();
    ops->onProgressTimer(nullptr);
    ops.reset();
    // That nothing was sent cannot be waited for, but this marked request can: anything sent by
    // the tick or the destructor would have been dispatched before it.
    file_transfer::dispatchToFileTransferService(p.dispatcher, {{"action", "GetTransferProgress"}, {"fence", "1"}});
    ASSERT_TRUE(p.runUntil([&] { return !serviceSide.requests().empty(); }));
    EXPECT_EQ(serviceSide.requests(), (std::vector<std::string>{"GetTransferProgress fence"}));
}

TEST_F(FileOffers, DestroyingTheOperationModelCancelsARunningTransferQuietly)
{
    // The recorder plays the service here.
    service.reset();
    ServiceRecorder serviceSide(&p.dispatcher);
    auto ops = std::make_unique<FileTransferOperationModel>(p.serverContext());
    OperationRecorder rec;
    message_dispatcher::CDispatchedMessage started(&p.dispatcher, CFileTransferService::kServiceName,
                                                   startedEvent("UploadTransferStarted", {}, "opC"),
                                                   mrs::RAddress(1, 1, 0), mrs::RAddress(1, 2, 0), true);
    ops->addOperation(file_transfer::TransferOperationRemote::create(&p.dispatcher, nullptr, started), false);
    // Watching starts after the operation was added, so the list holds just what destruction
    // signals, and that must be nothing.
    rec.watch(*ops);
    ops.reset();
    ASSERT_TRUE(p.runUntil([&] { return !serviceSide.requests().empty(); }));
    // The bare action, without " keep", shows that the cancel sent on destruction carries no
    // keepPartial value.
    EXPECT_EQ(serviceSide.requests(), (std::vector<std::string>{"CancelTransfer"}));
    EXPECT_TRUE(rec.events.empty());
}

TEST_F(FileOffers, ADeleteOperationIsFollowedThroughThreeSignals)
{
    FileTransferOperationModel ops(p.serverContext());
    OperationRecorder rec;
    rec.watch(ops);
    auto owned = std::make_unique<file_transfer::DeleteOperation>(&p.dispatcher, nullptr, "fts", mrs::RAddress(), "",
                                                                  std::vector<std::string>{}, "", 3);
    // Ownership moves into the model on the next line. The plain pointer stays usable because the
    // model, a local of this test, keeps the operation.
    file_transfer::DeleteOperation* op = owned.get();
    ops.addOperation(std::move(owned), true);
    EXPECT_EQ(op->getInfo().at("initiating_gsnumber"), kOwnNumber);
    EXPECT_FALSE(ops.progressTimer().isRunning());
    rec.events.clear();
    // Raises five signals by hand, of which three come out as changed, so two are not passed on. A
    // delete does not start the progress poll either, neither when added nor by these signals.
    op->eventStarted.emit(op);
    op->eventFileStarted.emit(op);
    op->eventProgress.emit(op);
    op->eventFileEnded.emit(op, "");
    op->eventFinished.emit(op);
    EXPECT_EQ(rec.events, (std::vector<std::string>{"changed 0", "changed 0", "changed 0"}));
    EXPECT_FALSE(ops.progressTimer().isRunning());
}

TEST_F(FileOffers, AShareThatFailsOffersNothing)
{
    // A service that hears none of this process's requests: the one that
    // does ignores requests for another name, so the share yields no token.
    message_dispatcher::CDispatcher elsewhere{nullptr};
    CFileTransferService unheard("other", FileTransferService2::routerStreams(p.router), &elsewhere, &link);
    makeContext(&unheard);
    controller().offerAction.offerFile(CPath(fileAt(tree, "a", "x")));
    EXPECT_FALSE(controller().offerAction.lastSuccess());
    // Sharing comes before sending and recording, so a share without a token leaves no message and
    // no entry in the model.
    EXPECT_TRUE(offers().empty());
    EXPECT_EQ(model().getCount(), 0);
    // The service given to this context is a local that ends before TearDown runs, so the context
    // has to go now.
    context.reset();
}
