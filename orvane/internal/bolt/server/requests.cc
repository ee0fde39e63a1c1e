/*
 * Decodes one Bolt request message from PackStream bytes into a Request, reading its fields as the
 * struct's tag requires. DecodeRequest reads the struct header and checks the field count for that
 * tag. It then hands each field to a Decoder method. When a field has the wrong kind, the Decoder
 * still reads past it, so the unpacker stays aligned, and it keeps only the first problem. After
 * the switch, an unpacker error outranks a value-reading error, which outranks a field problem.
 * Bytes left over fail the message.
 */
#include "orvane/internal/bolt/server/requests.h"

#include "libs/base/format.h"

namespace orvane::bolt::server {
namespace {

using packstream::Unpacker;

// Reads the fields of one request; the first problem is kept and reported once at the end.
class Decoder {
 public:
  // reader_ is built from u_ and the address of value_err_. Both are declared before it, so both
  // are constructed first. Reset then points the unpacker at the message.
  Decoder(std::span<const uint8_t> message, packstream::ValueRules rules, Bookmarks bookmarks)
      : reader_(u_, rules, &value_err_), bookmarks_(bookmarks) {
    u_.Reset(message);
  }

  Unpacker& u() { return u_; }
  packstream::ValueReader& reader() { return reader_; }

  // Only the first failure is kept. For HELLO with an integer, Map records "HELLO: expected a
  // map", and later calls leave that in place.
  void Fail(base::Error err) {
    if (!problem_) problem_ = std::move(err);
  }
  bool Failed() const { return problem_ || u_.Err() || value_err_; }
  // An unpacker error is reported first, then the ValueReader's, then the first field problem. The
  // Failures test expects "IO error" for a cut-short HELLO map rather than any field message.
  base::Error Problem() const {
    if (u_.Err()) return u_.Err();
    if (value_err_) return value_err_;
    return problem_;
  }

  // On a value that is not a map, reader_ still reads it, so the unpacker moves past it before the
  // failure is recorded with message as its prefix.
  void Map(const char* message, dbtype::Map* out) {
    u_.Next();
    if (u_.Curr() == packstream::PackedMap) {
      *out = reader_.ReadMap();
    } else {
      reader_.Read();
      Fail(base::Errorf("%s: expected a map", message));
    }
  }
  // A BEGIN or RUN extra map, read as Map reads one, except that with Bookmarks::kSkipped its
  // "bookmarks" are read over without being built.
  void Extra(const char* message, dbtype::Map* out) {
    // With Bookmarks::kKept the whole map is built, bookmarks included, exactly as Map builds it.
    if (bookmarks_ == Bookmarks::kKept) return Map(message, out);
    u_.Next();
    if (u_.Curr() != packstream::PackedMap) {
      reader_.Read();
      return Fail(base::Errorf("%s: expected a map", message));
    }
    // Entries are read one at a time instead of by ReadMap, so the "bookmarks" value can be passed
    // over. The loop stops at the first failure and leaves the rest unread; DecodeRequest returns
    // that failure before its leftover-bytes check.
    const uint32_t n = u_.Count(2);
    for (uint32_t i = 0; i < n && !Failed(); ++i) {
      u_.Next();
      // Keys must be texts. A non-text key fails at once, without its value being read.
      if (u_.Curr() != packstream::PackedStr) {
        return Fail(base::Errorf("Map key of packstream value type %d is not a string",
                                 static_cast<int64_t>(u_.Curr())));
      }
      const std::string_view key = u_.StringView();
      if (key == "bookmarks") {
        SkipBookmarks();
      } else {
        // If a key repeats, insert_or_assign overwrites, so the last value is the one kept.
        out->insert_or_assign(out->end(), std::string(key), reader_.ReadNext());
      }
    }
  }
  void String(const char* message, std::string* out) {
    u_.Next();
    if (u_.Curr() == packstream::PackedStr) {
      *out = u_.String();
    } else {
      reader_.Read();
      Fail(base::Errorf("%s: expected a string", message));
    }
  }
  void Int(const char* message, int64_t* out) {
    u_.Next();
    if (u_.Curr() == packstream::PackedInt) {
      *out = u_.Int();
    } else {
      reader_.Read();
      Fail(base::Errorf("%s: expected an integer", message));
    }
  }
  // Reads over a value, usually a list of texts, building nothing for the texts.
  void SkipBookmarks() {
    // A value that is not a list is read and dropped without failing; the test with a single text
    // for bookmarks decodes. Within a list, text items are only viewed, and other items are read
    // through reader_ and dropped.
    u_.Next();
    if (u_.Curr() != packstream::PackedArray) {
      reader_.Read();
      return;
    }
    const uint32_t n = u_.Count(1);
    // The loop stops on an unpacker error only. A ValueReader error is caught by the !Failed()
    // condition in Extra's loop.
    for (uint32_t i = 0; i < n && !u_.Err(); ++i) {
      u_.Next();
      if (u_.Curr() == packstream::PackedStr) {
        u_.StringView();
      } else {
        reader_.Read();
      }
    }
  }
  void Strings(const char* message, std::vector<std::string>* out) {
    // The whole value is built before it is checked. If a later item is not a text, the texts
    // before it stay in *out.
    dbtype::Value v = reader_.ReadNext();
    const dbtype::List* l = v.Get<dbtype::List>();
    if (l == nullptr) return Fail(base::Errorf("%s: expected a list of strings", message));
    for (const dbtype::Value& e : *l) {
      const std::string* s = e.Get<std::string>();
      if (s == nullptr) return Fail(base::Errorf("%s: expected a list of strings", message));
      out->push_back(*s);
    }
  }

 private:
  Unpacker u_;
  base::Error value_err_;
  packstream::ValueReader reader_;
  base::Error problem_;
  const Bookmarks bookmarks_;
};

// On a mismatch the fields are left unread, and the problem names the message. For example, HELLO
// with 0 fields gives "HELLO: expected 1 fields but got 0".
bool FieldsAre(Decoder& d, const Request& req, uint32_t got, uint32_t want) {
  if (got == want) return true;
  d.Fail(base::Errorf("%s: expected %d fields but got %d", req.Name(), want, got));
  return false;
}

}  // namespace

// PULL and DISCARD share a name whether or not they carry a map.
const char* Request::Name() const {
  switch (signature) {
    case packstream::msgHello:
      return "HELLO";
    case packstream::msgGoodbye:
      return "GOODBYE";
    case packstream::msgReset:
      return "RESET";
    case packstream::msgRun:
      return "RUN";
    case packstream::msgBegin:
      return "BEGIN";
    case packstream::msgCommit:
      return "COMMIT";
    case packstream::msgRollback:
      return "ROLLBACK";
    case packstream::msgDiscardN:
      return "DISCARD";
    case packstream::msgPullN:
      return "PULL";
    case packstream::msgTelemetry:
      return "TELEMETRY";
    case packstream::msgRoute:
      return "ROUTE";
    case packstream::msgLogon:
      return "LOGON";
    case packstream::msgLogoff:
      return "LOGOFF";
    default:
      return "UNKNOWN";
  }
}

// Every field returns to its default, so a reused Request matches a fresh one. PULL and DISCARD
// without a map rely on n and qid being -1 again.
void Request::Clear() {
  signature = 0;
  extra.clear();
  query.clear();
  parameters.clear();
  n = -1;
  qid = -1;
  api = 0;
  routing.clear();
  bookmarks.clear();
  database.reset();
  route_v43 = false;
}

// Decodes into a new Request with bookmarks kept, and returns it or the failure.
base::Result<Request> DecodeRequest(std::span<const uint8_t> message,
                                    packstream::ValueRules rules) {
  Request req;
  KIV_RETURN_IF_ERROR(DecodeRequest(message, rules, Bookmarks::kKept, &req));
  return req;
}

base::Error DecodeRequest(std::span<const uint8_t> message, packstream::ValueRules rules,
                          Bookmarks bookmarks, Request* out) {
  Request& req = *out;
  // Only the fields of the decoded message are written below, so everything else must be cleared
  // first.
  req.Clear();
  Decoder d(message, rules, bookmarks);
  Unpacker& u = d.u();
  u.Next();
  // Anything but a struct fails at once; the Failures test shows this for an empty message too.
  if (u.Curr() != packstream::PackedStruct) return base::New("expected struct");
  // Len is the declared field count, which FieldsAre checks for each message. StructTag is the
  // signature that the switch dispatches on.
  const uint32_t fields = u.Len();
  req.signature = u.StructTag();
  switch (req.signature) {
    case packstream::msgHello:
    case packstream::msgLogon:
      if (FieldsAre(d, req, fields, 1)) d.Map(req.Name(), &req.extra);
      break;
    case packstream::msgBegin:
      if (FieldsAre(d, req, fields, 1)) d.Extra(req.Name(), &req.extra);
      break;
    case packstream::msgGoodbye:
    case packstream::msgReset:
    case packstream::msgCommit:
    case packstream::msgRollback:
    case packstream::msgLogoff:
      // These take no fields. A count mismatch is only recorded here and is returned after the
      // switch.
      FieldsAre(d, req, fields, 0);
      break;
    case packstream::msgRun:
      // The three fields are read in order. After a failed one, the later reads still run, and
      // only the first problem is reported.
      if (FieldsAre(d, req, fields, 3)) {
        d.String("RUN", &req.query);
        d.Map("RUN", &req.parameters);
        d.Extra("RUN", &req.extra);
      }
      break;
    case packstream::msgPullN:
    case packstream::msgDiscardN:
      // Without a map (PULL_ALL and DISCARD_ALL) everything is meant.
      if (fields == 0) break;
      if (FieldsAre(d, req, fields, 1)) {
        dbtype::Map m;
        d.Map(req.Name(), &m);
        // Both keys are optional, and other keys are ignored. {n: 1000, qid: 7} sets n to 1000 and
        // qid to 7. A missing qid stays -1 from Clear. A text for n fails with "PULL: expected an
        // integer "n"".
        for (auto [key, out] : {std::pair{"n", &req.n}, std::pair{"qid", &req.qid}}) {
          auto it = m.find(key);
          if (it == m.end()) continue;
          if (const int64_t* i = it->second.Get<int64_t>()) {
            *out = *i;
          } else {
            d.Fail(base::Errorf("%s: expected an integer %q", req.Name(), key));
          }
        }
      }
      break;
    case packstream::msgTelemetry:
      if (FieldsAre(d, req, fields, 1)) d.Int("TELEMETRY", &req.api);
      break;
    case packstream::msgRoute:
      if (FieldsAre(d, req, fields, 3)) {
        d.Map("ROUTE", &req.routing);
        d.Strings("ROUTE", &req.bookmarks);
        // The third field tells the forms apart. A map is the 4.4 extra. A text or null is the 4.3
        // database, and null leaves database empty.
        u.Next();
        if (u.Curr() == packstream::PackedMap) {
          req.extra = d.reader().ReadMap();
        } else if (u.Curr() == packstream::PackedStr) {
          req.route_v43 = true;
          req.database = u.String();
        } else if (u.Curr() == packstream::PackedNil) {
          req.route_v43 = true;
        } else {
          d.reader().Read();
          d.Fail(base::New("ROUTE: expected a map, a string or null"));
        }
      }
      break;
    default:
      // An unknown tag fails at once, before its fields are read, with the tag in hex.
      return base::Errorf("unknown request message 0x%02X", req.signature);
  }
  if (d.Failed()) return d.Problem();
  // Every byte must be consumed. For example, RESET followed by one extra byte gives "RESET: 1
  // unexpected bytes after the message".
  if (u.Remaining() != 0) {
    return base::Errorf("%s: %d unexpected bytes after the message", req.Name(), u.Remaining());
  }
  return base::Error();
}

}  // namespace orvane::bolt::server
