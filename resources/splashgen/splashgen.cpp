// Renders the splash picture: a text diagram of an example forwarding set-up, drawn with a
// built-in 5 x 7 bitmap font, written as a 512 x 342 uncompressed 24-bit BMP.
#include <array>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Three bytes per pixel make a row 512 x 3 = 1536 bytes, a multiple of four as BMP demands. A
// width that breaks this stops the build in WriteBmp, which writes no row padding.
constexpr int PictureWidth = 512;
constexpr int PictureHeight = 342;
// About 96 dots per inch: 3780 x 0.0254 is 96.01.
constexpr int PixelsPerMetre = 3780;
// Five font columns plus a blank one, so even glyphs of full width such as '-' stay one pixel
// apart.
constexpr int CellWidth = 6;
// Seven font rows plus two blank ones; the picture holds 342 / 9 = 38 rows of text at scale 1.
constexpr int CellHeight = 9;

using Glyph = std::array<const char*, 7>;

// Built on the first call and shared by later ones. Letters exist in upper case only, and Text
// throws for a character without an entry. Each glyph needs seven strings of five characters,
// because Text indexes them without checking their length.
const std::map<char, Glyph>& Font() {
    static const std::map<char, Glyph> font = {
        {' ', {".....", ".....", ".....", ".....", ".....", ".....", "....."}},
        {'A', {".###.", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"}},
        {'B', {"####.", "#...#", "#...#", "####.", "#...#", "#...#", "####."}},
        {'C', {".###.", "#...#", "#....", "#....", "#....", "#...#", ".###."}},
        {'D', {"####.", "#...#", "#...#", "#...#", "#...#", "#...#", "####."}},
        {'E', {"#####", "#....", "#....", "####.", "#....", "#....", "#####"}},
        {'F', {"#####", "#....", "#....", "####.", "#....", "#....", "#...."}},
        {'G', {".###.", "#...#", "#....", "#.###", "#...#", "#...#", ".####"}},
        {'H', {"#...#", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"}},
        {'I', {".###.", "..#..", "..#..", "..#..", "..#..", "..#..", ".###."}},
        {'J', {"..###", "...#.", "...#.", "...#.", "...#.", "#..#.", ".##.."}},
        {'K', {"#...#", "#..#.", "#.#..", "##...", "#.#..", "#..#.", "#...#"}},
        {'L', {"#....", "#....", "#....", "#....", "#....", "#....", "#####"}},
        {'M', {"#...#", "##.##", "#.#.#", "#.#.#", "#...#", "#...#", "#...#"}},
        {'N', {"#...#", "#...#", "##..#", "#.#.#", "#..##", "#...#", "#...#"}},
        {'O', {".###.", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."}},
        {'P', {"####.", "#...#", "#...#", "####.", "#....", "#....", "#...."}},
        {'Q', {".###.", "#...#", "#...#", "#...#", "#.#.#", "#..#.", ".##.#"}},
        {'R', {"####.", "#...#", "#...#", "####.", "#.#..", "#..#.", "#...#"}},
        {'S', {".####", "#....", "#....", ".###.", "....#", "....#", "####."}},
        {'T', {"#####", "..#..", "..#..", "..#..", "..#..", "..#..", "..#.."}},
        {'U', {"#...#", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."}},
        {'V', {"#...#", "#...#", "#...#", "#...#", "#...#", ".#.#.", "..#.."}},
        {'W', {"#...#", "#...#", "#...#", "#.#.#", "#.#.#", "#.#.#", ".#.#."}},
        {'X', {"#...#", "#...#", ".#.#.", "..#..", ".#.#.", "#...#", "#...#"}},
        {'Y', {"#...#", "#...#", ".#.#.", "..#..", "..#..", "..#..", "..#.."}},
        {'Z', {"#####", "....#", "...#.", "..#..", ".#...", "#....", "#####"}},
        {'0', {".###.", "#...#", "#..##", "#.#.#", "##..#", "#...#", ".###."}},
        {'1', {"..#..", ".##..", "..#..", "..#..", "..#..", "..#..", ".###."}},
        {'2', {".###.", "#...#", "....#", "...#.", "..#..", ".#...", "#####"}},
        {'3', {"#####", "...#.", "..#..", "...#.", "....#", "#...#", ".###."}},
        {'4', {"...#.", "..##.", ".#.#.", "#..#.", "#####", "...#.", "...#."}},
        {'5', {"#####", "#....", "####.", "....#", "....#", "#...#", ".###."}},
        {'6', {"..##.", ".#...", "#....", "####.", "#...#", "#...#", ".###."}},
        {'7', {"#####", "....#", "...#.", "..#..", ".#...", ".#...", ".#..."}},
        {'8', {".###.", "#...#", "#...#", ".###.", "#...#", "#...#", ".###."}},
        {'9', {".###.", "#...#", "#...#", ".####", "....#", "...#.", ".##.."}},
        {'!', {"..#..", "..#..", "..#..", "..#..", "..#..", ".....", "..#.."}},
        {',', {".....", ".....", ".....", ".....", ".##..", "..#..", ".#..."}},
        {'.', {".....", ".....", ".....", ".....", ".....", ".##..", ".##.."}},
        {':', {".....", ".##..", ".##..", ".....", ".##..", ".##..", "....."}},
        {'-', {".....", ".....", ".....", "#####", ".....", ".....", "....."}},
        {'=', {".....", ".....", "#####", ".....", "#####", ".....", "....."}},
        {'+', {"..#..", "..#..", "..#..", "#####", "..#..", "..#..", "..#.."}},
        {'|', {"..#..", "..#..", "..#..", "..#..", "..#..", "..#..", "..#.."}},
        {'>', {"#....", ".#...", "..#..", "...#.", "..#..", ".#...", "#...."}},
        {'<', {"....#", "...#.", "..#..", ".#...", "..#..", "...#.", "....#"}},
        {'[', {".###.", ".#...", ".#...", ".#...", ".#...", ".#...", ".###."}},
        {']', {".###.", "...#.", "...#.", "...#.", "...#.", "...#.", ".###."}},
        {'/', {".....", "....#", "...#.", "..#..", ".#...", "#....", "....."}},
    };
    return font;
}

// A black-on-white picture, row 0 at the top.
class Picture {
  public:
    // False is white, so the picture starts blank and drawing only ever adds black.
    Picture() : FPixels(PictureWidth * PictureHeight, false) {}

    // Draws text with its first cell's top-left corner at (x, y), every font pixel scale x
    // scale screen pixels.
    void Text(int x, int y, const std::string& text, int scale = 1) {
        for (char c : text) {
            auto glyph = Font().find(c);
            // A missing glyph is an error rather than a gap, so a typo in the diagram fails the
            // run. Characters before it have already been drawn by then.
            if (glyph == Font().end()) {
                throw std::runtime_error(std::string("no glyph for '") + c + "'");
            }
            for (int row = 0; row < 7; ++row) {
                for (int column = 0; column < 5; ++column) {
                    if (glyph->second[row][column] == '#') {
                        // At scale 3 the font pixel in column 4, row 6 becomes a 3 x 3 block
                        // starting 12 pixels right of and 18 below the cell's corner.
                        Block(x + column * scale, y + row * scale, scale);
                    }
                }
            }
            // The blank column grows with the scale too: at scale 3 letters start 18 pixels apart.
            x += CellWidth * scale;
        }
    }

    // Draws lines of text on the character grid, line i at row top + i.
    void Lines(int left, int top, const std::vector<std::string>& lines) {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // Grid positions become pixels here: column 2, row 8 is x = 12, y = 72.
            Text(left * CellWidth, (top + static_cast<int>(i)) * CellHeight, lines[i]);
        }
    }

    void WriteBmp(const std::string& path) const {
        // The 14-byte file header and the 40-byte info header; the pixels follow at once, so this
        // is also their offset in the file.
        constexpr std::uint32_t headerSize = 14 + 40;
        constexpr std::uint32_t imageSize = PictureWidth * PictureHeight * 3;
        static_assert(PictureWidth * 3 % 4 == 0, "rows need no padding");
        std::vector<std::uint8_t> out;
        // BMP numbers are stored low byte first whatever the machine's own byte order, hence the
        // byte-by-byte output.
        auto u16 = [&out](std::uint32_t v) {
            out.push_back(v & 0xFF);
            out.push_back((v >> 8) & 0xFF);
        };
        // Low half first, then high half: 54 comes out as the bytes 36 00 00 00 in hexadecimal.
        auto u32 = [&u16](std::uint32_t v) {
            u16(v & 0xFFFF);
            u16(v >> 16);
        };
        // File header: signature, size of the whole file (54 + 525312 = 525366 bytes), reserved
        // zeros and the offset of the pixels. The order and width of these calls are the format
        // itself.
        out.push_back('B');
        out.push_back('M');
        u32(headerSize + imageSize);
        u32(0);
        u32(headerSize);
        // Info header, which opens with its own size.
        u32(40);
        u32(PictureWidth);
        // A positive height declares that the bottom row comes first, which the pixel loop below
        // must match.
        u32(PictureHeight);
        // One colour plane, 24 bits per pixel, and 0 for no compression.
        u16(1);
        u16(24);
        u32(0);
        u32(imageSize);
        u32(PixelsPerMetre);
        u32(PixelsPerMetre);
        // No palette: zero colours used and zero important ones.
        u32(0);
        u32(0);
        for (int y = PictureHeight - 1; y >= 0; --y) {
            for (int x = 0; x < PictureWidth; ++x) {
                // The three colour bytes are equal, so their blue, green, red order makes no
                // difference.
                std::uint8_t value = FPixels[y * PictureWidth + x] ? 0 : 255;
                out.insert(out.end(), 3, value);
            }
        }
        std::ofstream file(path, std::ios::binary);
        file.write(reinterpret_cast<const char*>(out.data()),
                   static_cast<std::streamsize>(out.size()));
        // A failed open leaves the stream in a failed state that the write doesn't clear, so this
        // one test covers both.
        if (!file) {
            throw std::runtime_error("cannot write " + path);
        }
    }

  private:
    // Clips at the right and bottom edges only, so x and y must not be negative. Without the width
    // test a block over the right edge would continue at the left of the next row.
    void Block(int x, int y, int size) {
        for (int dy = 0; dy < size; ++dy) {
            for (int dx = 0; dx < size; ++dx) {
                if (x + dx < PictureWidth && y + dy < PictureHeight) {
                    FPixels[(y + dy) * PictureWidth + x + dx] = true;
                }
            }
        }
    }

    // One entry per pixel, true for black, row after row: (x, y) is at y * PictureWidth + x.
    std::vector<bool> FPixels;
};

// The headings are placed in pixels, the two text blocks on the character grid. The first block
// takes rows 8 to 19 and the second rows 22 to 29, which ends at pixel 270, inside the picture.
void Draw(Picture& picture) {
    picture.Text(8, 10, "TARNIX", 3);
    picture.Text(8, 40, "DNS PROXY");
    // The spaces carry the layout, since every character is one cell wide. The connector below the
    // middle box is at character 33, under the '+' in that box's lower edge; changing a text's
    // length shifts all that follows on its line.
    picture.Lines(2, 8,
                  {
                      "+---------------+        +---------------+        +---------------+",
                      "|    CLIENT     |        | THIS MACHINE  |        |    SERVER     |",
                      "|               |        |               |        |               |",
                      "| 192.168.1.20  |------->| LISTEN :8080  |------->|  10.0.0.5:80  |",
                      "|               |<-------|               |<-------|               |",
                      "+---------------+        +-------+-------+        +---------------+",
                      "                                 |",
                      "                         +-------+-------+",
                      "                         |    MONITOR    |",
                      "                         +-------+-------+",
                      "                         | SENT  | READ  |",
                      "                         +-------+-------+",
                  });
    // Two columns in one block: the right one starts at character 29 of each line, which is x = (2
    // + 29) * 6 = 186.
    picture.Lines(2, 22,
                  {
                      "TARNIXDNS.INI                CONNECT TO :8080 ON THIS MACHINE,",
                      "[SERVER]                     AND EVERY BYTE GOES ON TO",
                      "COUNT=1                      10.0.0.5:80 AND BACK, UNCHANGED.",
                      "[SERVER1]",
                      "LOCALPORT=8080               ONE CLIENT AT A TIME PER PORT:",
                      "REMOTEIP=10.0.0.5            A SECOND ONE GETS",
                      "REMOTEPORT=80                PORT 8080 BUSY!!",
                      "RUN=1",
                  });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: splashgen OUTPUT.bmp\n";
        // Status 2 means wrong usage and 1 a failed run, so a calling script can tell them apart.
        return 2;
    }
    try {
        Picture picture;
        // Drawing finishes in memory before WriteBmp opens the output, so a missing glyph leaves
        // an existing file untouched.
        Draw(picture);
        picture.WriteBmp(argv[1]);
    } catch (const std::exception& error) {
        std::cerr << "splashgen: " << error.what() << '\n';
        return 1;
    }
    return 0;
}
