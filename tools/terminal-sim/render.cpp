/*
 * Turns receipt text into a PNG, PDF or HTML string built wholly in memory, writing the file
 * formats by hand instead of calling an image, PDF or compression library. renderPng paints a
 * Bitmap, wraps its scanlines with zlibStored and frames the result in chunks, where putBE32,
 * crc32 and adler32 supply the numbers a decoder checks. renderPdf turns the lines into ASCII
 * through pdfText and latinFor and records byte offsets as it appends the objects. The functions
 * keep no state between calls apart from two constant tables built on first use, so the same input
 * gives the same bytes.
 */
#include "render.h"

#include <algorithm>
#include <array>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "text.h"

namespace termsim {

namespace {

// Entry n is the CRC remainder of the single byte n, worked out low bit first. For n = 128, seven
// shifts bring the bit down to position 0 and the eighth step yields 0xEDB88320.
std::array<std::uint32_t, 256> makeCrcTable() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}

void putBE32(std::string& out, std::uint32_t v) {
    out += static_cast<char>((v >> 24) & 0xff);
    out += static_cast<char>((v >> 16) & 0xff);
    out += static_cast<char>((v >> 8) & 0xff);
    out += static_cast<char>(v & 0xff);
}

// The length field counts the data alone, while the checksum covers the type and the data. That is
// why the two are joined in body before crc32 runs.
void putChunk(std::string& png, std::string_view type, std::string_view data) {
    putBE32(png, static_cast<std::uint32_t>(data.size()));
    std::string body(type);
    body.append(data);
    png += body;
    putBE32(png, crc32(body));
}

/// A 1-bit image, white by default; set() paints a pixel black.
class Bitmap {
public:
    // Rows are padded to whole bytes: a width of 116 gives a stride of 15 bytes, or 120 bits. The
    // unused bits stay 1 like the white background.
    Bitmap(int width, int height)
        : width_(width), height_(height), stride_((width + 7) / 8),
          bits_(static_cast<std::size_t>(stride_) * static_cast<std::size_t>(height), '\xff') {}

    void set(int x, int y) {
        // Pixels outside the image are dropped here, so fill() needs no clipping of its own.
        if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
        auto& byte = bits_[static_cast<std::size_t>(y) * stride_ + static_cast<std::size_t>(x / 8)];
        // The leftmost pixel sits in the highest bit. For x = 10 the byte index is 1 and the mask
        // 0x80 >> 2 = 0x20, whose bit is cleared to make the pixel black.
        byte = static_cast<char>(static_cast<unsigned char>(byte) & ~(0x80u >> (x % 8)));
    }
    void fill(int x, int y, int w, int h) {
        for (int j = 0; j < h; ++j)
            for (int i = 0; i < w; ++i) set(x + i, y + j);
    }
    /// The scanlines, each behind the filter byte 0 (none).
    std::string scanlines() const {
        std::string raw;
        raw.reserve(static_cast<std::size_t>(height_) * (stride_ + 1));
        for (int y = 0; y < height_; ++y) {
            raw += '\0';
            raw.append(bits_, static_cast<std::size_t>(y) * stride_, static_cast<std::size_t>(stride_));
        }
        return raw;
    }
    int width() const { return width_; }
    int height() const { return height_; }

private:
    int width_, height_, stride_;
    std::string bits_;
};

/// FNV-1a, to turn the invoice number into a stable pattern.
std::uint64_t fnv1a(std::string_view s) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// Some letters become two Latin characters (Љ gives "Lj"), so the output can be longer than the
// input. A character missing from the table comes back as "?". The views point at string literals
// and stay valid for the whole run.
std::string_view latinFor(char32_t cp) {
    static const std::map<char32_t, std::string_view> table = {
        {U'А', "A"},  {U'Б', "B"}, {U'В', "V"},  {U'Г', "G"},  {U'Д', "D"}, {U'Ђ', "Dj"}, {U'Е', "E"},
        {U'Ж', "Z"},  {U'З', "Z"}, {U'И', "I"},  {U'Ј', "J"},  {U'К', "K"}, {U'Л', "L"},  {U'Љ', "Lj"},
        {U'М', "M"},  {U'Н', "N"}, {U'Њ', "Nj"}, {U'О', "O"},  {U'П', "P"}, {U'Р', "R"},  {U'С', "S"},
        {U'Т', "T"},  {U'Ћ', "C"}, {U'У', "U"},  {U'Ф', "F"},  {U'Х', "H"}, {U'Ц', "C"},  {U'Ч', "C"},
        {U'Џ', "Dz"}, {U'Ш', "S"}, {U'а', "a"},  {U'б', "b"},  {U'в', "v"}, {U'г', "g"},  {U'д', "d"},
        {U'ђ', "dj"}, {U'е', "e"}, {U'ж', "z"},  {U'з', "z"},  {U'и', "i"}, {U'ј', "j"},  {U'к', "k"},
        {U'л', "l"},  {U'љ', "lj"}, {U'м', "m"}, {U'н', "n"},  {U'њ', "nj"}, {U'о', "o"}, {U'п', "p"},
        {U'р', "r"},  {U'с', "s"}, {U'т', "t"},  {U'ћ', "c"},  {U'у', "u"}, {U'ф', "f"},  {U'х', "h"},
        {U'ц', "c"},  {U'ч', "c"}, {U'џ', "dz"}, {U'ш', "s"},  {U'Č', "C"}, {U'Ć', "C"},  {U'Š', "S"},
        {U'Ž', "Z"},  {U'Đ', "Dj"}, {U'č', "c"}, {U'ć', "c"},  {U'š', "s"}, {U'ž', "z"},  {U'đ', "dj"},
    };
    auto it = table.find(cp);
    return it == table.end() ? std::string_view("?") : it->second;
}

/// One receipt line as a PDF string literal body: ASCII only, ( ) \ escaped.
std::string pdfText(std::string_view line) {
    std::string out;
    for (char32_t cp : decodeUtf8(line)) {
        if (cp == U'(' || cp == U')' || cp == U'\\') {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (cp >= 0x20 && cp < 0x7f) {
            out += static_cast<char>(cp);
        } else if (cp == U'\t') {
            out += ' ';
        } else {
            out += latinFor(cp);
        }
    }
    return out;
}

}  // namespace

// The low byte of the running value picks the table entry for the next byte. Empty input gives 0,
// because the two inversions cancel out.
std::uint32_t crc32(std::string_view data) {
    static const auto table = makeCrcTable();
    std::uint32_t c = 0xffffffffu;
    for (unsigned char b : data) c = table[(c ^ b) & 0xff] ^ (c >> 8);
    return c ^ 0xffffffffu;
}

std::uint32_t adler32(std::string_view data) {
    constexpr std::uint32_t mod = 65521;
    std::uint32_t a = 1, b = 0;
    for (unsigned char c : data) {
        // Reducing after each byte keeps both sums below 65521, so b fits the upper 16 bits of the
        // result. The single byte "a" (97) gives a = 98 and b = 98, hence 0x00620062.
        a = (a + c) % mod;
        b = (b + a) % mod;
    }
    return (b << 16) | a;
}

std::string zlibStored(std::string_view data) {
    std::string out;
    out += '\x78';
    out += '\x01';  // 0x7801 is a multiple of 31: a valid header without a dictionary
    std::size_t pos = 0;
    // The loop body runs once even for empty data, since a deflate stream needs a final block.
    do {
        // A stored block has a 16-bit length, hence the limit. 65535 bytes fit one block; 65536
        // bytes become a block of 65535 and a final one of 1.
        const std::size_t len = std::min<std::size_t>(data.size() - pos, 65535);
        const bool last = pos + len == data.size();
        out += static_cast<char>(last ? 1 : 0);  // BFINAL, BTYPE 00 (stored)
        out += static_cast<char>(len & 0xff);
        out += static_cast<char>((len >> 8) & 0xff);
        // The length is followed by its complement, low byte first like the length itself.
        // Inflaters reject a block where the two disagree.
        out += static_cast<char>(~len & 0xff);
        out += static_cast<char>((~len >> 8) & 0xff);
        out.append(data.substr(pos, len));
        pos += len;
    } while (pos < data.size());
    // The trailer is the checksum of the uncompressed data and, unlike the block lengths, goes
    // high byte first.
    putBE32(out, adler32(data));
    return out;
}

std::string base64(std::string_view data) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        const std::uint32_t v = (static_cast<unsigned char>(data[i]) << 16) |
                                (static_cast<unsigned char>(data[i + 1]) << 8) |
                                static_cast<unsigned char>(data[i + 2]);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    const std::size_t rest = data.size() - i;
    if (rest > 0) {
        // One or two bytes are left over; the missing low bits count as zero and '=' fills the
        // group to four. For "fo", v is 0x666F00, which gives "Zm8=".
        std::uint32_t v = static_cast<unsigned char>(data[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string renderPng(std::string_view journal, std::string_view seed) {
    constexpr int cellW = 6, cellH = 10, margin = 8, module = 4, modules = 25;
    const auto lines = splitLines(journal);
    // Starting at 1 keeps the text area from having zero width when the journal is empty.
    std::size_t cols = 1;
    for (const auto& l : lines) cols = std::max(cols, displayWidth(l));
    // Caps the picture at 64 * 6 + 16 = 400 pixels wide. Characters past the last column are left
    // out by the drawing loop below.
    cols = std::min<std::size_t>(cols, 64);

    const int textW = static_cast<int>(cols) * cellW;
    const int width = std::max(textW, modules * module) + 2 * margin;
    const int textH = static_cast<int>(lines.size()) * cellH;
    // Text and square are stacked with a margin above, between and below. Two lines of 20
    // characters give a width of 120 + 16 = 136 and a height of 8 + 20 + 8 + 100 + 8 = 144.
    const int height = margin + textH + margin + modules * module + margin;
    Bitmap bmp(width, height);

    for (std::size_t row = 0; row < lines.size(); ++row) {
        std::size_t col = 0;
        for (char32_t cp : decodeUtf8(lines[row])) {
            if (col >= cols) break;
            // A cell is 4 by 7 pixels inside a 6 by 10 grid, which leaves white gaps between
            // neighbours. A space paints nothing but still takes up its column.
            if (cp != U' ')
                bmp.fill(margin + static_cast<int>(col) * cellW, margin + static_cast<int>(row) * cellH + 1,
                         cellW - 2, cellH - 3);
            ++col;
        }
    }

    // A square of modules that differs from invoice to invoice, with three finder marks.
    const int qx = (width - modules * module) / 2, qy = margin + textH + margin;
    std::uint64_t h = fnv1a(seed);
    for (int y = 0; y < modules; ++y)
        for (int x = 0; x < modules; ++x) {
            const bool finder = (x < 7 && y < 7) || (x >= modules - 7 && y < 7) || (x < 7 && y >= modules - 7);
            bool dark;
            if (finder) {
                const int fx = x < 7 ? x : x - (modules - 7), fy = y < 7 ? y : y - (modules - 7);
                // The distance to the nearest edge of the 7 by 7 mark: ring 0 is the dark frame,
                // ring 1 the white gap, rings 2 and 3 the dark 3 by 3 centre.
                const int ring = std::min(std::min(fx, fy), std::min(6 - fx, 6 - fy));
                dark = ring != 1;
            } else {
                // The generator advances once per module outside the marks, row by row, so
                // changing the loop order or the mark size changes the pattern for a given seed.
                h ^= h << 13;
                h ^= h >> 7;
                h ^= h << 17;
                dark = (h & 1) != 0;
            }
            if (dark) bmp.fill(qx + x * module, qy + y * module, module, module);
        }

    std::string png("\x89PNG\r\n\x1a\n", 8);
    std::string ihdr;
    putBE32(ihdr, static_cast<std::uint32_t>(bmp.width()));
    putBE32(ihdr, static_cast<std::uint32_t>(bmp.height()));
    ihdr += '\x01';  // bit depth
    // Appended as characters on purpose: a string literal "\x00" would count as empty and add
    // nothing, leaving the header short of its 13 bytes.
    ihdr += '\x00';  // grayscale
    ihdr += '\x00';  // deflate
    ihdr += '\x00';  // adaptive filtering
    ihdr += '\x00';  // no interlace
    putChunk(png, "IHDR", ihdr);
    putChunk(png, "IDAT", zlibStored(bmp.scanlines()));
    putChunk(png, "IEND", "");
    return png;
}

std::string renderPdf(std::string_view journal) {
    constexpr double fontSize = 9, leading = 11, margin = 20;
    const auto lines = splitLines(journal);
    std::size_t cols = 1;
    // Measured after conversion, because digraphs and escapes lengthen a line. The backslashes of
    // escapes count too, so the page may come out slightly wider than the text.
    for (const auto& l : lines) cols = std::max(cols, pdfText(l).size());
    // A Courier glyph is 0.6 of the font size wide. Forty columns give 40 + 40 * 9 * 0.6 = 256
    // points.
    const double width = 2 * margin + static_cast<double>(cols) * fontSize * 0.6;
    const double height = 2 * margin + static_cast<double>(std::max<std::size_t>(lines.size(), 1)) * leading;

    // PDF coordinates grow upwards, so the first baseline lies one margin and one font size below
    // the top edge. Each T* then moves down by the leading.
    std::string content = fmt::format("BT\n/F1 {} Tf\n{} TL\n{} {} Td\n", fontSize, leading, margin,
                                      height - margin - fontSize);
    for (const auto& l : lines) content += fmt::format("({}) Tj T*\n", pdfText(l));
    content += "ET\n";

    // An object's number is its position here plus one, and references such as "3 0 R" are written
    // into the strings. Reordering the list means renumbering them.
    std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {:.1f} {:.1f}] "
                    "/Resources << /Font << /F1 4 0 R >> >> /Contents 5 0 R >>",
                    width, height),
        "<< /Type /Font /Subtype /Type1 /BaseFont /Courier /Encoding /WinAnsiEncoding >>",
        fmt::format("<< /Length {} >>\nstream\n{}endstream", content.size(), content),
    };

    // The second line holds four bytes above 127, the usual hint to other programs that the file
    // is binary.
    std::string pdf = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        // Taken before the object is appended, so that the offset points at its "N 0 obj" line.
        offsets.push_back(pdf.size());
        pdf += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
    }
    const std::size_t xref = pdf.size();
    pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
    // A cross-reference entry has to be exactly 20 bytes, which is why a space stands before the
    // line feed.
    for (std::size_t off : offsets) pdf += fmt::format("{:010} 00000 n \n", off);
    pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, xref);
    return pdf;
}

// Title and journal both pass through htmlEscape, so markup characters in a receipt show as text.
// The pre element keeps the column alignment.
std::string renderHtml(std::string_view journal, std::string_view title) {
    std::string page =
        "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>" + htmlEscape(title) +
        "</title>\n<style>body{background:#eee}pre{background:#fff;display:inline-block;"
        "padding:1em;font:12px monospace}</style>\n</head>\n<body>\n<pre>";
    page += htmlEscape(journal);
    page += "</pre>\n</body>\n</html>\n";
    return page;
}

}  // namespace termsim
