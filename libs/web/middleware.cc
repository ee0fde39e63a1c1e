/*
 * Builds two middleware factories, each mapping the next handler to a wrapping handler. AccessLog
 * times the handler and answers any error through the context at once, so the status exists. It
 * then assembles one JSON object by hand with Field and Number and writes it as a single line.
 * Recover catches exceptions from the rest of the chain, logs them and answers through the error
 * handler.
 */
#include "libs/web/middleware.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>

#include "libs/base/duration.h"
#include "libs/logger/logger.h"
#include "libs/web/json.h"

namespace web {
namespace {

// RFC 3339 with nanoseconds, trailing zeros of the fraction dropped, in the local zone.
std::string TimeRFC3339Nano(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  const time_t secs = static_cast<time_t>(std::chrono::floor<std::chrono::seconds>(ns).count());
  // The nanoseconds left after flooring to whole seconds. Because of the floor, this stays
  // non-negative even before the epoch; for example, 1.5 s gives secs 1 and frac 500000000.
  long frac = static_cast<long>(ns.count() - static_cast<int64_t>(secs) * 1000000000);
  struct tm tm;
  localtime_r(&secs, &tm);
  char buffer[64];
  strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buffer;
  if (frac > 0) {
    char digits[32];
    std::snprintf(digits, sizeof digits, ".%09ld", frac);
    std::string f = digits;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  const long offset = tm.tm_gmtoff;
  if (offset == 0) return out + "Z";
  // Hours and minutes are taken from the absolute offset; for example, -19800 seconds gives 330
  // minutes and "-05:30".
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  char zone[32];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60,
                minutes % 60);
  return out + zone;
}

void Field(std::string& line, std::string_view key, std::string_view text) {
  // Only the first field finds just "{" in the line and skips the comma. Number always writes a
  // comma, so it must never come first.
  line += line.size() > 1 ? ",\"" : "\"";
  line += key;
  line += "\":";
  AppendJSONString(line, text);
}

void Number(std::string& line, std::string_view key, std::string_view digits) {
  line += ",\"";
  line += key;
  line += "\":";
  line += digits;
}

}  // namespace

MiddlewareFunc AccessLog(std::shared_ptr<logger::Writer> out) {
  return [out](HandlerFunc next) -> HandlerFunc {
    return [out, next](Context& c) {
      const auto start = std::chrono::steady_clock::now();
      base::Error err = next(c);
      // Answering the error before the line is built makes the logged status the one actually
      // sent. The error is still returned, and the default error handler writes nothing once the
      // reply has begun.
      if (err) c.Error(err);
      const auto latency = std::chrono::steady_clock::now() - start;
      const http::Request& r = c.Request();
      std::string id = r.header.Get("X-Request-Id");
      if (id.empty()) id = c.Response().header().Get("X-Request-Id");
      // The parsed length, never the header's raw text: the line must stay valid JSON.
      const std::string bytes_in = std::to_string(std::max<int64_t>(r.content_length, 0));
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(latency);

      std::string line = "{";
      Field(line, "time", TimeRFC3339Nano(std::chrono::system_clock::now()));
      Field(line, "id", id);
      Field(line, "remote_ip", c.RealIP());
      Field(line, "host", r.host);
      Field(line, "method", r.method);
      Field(line, "uri", r.request_uri);
      Field(line, "user_agent", r.header.Get("User-Agent"));
      Number(line, "status", std::to_string(c.Response().status()));
      Field(line, "error", err ? err.Message() : "");
      Number(line, "latency", std::to_string(ns.count()));
      Field(line, "latency_human", base::FormatDuration(ns));
      Number(line, "bytes_in", bytes_in);
      Number(line, "bytes_out", std::to_string(c.Response().size()));
      line += "}\n";
      (void)out->Write(line);
      return err;
    };
  };
}

MiddlewareFunc Recover() {
  return [](HandlerFunc next) -> HandlerFunc {
    return [next](Context& c) -> base::Error {
      std::string what;
      try {
        return next(c);
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
        what = "unknown exception";
      }
      logger::Default().Error("[PANIC RECOVER] " + what);
      base::Error err = base::New(what);
      c.Error(err);
      // The error is already answered, so outer layers receive an empty error and see a success.
      return {};
    };
  };
}

}  // namespace web
