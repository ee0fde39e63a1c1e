// CapturedLog: a JSON logger at debug level whose lines tests read back.
#pragma once

#include <boost/json.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libs/logger/logger.h"

namespace orvaneclient {

// Each logger line is one JSON object; Records parses them in order and Messages takes each
// record's "msg".
class CapturedLog {
  class StringWriter;
  // Declared before `log` so it is built first; the constructor hands it to MakeLoggerTo, which
  // writes through it.
  std::shared_ptr<StringWriter> out_;

 public:
  CapturedLog();

  logger::Logger log;

  // Every record written so far, in order.
  std::vector<boost::json::object> Records() const {
    std::vector<boost::json::object> out;
    std::string text = out_->text();
    size_t start = 0;
    // The final line break ends the loop without an empty record, and an empty log gives no
    // records.
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      // A line that is not a JSON object makes parse or as_object throw.
      out.push_back(boost::json::parse(text.substr(start, end - start)).as_object());
      start = end + 1;
    }
    return out;
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& r : Records()) out.emplace_back(r.at("msg").as_string());
    return out;
  }

 private:
  class StringWriter final : public logger::Writer {
   public:
    base::Error Write(std::string_view bytes) override {
      // The mutex lets the logger write while a test reads the text.
      std::lock_guard<std::mutex> lock(mu_);
      text_.append(bytes);
      return base::Error();
    }
    std::string text() const {
      std::lock_guard<std::mutex> lock(mu_);
      return text_;
    }

   private:
    mutable std::mutex mu_;
    std::string text_;
  };
};

inline CapturedLog::CapturedLog()
    : out_(std::make_shared<StringWriter>()),
      log(logger::MakeLoggerTo(out_, logger::Level::kDebug, false, {})) {}

}  // namespace orvaneclient
