// Settings: the command-line options of the option set "hadu-server", the JSON configuration
// file that replaces them and the completion rules of check().
#include "config/config.h"

#include "util/file.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>
#include <string_view>

namespace config {

namespace {

// --- option values ------------------------------------------------------------------------

// 1, t, T, true, TRUE, True / 0, f, F, false, FALSE, False.
std::optional<bool> parseBool(std::string_view s) {
  // Only these exact spellings count: "tRUE" or "yes" gives no value, which parseCommandLine turns
  // into a usage error.
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"})
    if (s == t) return true;
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"})
    if (s == f) return false;
  return std::nullopt;
}

// A signed integer whose base comes from its prefix: 0x hexadecimal, 0b binary, 0o or a leading
// 0 octal, otherwise decimal. The error is the reason.
util::Result<std::int64_t> parseInt(std::string_view s) {
  // The sign is taken off before the base prefix is looked at, so "-0x10" is read as hexadecimal
  // 10 and then negated to -16.
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  unsigned base = 10;
  if (s.size() >= 2 && s[0] == '0') {
    // Setting bit 0x20 folds an ASCII letter to lower case, so "0X1F" and "0x1F" both give 31.
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else if (p == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (p == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else {
      // Only the leading 0 is dropped here: "017" gives 15, and "08" fails further down because 8
      // is no octal digit. A lone "0" is too short for this block and stays decimal.
      base = 8;
      s.remove_prefix(1);
    }
  }
  // Reached with nothing left for "", for a bare sign and for a bare prefix such as "0x"; without
  // this test they would all be read as 0.
  if (s.empty()) return util::Error("invalid syntax");
  // Accumulate the magnitude as unsigned so that the most negative value fits.
  std::uint64_t v = 0;
  // The largest magnitude allowed: 9223372036854775807 for a positive number and one more for a
  // negative one.
  const std::uint64_t limit = neg ? std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1
                                  : std::uint64_t(std::numeric_limits<std::int64_t>::max());
  bool overflow = false;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
      // Letters count from 10 whatever the base is; the comparison with base below then refuses
      // those that do not belong, such as the "a" in "12a".
      d = static_cast<unsigned>((c | 0x20) - 'a' + 10);
    } else {
      return util::Error("invalid syntax");
    }
    if (d >= base) return util::Error("invalid syntax");
    // Tests v * base + d <= limit without computing a product that could wrap. With v =
    // 922337203685477580 in decimal, a further 7 just fits the positive limit and an 8 does not.
    // Overflow is only noted, and the loop goes on, so that a bad character later in the text is
    // still reported as invalid syntax instead of out of range.
    if (v > (limit - d) / base) overflow = true;
    if (!overflow) v = v * base + d;
  }
  if (overflow) return util::Error("value out of range");
  // The magnitude 2^63 has no positive counterpart in int64_t, so it cannot be cast and then
  // negated like the others; it maps straight to the minimum.
  if (neg) return v == limit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(v);
  return static_cast<std::int64_t>(v);
}

// How an option takes its value: a Bool stands alone or is followed by "=", while Int and Text
// need a value, either after "=" or as the next argument.
enum class Kind { Bool, Int, Text };

// A row of the table that parseCommandLine searches. The name is without its dashes. A new option
// needs a row here and a branch in assign(), which ignores names it does not know.
struct Option {
  std::string_view name;
  Kind kind;
};

// Every name of the option set. Names of one row in the table of options share a value.
constexpr Option options[] = {
    {"h", Kind::Bool},
    {"help", Kind::Bool},
    {"w", Kind::Int},
    {"worker", Kind::Int},
    {"httpport", Kind::Text},
    {"hp", Kind::Text},
    {"port", Kind::Text},
    {"p", Kind::Text},
    {"host", Kind::Text},
    {"ws", Kind::Text},
    {"wsport", Kind::Text},
    {"wsp", Kind::Text},
    {"wspath", Kind::Text},
    {"config", Kind::Text},
    {"c", Kind::Text},
    {"debug", Kind::Bool},
    {"d", Kind::Bool},
    {"D", Kind::Bool},
    {"v", Kind::Bool},
    {"version", Kind::Bool},
    {"cluster", Kind::Text},
    {"cluster-node", Kind::Text},
    {"cluster-replicas", Kind::Int},
};

// "a,b,c" as a list, without empty items.
std::vector<std::string> splitList(const std::string& t) {
  // Each pass takes the text up to the next comma, or up to the end, and stores it only if it is
  // not empty: "a,,b," gives "a" and "b", and "" gives an empty list. Spaces are kept as part of
  // an item.
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= t.size()) {
    std::size_t end = t.find(',', start);
    if (end == std::string::npos) end = t.size();
    if (end > start) out.push_back(t.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Stores a parsed value into the field that the option name is bound to.
void assign(CommandLine& cl, std::string_view name, bool b, std::int64_t i, const std::string& t) {
  // Only the argument that fits the option's kind holds a value; the caller fills the others with
  // placeholders. Names sharing a field overwrite each other, so the last one on the command line
  // wins. The replica count is clamped before it is narrowed to int: 4294967299 would otherwise
  // wrap to a plausible 3, whereas 1000 is refused later by check().
  Config& c = cl.cfg;
  if (name == "h" || name == "help") cl.help = b;
  else if (name == "v" || name == "version") cl.version = b;
  else if (name == "w" || name == "worker") c.Worker = i;
  else if (name == "httpport" || name == "hp") c.HttpPort = t;
  else if (name == "port" || name == "p") c.Port = t;
  else if (name == "host") c.Host = t;
  else if (name == "ws" || name == "wsport") c.WsPort = t;
  else if (name == "wsp" || name == "wspath") c.WsPath = t;
  else if (name == "config" || name == "c") cl.configFile = t;
  else if (name == "debug" || name == "d") c.Debug = b;
  else if (name == "D") cl.debugGiven = true;
  else if (name == "cluster") c.cluster.servers = splitList(t);
  else if (name == "cluster-node") c.cluster.node = t;
  else if (name == "cluster-replicas") c.cluster.replicas = static_cast<int>(std::clamp<std::int64_t>(i, -1, 1000));
}

// --- configuration file -------------------------------------------------------------------

using ojson = nlohmann::ordered_json;

// Compares setting names without regard to ASCII case; all other bytes must be equal. "port" and
// "Port" are thus two keys of the JSON object that fill the same field, and as ordered_json keeps
// the order of the text, the later one wins.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Names a value's type for error texts. Signed, unsigned and floating-point values have separate
// types in the library and all end in the default branch as "number".
const char* jsonKind(const ojson& v) {
  switch (v.type()) {
    case ojson::value_t::null: return "null";
    case ojson::value_t::boolean: return "bool";
    case ojson::value_t::string: return "string";
    case ojson::value_t::array: return "array";
    case ojson::value_t::object: return "object";
    default: return "number";
  }
}

// v is the offending value and key the name shown to the user, dotted for nested settings, as in
// "tlsInfo.verify".
util::Error typeError(const ojson& v, std::string_view key, std::string_view want) {
  return util::Error("cannot unmarshal " + std::string(jsonKind(v)) + " into field \"" + std::string(key) +
                     "\" of type " + std::string(want));
}

// A JSON null leaves a field as it is, as for any absent key.
util::Error decodeText(const ojson& v, std::string_view key, std::string& out) {
  if (v.is_null()) return {};
  // The type is tested before get(), which throws on a mismatch. The decoders run outside the try
  // block of parseConfigJSON, so such an exception would not become an error result there.
  if (!v.is_string()) return typeError(v, key, "string");
  out = v.get<std::string>();
  return {};
}

// An array of texts.
util::Error decodeTextList(const ojson& v, std::string_view key, std::vector<std::string>& out) {
  if (v.is_null()) return {};
  if (!v.is_array()) return typeError(v, key, "[]string");
  // The items are gathered in a local list and moved out only once all of them have passed, so a
  // bad item leaves the setting as it was. A null for the whole list is accepted, but a null
  // inside it is an error; an empty array empties the setting.
  std::vector<std::string> list;
  for (const auto& x : v) {
    if (!x.is_string()) return typeError(x, key, "string");
    list.push_back(x.get<std::string>());
  }
  out = std::move(list);
  return {};
}

util::Error decodeBool(const ojson& v, std::string_view key, bool& out) {
  if (v.is_null()) return {};
  // Nothing is converted: 0, 1 and "true" are refused, unlike the values of boolean options on the
  // command line.
  if (!v.is_boolean()) return typeError(v, key, "bool");
  out = v.get<bool>();
  return {};
}

// An integer literal within [lo, hi]; fractions and exponents are refused.
util::Error decodeInt(const ojson& v, std::string_view key, std::int64_t lo, std::int64_t hi, std::int64_t& out) {
  if (v.is_null()) return {};
  // The unsigned case comes first because is_number_integer() is true for it as well. The value is
  // compared with hi before the cast, so that 9223372036854775808 is refused rather than turning
  // negative. This relies on hi not being negative.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(hi))
      return util::Error("value out of range for field \"" + std::string(key) + "\"");
    out = static_cast<std::int64_t>(u);
  } else if (v.is_number_integer()) {
    // The parser stores integers without a minus sign as unsigned, so the negative ones arrive
    // here.
    out = v.get<std::int64_t>();
  } else {
    // Both 1.0 and 1e3 are floating-point values to the parser and end here, as does an integer
    // literal too large for 64 bits.
    return typeError(v, key, "integer");
  }
  // out has already been written when this test fails, so a caller must not use it after an error.
  // decodeIntField passes a local variable for that reason, and the direct call for "workerNum"
  // allows the full range.
  if (out < lo || out > hi) return util::Error("value out of range for field \"" + std::string(key) + "\"");
  return {};
}

// Decodes into an integer field of another width by way of a 64-bit local, which reaches the field
// only on success. The last cast is unchecked: lo and hi must both fit T, or an accepted value
// could wrap.
template <class T>
util::Error decodeIntField(const ojson& v, std::string_view key, std::int64_t lo, std::int64_t hi, T& out) {
  // Starts from the field's present value, so a JSON null, which decodeInt leaves alone, writes
  // the same value back.
  std::int64_t x = static_cast<std::int64_t>(out);
  if (util::Error err = decodeInt(v, key, lo, hi, x)) return err;
  out = static_cast<T>(x);
  return {};
}

util::Error decodeTLSInfo(const ojson& v, TLSInfo& t) {
  if (v.is_null()) return {};
  if (!v.is_object()) return typeError(v, "tlsInfo", "object");
  // Only the keys present are touched, so the other fields keep their values. A key that matches
  // no branch is skipped without an error, and the first bad value ends the loop.
  for (const auto& [k, x] : v.items()) {
    util::Error err;
    if (equalFold(k, "verify")) err = decodeBool(x, "tlsInfo.verify", t.Verify);
    else if (equalFold(k, "caFile")) err = decodeText(x, "tlsInfo.caFile", t.CaFile);
    else if (equalFold(k, "certFile")) err = decodeText(x, "tlsInfo.certFile", t.CertFile);
    else if (equalFold(k, "keyFile")) err = decodeText(x, "tlsInfo.keyFile", t.KeyFile);
    if (err) return err;
  }
  return {};
}

// The "plugins" value: an object of texts naming the provider and the bridge.
util::Error decodePlugins(const ojson& v, NamedPlugins& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return typeError(v, "plugins", "object");
  // Follows the same rules as decodeTLSInfo: keys in either case, unknown ones skipped, and fields
  // set before an error stay set.
  for (const auto& [k, x] : v.items()) {
    util::Error err;
    if (equalFold(k, "auth")) err = decodeText(x, "plugins.auth", out.Auth);
    else if (equalFold(k, "bridge")) err = decodeText(x, "plugins.bridge", out.Bridge);
    if (err) return err;
  }
  return {};
}

// The "cluster" object.
util::Error decodeCluster(const ojson& v, ClusterConfig& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return typeError(v, "cluster", "object");
  // Also the base of the bound for "maxAgeSeconds": i64max / 1'000'000'000 is 9223372036, the
  // largest number of seconds that still fits 64 bits when expressed in nanoseconds.
  constexpr std::int64_t i64max = std::numeric_limits<std::int64_t>::max();
  for (const auto& [k, x] : v.items()) {
    util::Error err;
    // The range of "replicas" is tested here and again in check(), because a count from
    // --cluster-replicas does not pass through this function. Names of the node and the stream are
    // taken as any text here and judged only by check().
    if (equalFold(k, "servers")) err = decodeTextList(x, "cluster.servers", out.servers);
    else if (equalFold(k, "node")) err = decodeText(x, "cluster.node", out.node);
    else if (equalFold(k, "replicas")) err = decodeIntField(x, "cluster.replicas", 1, 5, out.replicas);
    else if (equalFold(k, "stream")) err = decodeText(x, "cluster.stream", out.stream);
    else if (equalFold(k, "maxBytes")) err = decodeIntField(x, "cluster.maxBytes", 1, i64max, out.maxBytes);
    else if (equalFold(k, "maxMessages")) err = decodeIntField(x, "cluster.maxMessages", 0, i64max, out.maxMessages);
    else if (equalFold(k, "maxAgeSeconds"))
      err = decodeIntField(x, "cluster.maxAgeSeconds", 0, i64max / 1'000'000'000, out.maxAgeSeconds);
    else if (equalFold(k, "publishWindow"))
      err = decodeIntField(x, "cluster.publishWindow", 1, 1'000'000, out.publishWindow);
    else if (equalFold(k, "connectTimeoutMs"))
      err = decodeIntField(x, "cluster.connectTimeoutMs", 1, 3'600'000, out.connectTimeoutMs);
    if (err) return err;
  }
  return {};
}

// Lays the settings of a document over the values already in c. A document that is just null
// changes nothing, while any other non-object, such as an array, is an error. After an error c may
// be partly filled, so the caller has to discard it.
util::Error decodeConfig(const ojson& doc, Config& c) {
  if (doc.is_null()) return {};
  if (!doc.is_object())
    return util::Error("cannot unmarshal " + std::string(jsonKind(doc)) + " into the settings object");
  // The two common upper bounds. A bound must never exceed what its field's type can hold, since
  // decodeIntField narrows without a test of its own.
  constexpr std::int64_t i64max = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t intmax = std::numeric_limits<int>::max();
  // Walks the keys of the document, not the list of settings, so an absent setting costs nothing
  // and keeps its value. A misspelt key matches no branch and is passed over silently. A new
  // setting needs its own branch in the chain below.
  for (const auto& [k, v] : doc.items()) {
    util::Error err;
    // The whole 64-bit range is accepted for this one; a 0 is replaced by the default later, in
    // check().
    if (equalFold(k, "workerNum"))
      err = decodeInt(v, "workerNum", std::numeric_limits<std::int64_t>::min(), i64max, c.Worker);
    else if (equalFold(k, "httpPort")) err = decodeText(v, "httpPort", c.HttpPort);
    else if (equalFold(k, "host")) err = decodeText(v, "host", c.Host);
    else if (equalFold(k, "port")) err = decodeText(v, "port", c.Port);
    else if (equalFold(k, "tlsHost")) err = decodeText(v, "tlsHost", c.TlsHost);
    else if (equalFold(k, "tlsPort")) err = decodeText(v, "tlsPort", c.TlsPort);
    else if (equalFold(k, "wsPath")) err = decodeText(v, "wsPath", c.WsPath);
    else if (equalFold(k, "wsPort")) err = decodeText(v, "wsPort", c.WsPort);
    else if (equalFold(k, "wsTLS")) err = decodeBool(v, "wsTLS", c.WsTLS);
    else if (equalFold(k, "tlsInfo")) err = decodeTLSInfo(v, c.TlsInfo);
    else if (equalFold(k, "debug")) err = decodeBool(v, "debug", c.Debug);
    else if (equalFold(k, "plugins")) err = decodePlugins(v, c.Plugins);
    // tarq's own settings; each keeps its default when absent.
    else if (equalFold(k, "maxPacketSize")) err = decodeIntField(v, "maxPacketSize", 1, i64max, c.maxPacketSize);
    else if (equalFold(k, "connectTimeout")) err = decodeIntField(v, "connectTimeout", 1, intmax, c.connectTimeout);
    else if (equalFold(k, "maxClientQueueBytes"))
      err = decodeIntField(v, "maxClientQueueBytes", 1, i64max, c.maxClientQueueBytes);
    else if (equalFold(k, "retryInterval")) err = decodeIntField(v, "retryInterval", 1, intmax, c.retryInterval);
    else if (equalFold(k, "jwtSecret")) err = decodeText(v, "jwtSecret", c.jwtSecret);
    else if (equalFold(k, "ioThreads")) err = decodeIntField(v, "ioThreads", 0, 1024, c.ioThreads);
    else if (equalFold(k, "workerThreads")) err = decodeIntField(v, "workerThreads", 0, 1024, c.workerThreads);
    else if (equalFold(k, "streamQueueLength"))
      err = decodeIntField(v, "streamQueueLength", 1, 1000000, c.streamQueueLength);
    else if (equalFold(k, "streamQueueBytes"))
      err = decodeIntField(v, "streamQueueBytes", 1, i64max, c.streamQueueBytes);
    else if (equalFold(k, "maxStreams")) err = decodeIntField(v, "maxStreams", 0, 100000, c.maxStreams);
    else if (equalFold(k, "maxStreamsPerUser"))
      err = decodeIntField(v, "maxStreamsPerUser", 1, 100000, c.maxStreamsPerUser);
    else if (equalFold(k, "streamKeepAlive")) err = decodeIntField(v, "streamKeepAlive", 1, 3600, c.streamKeepAlive);
    else if (equalFold(k, "persistence")) err = decodeBool(v, "persistence", c.persistence);
    else if (equalFold(k, "persistenceInterval"))
      err = decodeIntField(v, "persistenceInterval", 1, 60000, c.persistenceInterval);
    else if (equalFold(k, "queueQos0")) err = decodeBool(v, "queueQos0", c.queueQos0);
    else if (equalFold(k, "wildcardsMatchDollar")) err = decodeBool(v, "wildcardsMatchDollar", c.wildcardsMatchDollar);
    else if (equalFold(k, "sessionExpiry")) err = decodeIntField(v, "sessionExpiry", 0, i64max, c.sessionExpiry);
    else if (equalFold(k, "maxKeepAlive")) err = decodeIntField(v, "maxKeepAlive", 0, 65535, c.maxKeepAlive);
    else if (equalFold(k, "receiveMaximum")) err = decodeIntField(v, "receiveMaximum", 1, 65535, c.receiveMaximum);
    else if (equalFold(k, "topicAliasMaximum"))
      err = decodeIntField(v, "topicAliasMaximum", 0, 65535, c.topicAliasMaximum);
    else if (equalFold(k, "reasonStrings")) err = decodeBool(v, "reasonStrings", c.reasonStrings);
    else if (equalFold(k, "httpHost")) err = decodeText(v, "httpHost", c.httpHost);
    else if (equalFold(k, "wsHost")) err = decodeText(v, "wsHost", c.wsHost);
    else if (equalFold(k, "httpMaxBodyBytes"))
      err = decodeIntField(v, "httpMaxBodyBytes", 1, i64max, c.httpMaxBodyBytes);
    else if (equalFold(k, "httpMaxJsonDepth"))
      err = decodeIntField(v, "httpMaxJsonDepth", 1, 10000, c.httpMaxJsonDepth);
    else if (equalFold(k, "httpMaxPageLength"))
      err = decodeIntField(v, "httpMaxPageLength", 1, std::numeric_limits<std::int32_t>::max(), c.httpMaxPageLength);
    else if (equalFold(k, "httpMaxAnswerBytes"))
      err = decodeIntField(v, "httpMaxAnswerBytes", 1, i64max, c.httpMaxAnswerBytes);
    else if (equalFold(k, "httpMaxConnections"))
      err = decodeIntField(v, "httpMaxConnections", 1, 1'000'000, c.httpMaxConnections);
    else if (equalFold(k, "httpMaxConnectionsPerAddress"))
      err = decodeIntField(v, "httpMaxConnectionsPerAddress", 1, 1'000'000, c.httpMaxConnectionsPerAddress);
    else if (equalFold(k, "httpHeaderTimeout"))
      err = decodeIntField(v, "httpHeaderTimeout", 1, 86400, c.httpHeaderTimeout);
    else if (equalFold(k, "httpIdleTimeout")) err = decodeIntField(v, "httpIdleTimeout", 1, 86400, c.httpIdleTimeout);
    else if (equalFold(k, "httpThreads")) err = decodeIntField(v, "httpThreads", 0, 1024, c.httpThreads);
    else if (equalFold(k, "loginDelayMs")) err = decodeIntField(v, "loginDelayMs", 0, 3'600'000, c.loginDelayMs);
    else if (equalFold(k, "tokenHours")) err = decodeIntField(v, "tokenHours", 1, 24 * 365, c.tokenHours);
    else if (equalFold(k, "tokenStayDays")) err = decodeIntField(v, "tokenStayDays", 1, 365, c.tokenStayDays);
    else if (equalFold(k, "loginMaxDelayMs"))
      err = decodeIntField(v, "loginMaxDelayMs", 0, 3'600'000, c.loginMaxDelayMs);
    else if (equalFold(k, "loginAccountBudget"))
      err = decodeIntField(v, "loginAccountBudget", 0, 1'000'000, c.loginAccountBudget);
    else if (equalFold(k, "loginAccountWindow"))
      err = decodeIntField(v, "loginAccountWindow", 1, 86400, c.loginAccountWindow);
    else if (equalFold(k, "metricsToken")) err = decodeText(v, "metricsToken", c.metricsToken);
    else if (equalFold(k, "httpAllowedOrigins")) err = decodeTextList(v, "httpAllowedOrigins", c.httpAllowedOrigins);
    else if (equalFold(k, "httpAllowedHosts")) err = decodeTextList(v, "httpAllowedHosts", c.httpAllowedHosts);
    else if (equalFold(k, "sysInterval")) err = decodeIntField(v, "sysInterval", 0, 86400, c.sysInterval);
    else if (equalFold(k, "shutdownTimeout")) err = decodeIntField(v, "shutdownTimeout", 1, 3600, c.shutdownTimeout);
    else if (equalFold(k, "messageMaxAgeDays"))
      err = decodeIntField(v, "messageMaxAgeDays", 0, 365000, c.messageMaxAgeDays);
    else if (equalFold(k, "messageMaxRowsPerTopic"))
      err = decodeIntField(v, "messageMaxRowsPerTopic", 0, intmax, c.messageMaxRowsPerTopic);
    else if (equalFold(k, "retentionInterval"))
      err = decodeIntField(v, "retentionInterval", 1, 86400 * 7, c.retentionInterval);
    else if (equalFold(k, "maxClientIdLength"))
      err = decodeIntField(v, "maxClientIdLength", 1, 65535, c.maxClientIdLength);
    else if (equalFold(k, "maxTopicLevels")) err = decodeIntField(v, "maxTopicLevels", 1, 65535, c.maxTopicLevels);
    else if (equalFold(k, "maxSubscriptions"))
      err = decodeIntField(v, "maxSubscriptions", 0, intmax, c.maxSubscriptions);
    else if (equalFold(k, "maxInflightMessages"))
      err = decodeIntField(v, "maxInflightMessages", 1, 65535, c.maxInflightMessages);
    else if (equalFold(k, "maxQueuedMessages"))
      err = decodeIntField(v, "maxQueuedMessages", 0, intmax, c.maxQueuedMessages);
    else if (equalFold(k, "maxQueuedBytes")) err = decodeIntField(v, "maxQueuedBytes", 1, i64max, c.maxQueuedBytes);
    else if (equalFold(k, "publisherPauseMs"))
      err = decodeIntField(v, "publisherPauseMs", 0, 60000, c.publisherPauseMs);
    else if (equalFold(k, "maxConnectPacketSize"))
      err = decodeIntField(v, "maxConnectPacketSize", 64, 268435455, c.maxConnectPacketSize);
    else if (equalFold(k, "maxPendingConnectBytes"))
      err = decodeIntField(v, "maxPendingConnectBytes", 1, i64max, c.maxPendingConnectBytes);
    else if (equalFold(k, "maxRetainedMessages"))
      err = decodeIntField(v, "maxRetainedMessages", 0, i64max, c.maxRetainedMessages);
    else if (equalFold(k, "maxRetainedBytes"))
      err = decodeIntField(v, "maxRetainedBytes", 0, i64max, c.maxRetainedBytes);
    else if (equalFold(k, "maxSessionsPerUser"))
      err = decodeIntField(v, "maxSessionsPerUser", 0, intmax, c.maxSessionsPerUser);
    else if (equalFold(k, "cluster")) err = decodeCluster(v, c.cluster);
    // Stops at the first bad value in the order of the text, so one error is reported at a time.
    if (err) return err;
  }
  return {};
}

// A node or stream name: one NATS subject token that is also a valid JetStream name.
bool validClusterName(const std::string& s) {
  // The name becomes part of subjects such as "<stream>.n.<node>", where a "." would split it into
  // two tokens and "*" or ">" would act as wildcards: "node.1" is refused and "node-1" accepted.
  if (s.empty() || s.size() > 64) return false;
  for (char ch : s) {
    // Written out as ASCII ranges, which do not depend on the locale as isalnum() does; the bytes
    // of a UTF-8 letter are therefore refused.
    const bool ok =
        (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// --- help ---------------------------------------------------------------------------------

const std::string& helpText() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. The defaults named in the text are plain literals: a default changed in
  // parseCommandLine has to be changed here too.
  static const std::string text =
      "\n"
      "使用: tarq [options]\n"
      "服务选项:\n"
      "    -w,  --worker <number>            处理消息的工作节点数, 推荐:客户端数量的十分之一(客户端数量/10). (默认: "
      "1024)\n"
      "    \t --host <host>                tcp侦听地址. (默认: \"0.0.0.0\")\n"
      "    -p,  --port <port>                tcp侦听端口. (默认: 1883)\n"
      "    -hp, --httpport <port>            http侦听端口. (默认: 8080)\n"
      "    -wsp,--wspath <path>              Websocket 侦听路径\n"
      "    -ws, --wsport <port>              Websocket 侦听端口\n"
      "    -c,  --config <file>              配置文件\n"
      "集群选项:\n"
      "         --cluster <url,url,...>      NATS 服务器地址 (启用集群)\n"
      "         --cluster-node <name>        本节点名称\n"
      "         --cluster-replicas <n>       共享消息日志的副本数 (默认: 3)\n"
      "日志选项:\n"
      "    -d, --debug <bool>                开启调试日志输出 (默认: false)\n"
      "    -D                                启用调试\n"
      "通用选项:\n"
      "    -h, --help                        显示帮助信息\n"
      "    -v, --version                     显示版本信息\n"
      "\n";
  return text;
}

const std::string& versionText() {
  static const std::string text = "tarq 2.0\n";
  return text;
}

// --- command line -------------------------------------------------------------------------

util::Result<CommandLine> parseCommandLine(const std::vector<std::string>& args) {
  // Starts from the defaults of the command line and lets each option overwrite its field through
  // assign(). args must not include the program's name: as a text without a dash it would end the
  // loop at once and every option would be ignored.
  CommandLine cl;
  cl.cfg.Worker = kDefaultWorkers;
  cl.cfg.HttpPort = "8080";
  cl.cfg.Port = "1883";
  cl.cfg.Host = "0.0.0.0";

  // i is advanced in the body, once for the option itself and once more when its value is a
  // separate argument.
  for (std::size_t i = 0; i < args.size();) {
    const std::string& s = args[i];
    // A lone "-" also ends the options. Whatever follows the end is neither read nor reported.
    if (s.size() < 2 || s[0] != '-') break;  // the first non-option ends the options
    std::size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) break;  // "--"
    }
    std::string name = s.substr(minuses);
    // Refuses forms such as "---port" and "-=1". From here on the number of dashes plays no part,
    // so "-port" and "--port" mean the same.
    if (name.empty() || name[0] == '-' || name[0] == '=') return util::Error("bad flag syntax: " + s);
    ++i;
    bool hasValue = false;
    std::string value;
    // Splits at the first "=", so the value may hold more of them: "--wspath=/a=b" gives "/a=b".
    // With "--host=" the value is empty but hasValue is true, which keeps the next argument from
    // being taken as the value.
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    // Names are compared exactly, including case, since "d" and "D" are different options.
    const Option* opt = nullptr;
    for (const Option& o : options)
      if (o.name == name) opt = &o;
    if (!opt) return util::Error("flag provided but not defined: -" + name);

    switch (opt->kind) {
      // In "-d false" the option is therefore true, and "false" becomes the first non-option,
      // which ends the parsing: options after it have no effect. "-d=false" is the form that turns
      // it off.
      case Kind::Bool: {
        // A boolean takes a value only after "=".
        auto b = hasValue ? parseBool(value) : std::optional<bool>(true);
        if (!b) return util::Error("invalid boolean value \"" + value + "\" for -" + name + ": parse error");
        assign(cl, name, *b, 0, {});
        break;
      }
      case Kind::Int:
      case Kind::Text: {
        // The next argument is taken as it stands, even when it begins with a dash: "--host -p"
        // makes "-p" the host.
        if (!hasValue) {
          if (i >= args.size()) return util::Error("flag needs an argument: -" + name);
          value = args[i++];
        }
        if (opt->kind == Kind::Int) {
          auto n = parseInt(value);
          if (!n) return util::Error("invalid value \"" + value + "\" for flag -" + name + ": " + n.error().message());
          assign(cl, name, false, *n, {});
        } else {
          assign(cl, name, false, 0, value);
        }
        break;
      }
    }
  }
  return cl;
}

// Turns the arguments into a decision for the caller: an error, help, version or a checked
// configuration. The order matters. The configuration file is loaded before help and version are
// looked at, so an unreadable file is reported even with "-h", while check() comes after them and
// cannot stand in their way.
Decision ConfigureConfig(const std::vector<std::string>& args) {
  Decision d;
  auto cl = parseCommandLine(args);
  if (!cl) {
    d.action = Decision::Action::UsageError;
    d.error = cl.error();
    return d;
  }
  // Only the cfg member is moved from; configFile, help, version and debugGiven of cl are still
  // read below.
  auto cfg = std::make_shared<Config>(std::move(cl->cfg));
  // An empty name, as from "-c=", counts as no file given.
  if (!cl->configFile.empty()) {
    auto text = util::ReadFile(cl->configFile);
    if (!text) {
      d.action = Decision::Action::ConfigError;
      d.error = text.error();
      d.logMessage = "读取配置文件错误: ";
      return d;
    }
    // The result starts from a new Config, not from the options. With "-p 1884" and a file that
    // names no port, the 1884 is lost and the port is whatever Config itself starts with.
    auto loaded = parseConfigJSON(*text);
    if (!loaded) {
      d.action = Decision::Action::ConfigError;
      d.error = loaded.error();
      d.logMessage = "解析配置文件错误: ";
      return d;
    }
    cfg = *loaded;  // replaces the options entirely
  }
  // Help is tested first, so "-h -v" shows the help.
  if (cl->help) {
    d.action = Decision::Action::Help;
    return d;
  }
  if (cl->version) {
    d.action = Decision::Action::Version;
    return d;
  }
  // Applied after the file has been loaded, so "-D" holds whatever the file says. "-d" has no such
  // effect: it sets a field of the options, which the file replaces.
  if (cl->debugGiven) cfg->Debug = true;
  // check() also fills in missing values, so it must run on the final configuration, after the
  // file and "-D".
  if (util::Error err = cfg->check()) {
    d.action = Decision::Action::ConfigError;
    d.error = err;
    d.logMessage = err.message();  // the entry is the error's own text, without fields
    d.logErrorField = false;
    return d;
  }
  d.config = std::move(cfg);
  return d;
}

// Only the parser runs inside the try block; its exception text becomes the error. The settings
// are decoded into a new Config that is dropped on an error, so a half-filled one never reaches
// the caller. The values are not yet completed or checked against each other: that is left to
// check().
util::Result<std::shared_ptr<Config>> parseConfigJSON(const std::string& text) {
  ojson doc;
  try {
    doc = ojson::parse(text);
  } catch (const ojson::exception& e) {
    return util::Error(e.what());
  }
  auto cfg = std::make_shared<Config>();
  if (util::Error err = decodeConfig(doc, *cfg)) return err;
  return cfg;
}

// Gives the configuration as the file states it, without calling check(), so a caller has to do
// that before relying on the completed values.
util::Result<std::shared_ptr<Config>> LoadConfig(const std::string& filename) {
  auto text = util::ReadFile(filename);
  if (!text) return text.error();
  return parseConfigJSON(*text);
}

// Completes the settings in place and then tests those that depend on each other. Values filled in
// before an error stay filled in, and a second call on a completed configuration changes nothing
// more.
util::Error Config::check() {
  if (Worker == 0) Worker = kDefaultWorkers;
  // An address is filled in only when its port is set; with an empty port the host is left empty
  // as well.
  if (!Port.empty() && Host.empty()) Host = "0.0.0.0";
  if (!WsPort.empty() && WsPath.empty()) WsPath = kDefaultWsPath;
  // WsTLS alone asks for nothing: without a WebSocket port the certificate and key may be missing.
  const bool wss = !WsPort.empty() && WsTLS;
  // The TLS port and the WebSocket port share one certificate and key, so either of them makes
  // both files required. Only the names are tested here, not whether the files exist; CaFile may
  // stay empty.
  if (!TlsPort.empty() || wss) {
    if (TlsInfo.CertFile.empty() || TlsInfo.KeyFile.empty()) return util::Error("tls配置错误，没有证书或密钥文件");
  }
  if (!TlsPort.empty() && TlsHost.empty()) TlsHost = "0.0.0.0";
  // With the cluster turned off its settings are not looked at, so a missing node name is no error
  // then.
  if (cluster.enabled()) {
    if (!validClusterName(cluster.node))
      return util::Error("cluster: node must be 1 to 64 letters, digits, \"-\" or \"_\"");
    if (!validClusterName(cluster.stream))
      return util::Error("cluster: stream must be 1 to 64 letters, digits, \"-\" or \"_\"");
    // Catches counts from the command line, such as "--cluster-replicas 9", which assign() lets
    // through within its wider clamp.
    if (cluster.replicas < 1 || cluster.replicas > 5) return util::Error("cluster: replicas must be 1 to 5");
  }
  return {};
}

// Sets fewer fields than parseCommandLine does: HttpPort keeps the value Config itself starts with
// instead of becoming "8080".
Config DefaultConfig() {
  Config c;
  c.Worker = kDefaultWorkers;
  c.Host = "0.0.0.0";
  c.Port = "1883";
  return c;
}

}  // namespace config
