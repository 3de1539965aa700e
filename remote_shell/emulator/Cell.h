// One position of the emulated screen and the colour values it carries.
#pragma once

#include <cstdint>

// Rendition flags of a cell.
constexpr uint8_t kRenditionBold = 1;
constexpr uint8_t kRenditionBlink = 2;
constexpr uint8_t kRenditionUnderline = 4;
constexpr uint8_t kRenditionReverse = 8;

// Colour values: 0 and 1 the defaults, 2-9 the normal colours, 10/11 the
// defaults as a bold foreground, 12-19 the intense colours, 20-259 the rest
// of the 256-colour palette (entry + 4); 24-bit colours are packed as
// red * 65536 + green * 256 + blue.
constexpr uint32_t kDefaultForeground = 0;
constexpr uint32_t kDefaultBackground = 1;
// Background of the cell under the visible cursor in a cooked image.
constexpr uint32_t kCursorBackground = 260;

struct Cell {
    // 32 is a blank; 0 marks the second column of a double-width character.
    uint32_t character = 32;
    uint32_t foreground = kDefaultForeground;
    uint32_t background = kDefaultBackground;
    uint8_t rendition = 0;

    bool operator==(const Cell&) const = default;
};
