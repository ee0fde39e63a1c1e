// The structure signatures of Bolt's request and response messages, shared by the client's
// encoder and decoder and by the server side.
//
// Constants only; any thread.
#pragma once

#include <cstdint>

namespace orvane::packstream {

// Requests.
inline constexpr uint8_t msgHello = 0x01;
inline constexpr uint8_t msgGoodbye = 0x02;
inline constexpr uint8_t msgReset = 0x0F;
inline constexpr uint8_t msgRun = 0x10;
inline constexpr uint8_t msgBegin = 0x11;
inline constexpr uint8_t msgCommit = 0x12;
inline constexpr uint8_t msgRollback = 0x13;
inline constexpr uint8_t msgDiscardN = 0x2F;
inline constexpr uint8_t msgPullN = 0x3F;
inline constexpr uint8_t msgPullAll = 0x3F;
inline constexpr uint8_t msgTelemetry = 0x54;
inline constexpr uint8_t msgRoute = 0x66;
inline constexpr uint8_t msgLogon = 0x6A;
inline constexpr uint8_t msgLogoff = 0x6B;

// Responses.
inline constexpr uint8_t msgSuccess = 0x70;
inline constexpr uint8_t msgRecord = 0x71;
inline constexpr uint8_t msgIgnored = 0x7E;
inline constexpr uint8_t msgFailure = 0x7F;

}  // namespace orvane::packstream
