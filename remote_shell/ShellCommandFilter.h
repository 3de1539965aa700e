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
#include <string_view>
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
    static constexpr int kMaxLines = 500;
    static constexpr int kMaxColumns = 500;

    // How the keys written next are read. Canonical: the kernel edits the
    // line (the pty's ICANON, or keys that may reach it before the shell's
    // next prompt), with its erase, kill and interrupt keys (-1: none; the
    // interrupt is VINTR under ISIG where the line does not outlive it).
    // Without ISIG a shell's own editor may take C-c as its interrupt
    // (`editorInterrupt`, see TerminalKeys), also while the shell's next
    // prompt is awaited.
    struct KeyReading {
        bool canonical = false;
        int erase = -1;
        int kill = -1;
        int interrupt = -1;
        int editorInterrupt = -1;
        // Not canonical: a shell's line editor reads the keys (as
        // TerminalKeys::editorReads), or they reach their reader as they are.
        bool editorReads = true;
        // Canonical only because the shell's next prompt is awaited, while
        // the pty's modes read non-canonical: whatever reads the terminal
        // then (a pager, the shell's editor still) takes the keys, or leaves
        // them to a later reader as they are, never echoed and out of reach
        // of the kernel's erase and kill.
        bool unedited = false;
        // While the shell's next prompt is awaited: a program started by the
        // line may switch the terminal's reading and back before it reads,
        // and the kernel's erase and kill then no longer reach a byte
        // written before the switch.
        bool awaited = false;
    };

    // The line the representative typed since the last line end the filter
    // let pass, as far as the hub's keys tell it. Read by the shell's line
    // editor: printable ASCII inserted at the cursor, DEL and C-h erasing
    // before it, C-u at the line's end emptying it, the plain Left and Right
    // arrows moving the cursor. Read canonically: printable ASCII, and the
    // kernel's erase and kill acting on what it holds (written while the
    // next prompt is awaited, maybe not: `awaitedEdited`); unedited,
    // printable ASCII beyond their reach. The interrupt (or the editor's)
    // gives an empty line, but a key written before the shell shows its
    // prompt for it leaves the line unknown (bash loses the key after C-c
    // from its line while its redraw still draws it). Any other key leaves
    // it unknown, also C-c where it is no interrupt (a bell in bash and
    // zsh), and every key but printable ASCII where no editor reads
    // (KeyReading::editorReads).
    struct TypedLine {
        std::string text;
        size_t cursor = 0;
        // Of the text before the cursor, the last `queued` bytes were taken
        // canonically: the kernel's erase and kill reach only those.
        size_t queued = 0;
        // Of those, the first `awaited` were written while the shell's next
        // prompt was awaited (KeyReading::awaited).
        size_t awaited = 0;
        // An erase or kill reached one of those: the kernel may have left
        // it in the line. A shell's editor would show it; the kernel's own
        // line does not, and a line end there is denied.
        bool awaitedEdited = false;
        bool known = true;
        // An interrupt was written and its prompt has not shown yet.
        bool interrupted = false;
        // Keys were taken unedited (KeyReading::unedited): a program that
        // read the terminal itself took them, or they wait in the shell's
        // line unseen. Only an interrupt gives a line the screen shows.
        bool unseen = false;
        // True when an interrupt was among the keys. Without a reading: as
        // bash's editor reads them (DEL, C-u, C-c under ISIG).
        bool follow(std::string_view keys) { return follow(keys, KeyReading{false, 0x7f, 0x15, 0x03}); }
        bool follow(std::string_view keys, const KeyReading& reading);
    };

    // None when the site or the representative's rights want no filter;
    // throws std::runtime_error on missing settings or bad patterns.
    static std::unique_ptr<ShellCommandFilter> makeFilter(JoinedConference& conference, ClientId repId,
                                                          const std::string& instance);

    // Throws std::runtime_error when a pattern does not compile.
    ShellCommandFilter(const std::vector<std::string>& promptPatterns,
                       const std::vector<std::string>& commandPatterns, bool allowList);
    ~ShellCommandFilter() override;

    void receiveShellOutput(const char* data, size_t length);
    // editorReads: a shell's line editor reads the line end (the pty's modes
    // read non-canonical, TerminalKeys::editorReads); it shows the line it
    // holds.
    bool checkLine(bool editorReads = false);
    // A script's line, typed with its line end where the screen cannot have
    // shown it yet: judged by its own text, as a command after a prompt.
    bool checkScriptLine(const std::string& line);
    // True when the screen shows a prompt with nothing typed after it, so a
    // key that cannot be classified has no line to submit or change.
    bool atEmptyPrompt(bool editorReads = false);
    // The hub's "resetTerminal": the emulator reset under the filter's lock
    // (`reset` itself takes no lock, since ESC c resets while output is fed).
    // The screen then no longer shows what the shell holds as its line. The
    // tab stops are the default ones again.
    void resetTerminal();
    // The hub wrote keys other than a line end the filter let pass, or a
    // line end that may leave text in the line (C-o brings the next history
    // line). Until the next allowed line end, a screen that shows an empty
    // line, or that no output has changed since that line end, does not show
    // them, and no script line is let pass. With the keys given, the record
    // of the typed line follows them; without, it can no longer follow.
    void keysTyped();
    void keysTyped(std::string_view keys) { keysTyped(keys, KeyReading{false, 0x7f, 0x15, 0x03}); }
    void keysTyped(std::string_view keys, const KeyReading& reading);
    // The pty's modes as read, made canonical while keys may still reach the
    // kernel's line: after an allowed line end or an interrupt, until the
    // screen shows the shell's next prompt after a line feed (the shell's
    // editor hands the terminal back at each line end, and bytes taken then
    // become part of the canonical line whatever the modes read before).
    // An interrupt written while an allowed line end's prompt is still
    // awaited waits for one prompt more: the one that shows may be the line
    // end's, drawn before the write; not where, after a line feed, the
    // screen shows a prompt and the record's line after it (the shell drew
    // its prompt and took the keys typed ahead). Canonical only for that
    // wait, the keys are unedited.
    KeyReading keyReading(const KeyReading& modes);
    // Set by the hub: from here on a line end is let pass only where the
    // screen shows, on the prompt's row, exactly the line the record holds.
    void followTypedKeys();
    // Nothing for an echo wait to wait for: the screen's row at the cursor
    // shows the record's line with the cursor where the record has it, or
    // the record cannot follow the line (the check denies then).
    bool showsTypedLine();

    // The pty's new size for the screen; false (and no change) outside 1 to
    // kMaxLines rows and 1 to kMaxColumns columns. A size that cuts off a
    // non-blank cell blinds the filter: the shell draws nothing at a new
    // size, so the cut row no longer shows its line.
    bool resize(int lines, int columns);

    // Terminal replies and the bell go nowhere.
    void sendString(const char*) override {}
    void ringBell() override {}
    void onPrintable(uint16_t c) override;
    void onCursorDown() override;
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
    // Feeds the characters of [bytes, bytes + length) to the emulator and
    // returns how many bytes they took: less than length when the last
    // character is cut (its rest is still to come) or the emulator threw
    // (failed is then set).
    size_t decodeBytes(const unsigned char* bytes, size_t length, bool& failed);
    // The command shown after the prompt (afterPrompt) or the whole screen;
    // false when the screen cannot be trusted or the prompt search failed.
    bool readCommand(std::wstring& command, bool& afterPrompt, bool editorReads);
    // Emits the text event and matches the patterns.
    bool judgeCommand(const std::wstring& command, bool afterPrompt);
    void lineAllowed();
    // A line end or an interrupt was written: the shell's prompt for it is
    // awaited.
    void awaitPrompt(bool lineEnd);
    bool promptWithNothingAfterCursor() const;
    // True when a resize to lines x columns drops a non-blank cell of the
    // screen (rows above a cursor that falls off go to the history).
    static bool resizeCuts(const TEScreen& screen, int lines, int columns);
    // Where the record's line starts on the cursor's row when the row shows
    // it, the cursor at the record's and the rest of the row blank; -1 else.
    int typedLineStart() const;
    // The cursor's row shows a prompt and the record's line right after it:
    // keys typed ahead, shown by the shell's editor after its prompt.
    bool promptBeforeTypedLine() const;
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
    bool followTyped_ = false;
    TypedLine typed_;
    // Prompts still awaited (see keyReading: keys may still reach the
    // kernel's line while any is), whether the first is an allowed line
    // end's, and whether a line feed of the output (or a motion down in its
    // place) came since the wait began or its last prompt showed.
    int promptsAwaited_ = 0;
    bool lineEndAwaited_ = false;
    bool lineFedAwaiting_ = false;
};
