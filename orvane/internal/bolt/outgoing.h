// outgoing: the request encoder of one Bolt connection. Each append* traces the request to the
// protocol logger (when one is attached), then packs it as one PackStream structure straight into
// the chunker's buffer; send writes every queued message.
//
// A connection mostly begins the same transaction again (the same bookmarks, database and mode):
// the bytes of the last BEGIN written from its fields are kept with those fields and copied
// again when they are the same, rather than packed once more.
//
// Parameters and metadata are packed from dbtype::Value: the graph entities (nodes,
// relationships, paths) and the placeholders cannot be sent and are refused at once with an
// UnsupportedTypeError; overflows (too long a list, text, map or byte array) are reported when the
// message ends. Both go to onPackErr, after which the connection counts as dead. Date-times with a
// zone go out in the UTC forms when useUtc is set, else in the legacy forms.
//
// Used by one task at a time (the connection's user).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/context.h"
#include "libs/base/error.h"
#include "orvane/dbtype/value.h"
#include "orvane/internal/bolt/chunker.h"
#include "orvane/internal/packstream/packer.h"
#include "orvane/log/log.h"

namespace orvane::bolt {

class outgoing {
 public:
  using PackErrFunc = std::function<void(base::Error)>;
  using IoErrFunc = std::function<void(const base::Context&, base::Error)>;

  outgoing(PackErrFunc on_pack_err, IoErrFunc on_io_err, log::BoltLogger* bolt_logger, bool use_utc)
      : onPackErr(std::move(on_pack_err)),
        onIoErr(std::move(on_io_err)),
        boltLogger(bolt_logger),
        useUtc(use_utc) {}

  void appendHello(const dbtype::Map& hello);
  void appendLogon(const dbtype::Map& auth);
  void appendLogoff();
  void appendBegin(const dbtype::Map& meta);
  // The entries most transactions begin with, each present only when set.
  struct beginFields {
    const std::vector<std::string>& bookmarks;
    std::string_view db;
    std::string_view impUser;
    bool readMode = false;
    int64_t timeoutMs = 0;  // sent when positive
  };
  // BEGIN with just these entries, written without building a map (the same bytes as the map of
  // them).
  void appendBeginFields(const beginFields& fields);
  void appendCommit();
  void appendRollback();
  void appendRun(const std::string& cypher, const dbtype::Map& params, const dbtype::Map& meta);
  void appendPullN(int64_t n);
  void appendPullNQid(int64_t n, int64_t qid);
  void appendDiscardN(int64_t n);
  void appendDiscardNQid(int64_t n, int64_t qid);
  void appendPullAll();
  // ROUTE of version 4.3: the database name, or null when it is empty. bookmarks may be none.
  void appendRouteToV43(const std::map<std::string, std::string>& context,
                        const std::vector<std::string>* bookmarks, const std::string& database);
  // ROUTE of version 4.4 and later, with the extra map ("db", "imp_user").
  void appendRoute(const std::map<std::string, std::string>& context,
                   const std::vector<std::string>* bookmarks, const dbtype::Map& extra);
  void appendTelemetry(int64_t api);
  void appendReset();
  void appendGoodbye();

  // Writes every message appended since the last send through writer (see chunker::send); a
  // failure goes to onIoErr.
  template <typename Writer>
  void send(const base::Context& ctx, Writer&& writer) {
    if (base::Error err = chunker.send(ctx, writer)) onIoErr(ctx, err);
  }

  bolt::chunker chunker;
  packstream::Packer packer;
  PackErrFunc onPackErr;
  IoErrFunc onIoErr;
  log::BoltLogger* boltLogger = nullptr;
  std::string logId;
  bool useUtc = false;

 private:
  void begin(uint8_t marker, uint8_t signature);
  // A request without fields: its two bytes go straight into the chunker, past the packer.
  void appendNoFields(uint8_t signature) { chunker.appendTwoByteMessage(0xB0, signature); }
  // Ends the message; false when it failed to encode (onPackErr has been called).
  bool end();
  void packMap(const dbtype::Map& m);
  void appendPullOrDiscard(uint8_t signature, int64_t n, const int64_t* qid);
  // Packs BEGIN from its fields, without the cache; false when that failed.
  bool packBeginFields(const beginFields& fields);

  // The last BEGIN written from fields: the fields and the message body they gave.
  struct lastBegin {
    bool valid = false;
    std::vector<std::string> bookmarks;
    std::string db;
    std::string impUser;
    bool readMode = false;
    int64_t timeoutMs = 0;
    std::vector<uint8_t> body;

    bool same(const beginFields& f) const {
      return valid && readMode == f.readMode && timeoutMs == f.timeoutMs && db == f.db &&
             impUser == f.impUser && bookmarks == f.bookmarks;
    }
  };
  lastBegin lastBegin_;
};

}  // namespace orvane::bolt
