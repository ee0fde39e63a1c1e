/*
 * Tests the banner against lines built by hand. Rule rebuilds the plain border. Row rebuilds a
 * plain content line from a text and a visible width that the caller states rather than measures,
 * so each expectation carries its own column count. Cfg makes a configuration with port 8080, a
 * log format and deployments given as id and name. The cases cover the plain box, HTTPS with
 * sorted names, colour for every letter case of "pretty", overlong content, visibleLength's escape
 * handling and the fallback from an empty name to its id.
 */
#include "internal/server/banner.h"

#include <gtest/gtest.h>

namespace kiv::server {
namespace {

std::string Rule() {
  std::string r;
  for (int i = 0; i < 66; ++i) r += "─";
  return r;
}

// A content line of the plain box: side, space, text padded to 64 columns, space, side.
std::string Row(const std::string& text, size_t visible) {
  // When visible is 64 or more no spaces are added, matching padRight's rule of never truncating.
  return "│ " + text + std::string(visible < 64 ? 64 - visible : 0, ' ') + " │";
}

config::Config Cfg(std::string format, std::vector<std::pair<std::string, std::string>> deps) {
  config::Config c;
  c.Server.Port = 8080;
  c.Logs.Format = std::move(format);
  // Indexing the map creates the deployment with default fields and sets only its name.
  for (auto& [id, name] : deps) c.OrvaneDeployments[id].Name = name;
  return c;
}

TEST(BannerTest, PlainWithoutDeployments) {
  const std::vector<std::string> want = {
      "",
      "╭" + Rule() + "╮",
      Row("  Orvane Altus Atrium is ready.", 31),
      Row("", 0),
      Row("  Open http://localhost:8080 in your browser.", 45),
      "╰" + Rule() + "╯",
      "  Press Ctrl+C to stop.",
      "",
  };
  EXPECT_EQ(BannerLines(Cfg("json", {})), want);
}

TEST(BannerTest, DeploymentsInByteOrderAndHTTPS) {
  config::Config c = Cfg("", {{"z", "Zeta"}, {"a", ""}});
  c.Server.HTTPS.Enabled = true;
  c.Server.Port = 9443;
  std::vector<std::string> lines = BannerLines(c);
  // Ten lines: the leading blank, the top border, five rows (greeting, blank, address, blank,
  // deployments), the bottom border, the hint and the trailing blank.
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[4], Row("  Open https://localhost:9443 in your browser.", 46));
  EXPECT_EQ(lines[5], Row("", 0));
  // "Zeta" sorts before "a" because uppercase letters have lower byte values, and the deployment
  // with an empty name is shown by its id "a".
  EXPECT_EQ(lines[6], Row("  Configured deployments: Zeta, a", 33));
}

TEST(BannerTest, ColourForPrettyInAnyCase) {
  for (std::string format : {"pretty", "Pretty", "PRETTY"}) {
    std::vector<std::string> lines = BannerLines(Cfg(format, {{"d1", "One"}}));
    ASSERT_EQ(lines.size(), 10u) << format;
    EXPECT_EQ(lines[1], "\x1b[32m╭" + Rule() + "╮\x1b[0m");
    const std::string side = "\x1b[32m│\x1b[0m";
    // The bold address does not count: the right border stays in column 68.
    EXPECT_EQ(lines[4], side + " " + "  Open \x1b[1mhttp://localhost:8080\x1b[0m in your browser." +
                            std::string(64 - 45, ' ') + " " + side);
    EXPECT_EQ(lines[6], side + " " + "  Configured deployments: \x1b[1mOne\x1b[0m" +
                            std::string(64 - 29, ' ') + " " + side);
    EXPECT_EQ(lines[7], "\x1b[32m╰" + Rule() + "╯\x1b[0m");
    EXPECT_EQ(lines[8], "\x1b[2m  Press Ctrl+C to stop.\x1b[0m");
  }
  // White space counts: no colour.
  EXPECT_EQ(BannerLines(Cfg(" pretty", {}))[1], "╭" + Rule() + "╮");
}

TEST(BannerTest, LongLinePushesTheBorderOut) {
  std::string name(70, 'n');
  std::vector<std::string> lines = BannerLines(Cfg("json", {{"x", name}}));
  // 26 plus 70 is 96 columns, more than 64. padRight adds nothing, and the row is just side,
  // space, text, space, side.
  EXPECT_EQ(lines[6], "│   Configured deployments: " + name + " │");
}

TEST(BannerTest, VisibleLengthAndPadRight) {
  const std::pair<std::string, size_t> cases[] = {
      {"abc", 3},
      {"─│é", 3},                   // code points, not bytes
      {"\x1b[1mab\x1b[0m", 2},      // colour sequences are not counted
      {"\x1b\x1b[32mx", 1},         // ESC ESC stays in the escape state
      {"\x1bxy", 2},                // ESC then another byte: that byte counts
      {"\x1b[", 0},
  };
  // The last case, ESC "[" with no closing "m", ends inside a sequence and counts nothing.
  for (const auto& [text, want] : cases) EXPECT_EQ(visibleLength(text), want) << text;
  EXPECT_EQ(padRight("\x1b[1mab\x1b[0m", 4), "\x1b[1mab\x1b[0m  ");
  EXPECT_EQ(padRight("abcdef", 4), "abcdef");
}

TEST(BannerTest, DeploymentList) {
  std::map<std::string, config::Deployment> deps;
  deps["b"].Name = "beta";
  deps["c"].Name = "";
  deps["a"].Name = "Alpha";
  EXPECT_EQ(deploymentList(deps), (std::vector<std::string>{"Alpha", "beta", "c"}));
}

}  // namespace
}  // namespace kiv::server
