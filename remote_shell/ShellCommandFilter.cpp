#include "remote_shell/ShellCommandFilter.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <stdexcept>

#include "conference/ConferenceMember.h"
#include "conference/JoinedConference.h"
#include "logging/blog.h"
#include "misc/util/CEnvironment.h"
#include "misc/util/escaped_map.h"
#include "misc/util/wide_text.h"
#include "session/AMasterGatewaySessionClient.h"

namespace {

// Strict UTF-8 decoding of one sequence at data[0..length). Returns the
// bytes used: 0 when the sequence is cut off by the end (wait for more).
// An invalid or overlong sequence gives its first byte's value, a surrogate
// or a value above U+10FFFF gives 0; both use one byte.
size_t decodeOne(const unsigned char* data, size_t length, char32_t& out)
{
    const unsigned char b = data[0];
    if (b < 0x80) {
        out = b;
        return 1;
    }
    size_t need;
    char32_t value;
    char32_t minimum;
    if ((b & 0xE0) == 0xC0) {
        need = 2;
        value = b & 0x1F;
        minimum = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
        need = 3;
        value = b & 0x0F;
        minimum = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
        need = 4;
        value = b & 0x07;
        minimum = 0x10000;
    } else {
        out = b;
        return 1;
    }
    for (size_t i = 1; i < need; ++i) {
        if (i >= length)
            return 0;
        if ((data[i] & 0xC0) != 0x80) {
            out = b;
            return 1;
        }
        value = (value << 6) | (data[i] & 0x3F);
    }
    if (value < minimum) {
        out = b;
        return 1;
    }
    if ((value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) {
        out = 0;
        return 1;
    }
    out = value;
    return need;
}

bool decodeUtf8(const std::string& text, std::wstring& out)
{
    out.clear();
    const auto* data = reinterpret_cast<const unsigned char*>(text.data());
    size_t i = 0;
    while (i < text.size()) {
        char32_t c = 0;
        const size_t used = decodeOne(data + i, text.size() - i, c);
        if (used == 0 || (data[i] >= 0x80 && used == 1))
            return false;
        out.push_back(static_cast<wchar_t>(c));
        i += used;
    }
    return true;
}

std::string encodeUtf8(const std::wstring& text)
{
    std::string out;
    for (wchar_t w : text) {
        auto c = static_cast<char32_t>(w);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c <= 0x10FFFF) {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

bool isSpace(wchar_t c) { return c != 0 && std::iswspace(static_cast<wint_t>(c)) != 0; }

bool denied(const char* reason)
{
    BLOG_PRINTF(BC_RS, BL_WARNING, "DENY: %s\n", reason);
    return false;
}

std::wstring trimmed(const std::wstring& text)
{
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && isSpace(text[begin]))
        ++begin;
    while (end > begin && isSpace(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

// The patterns as one egrep text: each followed by a line feed, so the
// last alternative is empty.
boost::wregex compile(const std::vector<std::string>& patterns, const char* what)
{
    std::string joined;
    for (const std::string& p : patterns) {
        joined += p;
        joined += '\n';
    }
    std::wstring wide;
    if (!ShellCommandFilter::widen(joined, wide))
        throw std::runtime_error(ShellCommandFilter::formatString(
            "*** Error in filtering pattern for %s [%s:%d]", what, "pattern is not valid multibyte text",
            static_cast<int>(boost::regex_constants::error_bad_pattern)));
    try {
        return boost::wregex(wide, boost::regex_constants::egrep | boost::regex_constants::nosubs |
                                       boost::regex_constants::optimize);
    } catch (const boost::regex_error& e) {
        throw std::runtime_error(ShellCommandFilter::formatString("*** Error in filtering pattern for %s [%s:%d]",
                                                                  what, e.what(), static_cast<int>(e.code())));
    }
}

} // namespace

std::string ShellCommandFilter::formatString(const char* format, ...)
{
    char buffer[4096];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0)
        return std::string();
    return std::string(buffer);
}

bool ShellCommandFilter::widen(const std::string& text, std::wstring& out)
{
    out = stringToWide(text);
    if (!out.empty() || text.empty())
        return true;
    return decodeUtf8(text, out);
}

std::string ShellCommandFilter::narrow(const std::wstring& text)
{
    // The second halves of wide characters are 0 cells, not text.
    std::wstring clean;
    clean.reserve(text.size());
    for (wchar_t c : text)
        if (c != 0)
            clean.push_back(c);
    std::string out = wideToNarrow(clean);
    if (!out.empty() || clean.empty())
        return out;
    return encodeUtf8(clean);
}

ShellCommandFilter::ShellCommandFilter(const std::vector<std::string>& promptPatterns,
                                       const std::vector<std::string>& commandPatterns, bool allowList)
    : TEmuVt102(kLines, kColumns, kHistoryLines)
    , allowList_(allowList)
{
    if (!promptPatterns.empty())
        promptPattern_ = compile(promptPatterns, "prompts");
    if (!commandPatterns.empty() || allowList)
        commandPattern_ = compile(commandPatterns, "commands");
}

ShellCommandFilter::~ShellCommandFilter() { commandEntered.disconnect_all(); }

void ShellCommandFilter::resetTerminal()
{
    CMutexLocker lock(mutex_);
    pendingBytes_.clear();
    reset();
    // The console's terminal resets its tab stops too; output's stops would
    // otherwise deny every line from here on.
    setDefaultTabStops();
    onHiddenOutput();
}

void ShellCommandFilter::onPrintable(uint16_t c)
{
    // A line feed inside an OSC string runs, but shows no new line.
    if (c != 10 || inControlString())
        return;
    if (blind_)
        lineFedWhileBlind_ = true;
    lineFedAwaiting_ = true;
}

void ShellCommandFilter::onCursorDown()
{
    // zsh leaves a line that took two rows with a motion down, not a line
    // feed, before its prompt for C-c. Typed keys' echo draws no motion.
    lineFedAwaiting_ = true;
}

void ShellCommandFilter::receiveShellOutput(const char* data, size_t length)
{
    CMutexLocker lock(mutex_);
    outputSinceLine_ = outputSinceLine_ || length > 0;
    // Decoded where it lies: only what the emulator has not taken (a cut
    // character, or the rest after a failure) is kept for the next piece.
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    size_t from = 0;
    if (!pendingBytes_.empty()) {
        // A cut character needs at most three more bytes.
        const size_t waiting = pendingBytes_.size();
        const size_t head = std::min<size_t>(length, 3);
        pendingBytes_.append(data, head);
        bool failed = false;
        const size_t used = decodeBytes(reinterpret_cast<const unsigned char*>(pendingBytes_.data()),
                                        pendingBytes_.size(), failed);
        if (failed || used < waiting) {
            // The emulator failed, or the piece was too short to finish the
            // character: everything from there waits.
            pendingBytes_.erase(0, used);
            pendingBytes_.append(data + head, length - head);
            updateBlindness();
            return;
        }
        from = used - waiting;
        pendingBytes_.clear();
    }
    bool failed = false;
    const size_t used = from + decodeBytes(bytes + from, length - from, failed);
    pendingBytes_.assign(data + used, length - used);
    updateBlindness();
}

void ShellCommandFilter::keysTyped()
{
    CMutexLocker lock(mutex_);
    keysSinceLine_ = true;
    typed_.known = false;
}

void ShellCommandFilter::keysTyped(std::string_view keys, const KeyReading& reading)
{
    CMutexLocker lock(mutex_);
    keysSinceLine_ = true;
    // The screen may show the line end's prompt with keys typed behind it:
    // the shell drew it before these keys, and its editor reads.
    const auto among = [&](int key) { return key >= 0 && keys.find(static_cast<char>(key)) != keys.npos; };
    const bool prompted = lineEndAwaited_ && lineFedAwaiting_ &&
                          (among(reading.interrupt) || among(reading.editorInterrupt)) && promptBeforeTypedLine();
    if (typed_.follow(keys, reading)) {
        if (prompted) {
            --promptsAwaited_;
            lineEndAwaited_ = false;
        }
        // The shell draws its prompt on a new line for the interrupt.
        awaitPrompt(false);
    }
}

void ShellCommandFilter::awaitPrompt(bool lineEnd)
{
    // The prompt for an allowed line end that shows next may be one the
    // shell drew before this write and the hub has not read yet: bash then
    // acts on a C-c only at the next key, which it loses (it draws its
    // prompt only once its editor handles signals). One more prompt
    // answers it. A C-c while an interrupt's prompt is awaited is answered
    // by the next one: bash redraws its line on its row for a C-c that
    // comes with keys, so a second C-c there must recover.
    promptsAwaited_ = promptsAwaited_ > 0 && lineEndAwaited_ ? 2 : 1;
    lineEndAwaited_ = lineEndAwaited_ || lineEnd;
    lineFedAwaiting_ = false;
}

ShellCommandFilter::KeyReading ShellCommandFilter::keyReading(const KeyReading& modes)
{
    CMutexLocker lock(mutex_);
    KeyReading reading = modes;
    reading.unedited = !modes.canonical && promptsAwaited_ > 0;
    reading.awaited = promptsAwaited_ > 0;
    reading.canonical = modes.canonical || promptsAwaited_ > 0;
    return reading;
}

void ShellCommandFilter::followTypedKeys()
{
    CMutexLocker lock(mutex_);
    followTyped_ = true;
}

bool ShellCommandFilter::TypedLine::follow(std::string_view keys, const KeyReading& reading)
{
    bool interrupts = false;
    for (size_t i = 0; i < keys.size(); ++i) {
        const auto c = static_cast<unsigned char>(keys[i]);
        // The terminal's interrupt (every shell drops its line at SIGINT),
        // or without ISIG the C-c a shell's own editor takes as one, also
        // where the keys count as canonical only while a prompt is awaited.
        if (c == reading.interrupt ||
            ((!reading.canonical || reading.unedited) && c == reading.editorInterrupt)) {
            text.clear();
            cursor = 0;
            queued = 0;
            awaited = 0;
            known = true;
            interrupted = true;
            unseen = false;
            awaitedEdited = false;
            interrupts = true;
            continue;
        }
        // Before the prompt for an interrupt, a key may be read or lost.
        if (interrupted)
            known = false;
        if (!known)
            continue;
        if (reading.unedited) {
            // Taken by the program that reads the terminal, or handed on as
            // it is: an erase or kill byte is then part of the line. What is
            // left after a change of modes is a finished piece to the kernel.
            queued = 0;
            awaited = 0;
            if (c >= 0x20 && c < 0x7f) {
                text.insert(cursor++, 1, static_cast<char>(c));
                unseen = true;
            } else {
                known = false;
            }
            continue;
        }
        if (reading.canonical) {
            // The kernel erases only what it holds; an editor would erase
            // its own line. What it held when a program switched its
            // reading and back (less -F, a pager ended by a key typed
            // ahead) is a finished piece that neither erase nor kill
            // reaches: the edit is recorded, and that it may not have been.
            if (c == reading.erase) {
                if (queued > 0) {
                    if (queued <= awaited) {
                        awaitedEdited = true;
                        --awaited;
                    }
                    text.erase(--cursor, 1);
                    --queued;
                } else if (!text.empty()) {
                    known = false;
                }
            } else if (c == reading.kill) {
                if (queued == cursor && cursor == text.size()) {
                    awaitedEdited = awaitedEdited || awaited > 0;
                    text.clear();
                    cursor = 0;
                    queued = 0;
                    awaited = 0;
                } else {
                    known = false;
                }
            } else if (c >= 0x20 && c < 0x7f) {
                // An editor reads the kernel's bytes later, at its cursor.
                text.insert(cursor++, 1, static_cast<char>(c));
                ++queued;
                if (reading.awaited)
                    awaited = queued;
            } else {
                // The kernel keeps any other byte in the line as it is.
                known = false;
            }
            continue;
        }
        queued = 0;
        awaited = 0;
        if (c >= 0x20 && c < 0x7f) {
            text.insert(cursor++, 1, static_cast<char>(c));
        } else if (!reading.editorReads) {
            // No editor: the reader keeps every other byte in its line.
            known = false;
        } else if (c == 0x7f || c == 0x08) {
            if (cursor > 0)
                text.erase(--cursor, 1);
        } else if (c == 0x15 && cursor == text.size()) {
            // bash kills back to the line's start, zsh the whole line: the
            // same only at the end.
            text.clear();
            cursor = 0;
        } else if (c == 0x1b && i + 2 < keys.size() && (keys[i + 1] == '[' || keys[i + 1] == 'O') &&
                   (keys[i + 2] == 'C' || keys[i + 2] == 'D')) {
            if (keys[i + 2] == 'C' && cursor < text.size())
                ++cursor;
            else if (keys[i + 2] == 'D' && cursor > 0)
                --cursor;
            i += 2;
        } else {
            // History, completion, yanks, other motions: the line is no
            // longer what was typed.
            known = false;
        }
    }
    return interrupts;
}

bool ShellCommandFilter::promptBeforeTypedLine() const
{
    if (!promptPattern_ || !typed_.known)
        return false;
    const int start = typedLineStart();
    if (start <= 0)
        return false;
    const TEScreen& screen = currentScreen();
    const int y = screen.cursorY();
    std::wstring row(static_cast<size_t>(start), L' ');
    for (int i = 0; i < start; ++i)
        row[static_cast<size_t>(i)] = static_cast<wchar_t>(screen.cellAt(y, i).character);
    // The prompt ends where the record's line starts; the kernel's echo of
    // the keys may stand before it on the row.
    try {
        for (int from = 0; from < start; ++from) {
            boost::wsmatch match;
            const auto flags = from > 0 ? boost::match_prev_avail : boost::match_default;
            if (boost::regex_match(row.cbegin() + from, row.cend(), match, *promptPattern_, flags))
                return true;
        }
    } catch (const std::runtime_error&) {
    }
    return false;
}

int ShellCommandFilter::typedLineStart() const
{
    const TEScreen& screen = currentScreen();
    const int columns = screen.columns();
    const int x = screen.cursorX();
    const int y = screen.cursorY();
    const int start = x - static_cast<int>(typed_.cursor);
    const int end = start + static_cast<int>(typed_.text.size());
    if (x >= columns || start < 0 || end > columns)
        return -1;
    for (int i = start; i < columns; ++i) {
        const uint32_t shown = screen.cellAt(y, i).character;
        const uint32_t wanted = i < end ? static_cast<unsigned char>(typed_.text[static_cast<size_t>(i - start)]) : ' ';
        if (shown != wanted)
            return -1;
    }
    return start;
}

bool ShellCommandFilter::showsTypedLine()
{
    CMutexLocker lock(mutex_);
    if (followTyped_ && typed_.known && typed_.interrupted)
        return false; // the prompt for the interrupt is still to come
    return !followTyped_ || !typed_.known || typedLineStart() >= 0;
}

bool ShellCommandFilter::resize(int lines, int columns)
{
    if (lines < 1 || lines > kMaxLines || columns < 1 || columns > kMaxColumns)
        return false;
    CMutexLocker lock(mutex_);
    if (resizeCuts(screen(0), lines, columns) || resizeCuts(screen(1), lines, columns))
        onHiddenOutput();
    TEmuVt102::resize(lines, columns);
    return true;
}

bool ShellCommandFilter::resizeCuts(const TEScreen& screen, int lines, int columns)
{
    const int shift = std::max(0, screen.cursorY() - (lines - 1));
    for (int y = shift; y < screen.lines(); ++y) {
        const int kept = y - shift < lines ? std::min(columns, screen.columns()) : 0;
        for (int x = kept; x < screen.columns(); ++x)
            if (!isSpace(static_cast<wchar_t>(screen.cellAt(y, x).character)))
                return true;
    }
    return false;
}

void ShellCommandFilter::onHiddenOutput()
{
    blind_ = true;
    lineFedWhileBlind_ = false;
}

void ShellCommandFilter::updateBlindness()
{
    // A sequence or string still open when the output pauses takes the
    // first bytes of the echo of what is typed next (ESC [ and "rm" make
    // CSI r), and another character set shows it as other characters.
    if (sequenceOpen() || printerControllerOn() || !asciiInUse())
        onHiddenOutput();
    else if (blind_ && lineFedWhileBlind_ && promptWithNothingAfterCursor())
        blind_ = false;
    // The shell's next prompt: its editor, if it has one, reads from here.
    if (promptsAwaited_ > 0 && lineFedAwaiting_ && (!promptPattern_ || promptWithNothingAfterCursor())) {
        // The first prompt answers the first line end or interrupt.
        lineFedAwaiting_ = false;
        lineEndAwaited_ = false;
        if (--promptsAwaited_ == 0)
            typed_.interrupted = false;
    }
}

bool ShellCommandFilter::promptWithNothingAfterCursor() const
{
    if (!promptPattern_)
        return false;
    const TEScreen& screen = currentScreen();
    const int columns = screen.columns();
    const int x = screen.cursorX();
    const int y = screen.cursorY();
    if (x <= 0 || x >= columns)
        return false;
    const auto cells = screen.image();
    std::wstring row(static_cast<size_t>(columns), L' ');
    for (int i = 0; i < columns; ++i)
        row[static_cast<size_t>(i)] = static_cast<wchar_t>(cells[static_cast<size_t>(y * columns + i)].character);
    for (size_t i = static_cast<size_t>(y * columns + x); i < static_cast<size_t>(screen.lines() * columns); ++i)
        if (!isSpace(static_cast<wchar_t>(cells[i].character)))
            return false;
    try {
        boost::wsmatch match;
        return boost::regex_search(row.cbegin(), row.cend(), match, *promptPattern_) &&
               match.position(static_cast<size_t>(0)) == 0 && match.length(0) == x;
    } catch (const std::runtime_error&) {
        return false;
    }
}

size_t ShellCommandFilter::decodeBytes(const unsigned char* bytes, size_t length, bool& failed)
{
    size_t i = 0;
    try {
        while (i < length) {
            // DEL is always dropped, a NUL mostly: a run of them (a flood
            // of zeros) skips the per-character work, eight at a time.
            if (bytes[i] == 0x7f) {
                ++i;
                continue;
            }
            if (bytes[i] == 0 && dropsNul()) {
                ++i;
                uint64_t word = 0;
                while (i + sizeof word <= length && (std::memcpy(&word, bytes + i, sizeof word), word == 0))
                    i += sizeof word;
                while (i < length && bytes[i] == 0)
                    ++i;
                continue;
            }
            char32_t c = 0;
            const size_t used = decodeOne(bytes + i, length - i, c);
            if (used == 0)
                break; // the rest of the character is still to come
            receiveChar(c);
            i += used;
        }
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_RS, BL_WARNING, "failure to parse string: %s\n", e.what());
        failed = true;
    }
    return i;
}

bool ShellCommandFilter::readCommand(std::wstring& command, bool& afterPrompt, bool editorReads)
{
    if (inControlString())
        return denied("the terminal is inside a control string");
    if (printerControllerOn())
        return denied("the terminal's printer controller is on");
    if (sequenceOpen())
        return denied("the terminal is inside an escape sequence");
    if (!asciiInUse())
        return denied("the terminal shows a character set other than ASCII");
    // A TAB in the output then moves elsewhere than the shell's own
    // reckoning of columns.
    if (!currentScreen().defaultTabStops())
        return denied("the terminal's tab stops are not every eighth column");
    if (blind_)
        return denied("the terminal has not shown all output since the last prompt");
    const TEScreen& screen = currentScreen();
    const int lines = screen.lines();
    const int columns = screen.columns();
    // Output can keep rows out of the shell's scrolling, or draw below the
    // line (a prompt of its own, through a saved and restored cursor).
    if (screen.topMargin() != 0 || screen.bottomMargin() != lines - 1)
        return denied("the terminal's scroll region is not the whole screen");
    const auto cells = screen.image();
    std::wstring text(static_cast<size_t>(lines * columns), L' ');
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<wchar_t>(cells[i].character);
    const std::wstring& screenText = text;
    const auto rowBegin = [&](int row) { return screenText.cbegin() + static_cast<std::ptrdiff_t>(row) * columns; };
    if (!std::all_of(rowBegin(screen.cursorY() + 1), screenText.cend(), isSpace))
        return denied("the screen shows text below the cursor's row");

    command.clear();
    afterPrompt = false;
    int promptRow = 0;
    int promptLength = 0;
    if (promptPattern_) {
        try {
            for (int row = lines - 1; row >= 0; --row) {
                if (std::all_of(rowBegin(row), rowBegin(row) + columns, isSpace))
                    continue;
                boost::wsmatch match;
                if (!boost::regex_search(rowBegin(row), rowBegin(row) + columns, match, *promptPattern_))
                    continue;
                if (match.length(0) > 0) {
                    promptRow = row;
                    promptLength = static_cast<int>(match.length(0));
                    command = text.substr(static_cast<size_t>(row * columns + promptLength));
                    afterPrompt = true;
                }
                break;
            }
        } catch (const boost::regex_error& e) {
            BLOG_PRINTF(BC_RS, BL_ERROR, "DENY: prompt regex exception [%s](%d)\n", e.what(),
                        static_cast<int>(e.code()));
            return false;
        } catch (const std::runtime_error& e) {
            BLOG_PRINTF(BC_RS, BL_ERROR, "DENY: prompt regex exception [%s](%d)\n", e.what(), -1);
            return false;
        }
    }
    // A line that reaches a row's last column goes on at the next row's
    // start, where what is typed can draw a prompt of its own, and an erase
    // from the row's end leaves the cursor short of the shell's.
    const int x = screen.cursorX();
    const int y = screen.cursorY();
    if (screen.wrapCount() > 0 || x >= columns || !isSpace(*(rowBegin(y) + columns - 1)))
        return denied("the line reaches the row's last column");
    if (afterPrompt) {
        // The shell's line editor stands where the line was read.
        const bool onLine = y == promptRow && x >= promptLength;
        if (!onLine)
            return denied("the cursor is not on the line after the prompt");
    }
    if (followTyped_) {
        if (typed_.known && typed_.interrupted)
            return denied("the screen does not show the prompt after the interrupt");
        const int start = typed_.known ? typedLineStart() : -1;
        const bool shown = start >= 0 && (!afterPrompt || start == promptLength);
        if (!shown && typed_.unseen)
            return denied("keys typed while another program read the terminal may wait unseen in the line; C-c "
                          "gives a fresh line");
        // An editor shows what the kernel's erase or kill left in its line;
        // the kernel's own line shows nothing of it.
        if (!typed_.known || (typed_.awaitedEdited && !editorReads))
            return denied("a key the filter cannot follow was typed since the last line");
        if (!shown)
            return denied("the screen does not show the line typed since the last line");
        if (start + static_cast<int>(typed_.text.size()) >= columns)
            return denied("the line reaches the row's last column");
    }
    if (!afterPrompt) {
        for (int row = 0; row < lines; ++row) {
            command += trimmed(std::wstring(rowBegin(row), rowBegin(row) + columns));
            command += L' ';
        }
    }
    command = trimmed(command);
    // Keys typed behind an allowed line wait in the shell until it reads
    // them; the screen of that line says nothing of them.
    if (keysSinceLine_ && (command.empty() || !outputSinceLine_))
        return denied("the screen does not show the keys typed since the last line");
    return true;
}

bool ShellCommandFilter::atEmptyPrompt(bool editorReads)
{
    CMutexLocker lock(mutex_);
    std::wstring command;
    bool afterPrompt = false;
    return readCommand(command, afterPrompt, editorReads) && afterPrompt && command.empty();
}

bool ShellCommandFilter::checkLine(bool editorReads)
{
    CMutexLocker lock(mutex_);
    std::wstring command;
    bool afterPrompt = false;
    if (!readCommand(command, afterPrompt, editorReads))
        return false;
    // An empty line runs nothing only where a prompt shows it empty.
    if (command.empty() ? !afterPrompt : !judgeCommand(command, afterPrompt))
        return false;
    lineAllowed();
    return true;
}

bool ShellCommandFilter::checkScriptLine(const std::string& line)
{
    CMutexLocker lock(mutex_);
    // Only after a line end that emptied the shell's line, with no key
    // since, is the script's line all the shell will run.
    if (keysSinceLine_)
        return denied("the shell's line may hold keys typed before the script");
    if (!std::all_of(line.begin(), line.end(), [](char c) { return c >= 0x20 && c < 0x7f; }))
        return denied("a script line holds a key that is no text");
    const std::wstring command = trimmed(std::wstring(line.begin(), line.end()));
    if (!command.empty() && !judgeCommand(command, true))
        return false;
    lineAllowed();
    return true;
}

void ShellCommandFilter::lineAllowed()
{
    keysSinceLine_ = false;
    outputSinceLine_ = false;
    typed_ = TypedLine();
    awaitPrompt(true);
}

bool ShellCommandFilter::judgeCommand(const std::wstring& command, bool afterPrompt)
{
    commandEntered.emit(narrow(command));

    if (allowList_ && !afterPrompt) {
        BLOG_PRINTF(BC_RS, BL_WARNING, "DENY: no prompt on the screen for an allow-list\n");
        return false;
    }
    if (!commandPattern_)
        return !allowList_;
    try {
        bool matched;
        if (afterPrompt) {
            boost::wsmatch match;
            matched = boost::regex_match(command, match, *commandPattern_) && match.length(0) > 0;
        } else {
            boost::wsmatch match;
            matched = boost::regex_search(command, match, *commandPattern_,
                                          boost::match_not_bol | boost::match_not_eol | boost::match_not_null) &&
                      match.length(0) > 0;
        }
        return matched ? allowList_ : !allowList_;
    } catch (const boost::regex_error& e) {
        BLOG_PRINTF(BC_RS, BL_ERROR, "DENY: filter regex exception [%s](%d)\n", e.what(), static_cast<int>(e.code()));
        return false;
    } catch (const std::runtime_error& e) {
        BLOG_PRINTF(BC_RS, BL_ERROR, "DENY: filter regex exception [%s](%d)\n", e.what(), -1);
        return false;
    }
}

std::unique_ptr<ShellCommandFilter> ShellCommandFilter::makeFilter(JoinedConference& conference, ClientId repId,
                                                                   const std::string& instance)
{
    if (CEnvironment::GetSiteValue("PRODUCT") != "tesk")
        return nullptr;
    ConferenceMember* member = conference.findMember(repId);
    if (member == nullptr)
        throw std::runtime_error(formatString("makeFilter unknown repId %s", repId.toString().c_str()));

    std::vector<std::string> prompts;
    for (const auto& [key, value] : escapedStringToMap(conference.getConferenceValue("command_shell_filtering_regex_list", "")))
        prompts.push_back(value);
    const std::string whitelist = member->getValue("perm_remote_shell_whitelist");
    if (prompts.empty() || whitelist.empty())
        throw std::runtime_error(formatString("makeFilter no prompts [%d] or whitelist [%s]",
                                              static_cast<int>(prompts.size()), whitelist.c_str()));
    std::vector<std::string> commands;
    if (whitelist != "0") {
        const std::string list = member->getValue("perm_remote_shell_filter_commands");
        if (!list.empty())
            commands = splitEscaped(list, ';');
    }
    auto filter = std::make_unique<ShellCommandFilter>(prompts, commands, whitelist == "1");

    AMasterGatewaySessionClient* client = conference.getGatewaySessionClient();
    if (client != nullptr && client->getSessionValue("remote_shell_text_event_logging") == "1") {
        JoinedConference* conf = &conference;
        filter->commandEntered.weld([conf, repId, instance](const std::string& text) {
            AMasterGatewaySessionClient* gws = conf->getGatewaySessionClient();
            if (gws == nullptr)
                return;
            const StringMap values{{"instance", instance}, {"rep_gsnumber", repId.toString()}, {"text", text}};
            const StringMap message{{"action", "LogConferenceEventByCKey"},
                                    {"ckey", conf->getKey().toString()},
                                    {"eventID", "750"},
                                    {"server_timestamp", std::to_string(gws->getServerTime())},
                                    {"values", mapToEscapedString(values)}};
            try {
                // Quiet: the command line must not reach a log line.
                gws->sendMessageToBrain("Logging", message, 10000, false);
            } catch (const std::exception&) {
                // The event is best effort; the check goes on.
            }
        });
        return filter;
    }
    if (whitelist != "0" && (whitelist != "2" || !commands.empty()))
        return filter;
    BLOG_PRINTF(BC_RS, BL_WARNING, "no shell logging or filter\n");
    return nullptr;
}
