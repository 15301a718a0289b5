// The bridge script as the build embedded it, and the script the shell injects from it.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "shell/bridge_script.h"

namespace varnolt::webview {
namespace {

// Reads the named file under VARNOLT_SOURCE_DIR as raw bytes; a missing file fails the expectation
// and yields an empty string.
std::string read_source(const std::string& relative) {
  std::ifstream in(std::string(VARNOLT_SOURCE_DIR) + "/" + relative, std::ios::binary);
  EXPECT_TRUE(in) << relative;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(BridgeScript, TheEmbeddedSourceIsTheFileByteForByte) {
  EXPECT_EQ(bridge_script_source(), read_source("src/shell/bridge.js"));
}

TEST(BridgeScript, PageAddressHandlerNameAndTokenAreFilledInAsJsonTexts) {
  const std::string source(bridge_script_source());
  for (const char* placeholder : {"__VARNOLT_PAGE_URL__", "__VARNOLT_HANDLER_NAME__", "__VARNOLT_TOKEN__"})
    EXPECT_NE(source.find(placeholder), std::string::npos) << placeholder;

  // The page address ends in a double quote, so finding it as \" inside new URL(...) shows values
  // are inserted as escaped JSON strings, not as raw text.
  const std::string script = bridge_script("0123abcd", "varnolt://localhost/\"");
  EXPECT_NE(script.find(R"(new URL("varnolt://localhost/\""))"), std::string::npos) << script;
  // No "__VARNOLT_" prefix may remain, so every placeholder was filled in.
  EXPECT_EQ(script.find("__VARNOLT_"), std::string::npos) << script;
  EXPECT_NE(script.find(R"(handlers["varnolt"])"), std::string::npos) << script;
  EXPECT_NE(script.find(R"(const token = "0123abcd";)"), std::string::npos) << script;
  EXPECT_EQ(kScriptHandlerName, "varnolt");
}

}  // namespace
}  // namespace varnolt::webview
