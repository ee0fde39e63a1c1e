/*
 * Builds the start-up banner as a list of lines: a box drawn with box-drawing characters around a
 * fixed greeting, the local address and, if there are any, the sorted deployment names.
 * BannerLines collects the content lines and pads each to 64 visible columns with padRight. It
 * then frames them between two borders. padRight measures with visibleLength, so the colour
 * escapes that Wrap adds do not shift the right edge. Colour is decided once, from the log format,
 * and covers the address, the names, the borders and the closing hint.
 */
#include "internal/server/banner.h"

#include <algorithm>

#include "libs/base/utf8.h"

namespace kiv::server {
namespace {

constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kReset = "\x1b[0m";
constexpr size_t kInnerWidth = 64;

// Compares ASCII only and lowercases just A to Z. The length check comes first, so " pretty" or
// "pretty " never match.
bool EqualFoldPretty(std::string_view s) {
  constexpr std::string_view kPretty = "pretty";
  if (s.size() != kPretty.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kPretty[i]) return false;
  }
  return true;
}

std::string Wrap(std::string_view code, std::string_view text) {
  return std::string(code) + std::string(text) + std::string(kReset);
}

}  // namespace

// Decodes one code point at a time, and a zero-width decode still advances one byte so malformed
// input cannot stall the loop. ESC followed by "[" starts a sequence that lasts until "m". ESC
// followed by any other code point counts that code point, and a second ESC stays in the escape
// state. A trailing ESC or an unfinished sequence adds nothing.
size_t visibleLength(std::string_view text) {
  enum class State { kText, kEscape, kSequence };
  State state = State::kText;
  size_t width = 0;
  while (!text.empty()) {
    base::DecodedRune r = base::DecodeRune(text);
    text.remove_prefix(r.width == 0 ? 1 : r.width);
    switch (state) {
      case State::kText:
        if (r.rune == 0x1b) {
          state = State::kEscape;
        } else {
          ++width;
        }
        break;
      case State::kEscape:
        if (r.rune == '[') {
          state = State::kSequence;
        } else if (r.rune != 0x1b) {
          ++width;
          state = State::kText;
        }
        break;
      case State::kSequence:
        if (r.rune == 'm') state = State::kText;
        break;
    }
  }
  return width;
}

std::string padRight(std::string_view text, size_t width) {
  std::string out(text);
  size_t visible = visibleLength(text);
  // Never truncates: text already at or past width comes back unchanged, so long content pushes
  // the right border out.
  if (visible < width) out.append(width - visible, ' ');
  return out;
}

std::vector<std::string> deploymentList(const std::map<std::string, config::Deployment>& deps) {
  std::vector<std::string> names;
  // The sort orders display names by byte value, not by id, so uppercase names come before
  // lowercase ones.
  for (const auto& [id, d] : deps) names.push_back(d.Name.empty() ? id : d.Name);
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> BannerLines(const config::Config& cfg) {
  const bool colour = EqualFoldPretty(cfg.Logs.Format);
  std::string addr = std::string(cfg.Server.HTTPS.Enabled ? "https" : "http") +
                     "://localhost:" + std::to_string(cfg.Server.Port);
  // Bold is applied before the address joins its content line, so padRight sees the escapes and
  // skips them when measuring.
  if (colour) addr = Wrap(kBold, addr);

  std::vector<std::string> content = {"  Orvane Altus Atrium is ready.", "",
                                      "  Open " + addr + " in your browser."};
  std::vector<std::string> names = deploymentList(cfg.OrvaneDeployments);
  if (!names.empty()) {
    std::string joined;
    for (const std::string& n : names) {
      if (!joined.empty()) joined += ", ";
      joined += n;
    }
    content.push_back("");
    content.push_back("  Configured deployments: " + (colour ? Wrap(kBold, joined) : joined));
  }

  std::string rule;
  // The 66 strokes match a content row: space, 64 padded columns, space. So corners line up with
  // the side bars, both 68 columns wide.
  for (int i = 0; i < 66; ++i) rule += "\u2500";
  const std::string side = colour ? Wrap(kGreen, "\u2502") : "\u2502";
  auto border = [&](std::string_view left, std::string_view right) {
    std::string line = std::string(left) + rule + std::string(right);
    return colour ? Wrap(kGreen, line) : line;
  };

  std::vector<std::string> lines = {"", border("\u256d", "\u256e")};
  for (const std::string& c : content) {
    lines.push_back(side + " " + padRight(c, kInnerWidth) + " " + side);
  }
  lines.push_back(border("\u2570", "\u256f"));
  const std::string press = "  Press Ctrl+C to stop.";
  lines.push_back(colour ? Wrap(kDim, press) : press);
  lines.push_back("");
  return lines;
}

}  // namespace kiv::server
