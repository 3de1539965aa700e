// The emulator fed byte sequences: cells, cursor, modes and replies, with
// standard error captured and required to stay empty.
#include "remote_shell/emulator/tests/emulator_test_util.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using vt102test::RecordingEmulator;

namespace {

// Kept as strings of their own because a hex escape takes every hex digit after it: "\x1bc" would
// be one escape, not ESC and c. For the same reason some literals below are split after a control
// character.
const std::string ESC = "\x1b";
const std::string CSI = "\x1b[";

// Standard error must stay empty whatever the emulator is fed.
class Vt102 : public ::testing::Test {
protected:
    void SetUp() override { ::testing::internal::CaptureStderr(); }
    // The capture ends here rather than in the test body, so it also ends when an assertion leaves
    // the test early.
    void TearDown() override { EXPECT_EQ(::testing::internal::GetCapturedStderr(), ""); }
};

// The check gets a const emulator: it can read the outcome but feed nothing more.
struct ScreenCase {
    const char* name;
    std::string input;
    std::function<void(const RecordingEmulator&)> check;
};

// Builds a whole cell, so that one comparison covers character, colours and rendition. With the
// defaults it is a plain character in the default colours.
Cell cellOf(uint32_t c, uint32_t fg = kDefaultForeground, uint32_t bg = kDefaultBackground, uint8_t r = 0)
{
    return Cell{c, fg, bg, r};
}

// Rows and columns count from 0 here but from 1 in the sequences: CSI 6;1H is row 5, column 0. On
// 80 columns, column 80 means that the row is full and the next character wraps.
void expectCursor(const RecordingEmulator& e, int row, int column)
{
    EXPECT_EQ(e.currentScreen().cursorY(), row);
    EXPECT_EQ(e.currentScreen().cursorX(), column);
}

std::string repeat(char c, int n)
{
    return std::string(static_cast<size_t>(n), c);
}

// Stored colours are offset from the numbers in the sequence, as the cases show: 0 and 1 are the
// default foreground and background, 31 is stored as 3, an intense colour is 10 higher (91 gives
// 13), and entry 200 of the 256 colours is 204.
TEST_F(Vt102, EdgeCases)
{
    const ScreenCase cases[] = {
        {"bold and underline, then the default rendition", CSI + "1;4mA" + CSI + "mB",
         [](const RecordingEmulator& e) {
             // Bold shows as the intense form of the foreground.
             EXPECT_EQ(e.cell(0, 0), cellOf('A', 10, 1, kRenditionUnderline));
             // CSI m without parameters acts as a full reset, so B carries neither the underline
             // nor the intense colour.
             EXPECT_EQ(e.cell(0, 1), cellOf('B'));
             EXPECT_EQ(e.currentScreen().currentRendition(), 0);
         }},
        {"256-colour foreground", CSI + "38;5;200mX",
         [](const RecordingEmulator& e) { EXPECT_EQ(e.cell(0, 0).foreground, 204u); }},
        {"24-bit colour below 16 is a basic colour", CSI + "38;2;0;0;5mX",
         [](const RecordingEmulator& e) { EXPECT_EQ(e.cell(0, 0).foreground, 7u); }},
        {"24-bit colour packed", CSI + "38;2;1;2;3mX",
         [](const RecordingEmulator& e) { EXPECT_EQ(e.cell(0, 0).foreground, 1u * 65536 + 2 * 256 + 3); }},
        {"extended background, then the list goes on", CSI + "48;5;17;31mX",
         [](const RecordingEmulator& e) { EXPECT_EQ(e.cell(0, 0), cellOf('X', 3, 21, 0)); }},
        {"intense colours", CSI + "91;100mX",
         [](const RecordingEmulator& e) { EXPECT_EQ(e.cell(0, 0), cellOf('X', 13, 12, 0)); }},
        {"reverse swaps, bold moves the swapped foreground", CSI + "32;7mA" + CSI + "1mB" + CSI + "27;22;39mC",
         [](const RecordingEmulator& e) {
             // 32 sets the foreground to 4, and 7 swaps it with the default background 1.
             EXPECT_EQ(e.cell(0, 0), cellOf('A', 1, 4, 0));
             // Bold is applied after the swap: the foreground 1 becomes 11 and the background
             // stays 4.
             EXPECT_EQ(e.cell(0, 1), cellOf('B', 11, 4, 0));
             EXPECT_EQ(e.cell(0, 2), cellOf('C'));
         }},
        {"a control inside a sequence runs at once", CSI + "6;1H" + CSI + "1\nA",
         [](const RecordingEmulator& e) {
             // The line feed goes from row 5 to row 6 while the sequence is still open. The A then
             // completes CSI 1 A and moves back up to row 5, so no letter is printed on either
             // row.
             expectCursor(e, 5, 0);
             EXPECT_EQ(e.row(5), "");
             EXPECT_EQ(e.row(6), "");
         }},
        {"CAN ends a sequence and shows a checkerboard", CSI + "1\x18X",
         [](const RecordingEmulator& e) { EXPECT_EQ(e.row(0), "\u2592X"); }},
        {"81 characters wrap once; backspace goes back across the wrap", repeat('a', 81) + "\b",
         [](const RecordingEmulator& e) {
             // The 80th character leaves the cursor pending at column 80. The 81st wraps and goes
             // to row 1, column 0, and the backspace returns there from column 1.
             expectCursor(e, 1, 0);
             EXPECT_EQ(e.row(0), repeat('a', 80));
             EXPECT_EQ(e.row(1), "a");
             // Going back within the row uses up no wrap; the count says how many rows a backspace
             // at column 0 may still climb.
             EXPECT_EQ(e.currentScreen().wrapCount(), 1);
         }},
        {"the second backspace reaches the row above", repeat('a', 81) + "\b\b",
         [](const RecordingEmulator& e) {
             // At column 0 with one wrap counted, the backspace goes to the last column of the row
             // above and takes the wrap off the count.
             expectCursor(e, 0, 79);
             EXPECT_EQ(e.currentScreen().wrapCount(), 0);
         }},
        // A shell moves below a line of two rows so, in place of a line feed.
        {"a motion down counts the wraps from its row", repeat('a', 81) + CSI + "1B\b\b",
         [](const RecordingEmulator& e) {
             // The motion goes from (1, 1) to (2, 1) and sets the count to zero. The first
             // backspace reaches column 0, and the second has no wrap to cross and stays.
             expectCursor(e, 2, 0);
             EXPECT_EQ(e.currentScreen().wrapCount(), 0);
             EXPECT_EQ(e.cursorDowns, 1);
         }},
        {"a motion down at the last row moves nothing", CSI + "25;1H" + CSI + "B",
         [](const RecordingEmulator& e) {
             // The hook reports real movement only: with the cursor already on row 24 it isn't
             // called.
             expectCursor(e, 24, 0);
             EXPECT_EQ(e.cursorDowns, 0);
         }},
        {"backspace at a pending wrap leaves the last column", repeat('a', 80) + "\b",
         [](const RecordingEmulator& e) { expectCursor(e, 0, 78); }},
        {"without wrap mode the last column is overwritten", CSI + "?7l" + repeat('a', 79) + "bc",
         [](const RecordingEmulator& e) {
             // The b goes into column 79, the cursor stays on it, and the c replaces it.
             EXPECT_EQ(e.row(0), repeat('a', 79) + "c");
             EXPECT_EQ(e.row(1), "");
         }},
        {"DEC special graphics", ESC + "(0qx" + ESC + "(Bq",
         [](const RecordingEmulator& e) { EXPECT_EQ(e.row(0), "\u2500\u2502q"); }},
        {"United Kingdom pound sign", ESC + "(A#" + ESC + "(B#",
         [](const RecordingEmulator& e) { EXPECT_EQ(e.row(0), "\u00a3#"); }},
        {"German and French national sets", ESC + "(K[|~" + ESC + "(R{}\\",
         [](const RecordingEmulator& e) { EXPECT_EQ(e.row(0), "\u00c4\u00f6\u00df\u00e9\u00e8\u00e7"); }},
        {"SO and SI switch between G1 and G0", ESC + ")0\x0eq\x0fq" + ESC + "*0" + ESC + "nq" + ESC + "+A" + ESC + "o#",
         [](const RecordingEmulator& e) { EXPECT_EQ(e.row(0), "\u2500q\u2500\u00a3"); }},
        {"designating keeps the set in use (SO, then G1 designated)", "\x0e" + ESC + ")0q\x0f" + "q",
         [](const RecordingEmulator& e) { EXPECT_EQ(e.row(0), "\u2500q"); }},
        {"save and restore cursor bring the character set back", ESC + "(0" + ESC + "7" + ESC + "(Bq" + ESC + "8q",
         [](const RecordingEmulator& e) { EXPECT_EQ(e.row(0), "\u2500"); }},
        {"VT52 ESC Y", CSI + "?2l" + ESC + "Y" + std::string(1, 32 + 4) + std::string(1, 32 + 9) + "[",
         [](const RecordingEmulator& e) {
             // ESC Y takes row and column as characters offset by 32, counted from 0: 36 and 41
             // give row 4, column 9.
             EXPECT_FALSE(e.getMode(TEmuVt102::kAnsi));
             // VT52 characters are not translated.
             EXPECT_EQ(e.cell(4, 9).character, static_cast<uint32_t>('['));
             expectCursor(e, 4, 10);
         }},
        {"VT52 motion, graphics and back to ANSI",
         CSI + "?2l" + ESC + "Y%%" + ESC + "A" + ESC + "C" + ESC + "Fq" + ESC + "Gq" + ESC + "<" + CSI + "1;1H!",
         [](const RecordingEmulator& e) {
             // The percent sign is 37, so ESC Y starts at (5, 5). ESC A and ESC C move to (4, 6),
             // where the first q goes.
             EXPECT_TRUE(e.getMode(TEmuVt102::kAnsi));
             // VT52 printables go untranslated even with the graphics set.
             EXPECT_EQ(e.row(4), "      qq");
             // ESC < brought ANSI mode back, so CSI 1;1H is read as a sequence again and not
             // printed.
             EXPECT_EQ(e.row(0), "!");
         }},
        {"printer controller swallows everything until CSI 4 i",
         "ab" + CSI + "5iHello" + CSI + "2J" + CSI + "10;10H" + CSI + "?1049h\a" + CSI + "4iX",
         [](const RecordingEmulator& e) {
             // The X directly after "ab" shows that neither the text nor the cursor motion took
             // effect in between.
             EXPECT_EQ(e.row(0), "abX");
             EXPECT_EQ(e.bells, 0);
             EXPECT_FALSE(e.getMode(TEmuVt102::kAppScreen));
         }},
        {"1049 in: an erased alternate screen",
         CSI + "?1049hjunk" + CSI + "?1049lprim" + CSI + "?1049halt",
         [](const RecordingEmulator& e) {
             EXPECT_TRUE(e.getMode(TEmuVt102::kAppScreen));
             EXPECT_EQ(&e.currentScreen(), &e.screen(1));
             // Each screen keeps its own cursor: the alternate one's is where
             // "junk" left it.
             EXPECT_EQ(e.row(0), "    alt");
             // Entering the alternate screen erases only that screen; the primary text stays.
             EXPECT_EQ(vt102test::rowText(&e.screen(0).cellAt(0, 0), 80), "prim");
         }},
        {"1049 out: the primary screen and its saved cursor",
         "prim" + CSI + "?1049h" + CSI + "10;10Halt" + CSI + "?1049l",
         [](const RecordingEmulator& e) {
             // The cursor was saved at (0, 4), after "prim". The motion to 10;10 and the text
             // there belong to the alternate screen alone.
             EXPECT_EQ(&e.currentScreen(), &e.screen(0));
             EXPECT_EQ(e.row(0), "prim");
             EXPECT_EQ(e.row(9), "");
             expectCursor(e, 0, 4);
         }},
        {"47 keeps the alternate screen", CSI + "?47hkept" + CSI + "?47l" + CSI + "?47h",
         [](const RecordingEmulator& e) { EXPECT_EQ(e.row(0), "kept"); }},
        {"1047 out erases the alternate screen, 47 keeps it",
         CSI + "?47hkept" + CSI + "?47l" + CSI + "?47h" + CSI + "?1047l",
         [](const RecordingEmulator& e) {
             // The text had survived one round of mode 47, so it is the reset of 1047 that erased
             // it.
             EXPECT_EQ(vt102test::rowText(&e.screen(1).cellAt(0, 0), 80), "");
             EXPECT_EQ(&e.currentScreen(), &e.screen(0));
         }},
        {"margins 2;5: the cursor homes and scrolling stays inside",
         "top\r\nr1\r\nr2\r\nr3\r\nr4\r\nr5" + CSI + "12;7H" + CSI + "2;5r" + "H" + CSI + "5;1H\n\n",
         [](const RecordingEmulator& e) {
             // Setting the margins moved the cursor from row 11 to (0, 0), so the H replaces the t
             // of "top".
             EXPECT_EQ(e.row(0), "Hop");
             // CSI 2;5r covers rows 1 to 4. Two line feeds on row 4 push r1 and r2 out, and r3 and
             // r4 move up by two, while rows 0 and 5 stay.
             EXPECT_EQ(e.row(1), "r3");
             EXPECT_EQ(e.row(2), "r4");
             EXPECT_EQ(e.row(3), "");
             EXPECT_EQ(e.row(4), "");
             EXPECT_EQ(e.row(5), "r5");
             // Rows pushed out of this inner region are not kept as history.
             EXPECT_EQ(e.currentScreen().history().lineCount(), 0);
             EXPECT_EQ(e.currentScreen().topMargin(), 1);
             EXPECT_EQ(e.currentScreen().bottomMargin(), 4);
         }},
        {"a one-row region is ignored", CSI + "5;5H" + CSI + "3;3r" + CSI + "25;1H\nX",
         [](const RecordingEmulator& e) {
             // The margins still span the screen, so the line feed on row 24 scrolls all of it and
             // one row enters the history.
             EXPECT_EQ(e.currentScreen().topMargin(), 0);
             EXPECT_EQ(e.currentScreen().bottomMargin(), 24);
             EXPECT_EQ(e.row(24), "X");
             EXPECT_EQ(e.currentScreen().history().lineCount(), 1);
         }},
        {"margins out of order are ignored", CSI + "3;3H" + CSI + "5;2r",
         [](const RecordingEmulator& e) {
             // Refused margins don't home the cursor either: it stays where CSI 3;3H put it.
             EXPECT_EQ(e.currentScreen().bottomMargin(), 24);
             expectCursor(e, 2, 2);
         }},
        {"origin mode puts rows inside the margins", CSI + "5;10r" + CSI + "?6h" + CSI + "2;3HX" + CSI + "?6l" + "Y",
         [](const RecordingEmulator& e) {
             // Row 2 counts from the top margin: the region starts at row 4, so the X goes to row
             // 5.
             EXPECT_EQ(e.cell(5, 2).character, static_cast<uint32_t>('X'));
             // Leaving origin mode homes the cursor to the corner of the screen.
             EXPECT_EQ(e.cell(0, 0).character, static_cast<uint32_t>('Y'));
         }},
        {"a double-width character in the last column wraps first", CSI + "1;80H\u4e2d",
         [](const RecordingEmulator& e) {
             // The character needs two columns and only one is left, so column 79 stays blank and
             // both halves go to the next row.
             EXPECT_EQ(e.cell(0, 79), cellOf(' '));
             EXPECT_EQ(e.cell(1, 0).character, 0x4e2du);
             // The second half holds character 0, which rowText leaves out.
             EXPECT_EQ(e.cell(1, 1).character, 0u);
             expectCursor(e, 1, 2);
         }},
        {"zero-width characters are not put", "a\u0301b",
         [](const RecordingEmulator& e) { EXPECT_EQ(e.row(0), "ab"); }},
        {"the 81st entry of a DCS string overwrites the 80th", ESC + "P" + repeat('a', 200),
         [](const RecordingEmulator& e) {
             // 202 characters go in, but the length stops at 79, so the next write still falls on
             // the last of the 80 entries.
             EXPECT_EQ(e.tokenLength(), TEmuVt102::kTokenCapacity - 1);
             EXPECT_EQ(e.row(0), "");
         }},
        {"a string past its bound ends by itself", ESC + "]" + repeat('a', TEmuVt102::kStringBound + 1) + "X",
         [](const RecordingEmulator& e) {
             // The 4097th character ends the string and is not shown itself; X is the first one
             // printed.
             EXPECT_FALSE(e.inControlString());
             EXPECT_EQ(e.row(0), "X");
             EXPECT_EQ(e.droppedInput().cutStrings, 1u);
         }},
        {"CAN ends a DCS string", ESC + "Pab\x18X",
         [](const RecordingEmulator& e) {
             // CAN shows the same checkerboard as in a CSI sequence, and the text collected so far
             // is dropped.
             EXPECT_FALSE(e.inControlString());
             EXPECT_EQ(e.row(0), "\u2592X");
         }},
        {"a DCS string ends at the backslash and is only counted", ESC + "P1$r" + repeat('a', 100) + "\x1b\\X",
         [](const RecordingEmulator& e) {
             // ESC and the backslash empty the token, so the X starts fresh. The string counts as
             // a DCS string and not as an unknown sequence.
             EXPECT_EQ(e.tokenLength(), 0);
             EXPECT_EQ(e.row(0), "X");
             EXPECT_EQ(e.droppedInput().dcsStrings, 1u);
             EXPECT_EQ(e.droppedInput().undecodable, 0u);
         }},
        {"an OSC with a number is dropped silently, any other is counted",
         ESC + "]0;title\x07" + "A" + ESC + "]title\x07" + "B",
         [](const RecordingEmulator& e) {
             EXPECT_EQ(e.row(0), "AB");
             // Only "]title", which doesn't begin with a number, is counted.
             EXPECT_EQ(e.droppedInput().undecodable, 1u);
         }},
        {"unknown sequences are counted", CSI + "?9999h" + ESC + "Q" + CSI + "22;0;0t",
         [](const RecordingEmulator& e) { EXPECT_EQ(e.droppedInput().undecodable, 5u); }},
        {"a code point above 255 never names a sequence", ESC + "\u016d" + CSI + "\u016dX",
         [](const RecordingEmulator& e) {
             // The low byte of U+016D is 0x6D, the letter m. Were the code point cut to eight
             // bits, the second sequence would pass as CSI m and the count would be lower.
             EXPECT_EQ(e.row(0), "X");
             EXPECT_EQ(e.droppedInput().undecodable, 2u);
         }},
        {"screen alignment fills with E", ESC + "#8",
         [](const RecordingEmulator& e) {
             EXPECT_EQ(e.row(0), repeat('E', 80));
             EXPECT_EQ(e.row(24), repeat('E', 80));
         }},
        {"tab stops every eighth column, set and cleared", "\tA\tB" + CSI + "1;4H" + ESC + "H\r\tC" + CSI + "3g\r\tD",
         [](const RecordingEmulator& e) {
             // After the A at column 8 the cursor is at 9, so the next tab goes on to 16.
             EXPECT_EQ(e.cell(0, 8).character, static_cast<uint32_t>('A'));
             EXPECT_EQ(e.cell(0, 16).character, static_cast<uint32_t>('B'));
             // ESC H set a stop at column 3, where CSI 1;4H had put the cursor.
             EXPECT_EQ(e.cell(0, 3).character, static_cast<uint32_t>('C'));
             // With every stop cleared, a tab runs to the last column.
             EXPECT_EQ(e.cell(0, 79).character, static_cast<uint32_t>('D'));
         }},
        {"tab stops survive a reset", CSI + "3g" + ESC + "c\tX",
         [](const RecordingEmulator& e) { EXPECT_EQ(e.cell(0, 79).character, static_cast<uint32_t>('X')); }},
        {"insert mode shifts the row", "abc\r" + CSI + "4hXY" + CSI + "4lZ",
         [](const RecordingEmulator& e) { EXPECT_EQ(e.row(0), "XYZbc"); }},
        {"insert, delete and erase characters", "abcdef" + CSI + "1;2H" + CSI + "2@" + CSI + "4G" + CSI + "P" + CSI + "2X",
         [](const RecordingEmulator& e) { EXPECT_EQ(e.row(0), "a    ef"); }},
        {"erasing in line includes the cursor cell",
         "abcdef\r\nghijkl\r\nmnopqr" + CSI + "1;3H" + CSI + "1K" + CSI + "2;3H" + CSI + "K" + CSI + "3;3H" + CSI + "2K",
         [](const RecordingEmulator& e) {
             // The cursor is on column 2: CSI 1K blanks columns 0 to 2, and CSI K on the next row
             // blanks column 2 onwards.
             EXPECT_EQ(e.row(0), "   def");
             EXPECT_EQ(e.row(1), "gh");
             EXPECT_EQ(e.row(2), "");
         }},
        {"erasing in screen includes the cursor cell",
         "abc\r\ndef\r\nghi" + CSI + "2;2H" + CSI + "1J" + CSI + "3;2H" + CSI + "J",
         [](const RecordingEmulator& e) {
             // From (1, 1), CSI 1J blanks row 0 and the first two cells of row 1. From (2, 1), CSI
             // J leaves only the g before the cursor.
             EXPECT_EQ(e.row(0), "");
             EXPECT_EQ(e.row(1), "  f");
             EXPECT_EQ(e.row(2), "g");
         }},
        {"erase uses the current colours", CSI + "41m" + CSI + "2K",
         [](const RecordingEmulator& e) { EXPECT_EQ(e.cell(0, 40), cellOf(' ', 0, 3, 0)); }},
        {"new-line mode makes LF return the carriage", CSI + "20ha\nb" + CSI + "20l\nc",
         [](const RecordingEmulator& e) {
             // With the mode on, the line feed also goes to column 0. With it off, the column
             // stays, so the c goes to column 1.
             EXPECT_EQ(e.row(1), "b");
             EXPECT_EQ(e.row(2), " c");
         }},
        {"index, next line and reverse index", "a" + ESC + "Db" + ESC + "Ec" + ESC + "M" + ESC + "M" + ESC + "Md",
         [](const RecordingEmulator& e) {
             // The last reverse index at row 0 scrolls the screen down.
             EXPECT_EQ(e.row(0), " d");
             EXPECT_EQ(e.row(1), "a");
             EXPECT_EQ(e.row(2), " b");
             EXPECT_EQ(e.row(3), "c");
         }},
        {"cursor motion stops at the margins", CSI + "3;6r" + CSI + "5;5H" + CSI + "9A" + "u" + CSI + "9B" + "d" + CSI + "1;1H" + CSI + "9B" + "x",
         [](const RecordingEmulator& e) {
             // CSI 3;6r covers rows 2 to 5, so nine rows up from row 4 end at row 2. Printing the
             // u moves the cursor to column 5, where the d then goes on row 5.
             EXPECT_EQ(e.cell(2, 4).character, static_cast<uint32_t>('u'));
             EXPECT_EQ(e.cell(5, 5).character, static_cast<uint32_t>('d'));
             // From above the region the cursor stops at its bottom.
             EXPECT_EQ(e.cell(5, 0).character, static_cast<uint32_t>('x'));
         }},
        {"insert and delete lines", "a\r\nb\r\nc" + CSI + "2;1H" + CSI + "L" + CSI + "1;1H" + CSI + "M",
         [](const RecordingEmulator& e) {
             // The insertion gives a, blank, b, c; deleting the first row then moves the other
             // three up.
             EXPECT_EQ(e.row(0), "");
             EXPECT_EQ(e.row(1), "b");
             EXPECT_EQ(e.row(2), "c");
         }},
        {"hidden cursor and reverse screen", CSI + "?25l" + CSI + "?5h",
         [](const RecordingEmulator& e) {
             EXPECT_FALSE(e.getMode(TEScreen::kCursorVisible));
             EXPECT_TRUE(e.getMode(TEScreen::kReverseScreen));
             // Screen modes are set on both screens, so the alternate one has it although it was
             // never shown.
             EXPECT_FALSE(e.screen(1).getMode(TEScreen::kCursorVisible));
         }},
        {"application cursor keys and keypad, saved and restored",
         CSI + "?1h" + CSI + "?1s" + CSI + "?1l" + ESC + "=" + CSI + "?1r",
         [](const RecordingEmulator& e) {
             // The mode was reset after it was saved, so only the restore can have turned it on
             // again.
             EXPECT_TRUE(e.getMode(TEmuVt102::kAppCursorKeys));
             EXPECT_TRUE(e.getMode(TEmuVt102::kAppKeypad));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new emulator for each case, so that modes, margins and tab stops don't carry over to
        // the next.
        RecordingEmulator e;
        e.feed(c.input);
        c.check(e);
    }
}

TEST_F(Vt102, Replies)
{
    // Replies are compared as a whole list, so a reply too many, a missing one or a different
    // order fails. An empty list means silence, while a list with one empty string means that an
    // empty reply was sent.
    struct ReplyCase {
        const char* name;
        std::string input;
        std::vector<std::string> replies;
    };
    // At a pending wrap the cursor is one past the last column, yet the report gives column 80,
    // the last one. Of the three requests for terminal parameters, the one with 2 gets no reply.
    const ReplyCase cases[] = {
        {"status", CSI + "5n", {ESC + "[0n"}},
        {"cursor position", CSI + "3;7H" + CSI + "6n", {ESC + "[3;7R"}},
        {"cursor position at a pending wrap", repeat('a', 80) + CSI + "6n", {ESC + "[1;80R"}},
        {"identify, CSI c", CSI + "c", {ESC + "[?1;2c"}},
        {"identify, ESC Z", ESC + "Z", {ESC + "[?1;2c"}},
        {"identify in VT52 mode", CSI + "?2l" + ESC + "Z", {ESC + "/Z"}},
        // In VT52 mode ESC [ is no introducer: the c is printed.
        {"CSI c in VT52 mode", CSI + "?2l" + CSI + "c", {}},
        {"secondary attributes", CSI + ">c", {ESC + "[>0;115;0c"}},
        {"secondary attributes once per parameter", CSI + ">0;0c", {ESC + "[>0;115;0c", ESC + "[>0;115;0c"}},
        {"terminal parameters", CSI + "x" + CSI + "1x" + CSI + "2x",
         {ESC + "[2;1;1;112;112;1;0x", ESC + "[3;1;1;112;112;1;0x"}},
        {"ENQ answers the empty text", "\x05", {""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingEmulator e;
        e.feed(c.input);
        EXPECT_EQ(e.replies, c.replies);
    }
}

TEST_F(Vt102, Hooks)
{
    RecordingEmulator e;
    // LF, VT and FF each give the hook a 10, and the q is drawn from the graphics set. The two
    // bells fall outside any string, so they ring.
    e.feed("a\n\x0b\x0c" + ESC + "(0q\a\a" + CSI + "?3h" + CSI + "?3l" + CSI + "?1000h" + CSI + "?1002l" + CSI +
           "?1001l" + CSI + "2;3Y" + CSI + "4Z" + "\u4e2d");
    EXPECT_EQ(e.printed, (std::vector<uint16_t>{'a', 10, 10, 10, 0x2500, 0x4e2d}));
    EXPECT_EQ(e.bells, 2);
    EXPECT_EQ(e.columnCounts, (std::vector<int>{132, 80}));
    // Turning tracking on passes false, and each of the two resets passes true.
    EXPECT_EQ(e.mouseFree, (std::vector<bool>{false, true, true}));
    EXPECT_EQ(e.lineTabulations, (std::vector<std::pair<int, int>>{{2, 3}}));
    // A parameter that was left out arrives as 0.
    EXPECT_EQ(e.backwardTabulations, (std::vector<std::pair<int, int>>{{4, 0}}));
    // The screen's size stays.
    EXPECT_EQ(e.currentScreen().columns(), 80);
    // reset passes mouse tracking's reset on.
    e.reset();
    EXPECT_EQ(e.mouseFree.back(), true);
}

TEST_F(Vt102, ResetRestoresModesKeepsHistory)
{
    RecordingEmulator e;
    // The first 24 line feeds move the cursor down to row 24; the other 6 scroll, and each puts
    // one row into the history.
    for (int i = 0; i < 30; ++i)
        e.feed("line\r\n");
    ASSERT_EQ(e.currentScreen().history().lineCount(), 6);
    // The switch to VT52 mode must come last, since the sequences before it are read only in ANSI
    // mode.
    e.feed(CSI + "?1049h" + CSI + "5;10r" + CSI + "4h" + ESC + "(0" + CSI + "?1h" + CSI + "?2l");
    // In VT52 mode ESC c is no reset; the hub's reset works in any mode.
    e.reset();
    EXPECT_TRUE(e.getMode(TEmuVt102::kAnsi));
    EXPECT_FALSE(e.getMode(TEmuVt102::kAppScreen));
    EXPECT_FALSE(e.getMode(TEmuVt102::kAppCursorKeys));
    EXPECT_FALSE(e.getMode(TEScreen::kInsert));
    EXPECT_EQ(e.currentScreen().bottomMargin(), 24);
    EXPECT_EQ(e.currentScreen().history().lineCount(), 6);
    // A plain q in the corner shows that the graphics set is gone, the screen is erased and the
    // cursor is home.
    e.feed("q");
    EXPECT_EQ(e.row(0), "q");
    expectCursor(e, 0, 1);

    // Back in ANSI mode, ESC c does reset: the text goes and the red foreground returns to the
    // default.
    e.feed(CSI + "31mred" + ESC + "c");
    EXPECT_EQ(e.row(0), "");
    EXPECT_EQ(e.currentScreen().currentForeground(), kDefaultForeground);
    e.clearHistory();
    EXPECT_EQ(e.currentScreen().history().lineCount(), 0);
}

// Each row leaves the cursor inside and writes only where it should: the
// whole image, spare row included, is compared.
TEST_F(Vt102, FaultRowsKeepTheImageWhole)
{
    // The texts cover the first rows only; any row beyond the list must be blank.
    struct FaultCase {
        const char* name;
        std::string input;
        int row, column;                  // cursor afterwards
        std::vector<std::string> rows;    // expected text of rows 0..n-1, the rest blank
    };
    // In the first case X goes to (2, 4), CSI 1K blanks up to the cursor at column 5, and Y goes
    // there. At a pending wrap an edit acts on the last column: after 80 letters, CSI @ frees
    // column 79, X fills it, and CSI X erases it with the cursor left at 79. Huge counts stop
    // growing at 65535 and are then cut to what the screen holds.
    const FaultCase cases[] = {
        {"CSI W is ignored", CSI + "3;5H" + CSI + "5WX" + CSI + "W" + CSI + "1KY", 2, 6, {"", "", "     Y"}},
        {"huge counts saturate: up", CSI + "10;10H" + CSI + "99999999999AX" + CSI + "K", 0, 10, {"         X"}},
        {"huge counts saturate: position and erase", CSI + "99999999999;99999999999HX" + CSI + "99999999999X", 24, 79, {}},
        {"huge counts saturate: insert characters", "abc\r" + CSI + "99999999999@X", 0, 1, {"X"}},
        {"huge counts saturate: delete characters", "abc" + CSI + "1;2H" + CSI + "99999999999PX", 0, 2, {"aX"}},
        {"huge counts saturate: insert lines", "a\r\nb\r\nc" + CSI + "2;1H" + CSI + "99999999999LX", 1, 1, {"a", "X"}},
        {"huge counts saturate: delete lines", "a\r\nb\r\nc" + CSI + "2;1H" + CSI + "99999999999MX", 1, 1, {"a", "X"}},
        {"huge counts saturate: right, then tab", CSI + "99999999999CX\tY", 0, 80, {std::string(79, ' ') + "Y"}},
        {"a VT52 code point above 255 is dropped", CSI + "?2l\u4e2dA" + ESC + "Y\u4e2d$)X" + ESC + "H" + ESC + "K",
         0, 0, {"", "", "", "", "         X"}},
        {"CSI @ at the pending wrap stays in its row", std::string(80, 'a') + CSI + "@X" + CSI + "X", 0, 79,
         {std::string(79, 'a')}},
        {"CSI P and K at the pending wrap", std::string(80, 'a') + CSI + "P" + "b" + CSI + "K", 0, 79,
         {std::string(79, 'a')}},
        {"delete a line at the bottom of the region empties it", CSI + "25;1Hbottom" + CSI + "M", 24, 6, {}},
        {"insert lines past the region's end empty it", "a\r\nb" + CSI + "1;1H" + CSI + "30L", 0, 0, {}},
        {"a saturated 24-bit colour stays defined", CSI + "38;2;99999;99999;99999mX" + CSI + "0m" + CSI + "2K", 0, 1, {}},
        {"erase characters stop at the row's end", repeat('a', 80) + repeat('b', 80) + CSI + "1;71H" + CSI + "20X", 0, 70,
         {repeat('a', 70), repeat('b', 80)}},
        {"insert characters stop at the row's end", repeat('a', 80) + repeat('b', 80) + CSI + "1;71H" + CSI + "20@", 0, 70,
         {repeat('a', 70), repeat('b', 80)}},
        {"restoring a cursor saved at the pending wrap", std::string(80, 'a') + ESC + "7" + CSI + "2J" + ESC + "8X",
         0, 80, {std::string(79, ' ') + "X"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingEmulator e;
        e.feed(c.input);
        expectCursor(e, c.row, c.column);
        const TEScreen& s = e.currentScreen();
        // 25 rows and the spare one, 80 cells each. This is asserted first because the loop below
        // reads all 26.
        ASSERT_EQ(s.image().size(), static_cast<size_t>(26 * 80));
        // The bound includes s.lines(), the index of the spare row, which must stay blank.
        for (int y = 0; y <= s.lines(); ++y) {
            std::string want = y < static_cast<int>(c.rows.size()) ? c.rows[static_cast<size_t>(y)] : "";
            EXPECT_EQ(vt102test::rowText(&s.cellAt(y, 0), 80), want) << "row " << y;
        }
        // Counts cell moves that the screen turned down; none of the inputs may cause one.
        EXPECT_EQ(s.refusedMoves(), 0u);
    }
}

TEST_F(Vt102, SaturatedParametersInTheColourValue)
{
    RecordingEmulator e;
    e.feed(CSI + "38;2;99999;99999;99999mX");
    // Unsigned on purpose: 65535 * 65536 + 65535 * 256 + 65535 doesn't fit in 32 bits and wraps to
    // 16776959, which is well defined for unsigned values. The emulator has to arrive at the same
    // number.
    uint32_t m = TEmuVt102::kMaxParameterValue;
    EXPECT_EQ(e.cell(0, 0).foreground, m * 65536u + m * 256u + m);
}

TEST(HistoryBuffer, RingAtAndPastItsCapacity)
{
    // Three equal cells, so that one character identifies the line.
    auto line = [](char c) {
        std::vector<Cell> cells(3, Cell{static_cast<uint32_t>(c), 0, 1, 0});
        return cells;
    };
    // The cell starts out blank, so a line that can't be read gives a space.
    auto firstChar = [](const HistoryBuffer& h, int n) {
        Cell c{};
        h.copyCells(n, 0, 1, &c);
        return static_cast<char>(c.character);
    };
    HistoryBuffer h(3);
    for (char c : std::string("abc"))
        h.appendLine(line(c).data(), 3);
    // Lines are numbered back from the newest: -1 is the last one added and -3 the oldest of
    // three.
    EXPECT_EQ(h.lineCount(), 3);
    EXPECT_EQ(firstChar(h, -1), 'c');
    EXPECT_EQ(firstChar(h, -3), 'a');
    for (char c : std::string("de"))
        h.appendLine(line(c).data(), 3);
    // Two more lines push out a and b; the count stays at the capacity and c is now the oldest.
    EXPECT_EQ(h.lineCount(), 3);
    EXPECT_EQ(firstChar(h, -1), 'e');
    EXPECT_EQ(firstChar(h, -3), 'c');
    // Only lines -1 .. -count may be read.
    EXPECT_EQ(h.lineLength(-4), 0);
    EXPECT_EQ(h.lineLength(0), 0);
    EXPECT_EQ(firstChar(h, -4), ' ');
    // A shorter line, read past its end.
    h.appendLine(line('f').data(), 1);
    // The stored length is that of the line itself, not of the longer lines it follows.
    EXPECT_EQ(h.lineLength(-1), 1);
    Cell out[3] = {Cell{'x'}, Cell{'x'}, Cell{'x'}};
    h.copyCells(-1, 0, 3, out);
    EXPECT_EQ(out[0].character, static_cast<uint32_t>('f'));
    // Cells past the line's end are left as the caller had them, so a caller that wants blanks
    // must fill them in first.
    EXPECT_EQ(out[1].character, static_cast<uint32_t>('x'));
    h.clear();
    EXPECT_EQ(h.lineCount(), 0);
    EXPECT_EQ(h.lineLength(-1), 0);
}

TEST(HistoryBuffer, ZeroLinesIsNeverRead)
{
    // A negative size acts like 0: added lines are dropped and a read leaves the output cell
    // alone.
    for (int size : {0, -5}) {
        HistoryBuffer h(size);
        Cell c{'a'};
        h.appendLine(&c, 1);
        EXPECT_EQ(h.lineCount(), 0);
        EXPECT_EQ(h.lineLength(-1), 0);
        Cell out{'x'};
        h.copyCells(-1, 0, 1, &out);
        EXPECT_EQ(out.character, static_cast<uint32_t>('x'));
    }
}

TEST_F(Vt102, ScrolledRowsEnterThePrimaryHistoryOnly)
{
    RecordingEmulator e(25, 80, 4);
    // 30 line feeds on 25 rows scroll l0 to l5 off the top. The history holds four rows, so l2 to
    // l5 remain and l6 is on row 0.
    for (int i = 0; i < 30; ++i)
        e.feed("l" + std::to_string(i) + "\r\n");
    // Held by reference and read again after clearHistory, so clearing must empty this object and
    // not replace it.
    const HistoryScroll& h = e.screen(0).history();
    ASSERT_EQ(h.lineCount(), 4);
    auto text = [&](int n) {
        std::vector<Cell> cells(80);
        h.copyCells(n, 0, 80, cells.data());
        return vt102test::rowText(cells.data(), 80);
    };
    // The whole row is stored, blanks included, not just the text.
    EXPECT_EQ(h.lineLength(-1), 80);
    EXPECT_EQ(text(-1), "l5");
    EXPECT_EQ(text(-4), "l2");
    EXPECT_EQ(e.row(0), "l6");
    // The alternate screen's history holds nothing, and the primary's stays.
    e.feed(CSI + "?1049h");
    // These rows scroll off too, but on the alternate screen they are lost.
    for (int i = 0; i < 30; ++i)
        e.feed("alt\r\n");
    EXPECT_EQ(e.screen(1).history().lineCount(), 0);
    EXPECT_EQ(text(-1), "l5");
    e.feed(CSI + "?1049l");
    e.clearHistory();
    EXPECT_EQ(h.lineCount(), 0);
    EXPECT_EQ(e.screen(0).historyCursor(), 0);
}

TEST_F(Vt102, CookedImage)
{
    // Three rows of four columns, so index 3 is the end of row 0 and 11 the last cell of the
    // screen.
    RecordingEmulator e(3, 4, 10);
    e.feed("ab" + CSI + "32m" + "c");
    auto img = e.currentScreen().cookedImage();
    EXPECT_EQ(img[0], cellOf('a'));
    // 32 is stored as 4, over the default background 1.
    EXPECT_EQ(img[2], cellOf('c', 4, 1));
    // The cursor sits on (0, 3).
    EXPECT_EQ(img[3], cellOf(' ', 0, kCursorBackground));
    EXPECT_EQ(img[11], cellOf(' '));

    // At a pending wrap the cursor is shown in the last column.
    e.feed("d");
    // The image is a copy and has to be fetched again after each feed.
    img = e.currentScreen().cookedImage();
    // The d filled the row and the cursor is pending at column 4, outside the row. Only the
    // background changes; the green foreground stays.
    EXPECT_EQ(img[3], cellOf('d', 4, kCursorBackground));

    // With the cursor hidden, the last column shows its own colours again, so the swap alone can
    // be checked.
    e.feed(CSI + "?25l" + CSI + "?5h");
    img = e.currentScreen().cookedImage();
    // Foreground and background change places: 0 over 1 becomes 1 over 0, and the green d becomes
    // 1 over 4.
    EXPECT_EQ(img[0], cellOf('a', 1, 0));
    EXPECT_EQ(img[3], cellOf('d', 1, 4));
    // The live image itself is unchanged.
    EXPECT_EQ(e.cell(0, 0), cellOf('a'));
}

} // namespace
