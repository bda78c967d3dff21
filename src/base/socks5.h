// The SOCKS version 5 wire constants (RFC 1928, and RFC 1929 for the
// user-name/password sub-negotiation), for both sides of the protocol: the
// DNS relay probe and the stand-in core's outbound dialer speak it as a
// client, the sandbox's relays and the stand-in core's mixed port as a
// server. Only the values; each side keeps its own reading and writing.
#pragma once

#include <cstdint>

namespace velquora::base::socks5 {

inline constexpr uint8_t kVersion = 0x05;

// Authentication methods offered by the client and chosen by the server.
inline constexpr uint8_t kMethodNone = 0x00;
inline constexpr uint8_t kMethodUserPass = 0x02;
inline constexpr uint8_t kMethodRejected = 0xFF;  // "no acceptable methods"

// The user-name/password sub-negotiation has a version of its own; its
// status is 0 for success, anything else for failure.
inline constexpr uint8_t kUserPassVersion = 0x01;
inline constexpr uint8_t kUserPassSucceeded = 0x00;
inline constexpr uint8_t kUserPassFailed = 0x01;

inline constexpr uint8_t kCmdConnect = 0x01;

// Address types of a request and a reply.
inline constexpr uint8_t kAtypIPv4 = 0x01;
inline constexpr uint8_t kAtypDomain = 0x03;
inline constexpr uint8_t kAtypIPv6 = 0x04;

// Reply codes.
inline constexpr uint8_t kReplySucceeded = 0x00;
inline constexpr uint8_t kReplyHostUnreachable = 0x04;
inline constexpr uint8_t kReplyCommandNotSupported = 0x07;
inline constexpr uint8_t kReplyAddressNotSupported = 0x08;

}  // namespace velquora::base::socks5
