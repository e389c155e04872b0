// JSON string literals written directly, for the log lines, the presence messages and the HTTP
// API's answers.
#pragma once

#include <string>
#include <string_view>

namespace util {

// Appends s as a JSON string literal: quotation mark, backslash and control characters escaped
// (\b \f \n \r \t, the others as \u00XX), well-formed UTF-8 kept as it is, and every ill-formed
// part replaced by U+FFFD, so the result is always valid JSON. With escapeHTML, "<", ">" and
// "&" are written \u003c, \u003e and \u0026. The same text as nlohmann::json's dump with
// error_handler_t::replace (plus the HTML escapes).
void AppendJSONString(std::string& out, std::string_view s, bool escapeHTML = false);

// The literal alone.
std::string JSONQuote(std::string_view s, bool escapeHTML = false);

}  // namespace util
