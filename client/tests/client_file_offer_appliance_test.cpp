// A client with a user-interface layer offers a file through its chat; the
// test appliance turns the offer into the representative's "FilesOffered",
// and the representative downloads the file with the offer's token from the
// client's own file-transfer engine while the chat's operation model
// follows the transfer, to its end or to its cancel when the model goes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "client/tests/ui_appliance_client.h"
#include "conference/chat/ChatContext.h"
#include "conference/chat/FileOfferController.h"
#include "conference/chat/FileOfferModel.h"
#include "conference/chat/FileTransferOperationModel.h"
#include "filetransfer/TransferOperation.h"
#include "misc/util/CPath.h"
#include "session/CRecipientRegistrar.h"
#include "testing/appliance/tests/cpp/control_socket.h"

namespace {

using uitest::UIClientOnAppliance;

// Bytes deflate cannot shrink, so that what travels is as long as the file.
std::string randomBytes(size_t size)
{
    std::mt19937 generator(56);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(generator() >> 24);
    return bytes;
}

std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> filesIn(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    return names;
}

// What the operation model tells its observers.
struct ModelRecorder : sigslot::has_slots<ModelRecorder> {
    std::vector<std::string> events;
    void added(file_transfer::TransferOperation*) { events.push_back("added"); }
    void inserted(FileTransferOperationModel*, int first, int count)
    {
        events.push_back("inserted " + std::to_string(first) + " " + std::to_string(count));
    }
    void changed(FileTransferOperationModel*, int index) { events.push_back("changed " + std::to_string(index)); }
    void watch(FileTransferOperationModel& model)
    {
        model.operationAdded.connect(this, &ModelRecorder::added);
        model.operationsInserted.connect(this, &ModelRecorder::inserted);
        model.operationChanged.connect(this, &ModelRecorder::changed);
    }
};

class FileOfferOnAppliance : public UIClientOnAppliance {
protected:
    // Logged in, with representative 5 who takes files; the chat's offer
    // action can run.
    void SetUp() override
    {
        UIClientOnAppliance::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(login()) << appliance.output();
        chat = client->getChatContext();
        ASSERT_NE(chat, nullptr);
        ASSERT_NE(chat->getFileOfferController(), nullptr);
        command("\"cmd\": \"conference_member\", \"op\": \"add\", \"gsnumber\": \"5\", \"gstype\": \"rep\", "
                "\"values\": {\"cap_send_chat\": \"3\", \"cap_receive_chat\": \"3\", \"cap_chat_send_file\": \"3\"}");
        OfferFilesActionBase& offer = chat->getFileOfferController()->offerAction;
        ASSERT_TRUE(pumpUntil([&] { return offer.getAvailability() == AvailabilityFull; }))
            << "availability " << offer.getAvailability();
    }

    // Offers one file of these bytes; the representative's "FilesOffered"
    // as the appliance recorded it.
    std::string offer(const std::string& name, const std::string& bytes)
    {
        const std::string path = tree.file(name);
        std::ofstream(path, std::ios::binary) << bytes;
        OfferFilesActionBase& action = chat->getFileOfferController()->offerAction;
        action.offerFile(CPath(path));
        EXPECT_TRUE(action.lastSuccess()) << action.lastMessage();
        return command("\"cmd\": \"wait\", \"event\": \"files_offered\", \"match\": {\"to\": \"5\"}");
    }

    // The representative's download of an offer, as a control command;
    // the info map names the offer unless told otherwise. Its "__ckey"
    // makes the engine report the transfer in the conference.
    std::string download(const std::string& offered, std::string info = std::string())
    {
        const std::string token = appliancetest::field(offered, "downloadToken");
        if (info.empty())
            info = "\"cause\": \"file offer\", \"downloadToken\": \"" + token + "\"";
        info += ", \"__ckey\": \"" + appliancetest::field(offered, "ckey") + "\"";
        return "\"cmd\": \"ft_get\", \"anonymous\": true, \"address\": \"" +
               appliancetest::field(offered, "serverAddress") + "\", \"token\": \"" + token + "\", \"dest\": \"" +
               dest.path() + "\", \"info\": {" + info + "}";
    }

    // A command whose answer comes later (its id).
    int post(const std::string& members)
    {
        const int id = ++lastId;
        appliance.child().send("{\"id\": " + std::to_string(id) + ", " + members + "}\n");
        return id;
    }
    std::string answerOf(int id)
    {
        const std::string pattern = "(\\{\"id\": " + std::to_string(id) + ", [^\\n]*)\\n";
        std::string answer;
        pumpUntil([&] {
            answer = appliance.child().waitFor(pattern, 10);
            return !answer.empty();
        });
        return answer;
    }

    ChatContext* chat = nullptr;
    zvtest::TempDir tree{"zv-offer-tree"};
    zvtest::TempDir dest{"zv-offer-dest"};
};

TEST_F(FileOfferOnAppliance, ARepresentativeDownloadsAnOfferedFileWhileTheModelFollowsIt)
{
    FileTransferOperationModel* operations = chat->getTransferOperationModel();
    ASSERT_NE(operations, nullptr);
    ModelRecorder recorder;
    recorder.watch(*operations);
    const std::string bytes = randomBytes(700 * 1024);

    const std::string offered = offer("report one.bin", bytes);
    // The offer as the client keeps it and as the representative got it.
    FileOfferModel* offers = chat->getFileOfferModel();
    ASSERT_EQ(offers->getCount(), 1);
    const FileOffer& own = *offers->getAt(0).offer;
    ASSERT_FALSE(own.getDownloadToken().empty());
    EXPECT_EQ(appliancetest::field(offered, "downloadToken"), own.getDownloadToken());
    EXPECT_EQ(own.getGsNumber().value(), std::stoi(client->sessionNumber()));
    EXPECT_TRUE(own.getSingleFileToTransfer());
    EXPECT_EQ(appliancetest::field(offered, "gsnumber"), client->sessionNumber());
    EXPECT_EQ(appliancetest::field(offered, "singleFileToTransfer"), "1");
    EXPECT_EQ(appliancetest::field(offered, "path0"), "name=report one.bin;size=716800;type=file");
    // The token went through the quiet mailbox.
    const std::string request = command("\"cmd\": \"events\", \"event\": \"offer_files\"");
    EXPECT_NE(request.find("\"loggable\": false"), std::string::npos) << request;
    EXPECT_EQ(request.find("\"loggable\": true"), std::string::npos) << request;

    // The representative fetches it with the token alone.
    const std::string got = command(download(offered));
    EXPECT_NE(got.find("\"statuses\": [\"good\"]"), std::string::npos) << got;
    EXPECT_EQ(readAll(dest.file("report one.bin")), bytes);

    // The operation model took the transfer and followed it to its end.
    ASSERT_TRUE(pumpUntil([&] {
        return operations->getCount() == 1 &&
               operations->getAt(0)->getState() == file_transfer::OperationBase::kFinished;
    })) << "operations " << operations->getCount();
    const file_transfer::TransferOperation& done = *operations->getAt(0);
    EXPECT_EQ(done.getKind(), file_transfer::TransferOperation::kUpload);
    EXPECT_EQ(done.getResult(), file_transfer::TransferOperation::kAllFinished) << done.getResultText();
    EXPECT_EQ(done.getInfo().at("cause"), "file offer");
    EXPECT_FALSE(operations->progressTimer().isRunning());
    ASSERT_GE(recorder.events.size(), 3u);
    EXPECT_EQ(recorder.events[0], "added");
    EXPECT_EQ(recorder.events[1], "inserted 0 1");
    for (size_t i = 2; i < recorder.events.size(); ++i)
        EXPECT_EQ(recorder.events[i], "changed 0");

    // Fetches of the same token that do not name the offer (another cause,
    // no token in the info) are served but stay out of the model; the next
    // one that names it joins it. The file is there already: "identical".
    const std::string token = own.getDownloadToken();
    for (const std::string& info : {"\"cause\": \"elsewhere\", \"downloadToken\": \"" + token + "\"",
                                    std::string("\"cause\": \"file offer\""), std::string()}) {
        const std::string again = command(download(offered, info));
        EXPECT_NE(again.find("\"statuses\": [\"identical\"]"), std::string::npos) << info << " -> " << again;
    }
    ASSERT_TRUE(pumpUntil([&] { return operations->getCount() == 2; }));
    EXPECT_EQ(operations->getAt(1)->getInfo().at("downloadToken"), token);
}

TEST_F(FileOfferOnAppliance, TheModelGoingMidTransferCancelsItAndNothingPartialStays)
{
    const std::string offered = offer("big.bin", randomBytes(4 * 1024 * 1024));
    // The client's link gets no acknowledgements for a while: its send
    // window to the representative's data stream shuts after 64 KiB, so the
    // transfer stays in the middle until the model is gone.
    appliancetest::ControlSocket control;
    ASSERT_TRUE(control.open(applianceDir.file("control.sock")));
    ASSERT_NE(control.ask("{\"cmd\": \"withhold_ra\", \"ms\": 600000}").find("\"ok\": true"), std::string::npos);
    const int fetch = post(download(offered));

    FileTransferOperationModel* operations = chat->getTransferOperationModel();
    ASSERT_TRUE(pumpUntil([&] {
        return operations->getCount() == 1 &&
               operations->getAt(0)->getState() == file_transfer::OperationBase::kRunning;
    })) << appliance.output();
    EXPECT_TRUE(operations->progressTimer().isRunning());

    // Joined again: the chat and its operation model are made anew, and the
    // old model cancels what it followed.
    ASSERT_NE(control.ask("{\"cmd\": \"conference_join\"}").find("\"ok\": true"), std::string::npos);
    ASSERT_TRUE(pumpUntil([&] {
        ChatContext* now = client->getChatContext();
        return now != nullptr && now->getFileOfferModel() != nullptr && now->getFileOfferModel()->getCount() == 0;
    }));
    chat = nullptr;
    ASSERT_NE(control.ask("{\"cmd\": \"withhold_ra\", \"ms\": 0}").find("\"ok\": true"), std::string::npos);

    const std::string got = answerOf(fetch);
    EXPECT_NE(got.find("\"ok\": true"), std::string::npos) << got;
    EXPECT_NE(got.find("\"statuses\": [\"cancelled\"]"), std::string::npos) << got;
    EXPECT_NE(got.find("\"files\": []"), std::string::npos) << got;
    // Neither the file nor a partial one is left at the representative's.
    EXPECT_EQ(filesIn(dest.path()), std::vector<std::string>{});
}

TEST_F(FileOfferOnAppliance, ARepresentativesOfferReachesTheClientsModel)
{
    // The client takes files once it says so: its capability goes out with
    // the next join, which builds the chat anew.
    client->setCapability("chat_send_file", "3");
    command("\"cmd\": \"conference_join\"");
    ASSERT_TRUE(pumpUntil([&] {
        ChatContext* now = client->getChatContext();
        return now != nullptr && now->getFileOfferModel() != nullptr &&
               now->getFileOfferModel()->getSendFileCapability() == AvailabilityFull &&
               now->getConference()->findMember(ClientId(5)) != nullptr;
    }));
    FileOfferModel* offers = client->getChatContext()->getFileOfferModel();
    const int before = offers->getCount();
    const std::string own = client->sessionNumber();
    command("\"cmd\": \"file_offer\", \"from_gsnumber\": \"5\", \"token\": \"rep-token-1\", "
            "\"server_address\": \"1:4096:77\", \"filterTo_gsnumbers\": \"" + own + "\", "
            "\"paths\": [{\"name\": \"fix.sh\", \"size\": 300}, {\"name\": \"logs\", \"type\": \"dir\"}]");
    ASSERT_TRUE(pumpUntil([&] { return offers->getCount() == before + 1; }));
    const FileOffer& got = *offers->getAt(before).offer;
    EXPECT_EQ(got.getGsNumber().value(), 5);
    EXPECT_EQ(got.getDownloadToken(), "rep-token-1");
    EXPECT_EQ(got.getServerAddress().toString(), "1:4096:77");
    EXPECT_EQ(got.getPaths(), (std::vector<FileOfferPath>{{"fix.sh", 300, 0}, {"logs", 0, 1}}));
    EXPECT_FALSE(got.getSingleFileToTransfer());
    EXPECT_EQ(offers->getAt(before).status, FileOfferModel::kOpen);

    // The representative leaves: the offer is marked.
    command("\"cmd\": \"conference_member\", \"op\": \"remove\", \"gsnumber\": \"5\"");
    ASSERT_TRUE(pumpUntil([&] { return offers->getAt(before).status == FileOfferModel::kMemberGone; }));
}

}  // namespace
