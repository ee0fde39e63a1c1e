#include "orvane/internal/bolt/dechunker.h"

#include <algorithm>

#include "libs/base/format.h"
#include "orvane/db/errors.h"
#include "orvane/internal/errorutil/errors.h"
#include "orvane/internal/errorutil/functions.h"

namespace orvane::bolt {

namespace {

template <typename T>
bool IsKind(const base::Error& err) {
  return dynamic_cast<const T*>(err.get()) != nullptr;
}

bool ReportsTimeout(const base::Error& err) {
  if (err == base::DeadlineExceeded()) return true;
  const auto* t = dynamic_cast<const errorutil::TimeoutReporter*>(err.get());
  return t != nullptr && t->Timeout();
}

}  // namespace

base::Result<std::span<const uint8_t>> dechunkMessage(const base::Context& ctx, racing::Conn& conn,
                                                      std::vector<uint8_t>& buf,
                                                      std::chrono::nanoseconds read_timeout,
                                                      size_t max_message) {
  auto limit = [read_timeout] {
    return read_timeout.count() < 0 ? racing::kNoLimit : base::Clock::now() + read_timeout;
  };
  // Every chunk is followed by the next chunk's header (the zero-size one ends the message), so a
  // chunk's body and that header are read in one call.
  uint8_t header[2];
  if (base::Error err = racing::ReadFull(ctx, conn, header, limit())) {
    return processReadError(err, ctx, read_timeout);
  }
  size_t off = 0;
  for (;;) {
    const size_t size = size_t{header[0]} << 8 | header[1];
    if (size == 0) {
      if (off > 0) return std::span<const uint8_t>(buf.data(), off);
      // A keep-alive between messages.
      if (base::Error err = racing::ReadFull(ctx, conn, header, limit())) {
        return processReadError(err, ctx, read_timeout);
      }
      continue;
    }
    if (off + size > max_message) {
      return base::Error(base::Make<db::ProtocolError>(
          "", "", base::Sprintf("message exceeds the limit of %d bytes", max_message)));
    }
    if (off + size + sizeof header > buf.size()) {
      // Never more than the largest message needs, so the limit bounds the buffer too.
      std::vector<uint8_t> grown(
          std::min(std::max(off + size + 4096, 2 * buf.size()), max_message + 4096));
      std::copy_n(buf.begin(), off, grown.begin());
      buf.swap(grown);
    }
    if (base::Error err = racing::ReadFull(
            ctx, conn, std::span<uint8_t>(buf.data() + off, size + sizeof header), limit())) {
      return processReadError(err, ctx, read_timeout);
    }
    off += size;
    std::copy_n(buf.data() + off, sizeof header, header);
  }
}

base::Error processReadError(const base::Error& err, const base::Context& ctx,
                             std::chrono::nanoseconds read_timeout) {
  if (ReportsTimeout(err))
    return base::Make<errorutil::ConnectionReadTimeout>(ctx, read_timeout, err);
  if (err == base::Canceled()) return base::Make<errorutil::ConnectionReadCanceled>(err);
  return err;
}

base::Error processWriteError(const base::Error& err, const base::Context& ctx) {
  if (ReportsTimeout(err)) return base::Make<errorutil::ConnectionWriteTimeout>(ctx, err);
  if (err == base::Canceled()) return base::Make<errorutil::ConnectionWriteCanceled>(err);
  return err;
}

base::Error handleTerminatedContextError(const base::Error& err, racing::Conn& conn) {
  if (!IsKind<errorutil::ConnectionWriteCanceled>(err) &&
      !IsKind<errorutil::ConnectionWriteTimeout>(err) &&
      !IsKind<errorutil::ConnectionReadTimeout>(err) &&
      !IsKind<errorutil::ConnectionReadCanceled>(err)) {
    return {};
  }
  if (base::Error close_err = conn.Close()) return errorutil::CombineErrors(err, close_err);
  return {};
}

}  // namespace orvane::bolt
