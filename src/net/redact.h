// RedactURL: a URL as it may appear in an error text or a log record.
//
// Subscription and panel URLs carry the user's token in their query
// (".../subscribe?token=…"), sometimes in a path segment, and a relay or
// proxy URL may carry "user:password@". Whoever builds a text from a URL that
// can reach a log, the page or a report passes it through here first. Works
// on any text, parsable or not (a URL that failed to parse is still
// redacted); the scheme, host, port and ordinary path stay, so the text still
// says where the request went.
#pragma once

#include <string>
#include <string_view>

namespace velquora::net {

// What stands in for a hidden value.
inline constexpr std::string_view kRedacted = "<凭据>";

// The URL with its user info, the values of its query parameters that name
// a credential (token, key, secret, password, auth, sign, session, …) or look
// like one (16 or more letters and digits with a digit among them), and path
// segments that look like one, each replaced by kRedacted.
std::string RedactURL(std::string_view url);

}  // namespace velquora::net
