/*
 * Builds the text sent for each statement and writes the debug record of a statement that ran,
 * listing its parameters and, when profiling, the profiled plan's statistics.
 */
#include "libs/docstore/orvaneclient/statement.h"

#include "libs/base/ascii.h"
#include "libs/docstore/orvaneclient/log_value.h"
#include "libs/docstore/orvaneclient/profile_metrics.h"

namespace orvaneclient {
namespace {

// The blanks skipped before keywords are compared: space, tab, line feed, vertical tab, form feed
// and carriage return.
constexpr std::string_view kSpace = " \t\n\v\f\r";

// Case-insensitive prefix test; the trailing blank in the keywords means "PROFILE\nMATCH" does not
// match.
bool BeginsWithKeyword(std::string_view text, std::string_view keyword) {
  return text.size() >= keyword.size() &&
         base::EqualFoldASCII(text.substr(0, keyword.size()), keyword);
}

}  // namespace

std::string prepareQuery(bool query_profile, std::string_view text) {
  std::string out = "CYPHER 5 ";
  if (query_profile) {
    std::string_view trimmed = text;
    const size_t begin = trimmed.find_first_not_of(kSpace);
    // Only the comparison uses the trimmed text; the untrimmed text is what gets appended, so
    // leading blanks survive.
    trimmed = begin == std::string_view::npos ? std::string_view() : trimmed.substr(begin);
    if (!BeginsWithKeyword(trimmed, "PROFILE ") && !BeginsWithKeyword(trimmed, "EXPLAIN ")) {
      out += "PROFILE ";
    }
  }
  out += text;
  return out;
}

std::vector<logger::Attr> mapToLogAttrs(const orvane::dbtype::Map& m) {
  std::vector<logger::Attr> attrs;
  attrs.reserve(m.size());
  for (const auto& [key, value] : m) attrs.push_back({key, logValue(value)});
  return attrs;
}

void logQueryExecution(const logger::Logger& log, bool query_profile, const base::Context& ctx,
                       const std::string& text, const orvane::dbtype::Map& params,
                       const orvane::db::ProfiledPlan* profile) {
  std::string framed;
  // Frames the text on its own lines: a leading line break is added unless one is there, a
  // trailing one always, so "" becomes two line breaks.
  if (text.empty() || text[0] != '\n') framed += '\n';
  framed += text;
  framed += '\n';
  std::vector<logger::Attr> attrs = {
      {"query", std::move(framed)},
      {"params", logger::Value::Group(mapToLogAttrs(params))},
  };
  if (query_profile && profile != nullptr) {
    attrs.push_back({"profile_debug_stats", genericLogValue(*debugStatsFromProfiledPlan(profile))});
  }
  log.DebugContext(ctx, "Execute Cypher Query", std::move(attrs));
}

}  // namespace orvaneclient
