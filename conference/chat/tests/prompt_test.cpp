// The prompt model and controller over a joined conference whose dispatcher
// knows this process's router (number 1), and the model's item record.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "conference/ConferenceRecords.h"
#include "conference/chat/PromptItem.h"
#include "conference/chat/ShowPromptModel.h"
#include "conference/tests/conference_test_util.h"
#include "conference/chat/tests/prompt_test_util.h"
#include "misc/util/tests/log_capture.h"

using namespace conftest;

namespace {

// Which prompt indexes a signal carried, in order.
struct Seen : sigslot::has_slots<Seen> {
    std::vector<int> added;
    std::vector<int> changed;
    void onAdded(ShowPromptModel*, int index) { added.push_back(index); }
    void onChanged(ShowPromptModel*, int index) { changed.push_back(index); }
    void watch(ShowPromptModel& model)
    {
        model.added.connect(this, &Seen::onAdded);
        model.changed.connect(this, &Seen::onChanged);
    }
};

// Shorthand for one element of a prompt. The defaults give a clickable element without a timeout
// that closes the prompt when answered and sends no response. {"bare", false} gives one without an
// OnClick, for which the remaining fields are ignored.
struct Element {
    Element(std::string t, bool click = true, int32_t s = 0, bool keep = false, std::string r = {}, std::string a = {})
        : text(std::move(t))
        , onClick(click)
        , seconds(s)
        , noDisable(keep)
        , response(std::move(r))
        , address(std::move(a))
    {
    }
    std::string text;
    bool onClick;
    int32_t seconds;
    bool noDisable;
    std::string response;
    std::string address;
};

// Builds the message through ShowPrompt's own writeTo, so the tests do not repeat its key names.
// The text may hold %name marks, which the receiving model replaces.
StringMap promptMessage(const std::string& id, const std::string& from, const std::vector<Element>& elements,
                        const std::string& title = "Title")
{
    ShowPrompt prompt;
    prompt.setGsKey(kGskey);
    prompt.setConferenceKey(ConferenceKey(std::string(kKey)));
    prompt.setGsNumber(ClientId::fromString(from));
    prompt.setTitle(title);
    prompt.setId(id);
    for (const Element& e : elements) {
        ShowPrompt::PromptElement element;
        element.setText(e.text);
        if (e.onClick) {
            ShowPrompt::PromptElement::OnClick onClick;
            // Zero leaves the default seconds unset instead of writing a zero, so the element has
            // no timeout in the message.
            if (e.seconds != 0)
                onClick.setDefaultSeconds(e.seconds);
            onClick.noDisable = e.noDisable;
            onClick.response = e.response;
            onClick.responseAddress = mrs::RAddress(e.address);
            element.setOnClick(onClick);
        }
        prompt.addElement(element);
    }
    StringMap m;
    prompt.writeTo(m);
    return m;
}

// Being a process itself, the fixture uses conference, master and feed directly. That base is
// constructed before the model and destroyed after it.
class Prompts : public ::testing::Test, public prompttest::PromptProcess {
protected:
    void SetUp() override
    {
        // Joining comes first because the model is built from the conference. TearDown goes the
        // other way round and destroys the model before leaving.
        join();
        model = std::make_unique<ShowPromptModel>(conference.get());
        seen.watch(*model);
    }
    void TearDown() override
    {
        model.reset();
        leave();
    }
    void show(const std::string& id, const std::string& from, const std::vector<Element>& elements)
    {
        feed("Prompt", promptMessage(id, from, elements));
    }
    void cancel(const StringMap& extra)
    {
        StringMap m{{"action", "CancelShowPrompt"}, {"gskey", kGskey}, {"ckey", kKey}};
        // insert does not overwrite, so a test can add keys such as id but cannot replace the
        // three set above.
        m.insert(extra.begin(), extra.end());
        feed("Prompt", m);
    }
    // The timeout as this process's own dispatcher delivers it.
    void timeout(int32_t modelId, int64_t item, int64_t element, const mrs::RAddress& from = mrs::RAddress(1, 1, 0))
    {
        // The item number counts prompts from 1 and the element from 0: item 1 with element 0 is
        // the first element of the prompt at index 0. The default sender 1:1:0 has this process's
        // router number.
        feed("LocalService", prompttest::timeoutMessage(modelId, item, element), from);
    }

    std::unique_ptr<ShowPromptModel> model;
    Seen seen;
};

}  // namespace

TEST_F(Prompts, AReceivedPromptIsKeptTranslatedWithTheSendersName)
{
    show("P1", "20", {{"Hello %name, %name!"}, {"plain"}});
    show("P2", "99", {{"from %name and %name"}});
    ASSERT_EQ(model->getCount(), 2);
    EXPECT_EQ(seen.added, (std::vector<int>{0, 1}));
    EXPECT_EQ(model->promptAt(0).getTitle(), "Title");
    // Each %name mark is replaced, not just the first, by the public name of the sender, pub20 for
    // member 20.
    EXPECT_EQ(model->promptAt(0).getElements()[0].getText(), "Hello pub20, pub20!");
    EXPECT_EQ(model->promptAt(0).getElements()[1].getText(), "plain");
    // A sender who is no member has no name: the marks go.
    EXPECT_EQ(model->promptAt(1).getElements()[0].getText(), "from  and ");
    const PromptItem& item = model->getAt(0);
    EXPECT_EQ(item.shownAt, master.getServerTime());
    EXPECT_FALSE(item.disabled);
    // An answer of 0 stands for not answered yet.
    EXPECT_EQ(item.answer, 0);
    // This id is made for the record and is not the P1 of the message, so prompts with equal
    // message ids can still be told apart.
    EXPECT_EQ(item.id.size(), 32u);
    EXPECT_NE(item.id, model->getAt(1).id);

    // Without an observer the prompt is still kept, with a warning.
    ShowPromptModel unobserved(conference.get());
    LogCapture log({{BC_CORE, BL_WARNING}});
    show("P3", "20", {{"x"}});
    EXPECT_EQ(unobserved.getCount(), 1);
    EXPECT_TRUE(log.contains("ShowPrompt object ignored (Title) -- no connections to 'added' signal")) << log.text();
    // A prompt of another conference or session is not this model's.
    StringMap other = promptMessage("P4", "20", {{"x"}});
    other["ckey"] = "CK2";
    feed("Prompt", other);
    EXPECT_EQ(unobserved.getCount(), 1);
}

TEST_F(Prompts, AnsweringAndItsRefusals)
{
    show("A", "20", {{"yes", true, 0, false}, {"keep", true, 0, true}, {"bare", false}});
    show("B", "20", {{"yes"}, {"keep", true, 0, true}});
    show("C", "20", {{"bare", false}});
    // changes tells whether exactly one changed signal is expected, and a null error demands that
    // nothing at all is logged.
    struct Case {
        int index;
        int32_t answer;
        uint64_t element;
        bool changes;
        bool disabledAfter;
        const char* error;
    };
    // The cases build on each other, so their order matters: a prompt is first answered and then
    // refuses the next answer. The first three stop at the bounds, just before and just after the
    // three prompts, and at element 3, one beyond the last of elements 0 to 2.
    const std::vector<Case> cases = {
        {-1, 1, 0, false, false, "bad index given to answerPrompt: -1"},
        {3, 1, 0, false, false, "bad index given to answerPrompt: 3"},
        {0, 1, 3, false, false, "answerPrompt called with element 3 of a prompt of 3 elements"},
        {0, 1, 0, true, true, nullptr},
        {0, 1, 0, false, true, "answerPrompt called for disable prompt"},
        // noDisable: answered, still enabled, and refused a second answer.
        {1, 1, 1, true, false, nullptr},
        {1, 1, 0, false, false, "answerPrompt called for already-answered prompt"},
        // Without an OnClick the prompt stays enabled but answered.
        {2, 4, 0, true, false, nullptr},
        {2, 4, 0, false, false, "answerPrompt called for already-answered prompt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.index) + "/" + std::to_string(c.element));
        LogCapture log({{BC_CORE, BL_ERROR}});
        const size_t before = seen.changed.size();
        model->answerPrompt(c.index, c.answer, c.element);
        EXPECT_EQ(seen.changed.size(), before + (c.changes ? 1 : 0));
        if (c.error != nullptr) {
            EXPECT_TRUE(log.contains(c.error)) << log.text();
        } else {
            EXPECT_EQ(log.text(), "");
        }
        // The first two cases use indexes outside the model, for which there is no item to look
        // at.
        if (c.index >= 0 && c.index < model->getCount()) {
            EXPECT_EQ(model->getAt(c.index).disabled, c.disabledAfter);
        }
    }
    // The refused second answer, with element 0, left the first one in place: element 1 is still
    // recorded.
    EXPECT_EQ(model->getAt(1).answer, 1);
    EXPECT_EQ(model->getAt(1).answerIndex, 1u);
    EXPECT_EQ(model->getAt(2).answer, 4);
}

TEST_F(Prompts, TimedElementsAnswerOnceAndOnlyFromThisProcess)
{
    LogCapture log({{BC_MSG_DSP, BL_WARNING}, {BC_SECURITY, BL_WARNING}});
    // Nobody waits for 5 or 10 seconds here. The dispatcher's warnings prove that both timeouts
    // were scheduled, and the test then delivers them itself.
    show("T", "20", {{"five", true, 5}, {"ten", true, 10}});
    // Both are scheduled (with no primary feeder here the dispatcher says so).
    EXPECT_EQ(log.count(BC_MSG_DSP, BL_WARNING, "dropping delayed message: LocalService:"), 2u) << log.text();
    // This is the entry for "ten": element index 1 of the first prompt, which has item number 1.
    // The session key is masked in the log.
    EXPECT_TRUE(log.contains("defaultIndex=1;gskey=***;itemNumber=1;modelId=" + std::to_string(model->getModelId())))
        << log.text();

    // From anywhere but this process's router, a timeout does nothing.
    timeout(model->getModelId(), 1, 0, mrs::RAddress(1, 4096, 16));
    EXPECT_TRUE(log.contains("prompt timeout from 1:4096:16 ignored -- not from this process")) << log.text();
    EXPECT_EQ(model->getAt(0).answer, 0);
    // An unknown item number is ignored.
    timeout(model->getModelId(), 2, 0);
    timeout(model->getModelId(), -1, 0);
    EXPECT_TRUE(seen.changed.empty());

    timeout(model->getModelId(), 1, 0);
    // A timeout answers with a value of its own, which lets a reader tell it from a user's answer.
    // answerIndex names the element whose time ran out.
    EXPECT_EQ(model->getAt(0).answer, ShowPromptModel::kTimeoutAnswer);
    EXPECT_EQ(model->getAt(0).answerIndex, 0u);
    EXPECT_TRUE(model->getAt(0).disabled);
    EXPECT_EQ(seen.changed, (std::vector<int>{0}));
    // The second finds the prompt answered.
    timeout(model->getModelId(), 1, 1);
    EXPECT_EQ(model->getAt(0).answerIndex, 0u);
    EXPECT_EQ(seen.changed.size(), 1u);

    // noDisable: answered by the timeout, closed only by a cancel.
    show("N", "20", {{"keep", true, 3, true}});
    timeout(model->getModelId(), 2, 0);
    EXPECT_EQ(model->getAt(1).answer, ShowPromptModel::kTimeoutAnswer);
    EXPECT_FALSE(model->getAt(1).disabled);
    cancel({{"id", "N"}});
    EXPECT_TRUE(model->getAt(1).disabled);
    // Index 0 changed once by its timeout. Index 1 changed twice: answered by the timeout, then
    // closed by the cancel.
    EXPECT_EQ(seen.changed, (std::vector<int>{0, 1, 1}));

    // A timeout of a replaced model reaches no later model.
    const int32_t oldId = model->getModelId();
    model = std::make_unique<ShowPromptModel>(conference.get());
    Seen again;
    again.watch(*model);
    show("T", "20", {{"five", true, 5}});
    EXPECT_NE(model->getModelId(), oldId);
    // Item 1 and element 0 exist in the new model too, so the model id is the one thing that keeps
    // this late message from answering the wrong prompt.
    timeout(oldId, 1, 0);
    EXPECT_EQ(model->getAt(0).answer, 0);
    EXPECT_TRUE(again.changed.empty());
}

TEST(PromptTimeouts, TheDelayIsComputedWideAndClamped)
{
    // 2147483 seconds make 2147483000 ms, which still fits below INT32_MAX at 2147483647. One
    // second more makes 2147484000, which does not, so the result is held at the maximum. Negative
    // seconds give 0.
    const std::vector<std::pair<int32_t, int32_t>> cases = {
        {0, 0}, {-5, 0}, {1, 1000}, {2147483, 2147483000}, {2147484, INT32_MAX}, {INT32_MAX, INT32_MAX},
    };
    for (const auto& [seconds, ms] : cases)
        EXPECT_EQ(ShowPromptModel::timeoutDelayMs(seconds), ms) << seconds;
}

TEST_F(Prompts, CancelsAndSendersLeavingCloseTheirPrompts)
{
    // Indexes 0 and 1 share the id X but come from different members, while 0 and 2 share the
    // sender 20. Cancelling by id and closing by sender therefore hit different pairs.
    show("X", "20", {{"a"}});
    show("X", "21", {{"b"}});
    show("Y", "20", {{"c"}});
    // No id, or an empty one: nothing.
    cancel({});
    cancel({{"id", ""}});
    EXPECT_TRUE(seen.changed.empty());
    // Every enabled prompt of that id, whoever sent it.
    cancel({{"id", "X"}});
    EXPECT_EQ(seen.changed, (std::vector<int>{0, 1}));
    cancel({{"id", "X"}});
    EXPECT_EQ(seen.changed.size(), 2u) << "closed prompts are not closed again by a cancel";

    // A member that disconnects: each of its prompts, again on a second report.
    seen.changed.clear();
    const StringMap away{{"action", "ConferenceMembersStateChanged"}, {"ckey", kKey}, {"memberCount", "1"},
                         {"member0", mapToEscapedString({{"gsnumber", "20"}, {"gsstate", "disconnected"}})}};
    director(away);
    // Unlike a cancel, a disconnect does not skip closed prompts: index 0 was already closed by
    // the cancel of X and is signalled again.
    EXPECT_EQ(seen.changed, (std::vector<int>{0, 2}));
    director(away);
    EXPECT_EQ(seen.changed, (std::vector<int>{0, 2, 0, 2}));
    EXPECT_TRUE(model->getAt(2).disabled);
    // A member's other changes while connected close nothing.
    seen.changed.clear();
    director({{"action", "GotPublicConferenceMemberValues"}, {"ckey", kKey}, {"their_gsnumber", "21"},
              {"values", "x=1"}});
    EXPECT_TRUE(seen.changed.empty());
    // A member removed: its prompts, while it is still listed.
    director({{"action", "ConferenceMembersRemoved"}, {"ckey", kKey}, {"memberCount", "1"}, {"member0", "21"}});
    // Index 1 was closed by the cancel as well, so removal signals a closed prompt just as a
    // disconnect does.
    EXPECT_EQ(seen.changed, (std::vector<int>{1}));
}

TEST_F(Prompts, ResponsesGoOnlyToARemoteAddressWithinThePayloadLimit)
{
    // Exactly as long as permitted. One character more makes 16385 bytes and is refused, while
    // this length passes on to the next check.
    const std::string limit(ShowPromptModel::kMaxResponseBytes, 'r');
    struct Case {
        std::string address;
        std::string response;
        const char* line;
    };
    // The checks show by which line is logged: a local address is refused, then an overlong
    // response, and what passes both ends at the absent router cluster. Reaching that last line is
    // the proof that a response was let through.
    const std::vector<Case> cases = {
        {"1:1:7", "yes", "prompt response to local address 1:1:7 refused"},
        {"3:500:9", limit + "x", "prompt response of 16385 bytes is beyond the payload limit of 16384 -- not sent"},
        // Past both gates the router cluster is asked (none here).
        {"3:500:9", limit, "no router cluster -- prompt response to 3:500:9 not sent"},
        {"3:500:9", "ok", "no router cluster -- prompt response to 3:500:9 not sent"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].line);
        show("R", "20", {{"go", true, 0, false, cases[i].response, cases[i].address}});
        // Capturing starts after the prompt is shown, so the log holds just what answering it
        // writes.
        LogCapture log({{BC_CORE, BL_ERROR}, {BC_SECURITY, BL_WARNING}});
        model->answerPrompt(static_cast<int>(i), 1, 0);
        EXPECT_TRUE(log.contains(cases[i].line)) << log.text();
        // The answer stands either way.
        EXPECT_EQ(model->getAt(static_cast<int>(i)).answer, 1);
    }
    // No router or handler number, or no response: nothing is sent at all.
    show("R", "20", {{"go", true, 0, false, "x", "3:0:9"}, {"go", true, 0, false, "", "3:5:9"}});
    show("R", "20", {{"go", true, 0, false, "", "3:5:9"}});
    LogCapture log({{BC_CORE, BL_ERROR}, {BC_SECURITY, BL_WARNING}});
    // Indexes 4 and 5 follow the four prompts of the loop. Index 4 has a response but router part
    // 0 in 3:500:9's place, as 3:0:9, and index 5 has an address but no response. The empty log
    // shows that neither got as far as asking for a cluster.
    model->answerPrompt(4, 1, 0);
    model->answerPrompt(5, 1, 0);
    EXPECT_EQ(log.text(), "");
}

// A prompt nobody shows is logged with its title escaped.
TEST(PromptLog, AnIgnoredPromptsTitleIsEscaped)
{
    prompttest::PromptProcess p;
    p.join();
    {
        ShowPromptModel model(p.conference.get());
        LogCapture log({{BC_CORE, BL_WARNING}});
        // The title holds a carriage return, a line feed and an escape character, which appear in
        // the log as \x0d, \x0a and \x1b. Written raw, the line feed would split the entry in two.
        p.feed("Prompt", promptMessage("T", "20", {{"go"}}, "t\r\nforged\x1b[2J"));
        EXPECT_TRUE(log.contains("ShowPrompt object ignored (t\\x0d\\x0aforged\\x1b[2J)")) << log.text();
    }
    p.leave();
}

TEST_F(Prompts, TheControllersActionAnswersNothingByItself)
{
    ShowPromptController controller(model.get());
    ShowPromptController::AnswerPromptAction& action = controller.answerPromptAction();
    EXPECT_EQ(action.getName(), "answerPromptAction");
    EXPECT_EQ(action.controller, &controller);
    EXPECT_EQ(controller.getModel(), model.get());
    EXPECT_EQ(action.findText(AnyState, Caption), "answer");
    EXPECT_EQ(action.findText(AnyState, Description), "");
    EXPECT_EQ(action.getAvailability(), AvailabilityFull);
    // The action is fully available and linked to its controller, yet performing it without
    // arguments reports false.
    EXPECT_FALSE(action.perform({}));
}

namespace {

// A message that counts its destruction in an int of the test. The counter is outside the object
// because it has to be read after the object is gone.
struct Counted : WireMessage {
    explicit Counted(int* destroyed)
        : destroyed_(destroyed)
    {
    }
    ~Counted() override { ++*destroyed_; }
    void writeTo(StringMap&) const override {}
    int* destroyed_;
};

}  // namespace

TEST(PromptItemRecord, BuiltWithAFreshIdAndReleasedOnce)
{
    std::set<std::string> ids;
    for (int i = 0; i < 2; ++i) {
        PromptItemPtr item = makePromptItem();
        EXPECT_EQ(item->id.size(), 32u);
        EXPECT_EQ(item->id.find_first_not_of("0123456789abcdef"), std::string::npos) << item->id;
        EXPECT_EQ(item->prompt, nullptr);
        // -1 marks a record that has not been shown; the model puts the server time here when it
        // takes in a prompt.
        EXPECT_EQ(item->shownAt, -1);
        EXPECT_FALSE(item->disabled);
        EXPECT_EQ(item->answer, 0);
        EXPECT_EQ(item->answerIndex, 0u);
        // The set drops duplicates, so a size of 2 after two rounds means that the ids differ.
        ids.insert(item->id);
    }
    EXPECT_EQ(ids.size(), 2u);

    // Release destroys the prompt once and leaves the storage to its owner.
    int destroyed = 0;
    // Plain storage without a constructed object. initGuidRecord builds the record in place and
    // returns the same address, so the test can separate the end of the object from the freeing of
    // its memory.
    void* storage = ::operator new(sizeof(PromptItem));
    PromptItem* item = initGuidRecord(storage);
    EXPECT_EQ(static_cast<void*>(item), storage);
    item->prompt = std::make_unique<Counted>(&destroyed);
    releaseObjectAndText(item);
    // The prompt went with the release, exactly once. The storage is still the test's and is freed
    // with the operator that matches its allocation, not with a delete expression, which would
    // destroy the record again.
    EXPECT_EQ(destroyed, 1);
    ::operator delete(storage);

    // A GUID that cannot be made: the error passes out and nothing is left
    // to release (the sanitizer sees any leak).
    bool threw = false;
    try {
        // Passes a GUID source that throws in place of the default one, so the failure comes while
        // the record is being made.
        makePromptItem([]() -> CGuid { throw std::runtime_error("no random device"); });
    } catch (const std::runtime_error& e) {
        // Checks the text too, so a different runtime_error would leave threw false and fail the
        // test.
        threw = std::string(e.what()) == "no random device";
    }
    EXPECT_TRUE(threw);
}
