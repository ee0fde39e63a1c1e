// The steps every back-end statement shares: the text that is sent, and the debug record written
// after a document operation's statement has run.
//
// prepareQuery puts the language-version prefix "CYPHER 5 " in front of every statement, and with
// profiling on also "PROFILE " unless the statement (trimmed, in any letter case) already begins
// with "PROFILE " or "EXPLAIN ". The managed-index statements are sent without these steps.
//
// logQueryExecution writes the debug record "Execute Cypher Query" with the attributes "query"
// (the text as sent, framed by line breaks), "params" (a group with one attribute per parameter)
// and, with profiling on and a profiled plan at hand, "profile_debug_stats".
//
// Thread safety: pure apart from the log record.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "libs/base/context.h"
#include "libs/logger/logger.h"
#include "orvane/db/summary.h"
#include "orvane/dbtype/value.h"

namespace orvaneclient {

std::string prepareQuery(bool query_profile, std::string_view text);

// One attribute per entry: the key and the value's log form.
std::vector<logger::Attr> mapToLogAttrs(const orvane::dbtype::Map& m);

// `text` and `params` as the statement was sent; `profile` the summary's profiled plan, if any.
void logQueryExecution(const logger::Logger& log, bool query_profile, const base::Context& ctx,
                       const std::string& text, const orvane::dbtype::Map& params,
                       const orvane::db::ProfiledPlan* profile);

}  // namespace orvaneclient
