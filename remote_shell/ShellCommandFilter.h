// Decides whether a command line typed into a shell may run, by reading the
// emulated screen when the representative presses Enter: the prompt is found
// on the lowest non-blank row, the rest is the command, and the command is
// matched against the administrator's allow- or block-list. Every examined
// command line is also offered to `commandEntered` (the text event).
#pragma once

#include <boost/regex.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "misc/util/CMutex.h"
#include "misc/util/OpaqueType.h"
#include "misc/util/sigslot.h"
#include "remote_shell/emulator/TEmuVt102.h"

class JoinedConference;

class ShellCommandFilter : public TEmuVt102 {
public:
    using ClientId = OpaqueType<int, ClientIdTag>;
    static constexpr int kLines = 25;
    static constexpr int kColumns = 80;
    static constexpr int kHistoryLines = 500;

    // None when the site or the representative's rights want no filter;
    // throws std::runtime_error on missing settings or bad patterns.
    static std::unique_ptr<ShellCommandFilter> makeFilter(JoinedConference& conference, ClientId repId,
                                                          const std::string& instance);

    // Throws std::runtime_error when a pattern does not compile.
    ShellCommandFilter(const std::vector<std::string>& promptPatterns,
                       const std::vector<std::string>& commandPatterns, bool allowList);
    ~ShellCommandFilter() override;

    void receiveShellOutput(const char* data, size_t length);
    bool checkLine();
    // A script's line, typed with its line end where the screen cannot have
    // shown it yet: judged by its own text, as a command after a prompt.
    bool checkScriptLine(const std::string& line);
    // True when the screen shows a prompt with nothing typed after it, so a
    // key that cannot be classified has no line to submit or change.
    bool atEmptyPrompt();
    // The hub's "resetTerminal": the emulator reset under the filter's lock
    // (`reset` itself takes no lock, since ESC c resets while output is fed).
    // The screen then no longer shows what the shell holds as its line.
    void resetTerminal();
    // The hub wrote keys other than a line end the filter let pass, or a
    // line end that may leave text in the line (C-o brings the next history
    // line). Until the next allowed line end, a screen that shows an empty
    // line, or that no output has changed since that line end, does not show
    // them, and no script line is let pass.
    void keysTyped();

    // Terminal replies and the bell go nowhere.
    void sendString(const char*) override {}
    void ringBell() override {}
    void onPrintable(uint16_t c) override;
    void onHiddenOutput() override;

    // The command line in the locale's multibyte text (UTF-8 where the
    // locale cannot represent it).
    sigslot::signal<std::string> commandEntered;

    bool hasPromptPattern() const { return promptPattern_.has_value(); }
    bool hasCommandPattern() const { return commandPattern_.has_value(); }
    bool isAllowList() const { return allowList_; }
    size_t pendingByteCount() const { return pendingBytes_.size(); }

    // printf-style into 4096 bytes: longer texts are cut to 4095 characters.
    static std::string formatString(const char* format, ...) __attribute__((format(printf, 1, 2)));

    // The text conversions of patterns and command lines: the locale's, and
    // UTF-8 when the locale cannot convert the text. widen returns false for
    // bytes that are neither.
    static bool widen(const std::string& text, std::wstring& out);
    static std::string narrow(const std::wstring& text);

private:
    void decodePending();
    // The command shown after the prompt (afterPrompt) or the whole screen;
    // false when the screen cannot be trusted or the prompt search failed.
    bool readCommand(std::wstring& command, bool& afterPrompt);
    // Emits the text event and matches the patterns.
    bool judgeCommand(const std::wstring& command, bool afterPrompt);
    void lineAllowed();
    bool promptWithNothingAfterCursor() const;
    void updateBlindness();

    std::optional<boost::wregex> promptPattern_;
    std::optional<boost::wregex> commandPattern_;
    bool allowList_;
    CFastMutex mutex_;
    std::string pendingBytes_;
    // Blind: the emulator has not shown everything since the last prompt
    // (a sequence or string left open, the printer controller, a character
    // set other than ASCII, a reset), so the line the shell holds may differ
    // from the screen. Ends at a prompt that follows a line feed of the
    // shell's.
    bool blind_ = false;
    bool lineFedWhileBlind_ = false;
    // Since the last allowed line end: keys typed (the shell's line may hold
    // text), output taken.
    bool keysSinceLine_ = false;
    bool outputSinceLine_ = true;
};
