/*
 * Opens a Bolt connection. It writes a 20-byte hello (magic, then four version proposals) and
 * reads the server's 4-byte answer. An answer taken as HTTP is refused, and from here on the
 * socket may be wrapped in a read buffer. A manifest answer (0xFF.1) leads to reading the offered
 * ranges and a capability mask, picking a version with selectProtocol and writing a confirmation.
 * The agreed major picks a factory from the connection classes; the new connection then logs in
 * with Connect, and a failed log-in closes it.
 */
#include "orvane/internal/bolt/handshake.h"

#include <algorithm>
#include <array>

#include "libs/base/format.h"
#include "orvane/internal/bolt/bolt5.h"
#include "orvane/internal/errorutil/errors.h"
#include "orvane/internal/racing/buffered.h"

namespace orvane::bolt {

namespace {

constexpr std::array<uint8_t, 4> kMagic = {0x60, 0x60, 0xB0, 0x17};

// The client's proposals, in the order sent: the invitation to the manifest negotiation, 5.0 to
// 5.8, 4.2 to 4.4, 3.0.
constexpr std::array<protocolVersion, 4> handshakeProposals = {{
    {0xFF, 1, 0},
    {5, 8, 8},
    {4, 4, 2},
    {3, 0, 0},
}};

// What the client accepts in the manifest negotiation, best first.
constexpr std::array<protocolVersion, 4> supportedVersions = {{
    {6, 0, 0},
    {5, 8, 8},
    {4, 4, 2},
    {3, 0, 0},
}};

// A server may offer this many ranges at most; the list is bounded like any outside input.
constexpr uint64_t kMaxOfferedRanges = 1024;

constexpr char kHttpAnswer[] =
    "server responded HTTP. Make sure you are not trying to connect to the http endpoint (HTTP "
    "defaults to port 7474 whereas BOLT defaults to port 7687)";

// Four bytes in wire order as 0X and eight uppercase hex digits.
std::string Hex32(std::span<const uint8_t, 4> bytes) {
  return base::Sprintf("0X%02X%02X%02X%02X", bytes[0], bytes[1], bytes[2], bytes[3]);
}

std::string HexBytes(std::span<const uint8_t> bytes) {
  std::string out = "0X";
  for (uint8_t b : bytes) out += base::Sprintf("%02X", b);
  return out;
}

// 0X, then back in four hexadecimal digits, minor and major in two each.
std::string formatProtocol(const protocolVersion& v) {
  // {5, 8, 8} (major 5, minor 8, back 8) prints as 0X00080805.
  return base::Sprintf("0X%04X%02X%02X", v.back, v.minor, v.major);
}

// Wire order is the struct's reversed after a zero byte: {5, 8, 8} goes out as 00 08 08 05.
std::array<uint8_t, 4> Wire(const protocolVersion& v) { return {0, v.back, v.minor, v.major}; }

// The ranges in a literal notation of the record type.
std::string LiteralList(std::span<const protocolVersion> versions) {
  // Used in the two messages for a failed agreement, over the offered ranges or over the client's
  // own proposals.
  std::string out = "[]bolt.protocolVersion{";
  for (size_t i = 0; i < versions.size(); ++i) {
    if (i > 0) out += ", ";
    out += base::Sprintf("bolt.protocolVersion{major:%#x, minor:%#x, back:%#x}", versions[i].major,
                         versions[i].minor, versions[i].back);
  }
  return out + "}";
}

void TellDialError(const base::Context& ctx, const HandshakeOptions& options,
                   const std::string& server_name, const base::Error& err) {
  // The listener is optional; with none, failures are only returned.
  if (options.listener) options.listener->OnDialError(ctx, server_name, err);
}

struct Agreed {
  int major;
  int minor;
};

base::Result<Agreed> performManifestNegotiation(const base::Context& ctx,
                                                const std::string& server_name,
                                                racing::Conn& stream,
                                                const HandshakeOptions& options,
                                                std::span<const uint8_t, 4> answer) {
  // The listener is told the bare cause, while the caller gets it wrapped with the step that
  // failed.
  auto fail = [&](const char* what, const base::Error& cause) -> base::Error {
    TellDialError(ctx, options, server_name, cause);
    return base::Errorf(what, cause);
  };

  // readProtocolOfferings: the count, then the ranges as they arrive.
  std::vector<uint8_t> count_raw;
  base::Result<uint64_t> count = readVarInt(ctx, stream, count_raw);
  if (!count.ok()) return fail("failed to read manifest protocol count: %w", count.error());
  // Checked before any range is read, so a hostile count cannot make the loop run or the vector
  // grow past 1024 entries.
  if (*count > kMaxOfferedRanges) {
    return fail("failed to read manifest protocol count: %w",
                base::Errorf("server offers %d protocol versions, more than %d", *count,
                             kMaxOfferedRanges));
  }
  std::vector<protocolVersion> offered;
  for (uint64_t i = 0; i < *count; ++i) {
    std::array<uint8_t, 4> range;
    if (base::Error err = racing::ReadFull(ctx, stream, range)) {
      return fail("failed to read manifest protocol version: %w", err);
    }
    // Each range arrives as [ignored, back, minor, major].
    offered.push_back({range[3], range[2], range[1]});
  }

  // readCapabilityMask: the value is not used; its bytes are logged.
  std::vector<uint8_t> mask_raw;
  base::Result<uint64_t> mask = readVarInt(ctx, stream, mask_raw);
  if (!mask.ok()) return fail("failed to read capability mask: %w", mask.error());

  if (options.bolt_logger) {  // logManifestHandshake
    std::string ranges;
    for (const protocolVersion& v : offered) {
      if (!ranges.empty()) ranges += " ";
      ranges += formatProtocol(v);
    }
    options.bolt_logger->LogServerMessage("", "<HANDSHAKE> %s [%d] %s %s", Hex32(answer),
                                          offered.size(), ranges, HexBytes(mask_raw));
  }

  // On no match the server is sent five zero bytes, a zero version and a zero mask. The write's
  // own error is dropped because the negotiation error is returned either way.
  std::optional<protocolVersion> chosen = selectProtocol(offered);
  if (!chosen) {
    base::Error err =
        base::Errorf("none of the server offered Bolt versions are supported (offered: %s)",
                     LiteralList(offered));
    TellDialError(ctx, options, server_name, err);
    const std::array<uint8_t, 5> none = {0, 0, 0, 0, 0};
    (void)stream.Write(ctx, none);
    return err;
  }

  // sendHandshakeConfirmation
  const std::array<uint8_t, 4> confirmation = {0, 0, chosen->minor, chosen->major};
  const std::array<uint8_t, 1> client_mask = {0};
  if (options.bolt_logger) {
    options.bolt_logger->LogClientMessage("", "<HANDSHAKE> %s %s", Hex32(confirmation),
                                          HexBytes(client_mask));
  }
  // Version and mask go out as two writes; the first failure is told to the listener and returned
  // as it is.
  for (std::span<const uint8_t> part :
       {std::span<const uint8_t>(confirmation), std::span<const uint8_t>(client_mask)}) {
    if (base::Error err = stream.Write(ctx, part)) {
      TellDialError(ctx, options, server_name, err);
      return err;
    }
  }
  return Agreed{chosen->major, chosen->minor};
}

}  // namespace

ConnectionClasses ClientConnectionClasses() {
  // No entry for major 3, so with this map a server that settles on 3 gets the unsupported-version
  // error.
  return {{4, &NewBolt4}, {5, &NewBolt5}, {6, &NewBolt6}};
}

// Decodes a little-endian base-128 value, low 7 bits first, a set top bit meaning more follows:
// 0x96 0x01 gives 22 + (1 << 7) = 150. Every byte read is also appended to raw, for logging.
base::Result<uint64_t> readVarInt(const base::Context& ctx, racing::Conn& conn,
                                  std::vector<uint8_t>& raw) {
  constexpr size_t kMaxLength = 10;
  uint64_t value = 0;
  for (size_t i = 0; i < kMaxLength; ++i) {
    std::array<uint8_t, 1> b;
    if (base::Error err = racing::ReadFull(ctx, conn, b)) return err;
    raw.push_back(b[0]);
    if ((b[0] & 0x80) == 0) {
      // The tenth byte lands at bit 63, so only 0 or 1 fits in 64 bits.
      if (i == kMaxLength - 1 && b[0] > 1) return base::New("failed to decode varint");
      return value | (static_cast<uint64_t>(b[0]) << (7 * i));
    }
    value |= static_cast<uint64_t>(b[0] & 0x7F) << (7 * i);
  }
  // Ten bytes all with the top bit set.
  return base::New("varint too long");
}

// Walks the supported versions best first, each from its highest minor down through minor minus
// back. It takes the first offered range of the same major that covers that minor. Offered {5, 4,
// 2} (5.2 to 5.4): 6.0 finds no range, 5.8 to 5.5 are outside it, and 5.4 is chosen as {5, 4, 0}.
std::optional<protocolVersion> selectProtocol(std::span<const protocolVersion> offered) {
  for (const protocolVersion& supported : supportedVersions) {
    for (int v = supported.minor; v >= supported.minor - supported.back; --v) {
      for (const protocolVersion& range : offered) {
        const uint8_t lowest = static_cast<uint8_t>(range.minor - range.back);
        if (range.major == supported.major && v <= range.minor && v >= lowest) {
          return protocolVersion{supported.major, static_cast<uint8_t>(v), 0};
        }
      }
    }
  }
  return std::nullopt;
}

base::Result<std::shared_ptr<internal::db::Connection>> Connect(
    const base::Context& ctx, const std::string& server_name, std::unique_ptr<racing::Conn>& socket,
    const HandshakeOptions& options, const ConnectionClasses& classes) {
  // 4 magic bytes plus the four 4-byte proposals.
  std::array<uint8_t, 20> hello;
  std::copy(kMagic.begin(), kMagic.end(), hello.begin());
  for (size_t i = 0; i < handshakeProposals.size(); ++i) {
    const std::array<uint8_t, 4> wire = Wire(handshakeProposals[i]);
    std::copy(wire.begin(), wire.end(), hello.begin() + 4 + 4 * i);
  }
  if (options.bolt_logger) {
    options.bolt_logger->LogClientMessage("", "<MAGIC> %s", Hex32(kMagic));
    options.bolt_logger->LogClientMessage(
        "", "<HANDSHAKE> %s %s %s %s", Hex32(Wire(handshakeProposals[0])),
        Hex32(Wire(handshakeProposals[1])), Hex32(Wire(handshakeProposals[2])),
        Hex32(Wire(handshakeProposals[3])));
  }

  if (base::Error err = socket->Write(ctx, hello)) {
    TellDialError(ctx, options, server_name, err);
    return err;
  }
  std::array<uint8_t, 4> answer;
  if (base::Error err = racing::ReadFull(ctx, *socket, answer)) {
    TellDialError(ctx, options, server_name, err);
    return err;
  }
  // These two answer bytes are taken as an HTTP server's reply. The UsageError returned here is
  // not told to the listener.
  if (answer[3] == 0x50 && answer[2] == 0x54) {
    return base::Make<errorutil::UsageError>(kHttpAnswer);
  }
  // A plain answer carries major in byte 3 and minor in byte 2; a manifest answer replaces both
  // below.
  int major = answer[3];
  int minor = answer[2];
  // 0xFF.1 echoes the first proposal and means the server wants the manifest negotiation.
  const bool manifest = major == 0xFF && minor == 1;
  if (!manifest && options.bolt_logger) {
    options.bolt_logger->LogServerMessage("", "<HANDSHAKE> %s", Hex32(answer));
  }

  // The answer came straight from the socket; the buffer serves everything after it.
  if (options.read_buffer_size >= 1) {
    // Sizes 1 to 15 are raised to 16; zero or less leaves the socket unbuffered.
    socket = racing::NewBufferedConn(std::move(socket),
                                     static_cast<size_t>(std::max(options.read_buffer_size, 16)));
  }
  if (manifest) {
    base::Result<Agreed> agreed =
        performManifestNegotiation(ctx, server_name, *socket, options, answer);
    if (!agreed.ok()) return agreed.error();
    major = agreed->major;
    minor = agreed->minor;
  }

  // A zero major means the server accepted none of the proposals.
  if (major == 0) {
    return base::Errorf("server did not accept any of the requested Bolt versions (%s)",
                        LiteralList(handshakeProposals));
  }
  auto cls = classes.find(major);
  // A major missing from the map and a null factory in it give the same UsageError.
  if (cls == classes.end() || !cls->second) {
    return base::Make<errorutil::UsageError>(
        base::Sprintf("server responded with unsupported version %d.%d", major, minor));
  }
  std::shared_ptr<internal::db::Connection> conn = cls->second(
      server_name, std::move(socket), options.listener, options.logger, options.bolt_logger);
  // Only the minor is passed on, since the major already chose the class.
  if (base::Error err = conn->Connect(ctx, minor, options.auth, options.user_agent,
                                      options.routing_context, options.notification_config)) {
    conn->Close(ctx);
    return err;
  }
  return conn;
}

}  // namespace orvane::bolt
