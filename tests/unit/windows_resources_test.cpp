// The Windows executable's resources: icons/varnolt.rc compiled by the mingw windres, and
// the two icon files, read back and checked byte by byte.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes, in binary mode so nothing is translated; a file that cannot be
// opened records a non-fatal failure and yields an empty string, and the later `at` reads on it
// then throw.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Joins two bytes low byte first; `at` is bounds-checked, so reading past the end throws
// std::out_of_range. For example, bytes FF FF give 0xFFFF, the marker for a numeric type or name.
std::uint16_t le16(const std::string& b, std::size_t at) {
  return std::uint16_t(std::uint8_t(b.at(at)) | std::uint8_t(b.at(at + 1)) << 8);
}
// Two little-endian halves, low half first: bytes BD 04 EF FE give 0xFEEF04BD.
std::uint32_t le32(const std::string& b, std::size_t at) { return le16(b, at) | std::uint32_t(le16(b, at + 2)) << 16; }
// Big-endian order, as PNG stores IHDR width and height: bytes 00 00 01 00 give 256.
std::uint32_t be32(const std::string& b, std::size_t at) {
  return std::uint32_t(std::uint8_t(b.at(at))) << 24 | std::uint8_t(b.at(at + 1)) << 16 |
         std::uint8_t(b.at(at + 2)) << 8 | std::uint8_t(b.at(at + 3));
}
// Rounds up to a multiple of 4 (5 gives 8, 8 stays 8), since .res entries and version nodes each
// start on a 4-byte boundary.
std::size_t align4(std::size_t n) { return (n + 3) & ~std::size_t(3); }

// A UTF-16LE text as the version block stores it (ASCII only here).
std::string utf16(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    // Each ASCII byte becomes one UTF-16LE unit with a zero high byte, so "ab" becomes a, 0, b, 0.
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}
// Keeps only the low byte of each unit until a zero unit, then moves `at` past that terminator so
// the caller continues right after the key. The caller still has to align.
std::string read_utf16z(const std::string& b, std::size_t& at) {
  std::string out;
  for (std::uint16_t c; (c = le16(b, at)) != 0; at += 2) out.push_back(char(c));
  at += 2;
  return out;
}

// The 8-byte signature comes first, then the IHDR length at 8 and its type at 12, big-endian width
// at 16 and height at 20, bit depth at 24 and colour type at 25. The size assertion covers every
// index read here, and on failure it leaves only this function.
void expect_png_256_rgba(const std::string& png, const std::string& what) {
  ASSERT_GT(png.size(), 26u) << what;
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n") << what;
  EXPECT_EQ(png.substr(12, 4), "IHDR") << what;
  EXPECT_EQ(be32(png, 16), 256u) << what;
  EXPECT_EQ(be32(png, 20), 256u) << what;
  EXPECT_EQ(png[24], 8) << what;
  EXPECT_EQ(png[25], 6) << what;  // RGBA: 32 bits per pixel
}

// One .res entry with a numeric type, name and language, plus a copy of its data bytes.
struct Resource {
  std::uint16_t type;
  std::uint16_t id;
  std::uint16_t language;
  std::string data;
};

// Reads a .res file: entries of header (sizes, numeric type and name, flags, language) and data.
std::vector<Resource> parse_res(const std::string& b) {
  std::vector<Resource> out;
  std::size_t at = 0;
  // Stops once fewer than 8 bytes remain, the room for the data-size and header-size fields.
  while (at + 8 <= b.size()) {
    std::uint32_t data_size = le32(b, at);
    std::uint32_t header_size = le32(b, at + 4);
    std::size_t p = at + 8;
    EXPECT_EQ(le16(b, p), 0xFFFF) << "types are numbers";
    std::uint16_t type = le16(b, p + 2);
    EXPECT_EQ(le16(b, p + 4), 0xFFFF) << "names are numbers";
    std::uint16_t id = le16(b, p + 6);
    // The numeric type and name take 8 bytes from p, and the header then aligns to 4. DataVersion
    // (4 bytes) and MemoryFlags (2) come next, so from at + 8 the language word is at at + 22.
    p = align4(p + 8) + 4 + 2;  // DataVersion, MemoryFlags
    std::uint16_t language = le16(b, p);
    // Entries of type 0 are dropped, which leaves out the empty entry a .res file begins with.
    if (type != 0) out.push_back({type, id, language, b.substr(at + header_size, data_size)});
    // The next entry starts at the 4-byte boundary after this entry's data.
    at = align4(at + header_size + data_size);
  }
  return out;
}

// One node of the version block: wLength, wValueLength, wType, key, value, children.
struct VersionNode {
  std::string key;
  std::string value;  // raw bytes
  // Type 1 marks a text value, whose length is counted in 16-bit units rather than bytes.
  std::uint16_t type = 0;
  std::vector<VersionNode> children;
};

// Recursive. wLength at `at` fixes where the node ends; the key follows the 6-byte header, and the
// value starts at the next 4-byte boundary. Each child starts at a 4-byte boundary after the
// previous child's own wLength, until the end is reached.
VersionNode parse_version_node(const std::string& b, std::size_t at) {
  VersionNode node;
  std::size_t end = at + le16(b, at);
  std::uint16_t value_length = le16(b, at + 2);
  node.type = le16(b, at + 4);
  std::size_t p = at + 6;
  node.key = read_utf16z(b, p);
  p = align4(p);
  // "0.1.0" with its terminator is 6 units, so 12 bytes. The binary root value is counted in
  // bytes, 52 of them.
  std::size_t value_bytes = node.type == 1 ? value_length * 2u : value_length;
  node.value = b.substr(p, value_bytes);
  p = align4(p + value_bytes);
  while (p < end) {
    VersionNode child = parse_version_node(b, p);
    p = align4(p + le16(b, p));
    node.children.push_back(std::move(child));
  }
  return node;
}

// VARNOLT_SOURCE_DIR must be defined when this file is compiled.
const fs::path kIcons = fs::path(VARNOLT_SOURCE_DIR) / "icons";

// An .ico starts with a reserved 0, type 1 and an image count, then 16-byte directory entries.
// Width and height bytes of 0 mean 256, bits per pixel sit at 12, the byte size at 14 and the
// offset at 18. The one image here must itself be a PNG.
TEST(Icons, PngAndIcoHoldTheSame256PixelPicture) {
  std::string png = read_file(kIcons / "icon.png");
  expect_png_256_rgba(png, "icon.png");

  std::string ico = read_file(kIcons / "icon.ico");
  // 22 bytes are the 6-byte header plus one 16-byte directory entry.
  ASSERT_GE(ico.size(), 22u);
  EXPECT_EQ(le16(ico, 0), 0);
  EXPECT_EQ(le16(ico, 2), 1);          // an icon
  ASSERT_EQ(le16(ico, 4), 1);          // one image
  EXPECT_EQ(std::uint8_t(ico[6]), 0);  // width 256
  EXPECT_EQ(std::uint8_t(ico[7]), 0);  // height 256
  EXPECT_EQ(le16(ico, 12), 32);        // bits per pixel
  std::string image = ico.substr(le32(ico, 18), le32(ico, 14));
  expect_png_256_rgba(image, "icon.ico image");
}

TEST(WindowsResources, TheResourceScriptCompilesWithMingwWindres) {
  // The process id keeps concurrent runs from writing the same file.
  fs::path out = fs::temp_directory_path() / ("varnolt-res-" + std::to_string(::getpid()) + ".res");
  // windres needs a C preprocessor; the mingw compiler is not installed, so the system's cpp.
  std::string command = "x86_64-w64-mingw32-windres --preprocessor=cpp --preprocessor-arg=-DRC_INVOKED -I '" +
                        kIcons.string() + "' '" + (kIcons / "varnolt.rc").string() + "' -O res -o '" + out.string() +
                        "' 2>&1";
  // std::system returns 0 only when windres exits successfully. Its error output, merged into
  // stdout, appears in the test log.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::string res = read_file(out);
  fs::remove(out);

  // A duplicate (type, id) would overwrite its earlier entry and make the count below fall short.
  std::map<std::pair<int, int>, Resource> by_key;
  for (const Resource& r : parse_res(res)) {
    EXPECT_EQ(r.language, 0x0409) << "type " << r.type << " id " << r.id;  // English (United States)
    by_key[{r.type, r.id}] = r;
  }
  ASSERT_EQ(by_key.size(), 4u);  // one icon image, its group, the version block, the manifest

  // RT_GROUP_ICON 32512: one 256 x 256 image at 32 bits, which is RT_ICON 1, a PNG.
  ASSERT_TRUE(by_key.contains({14, 32512}));
  // A 6-byte group header plus one 14-byte entry. The count is at 4, width and height at 6 and 7,
  // bit count at 12, byte size at 14 and the RT_ICON id at 18.
  const std::string& group = by_key[{14, 32512}].data;
  ASSERT_EQ(group.size(), 6u + 14u);
  EXPECT_EQ(le16(group, 2), 1);
  EXPECT_EQ(le16(group, 4), 1);
  EXPECT_EQ(std::uint8_t(group[6]), 0);
  EXPECT_EQ(std::uint8_t(group[7]), 0);
  EXPECT_EQ(le16(group, 12), 32);
  std::uint16_t image_id = le16(group, 18);
  ASSERT_TRUE(by_key.contains({3, image_id}));
  const std::string& image = by_key[{3, image_id}].data;
  // The size the group states must equal the RT_ICON data's real size.
  EXPECT_EQ(le32(group, 14), image.size());
  expect_png_256_rgba(image, "icon resource");
  std::string ico = read_file(kIcons / "icon.ico");
  // windres must embed the .ico's image bytes unchanged.
  EXPECT_EQ(image, ico.substr(le32(ico, 18), le32(ico, 14)));

  // RT_VERSION 1.
  ASSERT_TRUE(by_key.contains({16, 1}));
  VersionNode root = parse_version_node(by_key[{16, 1}].data, 0);
  EXPECT_EQ(root.key, "VS_VERSION_INFO");
  // 52 bytes hold the fixed file info: 13 little-endian 32-bit fields.
  ASSERT_EQ(root.value.size(), 52u);
  const std::string& fixed = root.value;
  // The offsets that follow are: 4 struct version, 8 and 12 file version, 16 and 20 product
  // version, 24 flag mask, 28 flags, 32 OS, 36 file type, 40 subtype.
  EXPECT_EQ(le32(fixed, 0), 0xFEEF04BDu);
  // The high word is the major number and the low word the minor, so 0x00000001 reads as 0.1.
  EXPECT_EQ(le32(fixed, 8), 0x00000001u);   // file version 0.1
  EXPECT_EQ(le32(fixed, 12), 0x00000000u);  // .0.0
  EXPECT_EQ(le32(fixed, 16), 0x00000001u);  // product version 0.1
  EXPECT_EQ(le32(fixed, 20), 0x00000000u);  // .0.0
  EXPECT_EQ(le32(fixed, 28), 0u);           // no flag set
  EXPECT_EQ(le32(fixed, 32), 0x00040004u);  // VOS_NT_WINDOWS32
  EXPECT_EQ(le32(fixed, 36), 1u);           // VFT_APP
  EXPECT_EQ(le32(fixed, 40), 0u);

  ASSERT_EQ(root.children.size(), 2u);
  const VersionNode& strings = root.children[0];
  EXPECT_EQ(strings.key, "StringFileInfo");
  ASSERT_EQ(strings.children.size(), 1u);
  const VersionNode& table = strings.children[0];
  // The key's last four hex digits, 04b0, must match the second word of the Translation value
  // below.
  EXPECT_EQ(table.key, "000004b0");
  std::map<std::string, std::string> values;
  for (const VersionNode& v : table.children) values[v.key] = v.value;
  // Each value keeps its two-byte UTF-16 terminator, because wValueLength counts it.
  EXPECT_EQ(values, (std::map<std::string, std::string>{{"CompanyName", utf16("varnolt") + std::string(2, '\0')},
                                                        {"FileDescription", utf16("Varnolt") + std::string(2, '\0')},
                                                        {"FileVersion", utf16("0.1.0") + std::string(2, '\0')},
                                                        {"ProductName", utf16("Varnolt") + std::string(2, '\0')},
                                                        {"ProductVersion", utf16("0.1.0") + std::string(2, '\0')}}));
  const VersionNode& var = root.children[1];
  EXPECT_EQ(var.key, "VarFileInfo");
  ASSERT_EQ(var.children.size(), 1u);
  EXPECT_EQ(var.children[0].key, "Translation");
  // Two little-endian words, 0x0000 and then 0x04b0, which matches the string table's key.
  EXPECT_EQ(var.children[0].value, std::string("\x00\x00\xb0\x04", 4));

  // RT_MANIFEST 1: common controls 6 and nothing else.
  ASSERT_TRUE(by_key.contains({24, 1}));
  const std::string& manifest = by_key[{24, 1}].data;
  // The manifest file must be embedded byte for byte.
  EXPECT_EQ(manifest, read_file(kIcons / "varnolt.manifest"));
  // Each of these attributes must appear, and each name listed next must not.
  for (const char* part : {"name=\"Microsoft.Windows.Common-Controls\"", "version=\"6.0.0.0\"",
                           "processorArchitecture=\"*\"", "language=\"*\"", "type=\"win32\""})
    EXPECT_NE(manifest.find(part), std::string::npos) << part;
  for (const char* absent : {"requestedExecutionLevel", "dpiAware", "supportedOS", "trustInfo"})
    EXPECT_EQ(manifest.find(absent), std::string::npos) << absent;
}

}  // namespace
