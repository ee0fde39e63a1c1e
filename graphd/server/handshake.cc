/*
 * Carries out the server's half of the Bolt version handshake. Negotiate reads the 20-byte
 * preamble, turns its four entries into Ranges or notes the manifest invitation, then either runs
 * the manifest exchange or answers the best kServed version the ranges cover. ParseBoltVersion
 * checks configured versions against the same list.
 */
#include "graphd/server/handshake.h"

#include <array>
#include <cstring>
#include <vector>

#include "libs/base/format.h"
#include "libs/base/strconv.h"

namespace graphd::server {
namespace {

constexpr uint8_t kMagic[4] = {0x60, 0x60, 0xB0, 0x17};

// The versions this server speaks, best first.
constexpr std::array<BoltVersion, 14> kServed = {{{6, 0},
                                                  {5, 8},
                                                  {5, 7},
                                                  {5, 6},
                                                  {5, 5},
                                                  {5, 4},
                                                  {5, 3},
                                                  {5, 2},
                                                  {5, 1},
                                                  {5, 0},
                                                  {4, 4},
                                                  {4, 3},
                                                  {4, 2},
                                                  {3, 0}}};

// One client proposal, covering major.(minor - back) to major.minor; e.g. the entry 00 08 08 05
// gives major 5, minor 8, back 8, so 5.0 to 5.8.
struct Range {
  int major, minor, back;
  bool Covers(BoltVersion v) const {
    return v.major == major && v.minor <= minor && v.minor >= minor - back;
  }
};

}  // namespace

base::Result<uint64_t> ReadVarint(Socket& socket) {
  uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    uint8_t b;
    KIV_RETURN_IF_ERROR(socket.ReadFull(&b, 1));
    // Each byte adds its low seven bits at the next 7-bit place; e.g. AC 02 gives 0x2C + (2 << 7)
    // = 44 + 256 = 300.
    value |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return value;
  }
  return base::New("varint too long");
}

base::Result<BoltVersion> ParseBoltVersion(const std::string& text) {
  const size_t dot = text.find('.');
  auto major = base::ParseInt(text.substr(0, dot));
  // Without a dot the whole text is the major and the minor is 0, so "6" reads as 6.0.
  auto minor = dot == std::string::npos ? std::optional<int64_t>(0)
                                        : base::ParseInt(text.substr(dot + 1));
  if (!major || !minor) return base::Errorf("invalid Bolt version %q", text);
  BoltVersion v{static_cast<int>(*major), static_cast<int>(*minor)};
  for (BoltVersion served : kServed) {
    if (served == v) return v;
  }
  return base::Errorf("unsupported Bolt version %q", text);
}

base::Result<BoltVersion> Negotiate(Socket& socket, BoltVersion max_version) {
  uint8_t preamble[20];
  KIV_RETURN_IF_ERROR(socket.ReadFull(preamble, sizeof preamble));
  if (std::memcmp(preamble, kMagic, 4) != 0) return base::New("bad Bolt magic preamble");
  std::vector<Range> proposals;
  bool manifest_invited = false;
  for (int i = 0; i < 4; ++i) {
    const uint8_t* p = preamble + 4 + 4 * i;
    // The entry's last byte is the major, the one before it the minor and p[1] the reach back; 00
    // 00 01 FF is the invitation, not a range.
    if (p[3] == 0xFF && p[2] == 0x01) {
      manifest_invited = true;
      continue;
    }
    proposals.push_back(Range{p[3], p[2], p[1]});
  }

  // The manifest path needs both the invitation and a maximum of at least 6.0; otherwise an
  // inviting client still gets the direct answer.
  if (manifest_invited && BoltVersion{6, 0} <= max_version) {
    // Offer 6.0 and 5.0-5.8 with an empty capability mask.
    std::vector<uint8_t> offer = {0x00, 0x00, 0x01, 0xFF};
    std::vector<std::array<uint8_t, 4>> ranges = {{0x00, 0x00, 0x00, 0x06},
                                                  {0x00, 0x08, 0x08, 0x05}};
    offer.push_back(static_cast<uint8_t>(ranges.size()));
    for (const auto& r : ranges) offer.insert(offer.end(), r.begin(), r.end());
    offer.push_back(0x00);
    KIV_RETURN_IF_ERROR(socket.WriteAll(offer.data(), offer.size()));
    uint8_t choice[4];
    KIV_RETURN_IF_ERROR(socket.ReadFull(choice, sizeof choice));
    KIV_ASSIGN_OR_RETURN(uint64_t mask, ReadVarint(socket));
    (void)mask;  // no capabilities are defined yet
    BoltVersion chosen{choice[3], choice[2]};
    if (chosen.major == 0) return base::New("client accepted none of the offered Bolt versions");
    const bool offered = chosen == BoltVersion{6, 0} ||
                         (chosen.major == 5 && chosen.minor <= 8);
    if (!offered) return base::Errorf("client chose unoffered Bolt version %d.%d", chosen.major,
                                      chosen.minor);
    return chosen;
  }

  for (BoltVersion v : kServed) {
    // 6.x is reached only through the manifest, and versions above the maximum are skipped, so the
    // first kServed entry any range covers is the best fit; e.g. with maximum 5.4 and range
    // 5.0-5.8, 5.4 is answered.
    if (v.major == 6 || !(v <= max_version)) continue;
    for (const Range& r : proposals) {
      if (r.Covers(v)) {
        const uint8_t answer[4] = {0, 0, static_cast<uint8_t>(v.minor),
                                   static_cast<uint8_t>(v.major)};
        KIV_RETURN_IF_ERROR(socket.WriteAll(answer, sizeof answer));
        return v;
      }
    }
  }
  // Four zero bytes tell the client nothing fits; the result is the same error whether or not this
  // write succeeds.
  const uint8_t none[4] = {0, 0, 0, 0};
  (void)socket.WriteAll(none, sizeof none);
  return base::New("no common Bolt version");
}

}  // namespace graphd::server
