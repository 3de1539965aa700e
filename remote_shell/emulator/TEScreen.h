// One emulated screen: a flat image of (lines + 1) x columns cells (the last
// row is spare), the cursor, attributes, margins, modes, tab stops and the
// scroll-back history. Every operation keeps the cursor and its writes
// inside the image.
#pragma once

#include "remote_shell/emulator/Cell.h"
#include "remote_shell/emulator/HistoryScroll.h"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

class TEScreen {
public:
    // Screen modes.
    enum Mode { kOrigin = 0, kWrap = 1, kInsert = 2, kReverseScreen = 3, kCursorVisible = 4, kNewLine = 5 };
    static constexpr int kModeCount = 6;

    // Sizes below one line or one column are taken as one.
    TEScreen(int lines, int columns, int historyLines);
    ~TEScreen();
    TEScreen(const TEScreen&) = delete;
    TEScreen& operator=(const TEScreen&) = delete;

    int lines() const { return lines_; }
    int columns() const { return columns_; }
    // The column may equal columns() after a character went into the last
    // column (a pending wrap).
    int cursorX() const { return cursorX_; }
    int cursorY() const { return cursorY_; }
    int wrapCount() const { return wrapCount_; }
    int topMargin() const { return topMargin_; }
    int bottomMargin() const { return bottomMargin_; }

    // The whole image, spare row included.
    std::span<const Cell> image() const { return image_; }
    const Cell& cellAt(int row, int column) const { return image_[static_cast<size_t>(row * columns_ + column)]; }
    // A copy of the visible rows, the cursor cell's background 260 when the
    // cursor is shown, colours swapped on a reverse screen.
    std::unique_ptr<Cell[]> cookedImage() const;

    HistoryScroll& history() { return *history_; }
    const HistoryScroll& history() const { return *history_; }
    int historyCursor() const { return historyCursor_; }
    void clearHistory();

    // Cell moves refused because their source ended before it began.
    uint64_t refusedMoves() const { return refusedMoves_; }

    // Characters and cursor motion.
    // False when, without wrapping, the character overwrote the row's end.
    bool putChar(uint32_t c);
    void cursorUp(int n);
    // True when the cursor moved; the row it reaches counts as one a line
    // feed reached (wrapCount starts again).
    bool cursorDown(int n);
    void cursorLeft(int n);
    void cursorRight(int n);
    // 1-based; 0 counts as 1; the row is relative to the top margin in
    // origin mode.
    void setCursorX(int x);
    void setCursorY(int y);
    void setCursorYX(int y, int x);
    void home();
    void carriageReturn();
    void newLine();
    void nextLine();
    void index();
    void reverseIndex();
    void backspace();
    void tabulate();
    void changeTabStop(bool set);
    void clearTabStops();
    // The stops a new screen has: every eighth column and no other.
    bool defaultTabStops() const;
    void setDefaultTabStops();

    // Lines and characters at the cursor.
    void insertLines(int n);
    void deleteLines(int n);
    void insertChars(int n);
    void deleteChars(int n);
    void eraseChars(int n);
    void scrollUp(int from, int n);
    void scrollDown(int from, int n);

    void clearToEndOfScreen();
    void clearToBeginOfScreen();
    void clearEntireScreen();
    void clearToEndOfLine();
    void clearToBeginOfLine();
    void clearEntireLine();
    // Fills the screen with 'E' (screen alignment).
    void helpAlign();

    // 1-based; 0 counts as the first / last line.
    void setMargins(int top, int bottom);

    void setMode(int mode);
    void resetMode(int mode);
    void saveMode(int mode);
    void restoreMode(int mode);
    bool getMode(int mode) const { return modes_[mode]; }

    void setDefaultRendition();
    void setRendition(uint8_t flag);
    void resetRendition(uint8_t flag);
    // `space` 2 is the 24-bit space; other values name a palette entry.
    void setForeColor(int space, uint32_t color);
    void setBackColor(int space, uint32_t color);
    // An index 0-15 of the basic colours.
    void setForeColorIndex(int index);
    void setBackColorIndex(int index);
    void setDefaultForeColor();
    void setDefaultBackColor();
    uint32_t currentForeground() const { return currentForeground_; }
    uint32_t currentBackground() const { return currentBackground_; }
    uint8_t currentRendition() const { return currentRendition_; }

    void saveCursor();
    void restoreCursor();

    void reset();
    // A new size (below one line or column taken as one): the rows and
    // columns that fit are kept, rows above a cursor that would fall off the
    // bottom go to the history, the margins span the new screen and new
    // columns get the default tab stops.
    void resize(int lines, int columns);

private:
    int loc(int x, int y) const { return y * columns_ + x; }
    // Operations on the cursor cell use the last column while a wrap is
    // pending.
    void clampCursorColumn();
    // Moves cells [sourceBegin, sourceEnd] to `destination`.
    void moveImage(int destination, int sourceBegin, int sourceEnd);
    // Blanks cells [begin, end] with character `c`.
    void clearImage(int begin, int end, uint32_t c);
    void addHistoryLine();
    void updateEffectiveRendition();
    static uint32_t colorFromIndex(int index);
    static uint32_t extendedColor(int space, uint32_t color);

    int lines_;
    int columns_;
    std::vector<Cell> image_;
    int cursorX_ = 0;
    int cursorY_ = 0;
    int wrapCount_ = 0;

    uint32_t currentForeground_ = kDefaultForeground;
    uint32_t currentBackground_ = kDefaultBackground;
    uint8_t currentRendition_ = 0;
    uint32_t effectiveForeground_ = kDefaultForeground;
    uint32_t effectiveBackground_ = kDefaultBackground;
    uint8_t effectiveRendition_ = 0;

    int topMargin_ = 0;
    int bottomMargin_ = 0;
    bool modes_[kModeCount] = {};
    bool savedModes_[kModeCount] = {};
    std::vector<bool> tabStops_;

    int savedX_ = 0;
    int savedY_ = 0;
    uint8_t savedRendition_ = 0;
    uint32_t savedForeground_ = kDefaultForeground;
    uint32_t savedBackground_ = kDefaultBackground;

    std::unique_ptr<HistoryScroll> history_;
    int historyCursor_ = 0;
    uint64_t refusedMoves_ = 0;
};
