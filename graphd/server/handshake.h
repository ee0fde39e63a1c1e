// The server side of the Bolt handshake: reads the 20-byte preamble (magic 60 60 B0 17 and four
// version ranges), and agrees on a protocol version no higher than the configured maximum.
//
// When the client invites the manifest negotiation (range 00 00 01 FF) and 6.0 may be offered, the
// server answers 00 00 01 FF, offers 6.0 and 5.0-5.8 with an empty capability mask, and reads the
// client's choice; otherwise it answers the highest version up to the maximum (5.8 to 5.0, then
// 4.4, 4.3, 4.2 and 3.0) that one of the client's ranges covers, or 00 00 00 00 when none fits.
//
// Thread safety: Negotiate runs on the connection's own thread.
#pragma once

#include <cstdint>

#include "graphd/server/socket.h"
#include "libs/base/result.h"

namespace graphd::server {

struct BoltVersion {
  int major = 0;
  int minor = 0;
  friend bool operator<=(BoltVersion a, BoltVersion b) {
    return a.major < b.major || (a.major == b.major && a.minor <= b.minor);
  }
  friend bool operator==(BoltVersion a, BoltVersion b) = default;
};

// Reads the handshake's unsigned varint (7-bit groups, least significant first, at most 10 bytes).
base::Result<uint64_t> ReadVarint(Socket& socket);

// Parses a served version ("5.8", "6.0", "4.4", "3.0"); fails on anything else.
base::Result<BoltVersion> ParseBoltVersion(const std::string& text);

// Runs the handshake on a fresh socket. Fails when the preamble is wrong, no version fits (after
// telling the client so), or the socket fails.
base::Result<BoltVersion> Negotiate(Socket& socket, BoltVersion max_version);

}  // namespace graphd::server
