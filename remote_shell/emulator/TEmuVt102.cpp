#include "remote_shell/emulator/TEmuVt102.h"

#include "logging/blog.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr uint8_t kCtl = 1;  // control character
constexpr uint8_t kChr = 2;  // printable
constexpr uint8_t kCpn = 4;  // CSI final taking numeric parameters
constexpr uint8_t kDig = 8;  // digit
constexpr uint8_t kScs = 16; // character-set designator
constexpr uint8_t kGrp = 32; // makes an ESC wait for one more character

constexpr char32_t kEsc = 27;

// Tokens: type in the low byte, a character in the next, a 16-bit number on
// top.
constexpr uint32_t token(uint32_t type, uint32_t c, uint32_t n)
{
    return (type & 0xff) | ((c & 0xff) << 8) | ((n & 0xffff) << 16);
}
constexpr uint32_t tyChr() { return token(0, 0, 0); }
constexpr uint32_t tyCtl(char c) { return token(1, static_cast<uint32_t>(c), 0); }
constexpr uint32_t tyEsc(char c) { return token(2, static_cast<uint32_t>(c), 0); }
constexpr uint32_t tyEscCs(char designator, char set) { return token(3, static_cast<uint32_t>(designator), static_cast<uint32_t>(set)); }
constexpr uint32_t tyEscDe(char c) { return token(4, static_cast<uint32_t>(c), 0); }
constexpr uint32_t tyCsiPs(char c, uint32_t n) { return token(5, static_cast<uint32_t>(c), n); }
constexpr uint32_t tyCsiPn(char c) { return token(6, static_cast<uint32_t>(c), 0); }
constexpr uint32_t tyCsiPr(char c, uint32_t n) { return token(7, static_cast<uint32_t>(c), n); }
constexpr uint32_t tyVt52(char c) { return token(8, static_cast<uint32_t>(c), 0); }
constexpr uint32_t tyCsiPg(char c) { return token(9, static_cast<uint32_t>(c), 0); }

// Tokens carry 8-bit characters; a sequence character above 255 names no
// token and is undecodable.
constexpr uint32_t kUndecodable = 0xffffffffu;

// DEC special graphics for 0x5F-0x7E.
constexpr uint32_t kDecGraphics[32] = {
    0x0020, 0x25C6, 0x2592, 0x2409, 0x240C, 0x240D, 0x240A, 0x00B0, 0x00B1, 0x2424, 0x240B,
    0x2518, 0x2510, 0x250C, 0x2514, 0x253C, 0xF800, 0xF801, 0x2500, 0xF803, 0xF804, 0x251C,
    0x2524, 0x2534, 0x252C, 0x2502, 0x2264, 0x2265, 0x03C0, 0x2260, 0x00A3, 0x00B7,
};

constexpr uint32_t kNationalIdentity[7] = {'[', '\\', ']', '{', '|', '}', '~'};
constexpr uint32_t kNationalGerman[7] = {0xC4, 0xD6, 0xDC, 0xE4, 0xF6, 0xFC, 0xDF};
constexpr uint32_t kNationalFrench[7] = {0xB0, 0xE7, 0xA7, 0xE9, 0xF9, 0xE8, 0xA8};

int nationalSlot(uint32_t c)
{
    switch (c) {
    case '[': return 0;
    case '\\': return 1;
    case ']': return 2;
    case '{': return 3;
    case '|': return 4;
    case '}': return 5;
    case '~': return 6;
    default: return -1;
    }
}

} // namespace

TEmuVt102::TEmuVt102(int lines, int columns, int historyLines)
{
    BLOG_TRACE(BC_RS, BL_DBG1);
    screens_[0] = std::make_unique<TEScreen>(lines, columns, historyLines);
    screens_[1] = std::make_unique<TEScreen>(lines, columns, 0);
    current_ = screens_[0].get();
    printerController_ = false;
    initTokenizer();
    reset();
}

TEmuVt102::~TEmuVt102() = default;

void TEmuVt102::clearHistory()
{
    BLOG_TRACE(BC_RS, BL_DBG1);
    screens_[0]->clearHistory();
}

void TEmuVt102::initTokenizer()
{
    for (int i = 0; i < 32; ++i)
        charClass_[i] |= kCtl;
    for (int i = 32; i < 256; ++i)
        charClass_[i] |= kChr;
    for (const char* s = "@ABCDGHLMPWXYZcdfry"; *s; ++s)
        charClass_[static_cast<uint8_t>(*s)] |= kCpn;
    for (const char* s = "0123456789"; *s; ++s)
        charClass_[static_cast<uint8_t>(*s)] |= kDig;
    for (const char* s = "()+*%"; *s; ++s)
        charClass_[static_cast<uint8_t>(*s)] |= kScs;
    for (const char* s = "()+*#[]%"; *s; ++s)
        charClass_[static_cast<uint8_t>(*s)] |= kGrp;
    resetToken();
}

void TEmuVt102::resetToken()
{
    tokenLength_ = 0;
    stringLength_ = 0;
    std::fill(std::begin(parameters_), std::end(parameters_), 0);
    parameterIndex_ = 0;
}

void TEmuVt102::receiveChar(char32_t c)
{
    if (c == 127)
        return;
    const bool ansi = modes_[kAnsi];
    // A VT52 sequence has no characters beyond 8 bits.
    if (!ansi && c > 255)
        return;

    if (c <= 255 && (charClass_[c] & kCtl)) {
        bool inOsc = tokenLength_ > 1 && token_[1] == ']';
        bool inDcs = tokenLength_ > 1 && token_[1] == 'P';
        // CAN and SUB end a string as they end any sequence.
        if (!((c == 7 && inOsc) || (inDcs && c != 24 && c != 26))) {
            if (c == 24 || c == 26 || c == kEsc)
                resetToken();
            if (c != kEsc) {
                dispatch(tyCtl(static_cast<char>(c + '@')), 0, 0);
                return;
            }
        }
    }

    token_[tokenLength_] = c;
    tokenLength_ = std::min(tokenLength_ + 1, kTokenCapacity - 1);
    const int n = tokenLength_;
    const uint32_t* s = token_;

    if (ansi) {
        if (n == 1) {
            if (c == kEsc)
                return;
            dispatch(tyChr(), static_cast<int>(applyCharset(c)), 0);
            resetToken();
            return;
        }
        if (s[1] == 'P') {
            if (c == '\\') {
                ++dropped_.dcsStrings;
                resetToken();
            } else if (++stringLength_ > kStringBound) {
                ++dropped_.cutStrings;
                resetToken();
                onHiddenOutput();
            }
            return;
        }
        if (n == 2 && s[1] <= 255 && (charClass_[s[1]] & kGrp))
            return;
        if (s[1] == ']') {
            if (c == 7) {
                reportOsc();
                resetToken();
            } else if (++stringLength_ > kStringBound) {
                ++dropped_.cutStrings;
                resetToken();
                onHiddenOutput();
            }
            return;
        }
        if (n == 3) {
            if (s[2] == '?' || s[2] == '>')
                return;
            if (s[1] <= 255 && (charClass_[s[1]] & kScs)) {
                dispatch(s[2] <= 255 ? tyEscCs(static_cast<char>(s[1]), static_cast<char>(s[2])) : kUndecodable, 0, 0);
                resetToken();
                return;
            }
            if (s[1] == '#') {
                dispatch(s[2] <= 255 ? tyEscDe(static_cast<char>(s[2])) : kUndecodable, 0, 0);
                resetToken();
                return;
            }
        }
        if (n == 2) {
            dispatch(s[1] <= 255 ? tyEsc(static_cast<char>(s[1])) : kUndecodable, 0, 0);
            resetToken();
            return;
        }
        // CSI.
        const bool marked = s[2] == '?' || s[2] == '>';
        if (!marked && c <= 255 && (charClass_[c] & kCpn)) {
            dispatch(tyCsiPn(static_cast<char>(c)), parameters_[0], parameters_[1]);
            resetToken();
            return;
        }
        if (c >= '0' && c <= '9') {
            int& v = parameters_[parameterIndex_];
            v = std::min(v * 10 + static_cast<int>(c - '0'), kMaxParameterValue);
            return;
        }
        if (c == ';') {
            if (parameterIndex_ < kMaxParameters - 1)
                ++parameterIndex_;
            else
                parameters_[parameterIndex_] = 0;
            return;
        }
        dispatchCsiFinal(c);
        resetToken();
        return;
    }

    // VT52.
    if (n == 1) {
        if (c == kEsc)
            return;
        dispatch(tyChr(), static_cast<int>(c), 0);
        resetToken();
        return;
    }
    if ((n == 2 || n == 3) && s[1] == 'Y')
        return;
    if (n < 4)
        dispatch(tyVt52(static_cast<char>(s[1])), 0, 0);
    else
        dispatch(tyVt52(static_cast<char>(s[1])), static_cast<int>(s[2]), static_cast<int>(s[3]));
    resetToken();
}

void TEmuVt102::dispatchCsiFinal(char32_t c)
{
    if (c > 255) {
        dispatch(kUndecodable, 0, 0);
        return;
    }
    const char f = static_cast<char>(c);
    const uint32_t* s = token_;
    auto param = [this](int i) { return i <= parameterIndex_ ? parameters_[i] : 0; };
    for (int i = 0; i <= parameterIndex_; ++i) {
        const uint32_t v = static_cast<uint32_t>(parameters_[i]);
        if (s[2] == '?') {
            dispatch(tyCsiPr(f, v), 0, 0);
        } else if (s[2] == '>') {
            dispatch(tyCsiPg(f), 0, 0);
        } else if (f == 'm' && (v == 38 || v == 48)) {
            int space = param(i + 1);
            if (space == 2) {
                // Unsigned: saturated components must not overflow.
                uint32_t packed = static_cast<uint32_t>(param(i + 2)) * 65536u
                    + static_cast<uint32_t>(param(i + 3)) * 256u + static_cast<uint32_t>(param(i + 4));
                dispatch(tyCsiPs(f, v), space, static_cast<int>(packed));
                i += 4;
            } else {
                dispatch(tyCsiPs(f, v), space, param(i + 2));
                i += 2;
            }
        } else {
            dispatch(tyCsiPs(f, v), 0, 0);
        }
    }
}

void TEmuVt102::reportOsc()
{
    // ESC ] digits ; ... BEL sets a title or the like: nothing to do here.
    int i = 2;
    while (i < tokenLength_ && token_[i] >= '0' && token_[i] <= '9')
        ++i;
    if (i > 2 && i < tokenLength_ && token_[i] == ';')
        return;
    ++dropped_.undecodable;
}

uint32_t TEmuVt102::applyCharset(uint32_t c) const
{
    const CharsetState& cs = charset();
    if (cs.graphic && c >= 0x5F && c <= 0x7E)
        return kDecGraphics[c - 0x5F];
    if (cs.pound && c == '#')
        return 0xA3;
    int slot = nationalSlot(c);
    return slot < 0 ? c : cs.national[slot];
}

void TEmuVt102::identify()
{
    sendString(modes_[kAnsi] ? "\033[?1;2c" : "\033/Z");
}

void TEmuVt102::dispatch(uint32_t tok, int p, int q)
{
    if (printerController_) {
        if (tok == tyCsiPs('i', 4))
            printerController_ = false;
        else if (tok != tyCsiPs('i', 5)) {
            ++dropped_.printed;
            onHiddenOutput();
        }
        return;
    }
    TEScreen& scr = *current_;
    if (tok == tyChr()) {
        onPrintable(static_cast<uint16_t>(p));
        if (!scr.putChar(static_cast<uint32_t>(p)))
            onHiddenOutput();
        return;
    }
    char reply[64];
    switch (tok) {
    // Control characters.
    case tyCtl('@'): case tyCtl('A'): case tyCtl('B'): case tyCtl('C'): case tyCtl('D'):
    case tyCtl('F'): case tyCtl('P'): case tyCtl('Q'): case tyCtl('R'): case tyCtl('S'):
    case tyCtl('T'): case tyCtl('U'): case tyCtl('V'): case tyCtl('W'): case tyCtl('Y'):
    case tyCtl('\\'): case tyCtl(']'): case tyCtl('^'): case tyCtl('_'):
        break;
    case tyCtl('E'): sendString(""); break;
    case tyCtl('G'): ringBell(); break;
    case tyCtl('H'): scr.backspace(); break;
    case tyCtl('I'): scr.tabulate(); break;
    case tyCtl('J'): case tyCtl('K'): case tyCtl('L'):
        onPrintable(10);
        scr.newLine();
        break;
    case tyCtl('M'): scr.carriageReturn(); break;
    case tyCtl('N'): useCharset(1); break;
    case tyCtl('O'): useCharset(0); break;
    case tyCtl('X'): case tyCtl('Z'): scr.putChar(0x2592); break;

    // ESC sequences.
    case tyEsc('7'): saveCursor(); break;
    case tyEsc('8'): restoreCursor(); break;
    case tyEsc('<'): setMode(kAnsi); break;
    case tyEsc('='): setMode(kAppKeypad); break;
    case tyEsc('>'): resetMode(kAppKeypad); break;
    case tyEsc('D'): scr.index(); break;
    case tyEsc('E'): scr.nextLine(); break;
    case tyEsc('H'): scr.changeTabStop(true); break;
    case tyEsc('M'): scr.reverseIndex(); break;
    case tyEsc('Z'): identify(); break;
    case tyEsc('c'): reset(); break;
    case tyEsc('n'): useCharset(2); break;
    case tyEsc('o'): useCharset(3); break;
    case tyEscDe('3'): case tyEscDe('4'): case tyEscDe('5'): case tyEscDe('6'): break;
    case tyEscDe('8'): scr.helpAlign(); break;
#define ZV_DESIGNATE(g, x)                                                                            \
    case tyEscCs(x, '0'): designate(g, '0'); break;                                                  \
    case tyEscCs(x, 'A'): designate(g, 'A'); break;                                                  \
    case tyEscCs(x, 'B'): designate(g, 'B'); break;                                                  \
    case tyEscCs(x, 'K'): designate(g, 'K'); break;                                                  \
    case tyEscCs(x, 'R'): designate(g, 'R'); break;
    ZV_DESIGNATE(0, '(')
    ZV_DESIGNATE(1, ')')
    ZV_DESIGNATE(2, '*')
    ZV_DESIGNATE(3, '+')
#undef ZV_DESIGNATE

    // CSI with numeric parameters.
    case tyCsiPn('@'): scr.insertChars(p); break;
    case tyCsiPn('A'): scr.cursorUp(p); break;
    case tyCsiPn('B'):
        if (scr.cursorDown(p))
            onCursorDown();
        break;
    case tyCsiPn('C'): scr.cursorRight(p); break;
    case tyCsiPn('D'): scr.cursorLeft(p); break;
    case tyCsiPn('G'): scr.setCursorX(p); break;
    case tyCsiPn('H'): case tyCsiPn('f'): scr.setCursorYX(p, q); break;
    case tyCsiPn('L'): scr.insertLines(p); break;
    case tyCsiPn('M'): scr.deleteLines(p); break;
    case tyCsiPn('P'): scr.deleteChars(p); break;
    case tyCsiPn('X'): scr.eraseChars(p); break;
    case tyCsiPn('Y'): onCursorLineTabulation(p, q); break;
    case tyCsiPn('Z'): onCursorBackwardTabulation(p, q); break;
    case tyCsiPn('c'): identify(); break;
    case tyCsiPn('d'): scr.setCursorY(p); break;
    case tyCsiPn('r'):
        screens_[0]->setMargins(p, q);
        screens_[1]->setMargins(p, q);
        break;
    case tyCsiPn('y'): break;
    // The row it would set lies outside the screen.
    case tyCsiPn('W'): break;

    // CSI with selective parameters.
    case tyCsiPs('J', 0): scr.clearToEndOfScreen(); break;
    case tyCsiPs('J', 1): scr.clearToBeginOfScreen(); break;
    case tyCsiPs('J', 2): scr.clearEntireScreen(); break;
    case tyCsiPs('J', 3): break;
    case tyCsiPs('K', 0): scr.clearToEndOfLine(); break;
    case tyCsiPs('K', 1): scr.clearToBeginOfLine(); break;
    case tyCsiPs('K', 2): scr.clearEntireLine(); break;
    case tyCsiPs('g', 0): scr.changeTabStop(false); break;
    case tyCsiPs('g', 3): scr.clearTabStops(); break;
    case tyCsiPs('h', 4): scr.setMode(TEScreen::kInsert); break;
    case tyCsiPs('l', 4): scr.resetMode(TEScreen::kInsert); break;
    case tyCsiPs('h', 20): setMode(TEScreen::kNewLine); break;
    case tyCsiPs('l', 20): resetMode(TEScreen::kNewLine); break;
    case tyCsiPs('i', 0): break;
    case tyCsiPs('i', 4): printerController_ = false; break;
    case tyCsiPs('i', 5): printerController_ = true; break;
    case tyCsiPs('n', 5): sendString("\033[0n"); break;
    case tyCsiPs('n', 6):
        // At a pending wrap the terminal shows the cursor in the last column.
        std::snprintf(reply, sizeof reply, "\033[%d;%dR", scr.cursorY() + 1,
                      std::min(scr.cursorX(), scr.columns() - 1) + 1);
        sendString(reply);
        break;
    case tyCsiPs('q', 0): case tyCsiPs('q', 1): case tyCsiPs('q', 2): case tyCsiPs('q', 3): case tyCsiPs('q', 4):
        break;
    case tyCsiPs('s', 0): saveCursor(); break;
    case tyCsiPs('u', 0): restoreCursor(); break;
    case tyCsiPs('x', 0): sendString("\033[2;1;1;112;112;1;0x"); break;
    case tyCsiPs('x', 1): sendString("\033[3;1;1;112;112;1;0x"); break;

    case tyCsiPs('m', 0): scr.setDefaultRendition(); break;
    case tyCsiPs('m', 1): scr.setRendition(kRenditionBold); break;
    case tyCsiPs('m', 4): scr.setRendition(kRenditionUnderline); break;
    case tyCsiPs('m', 5): scr.setRendition(kRenditionBlink); break;
    case tyCsiPs('m', 7): scr.setRendition(kRenditionReverse); break;
    case tyCsiPs('m', 10): case tyCsiPs('m', 11): case tyCsiPs('m', 12): break;
    case tyCsiPs('m', 22): scr.resetRendition(kRenditionBold); break;
    case tyCsiPs('m', 24): scr.resetRendition(kRenditionUnderline); break;
    case tyCsiPs('m', 25): scr.resetRendition(kRenditionBlink); break;
    case tyCsiPs('m', 27): scr.resetRendition(kRenditionReverse); break;
    case tyCsiPs('m', 30): case tyCsiPs('m', 31): case tyCsiPs('m', 32): case tyCsiPs('m', 33):
    case tyCsiPs('m', 34): case tyCsiPs('m', 35): case tyCsiPs('m', 36): case tyCsiPs('m', 37):
        scr.setForeColorIndex(static_cast<int>(tok >> 16) - 30);
        break;
    case tyCsiPs('m', 38): scr.setForeColor(p, static_cast<uint32_t>(q)); break;
    case tyCsiPs('m', 39): scr.setDefaultForeColor(); break;
    case tyCsiPs('m', 40): case tyCsiPs('m', 41): case tyCsiPs('m', 42): case tyCsiPs('m', 43):
    case tyCsiPs('m', 44): case tyCsiPs('m', 45): case tyCsiPs('m', 46): case tyCsiPs('m', 47):
        scr.setBackColorIndex(static_cast<int>(tok >> 16) - 40);
        break;
    case tyCsiPs('m', 48): scr.setBackColor(p, static_cast<uint32_t>(q)); break;
    case tyCsiPs('m', 49): scr.setDefaultBackColor(); break;
    case tyCsiPs('m', 90): case tyCsiPs('m', 91): case tyCsiPs('m', 92): case tyCsiPs('m', 93):
    case tyCsiPs('m', 94): case tyCsiPs('m', 95): case tyCsiPs('m', 96): case tyCsiPs('m', 97):
        scr.setForeColorIndex(static_cast<int>(tok >> 16) - 82);
        break;
    case tyCsiPs('m', 100): case tyCsiPs('m', 101): case tyCsiPs('m', 102): case tyCsiPs('m', 103):
    case tyCsiPs('m', 104): case tyCsiPs('m', 105): case tyCsiPs('m', 106): case tyCsiPs('m', 107):
        scr.setBackColorIndex(static_cast<int>(tok >> 16) - 92);
        break;

    // CSI ? private modes.
    case tyCsiPr('h', 1): setMode(kAppCursorKeys); break;
    case tyCsiPr('l', 1): resetMode(kAppCursorKeys); break;
    case tyCsiPr('r', 1): restoreMode(kAppCursorKeys); break;
    case tyCsiPr('s', 1): saveMode(kAppCursorKeys); break;
    case tyCsiPr('l', 2): resetMode(kAnsi); break;
    case tyCsiPr('h', 3): setColumnCount(132); break;
    case tyCsiPr('l', 3): setColumnCount(80); break;
    case tyCsiPr('h', 4): case tyCsiPr('l', 4): case tyCsiPr('h', 8): case tyCsiPr('l', 8):
    case tyCsiPr('h', 9): case tyCsiPr('l', 9): case tyCsiPr('h', 12): case tyCsiPr('l', 12):
        break;
    case tyCsiPr('h', 5): scr.setMode(TEScreen::kReverseScreen); break;
    case tyCsiPr('l', 5): scr.resetMode(TEScreen::kReverseScreen); break;
    case tyCsiPr('h', 6): scr.setMode(TEScreen::kOrigin); break;
    case tyCsiPr('l', 6): scr.resetMode(TEScreen::kOrigin); break;
    case tyCsiPr('r', 6): scr.restoreMode(TEScreen::kOrigin); break;
    case tyCsiPr('s', 6): scr.saveMode(TEScreen::kOrigin); break;
    case tyCsiPr('h', 7): scr.setMode(TEScreen::kWrap); break;
    case tyCsiPr('l', 7): scr.resetMode(TEScreen::kWrap); break;
    case tyCsiPr('r', 7): scr.restoreMode(TEScreen::kWrap); break;
    case tyCsiPr('s', 7): scr.saveMode(TEScreen::kWrap); break;
    case tyCsiPr('h', 25): setMode(TEScreen::kCursorVisible); break;
    case tyCsiPr('l', 25): resetMode(TEScreen::kCursorVisible); break;
    case tyCsiPr('h', 41): case tyCsiPr('l', 41): case tyCsiPr('r', 41): case tyCsiPr('s', 41):
        break;
    case tyCsiPr('h', 47): setMode(kAppScreen); break;
    case tyCsiPr('l', 47): resetMode(kAppScreen); break;
    case tyCsiPr('r', 47): restoreMode(kAppScreen); break;
    case tyCsiPr('s', 47): saveMode(kAppScreen); break;
    case tyCsiPr('h', 1000): case tyCsiPr('h', 1002): case tyCsiPr('h', 1003): setMode(kMouse); break;
    case tyCsiPr('l', 1000): case tyCsiPr('l', 1002): case tyCsiPr('l', 1003): resetMode(kMouse); break;
    case tyCsiPr('r', 1000): case tyCsiPr('r', 1002): case tyCsiPr('r', 1003): restoreMode(kMouse); break;
    case tyCsiPr('s', 1000): case tyCsiPr('s', 1002): case tyCsiPr('s', 1003): saveMode(kMouse); break;
    case tyCsiPr('l', 1001): resetMode(kMouse); break;
    case tyCsiPr('h', 1001): case tyCsiPr('r', 1001): case tyCsiPr('s', 1001): break;
    case tyCsiPr('h', 1047): setMode(kAppScreen); break;
    case tyCsiPr('l', 1047):
        screens_[1]->clearEntireScreen();
        resetMode(kAppScreen);
        break;
    case tyCsiPr('r', 1047): restoreMode(kAppScreen); break;
    case tyCsiPr('s', 1047): saveMode(kAppScreen); break;
    case tyCsiPr('h', 1048): case tyCsiPr('s', 1048): saveCursor(); break;
    case tyCsiPr('l', 1048): case tyCsiPr('r', 1048): restoreCursor(); break;
    case tyCsiPr('h', 1049):
        saveCursor();
        screens_[1]->clearEntireScreen();
        setMode(kAppScreen);
        break;
    case tyCsiPr('l', 1049):
        resetMode(kAppScreen);
        restoreCursor();
        break;
    case tyCsiPr('h', 2004): case tyCsiPr('l', 2004): break;

    case tyCsiPg('c'): sendString("\033[>0;115;0c"); break;

    // VT52.
    case tyVt52('A'): scr.cursorUp(1); break;
    case tyVt52('B'):
        if (scr.cursorDown(1))
            onCursorDown();
        break;
    case tyVt52('C'): scr.cursorRight(1); break;
    case tyVt52('D'): scr.cursorLeft(1); break;
    case tyVt52('F'):
        charset().designations[0] = '0';
        useCharset(0);
        break;
    case tyVt52('G'):
        charset().designations[0] = 'B';
        useCharset(0);
        break;
    case tyVt52('H'): scr.setCursorYX(1, 1); break;
    case tyVt52('I'): scr.reverseIndex(); break;
    case tyVt52('J'): scr.clearToEndOfScreen(); break;
    case tyVt52('K'): scr.clearToEndOfLine(); break;
    case tyVt52('Y'): scr.setCursorYX(p - 31, q - 31); break;
    case tyVt52('Z'): identify(); break;
    case tyVt52('<'): setMode(kAnsi); break;
    case tyVt52('='): setMode(kAppKeypad); break;
    case tyVt52('>'): resetMode(kAppKeypad); break;

    default:
        // Counted only: the text came from the shell and is no diagnostic of
        // ours.
        ++dropped_.undecodable;
        break;
    }
}

// ---- modes

bool TEmuVt102::getMode(int mode) const
{
    if (mode < TEScreen::kModeCount)
        return current_->getMode(mode);
    return modes_[mode];
}

void TEmuVt102::setMode(int mode)
{
    modes_[mode] = true;
    if (mode < TEScreen::kModeCount) {
        screens_[0]->setMode(mode);
        screens_[1]->setMode(mode);
    } else if (mode == kAppScreen) {
        current_ = screens_[1].get();
    } else if (mode == kMouse) {
        setMouseFree(false);
    }
}

void TEmuVt102::resetMode(int mode)
{
    modes_[mode] = false;
    if (mode < TEScreen::kModeCount) {
        screens_[0]->resetMode(mode);
        screens_[1]->resetMode(mode);
    } else if (mode == kAppScreen) {
        current_ = screens_[0].get();
    } else if (mode == kMouse) {
        setMouseFree(true);
    }
}

void TEmuVt102::saveMode(int mode)
{
    savedModes_[mode] = modes_[mode];
}

void TEmuVt102::restoreMode(int mode)
{
    if (savedModes_[mode])
        setMode(mode);
    else
        resetMode(mode);
}

// ---- character sets

void TEmuVt102::resetCharset(CharsetState& state)
{
    state = CharsetState{};
    std::copy(std::begin(kNationalIdentity), std::end(kNationalIdentity), state.national);
    std::copy(std::begin(kNationalIdentity), std::end(kNationalIdentity), state.savedNational);
}

bool TEmuVt102::asciiInUse() const
{
    const CharsetState& cs = charset();
    return !cs.graphic && !cs.pound && std::equal(std::begin(cs.national), std::end(cs.national), kNationalIdentity);
}

void TEmuVt102::useCharset(int n)
{
    CharsetState& cs = charset();
    cs.inUse = n & 3;
    char set = cs.designations[cs.inUse];
    cs.graphic = set == '0';
    cs.pound = set == 'A';
    const uint32_t* table = set == 'K' ? kNationalGerman : set == 'R' ? kNationalFrench : kNationalIdentity;
    std::copy(table, table + 7, cs.national);
}

void TEmuVt102::designate(int g, char set)
{
    // Both screens get the designation; each keeps the set it has in use.
    TEScreen* shown = current_;
    for (int i = 0; i < 2; ++i) {
        charsets_[i].designations[g] = set;
        current_ = screens_[i].get();
        useCharset(charsets_[i].inUse);
    }
    current_ = shown;
}

void TEmuVt102::saveCursor()
{
    CharsetState& cs = charset();
    cs.savedGraphic = cs.graphic;
    cs.savedPound = cs.pound;
    std::copy(std::begin(cs.national), std::end(cs.national), cs.savedNational);
    current_->saveCursor();
}

void TEmuVt102::restoreCursor()
{
    CharsetState& cs = charset();
    cs.graphic = cs.savedGraphic;
    cs.pound = cs.savedPound;
    std::copy(std::begin(cs.savedNational), std::end(cs.savedNational), cs.national);
    current_->restoreCursor();
}

// ---- reset

void TEmuVt102::reset()
{
    BLOG_TRACE(BC_RS, BL_DBG1);
    resetToken();
    printerController_ = false;
    for (int m : {int(kMouse), int(kAppScreen), int(kAppKeypad), int(kAppCursorKeys), int(TEScreen::kNewLine)}) {
        resetMode(m);
        saveMode(m);
    }
    setMode(kAnsi);
    saveMode(kAnsi);
    resetMode(TEScreen::kInsert);
    saveMode(TEScreen::kInsert);
    setMode(TEScreen::kCursorVisible);
    saveMode(TEScreen::kCursorVisible);
    for (int i = 0; i < 2; ++i) {
        resetCharset(charsets_[i]);
        screens_[i]->reset();
    }
}

void TEmuVt102::resize(int lines, int columns)
{
    screens_[0]->resize(lines, columns);
    screens_[1]->resize(lines, columns);
}

void TEmuVt102::setDefaultTabStops()
{
    screens_[0]->setDefaultTabStops();
    screens_[1]->setDefaultTabStops();
}
