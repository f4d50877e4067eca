// The renderings must be files that other programs open: checked here with zlib's own
// inflater and checksum rather than with our code.
#include <gtest/gtest.h>
#include <zlib.h>

#include <regex>

#include "terminal-sim/render.h"
#include "terminal-sim/text.h"

namespace termsim {
namespace {

// Reads the lengths, checksums and image sizes of a PNG. The casts matter where char is signed: a
// byte of 0x80 or more would otherwise spread its sign over the higher bits.
std::uint32_t be32(const std::string& s, std::size_t at) {
    return (std::uint32_t(static_cast<unsigned char>(s[at])) << 24) |
           (std::uint32_t(static_cast<unsigned char>(s[at + 1])) << 16) |
           (std::uint32_t(static_cast<unsigned char>(s[at + 2])) << 8) | std::uint32_t(static_cast<unsigned char>(s[at + 3]));
}

// The buffer has one byte more than expected, so a stream that inflates to one byte too many shows
// up in the comparison, and the buffer is not empty when nothing is expected.
std::string inflateAll(const std::string& z, std::size_t expected) {
    std::string out(expected + 1, '\0');
    uLongf len = static_cast<uLongf>(out.size());
    const int rc = uncompress(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(z.data()),
                              static_cast<uLong>(z.size()));
    EXPECT_EQ(rc, Z_OK);
    out.resize(len);
    return out;
}

// The values for empty input pin down the starting states: the CRC inversions cancel to 0, and
// Adler-32 starts with a = 1 and b = 0.
TEST(Render, Checksums) {
    EXPECT_EQ(crc32("123456789"), 0xCBF43926u);
    EXPECT_EQ(crc32(""), 0u);
    EXPECT_EQ(adler32("Wikipedia"), 0x11E60398u);
    EXPECT_EQ(adler32(""), 1u);
}

// Inputs of one to six bytes cover the three possible remainders. The last case has bytes above
// 0x7f, which would come out wrong if they were treated as signed.
TEST(Render, Base64) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"}, {"\xff\xfe", "//4="},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(base64(in), out) << in;
}

TEST(Render, StoredZlibStreamsInflate) {
    // The sizes surround the block limit of 65535 bytes: 0, 1 and 65535 need one block, 65536
    // needs two and 200000 needs four.
    for (std::size_t n : {0u, 1u, 65535u, 65536u, 200000u}) {
        std::string data(n, '\0');
        // Neighbouring bytes differ, so data that is shifted or repeated at a block border fails
        // the comparison.
        for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<char>((i * 7) & 0xff);
        EXPECT_EQ(inflateAll(zlibStored(data), n), data) << n;
    }
}

TEST(Render, PngChunksAndPixels) {
    const std::string journal = "==== RECEIPT ====\nČaj (Е)   1.00\n\nTotal      1.00\n";
    const std::string png = renderPng(journal, "N-1");
    ASSERT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));

    std::size_t pos = 8;
    std::vector<std::string> types;
    std::uint32_t width = 0, height = 0;
    std::string idat;
    // Twelve bytes is the smallest chunk: length, type and checksum of four bytes each, with no
    // data.
    while (pos + 12 <= png.size()) {
        const std::uint32_t len = be32(png, pos);
        const std::string type = png.substr(pos + 4, 4);
        const std::string data = png.substr(pos + 8, len);
        const std::string typed = type + data;
        // The leading :: picks zlib's crc32 instead of the one in this namespace.
        EXPECT_EQ(be32(png, pos + 8 + len),
                  ::crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size())))
            << type;
        if (type == "IHDR") {
            width = be32(data, 0);
            height = be32(data, 4);
            EXPECT_EQ(data.substr(8), std::string("\x01\x00\x00\x00\x00", 5));
        }
        if (type == "IDAT") idat += data;
        types.push_back(type);
        pos += 12 + len;
    }
    // Leftover bytes after the last complete chunk would leave pos short of the end.
    EXPECT_EQ(pos, png.size());
    EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
    // Rebuilds the row size from the header alone, so a width that disagrees with the pixel data
    // fails the size check below.
    const std::size_t stride = (width + 7) / 8;
    const std::string raw = inflateAll(idat, height * (stride + 1));
    ASSERT_EQ(raw.size(), height * (stride + 1));
    std::size_t dark = 0;
    for (std::uint32_t y = 0; y < height; ++y) {
        EXPECT_EQ(raw[y * (stride + 1)], '\0');  // no filter
        for (std::size_t i = 1; i <= stride; ++i) dark += raw[y * (stride + 1) + i] != '\xff';
    }
    EXPECT_GT(dark, 0u);
    // The journal is the same in both calls, so the difference has to come from the seed.
    EXPECT_NE(renderPng(journal, "N-1"), renderPng(journal, "N-2"));
}

TEST(Render, PdfCrossReferencePointsAtTheObjects) {
    // The line mixes the cases pdfText tells apart: parentheses, a backslash, a Latin letter with
    // a mark, a Cyrillic digraph and a symbol without a Latin form.
    const std::string pdf = renderPdf("Total (all) 1.00 \\ Čaj Ђ ☃\n");
    ASSERT_EQ(pdf.substr(0, 9), "%PDF-1.4\n");
    EXPECT_EQ(pdf.substr(pdf.size() - 6), "%%EOF\n");

    std::smatch m;
    ASSERT_TRUE(std::regex_search(pdf, m, std::regex("startxref\n(\\d+)\n")));
    const std::size_t xref = std::stoul(m[1]);
    ASSERT_EQ(pdf.compare(xref, 5, "xref\n"), 0);
    std::istringstream table(pdf.substr(xref));
    std::string line;
    std::getline(table, line);  // xref
    std::getline(table, line);  // 0 6
    EXPECT_EQ(line, "0 6");
    std::getline(table, line);  // free entry
    for (int obj = 1; obj <= 5; ++obj) {
        std::getline(table, line);
        ASSERT_EQ(line.size(), 19u) << line;  // 18 characters and the space before the line feed
        const std::size_t off = std::stoul(line.substr(0, 10));
        EXPECT_EQ(pdf.compare(off, 8, std::to_string(obj) + " 0 obj\n"), 0) << obj;
    }

    ASSERT_TRUE(std::regex_search(pdf, m, std::regex("/Length (\\d+) >>\nstream\n")));
    // The data starts right after the line feed behind "stream"; adding the stated length has to
    // land exactly on "endstream".
    const std::size_t start = static_cast<std::size_t>(m.position(0) + m.length(0));
    EXPECT_EQ(pdf.compare(start + std::stoul(m[1]), 9, "endstream"), 0);
    EXPECT_NE(pdf.find("(Total \\(all\\) 1.00 \\\\ Caj Dj ?) Tj"), std::string::npos);
}

TEST(Render, HtmlEscapesTheReceipt) {
    const std::string html = renderHtml("A & B <c> \"d\" 'e'\n", "N<1>");
    EXPECT_NE(html.find("<title>N&lt;1&gt;</title>"), std::string::npos);
    EXPECT_NE(html.find("<pre>A &amp; B &lt;c&gt; &quot;d&quot; &#39;e&#39;\n</pre>"), std::string::npos);
}

TEST(Text, ColumnsCountCharactersNotBytes) {
    EXPECT_EQ(displayWidth("Čaj ЂЕ"), 6u);
    // The two parts take 2 + 4 columns, so four spaces fill the line to 10. In the next case
    // nothing fits in 5 columns and a single space remains between the parts.
    EXPECT_EQ(spread("Ђ:", "1.00", 10), "Ђ:    1.00");
    EXPECT_EQ(spread("long left", "right", 5), "long left right");
    EXPECT_EQ(centre(" Е ", 9, '='), "=== Е ===");
    EXPECT_EQ(truncateColumns("ЂЂЂ", 2), "ЂЂ");
    // A byte that is not valid UTF-8 decodes to the replacement character.
    EXPECT_EQ(decodeUtf8("a\xff"), (std::u32string{U'a', U'\uFFFD'}));
    EXPECT_EQ(splitLines("a\r\nb\n\nc"), (std::vector<std::string>{"a", "b", "", "c"}));
}

}  // namespace
}  // namespace termsim
