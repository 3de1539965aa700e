// A VT102 terminal (ANSI and VT52 modes) without a display: the shell's
// output, one code point at a time, is split into controls, escape
// sequences and printable characters and applied to two screens (the
// primary one with scroll-back, and the alternate one). Replies to terminal
// queries and the bell go to a subclass; nothing is ever written to the
// process's standard streams.
#pragma once

#include "remote_shell/emulator/TEScreen.h"

#include <cstdint>
#include <memory>

class TEmuVt102 {
public:
    // Emulator modes: 0-5 are the screen modes (set on both screens).
    enum Mode {
        kAppScreen = 6,
        kAppCursorKeys = 7,
        kAppKeypad = 8,
        kMouse = 9,
        kAnsi = 10,
    };
    static constexpr int kModeCount = 11;
    static constexpr int kTokenCapacity = 80;
    static constexpr int kMaxParameters = 15;
    // Numeric parameters stop growing here (the token's number field).
    static constexpr int kMaxParameterValue = 65535;
    // A control string longer than this ends by itself: what follows is
    // shown again.
    static constexpr int kStringBound = 4096;

    // What the emulator drops without a trace beyond these counts.
    struct DroppedInput {
        uint64_t undecodable = 0; // unknown or malformed sequences
        uint64_t dcsStrings = 0;  // device control strings
        uint64_t cutStrings = 0;  // control strings ended by the bound
        uint64_t printed = 0;     // tokens passed to the printer controller
    };

    TEmuVt102(int lines, int columns, int historyLines);
    virtual ~TEmuVt102();
    TEmuVt102(const TEmuVt102&) = delete;
    TEmuVt102& operator=(const TEmuVt102&) = delete;

    virtual void clearHistory();
    // Every answer to a terminal query.
    virtual void sendString(const char* text) = 0;
    virtual void ringBell() = 0;
    // Called before a printable character is put (10 before LF, VT, FF).
    virtual void onPrintable(uint16_t) {}
    // The cursor went down a row or more by a motion (CSI B, VT52 ESC B),
    // as a shell moves below a line of several rows in place of a line
    // feed.
    virtual void onCursorDown() {}
    virtual void onCursorLineTabulation(int, int) {}
    virtual void onCursorBackwardTabulation(int, int) {}
    // 132 or 80 columns asked for; the screens keep their size.
    virtual void setColumnCount(int) {}
    virtual void setMouseFree(bool) {}
    // Output that a terminal would show was dropped: a string cut by its
    // bound, text sent to the printer controller, or a character that,
    // without wrapping, overwrote the one at the row's end.
    virtual void onHiddenOutput() {}

    void receiveChar(char32_t c);
    void reset();
    // Both screens take the new size (see TEScreen::resize).
    void resize(int lines, int columns);
    // Both screens get the default tab stops again.
    void setDefaultTabStops();

    TEScreen& currentScreen() { return *current_; }
    const TEScreen& currentScreen() const { return *current_; }
    const TEScreen& screen(int i) const { return *screens_[i]; }
    bool getMode(int mode) const;
    int tokenLength() const { return tokenLength_; }
    const DroppedInput& droppedInput() const { return dropped_; }
    // Inside an OSC or DCS string: nothing is shown until it ends.
    bool inControlString() const
    {
        return modes_[kAnsi] && tokenLength_ > 1 && (token_[1] == ']' || token_[1] == 'P');
    }
    bool printerControllerOn() const { return printerController_; }
    // Whether receiveChar of a NUL would change nothing now: it is dropped
    // everywhere but inside a DCS string (which counts it against its
    // bound) and under the printer controller (which takes it as printed).
    bool dropsNul() const { return !printerController_ && !(tokenLength_ > 1 && token_[1] == 'P'); }
    // A sequence or string begun and not ended: what comes next completes it.
    bool sequenceOpen() const { return tokenLength_ > 0; }
    // The current screen shows each ASCII character as itself: no graphics,
    // pound or national set is in use.
    bool asciiInUse() const;

private:
    struct CharsetState {
        char designations[4] = {'B', 'B', 'B', 'B'};
        int inUse = 0;
        bool graphic = false;
        bool pound = false;
        uint32_t national[7] = {};
        bool savedGraphic = false;
        bool savedPound = false;
        uint32_t savedNational[7] = {};
    };

    void initTokenizer();
    void resetToken();
    void dispatch(uint32_t token, int p, int q);
    void dispatchCsiFinal(char32_t c);
    void reportOsc();
    void identify();
    uint32_t applyCharset(uint32_t c) const;

    void setMode(int mode);
    void resetMode(int mode);
    void saveMode(int mode);
    void restoreMode(int mode);

    CharsetState& charset() { return charsets_[current_ == screens_[1].get() ? 1 : 0]; }
    const CharsetState& charset() const { return charsets_[current_ == screens_[1].get() ? 1 : 0]; }
    static void resetCharset(CharsetState& state);
    void useCharset(int n);
    void designate(int g, char set);
    void saveCursor();
    void restoreCursor();

    uint32_t token_[kTokenCapacity] = {};
    int tokenLength_ = 0;
    int stringLength_ = 0;
    int parameters_[kMaxParameters] = {};
    int parameterIndex_ = 0;
    uint8_t charClass_[256] = {};

    CharsetState charsets_[2];
    bool modes_[kModeCount] = {};
    bool savedModes_[kModeCount] = {};
    std::unique_ptr<TEScreen> screens_[2];
    TEScreen* current_ = nullptr;
    bool printerController_ = false;
    DroppedInput dropped_;
};
