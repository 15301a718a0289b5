/*
 * Tests the embedded-file server on a table built here and on the build's own table. compress()
 * makes each Brotli stream, ProviderTable owns the streams and the EmbeddedFile entries that point
 * into them, and each test builds a FileProvider over that span. serve() is checked to map
 * requests to exact keys, to ".html" twins or to a fallback of /index.html. get() and all() are
 * checked too, and percent_decode and brotli_decompress are tested on their own. A stream that
 * fails to decompress counts as absent everywhere.
 */
#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "shell/embedded_files.h"
#include "shell/file_provider.h"

namespace varnolt {
namespace {

// Makes one Brotli stream at top quality with a 22-bit window. size starts at the encoder's bound
// plus 64 spare bytes, BrotliEncoderCompress sets it to the bytes written, and the vector is cut
// to that length.
std::vector<unsigned char> compress(const std::string& text) {
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 64;
  std::vector<unsigned char> out(size);
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_TEXT, text.size(),
                                    reinterpret_cast<const uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

// A table of our own: a page, a script, an "about" page with a twin, and a damaged stream.
class ProviderTable {
 public:
  // The last stream is cut after all six are compressed, and entries_ is filled only after the
  // cut, so /broken.js gets the shortened size and cannot finish decoding.
  ProviderTable() {
    const std::pair<std::string_view, std::string> files[] = {{"/index.html", "<html>index</html>"},
                                                              {"/assets/app.js", "console.log('app')"},
                                                              {"/assets/app.css", "body{}"},
                                                              {"/about.html", "<html>about</html>"},
                                                              {"/a b.txt", "space"},
                                                              {"/broken.js", "never served"}};
    for (const auto& [path, text] : files) data_.push_back(compress(text));
    data_.back().resize(data_.back().size() / 2);  // cut the last stream short
    // Entries point into data_'s buffers, so a copied ProviderTable would point at the original's
    // bytes; each test keeps its table alive while its FileProvider is in use.
    for (std::size_t i = 0; i < data_.size(); ++i)
      entries_.push_back({files[i].first, data_[i].data(), data_[i].size()});
  }
  std::span<const EmbeddedFile> table() const { return entries_; }

 private:
  std::vector<std::vector<unsigned char>> data_;
  std::vector<EmbeddedFile> entries_;
};

// Every request must yield a file, and both the reported table path and the decompressed bytes are
// checked. The cases accept a request with or without a leading slash, after percent-decoding and
// after dropping one trailing slash. Every other form falls back to /index.html: a case change, a
// dot segment, a query, a NUL or a broken escape.
TEST(FileProvider, ServingRules) {
  ProviderTable table;
  FileProvider files(table.table());
  struct Case {
    std::string request;
    std::string served;  // the table path whose bytes come back
  };
  const Case cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"//", "/index.html"},
      {"/index.html", "/index.html"},
      {"/index", "/index.html"},  // the ".html" twin
      {"/index/", "/index.html"},
      {"/about", "/about.html"},
      {"/about/", "/about.html"},
      {"/about.html", "/about.html"},
      {"/assets/app.js", "/assets/app.js"},
      {"assets/app.js", "/assets/app.js"},    // no leading "/"
      {"/assets/app.js/", "/assets/app.js"},  // one trailing "/" removed
      {"/assets/app.js//", "/index.html"},    // only one
      {"/assets/app%2Ejs", "/assets/app.js"},
      {"/assets/%61pp.css", "/assets/app.css"},
      {"%2Fassets%2Fapp.js", "/assets/app.js"},  // decoded, then the leading "/" removed
      {"/a%20b.txt", "/a b.txt"},
      {"/a b.txt", "/a b.txt"},
      {"/assets/missing.js", "/index.html"},  // a miss is index.html, never an error
      {"/ASSETS/APP.JS", "/index.html"},
      {"/broken.js", "/index.html"},  // a stream that does not decompress is a miss
      {"/../index.html", "/index.html"},
      {"/../../etc/passwd", "/index.html"},
      {"/assets/../assets/app.js", "/index.html"},  // no normalisation: only exact keys
      {"/%2e%2e/%2e%2e/etc/passwd", "/index.html"},
      {"/etc/passwd", "/index.html"},
      {"/%", "/index.html"},
      {"/%4", "/index.html"},
      {"/%zz", "/index.html"},
      {"/%ff%fe", "/index.html"},
      {"/%00", "/index.html"},
      {"/assets/app.js%00", "/index.html"},
      {"/assets/app.js?x=1", "/index.html"},
      {std::string(100000, 'a'), "/index.html"},
      {"/" + std::string(100000, '/'), "/index.html"},
      {std::string(50000, '%'), "/index.html"},
  };
  // /broken.js has no entry, so bytes.at would throw if a case expected it to be served.
  const std::map<std::string, std::string> bytes = {{"/index.html", "<html>index</html>"},
                                                    {"/about.html", "<html>about</html>"},
                                                    {"/assets/app.js", "console.log('app')"},
                                                    {"/assets/app.css", "body{}"},
                                                    {"/a b.txt", "space"}};
  for (const Case& c : cases) {
    auto served = files.serve(c.request);
    // substr(0, 40) keeps the 100000-character requests out of failure messages.
    ASSERT_TRUE(served) << c.request.substr(0, 40);
    EXPECT_EQ(served->path, c.served) << c.request.substr(0, 40);
    EXPECT_EQ(served->bytes, bytes.at(c.served)) << c.request.substr(0, 40);
  }
}

TEST(FileProvider, ContentTypes) {
  ProviderTable table;
  FileProvider files(table.table());
  EXPECT_EQ(files.serve("/")->mime_type, "text/html");
  EXPECT_EQ(files.serve("/assets/app.js")->mime_type, "text/javascript");
  EXPECT_EQ(files.serve("/assets/app.css")->mime_type, "text/css");
  EXPECT_EQ(files.serve("/missing.js")->mime_type, "text/html");  // the type of what is served
  EXPECT_EQ(mime_type_for("/x.bin"), "application/octet-stream");
}

// get() only looks up an exact table key, with none of serve()'s extra rules. all() lists the five
// readable files, with /index.html first as in the table.
TEST(FileProvider, GetAndAll) {
  ProviderTable table;
  FileProvider files(table.table());
  EXPECT_EQ(files.get("/assets/app.js"), "console.log('app')");
  EXPECT_EQ(files.get("assets/app.js"), std::nullopt);  // keys are absolute paths
  EXPECT_EQ(files.get("/about"), std::nullopt);         // no twin rule here
  EXPECT_EQ(files.get("/broken.js"), std::nullopt);
  auto all = files.all();
  ASSERT_EQ(all.size(), 5u);  // the damaged stream is left out
  EXPECT_EQ(all[0].first, "/index.html");
}

// With no /index.html the fallback has nothing to serve, so misses and "/" give an empty result
// while an exact key still serves.
TEST(FileProvider, NothingWhenIndexItselfIsMissing) {
  std::vector<unsigned char> js = compress("x");
  const EmbeddedFile only_script[] = {{"/app.js", js.data(), js.size()}};
  FileProvider files(only_script);
  EXPECT_EQ(files.serve("/app.js")->bytes, "x");
  EXPECT_FALSE(files.serve("/"));
  EXPECT_FALSE(files.serve("/nothing"));
}

// Only "%" followed by two hex digits, in either case, is decoded; a short or non-hex escape is
// copied as it stands, so "%%41" keeps the first sign. "+" stays a plus, and bytes are not checked
// as text, so %00 gives a NUL.
TEST(PercentDecode, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"%41", "A"},
      {"%4a%4A", "JJ"},
      {"%", "%"},
      {"%4", "%4"},
      {"%zz", "%zz"},
      {"%%41", "%A"},
      {"a%2", "a%2"},
      {"%C3%A9", "\xC3\xA9"},
      {"%00", std::string(1, '\0')},
      {"+", "+"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_decode(in), out) << in;
}

// 100000 'z' plus "end" decodes to 100003 bytes. The same stream without its final byte, an empty
// input and arbitrary bytes each give no result instead of partial output.
TEST(BrotliDecompress, DamagedStreams) {
  std::vector<unsigned char> good = compress(std::string(100000, 'z') + "end");
  EXPECT_EQ(brotli_decompress(good.data(), good.size())->size(), 100003u);
  EXPECT_FALSE(brotli_decompress(good.data(), good.size() - 1));
  EXPECT_FALSE(brotli_decompress(good.data(), 0));
  const unsigned char garbage[] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x13};
  EXPECT_FALSE(brotli_decompress(garbage, sizeof garbage));
}

// Reads below the build's VARNOLT_SOURCE_DIR in binary mode, so comparisons are byte for byte; a
// missing file fails the test and yields an empty string.
std::string read_source(const std::string& relative) {
  std::ifstream in(std::string(VARNOLT_SOURCE_DIR) + "/" + relative, std::ios::binary);
  EXPECT_TRUE(in) << relative;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The build's table holds exactly the page's three files, each one brotli stream with a
// 22-bit window that decompresses to the file in ui/.
TEST(EmbeddedFiles, RoundTripOfTheBuildTable) {
  std::set<std::string> paths;
  for (const EmbeddedFile& file : embedded_files()) {
    paths.insert(std::string(file.path));
    // Checked first, since data[0] is read on the next line.
    ASSERT_GT(file.size, 0u);
    // Stream header (RFC 7932, 9.1): bit 0 set and bits 1-3 = 5 mean WBITS = 17 + 5 = 22.
    EXPECT_EQ(file.data[0] & 0x0F, 0x0B) << file.path;
    // Each stream must decode to exactly the ui/ file at the same path and be smaller than it.
    auto bytes = brotli_decompress(file.data, file.size);
    ASSERT_TRUE(bytes) << file.path;
    EXPECT_EQ(*bytes, read_source("ui" + std::string(file.path))) << file.path;
    EXPECT_LT(file.size, bytes->size()) << file.path;
  }
  EXPECT_EQ(paths, (std::set<std::string>{"/index.html", "/assets/index-C3lCAghs.js", "/assets/index-BDFO7VYC.css"}));
  // Served through a FileProvider, the build's table obeys the same rules, including the twin and
  // the fallback for an unknown asset.
  FileProvider files(embedded_files());
  EXPECT_EQ(files.serve("/")->bytes, read_source("ui/index.html"));
  EXPECT_EQ(files.serve("/index")->bytes, read_source("ui/index.html"));
  EXPECT_EQ(files.serve("/assets/index-C3lCAghs.js")->mime_type, "text/javascript");
  EXPECT_EQ(files.serve("/assets/other-XXXX.js")->path, "/index.html");
}

}  // namespace
}  // namespace varnolt
