/*
 * Decodes request input within the engine's bounds and writes the JSON envelope the handlers
 * answer with. Bodies pass through checkedBody into a depth-limited parser; query and path numbers
 * go through their own strict readers. On the way out, data is serialised by marshalJSON, or
 * spliced in as ready text through successRaw, which suits the list text gathered by rowsText.
 * Limits and counters are reached through the Context, so one engine's settings govern all of its
 * requests. Sending an answer also aborts the chain, so a handler returns straight after it.
 */
#include "httpsvr/util.h"

#include "logger/logger.h"
#include "util/base64.h"
#include "util/json.h"
#include "util/utf8.h"

#include <charconv>
#include <cstdio>
#include <limits>

namespace httpsvr {

using nlohmann::json;

std::string marshalJSON(const json& v) {
  // The replace handler matters: the default strict one throws on invalid UTF-8, and stored text
  // may hold any bytes.
  std::string s = v.dump(-1, ' ', false, json::error_handler_t::replace);
  // Outside strings JSON text never holds these three characters, so every occurrence is
  // inside a string.
  std::string out;
  // An escape turns one byte into six, so the 16 spare bytes cover three escapes before the buffer
  // has to grow.
  out.reserve(s.size() + 16);
  for (char ch : s) {
    switch (ch) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out.push_back(ch);
    }
  }
  return out;
}

std::string marshalResp(const dto::RespData& r) {
  std::string out = "{\"code\":";
  out += std::to_string(r.Code);
  out += ",\"msg\":";
  out += marshalJSON(r.Msg);
  out += ",\"data\":";
  out += marshalJSON(r.Data);
  out += '}';
  return out;
}

void appendJSONString(std::string& out, std::string_view s) { util::AppendJSONString(out, s, true); }

// Keys are written by hand in alphabetical order, the order a json object would give. That is why
// payload_base64 stands between id and timestamp; a new field must be placed by the same rule.
void appendMessageJSON(std::string& out, const dao::Message& m) {
  out += "{\"content\":";
  appendJSONString(out, m.Content);
  out += ",\"device_id\":";
  appendJSONString(out, m.DeviceId);
  out += ",\"id\":";
  out += std::to_string(m.Id);
  if (!util::ValidUTF8(m.Content)) {
    out += ",\"payload_base64\":\"";
    out += util::Base64(m.Content);
    out += '"';
  }
  out += ",\"timestamp\":";
  out += std::to_string(m.Timestamp);
  out += ",\"topic_name\":";
  appendJSONString(out, m.TopicName);
  out += ",\"username\":";
  appendJSONString(out, m.Username);
  out += '}';
}

namespace {
void writeResp(Context& c, int status, dto::RespData r) {
  c.Data(status, "application/json; charset=utf-8", marshalResp(r));
  c.Abort();
}
}  // namespace

// dataJSON is copied in unchecked, so malformed text there would break the whole answer. The
// envelope must keep the same keys and order as marshalResp.
void successRaw(Context& c, std::string_view dataJSON) {
  std::string out = "{\"code\":0,\"msg\":";
  out += marshalJSON("成功");
  out += ",\"data\":";
  out += dataJSON;
  out += '}';
  c.Data(200, "application/json; charset=utf-8", std::move(out));
  c.Abort();
}

void success(Context& c, const json& data) { writeResp(c, 200, {0, "成功", data}); }

void fail(Context& c, std::int32_t code, const json& data) { writeResp(c, 200, {code, "失败", data}); }

void special(Context& c, int httpCode, std::int32_t code, const std::string& msg, const std::vector<json>& data) {
  if (data.size() > 1) throw Panic("data长度只能未0或1");
  writeResp(c, httpCode, {code, msg, data.empty() ? json() : data.front()});
}

std::int32_t queryInt(const Context& c, std::string_view key, std::int32_t def) {
  auto v = c.Query(key);
  if (!v || v->empty()) return def;
  std::string_view t = *v;
  bool neg = false;
  if (t.front() == '+' || t.front() == '-') {
    neg = t.front() == '-';
    t.remove_prefix(1);
  }
  // A lone sign counts as malformed text and gives 0, not def.
  if (t.empty()) return 0;
  std::int64_t n = 0;
  for (char ch : t) {
    if (ch < '0' || ch > '9') return 0;
    // Accumulation stops once n passes the 32-bit maximum, so n never exceeds 21474836479 and
    // cannot overflow 64 bits. The loop still visits the remaining characters, so "99999999999x"
    // gives 0 while "99999999999" gives 2147483647.
    if (n <= std::numeric_limits<std::int32_t>::max()) n = n * 10 + (ch - '0');
  }
  if (neg) n = -n;
  if (n > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (n < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(n);
}

// std::from_chars accepts a leading '-' but not '+', so the plus is stripped here. Without the
// second sign test "+-5" would be read as -5.
std::optional<std::int32_t> parseInt32(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  std::int32_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The end pointer must reach the end of the text, otherwise "12a" would pass as 12. Values
  // beyond 32 bits arrive as an error code, not clamped as in queryInt.
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  if (text.front() == '-' && text.size() == 1) return std::nullopt;
  return v;
}

namespace {

const logger::Logger& log() {
  static const logger::Logger l = logger::Get().Named("httpserver");
  return l;
}

// The library's tree builder, stopped at the first array or object deeper than the bound, so
// that a body of nested brackets costs no more than its bounded depth.
class depthBoundSax : public nlohmann::detail::json_sax_dom_parser<json> {
 public:
  // The true lets the base parser throw on syntax errors, which leaves a false return to mean only
  // that the depth bound was hit; parseJSON relies on this.
  depthBoundSax(json& out, std::size_t maxDepth) : json_sax_dom_parser(out, true), max_(maxDepth) {}

  bool start_object(std::size_t n) { return enter() && json_sax_dom_parser::start_object(n); }
  bool start_array(std::size_t n) { return enter() && json_sax_dom_parser::start_array(n); }
  bool end_object() {
    --depth_;
    return json_sax_dom_parser::end_object();
  }
  bool end_array() {
    --depth_;
    return json_sax_dom_parser::end_array();
  }
  bool tooDeep() const { return tooDeep_; }

 private:
  // Scalars are not counted. With a bound of 2, "[[1]]" passes and "[[[" stops at its third
  // bracket, before the base class builds anything for it.
  bool enter() {
    if (++depth_ <= max_) return true;
    tooDeep_ = true;
    return false;
  }
  std::size_t depth_ = 0;
  std::size_t max_;
  bool tooDeep_ = false;
};

// deep stays false for ordinary syntax errors, so only bodies refused for nesting are counted and
// logged.
util::Result<json> checkedBody(const Context& c, bool object) {
  bool deep = false;
  std::size_t max = c.Bounds().maxJsonDepth;
  auto j = object ? parseObject(c.Body(), max, &deep) : parseJSON(c.Body(), max, &deep);
  if (deep) {
    c.Counts().jsonTooDeep.Add();
    log().Warn("JSON嵌套过深", {{"limit", max}, {"remoteAddr", c.ClientIP()}, {"path", c.Path()}});
  }
  return j;
}

}  // namespace

// tooDeep is written only when the bound is hit, so the caller must set it to false beforehand.
util::Result<json> parseJSON(std::string_view text, std::size_t maxDepth, bool* tooDeep) {
  json root;
  depthBoundSax sax(root, maxDepth);
  try {
    if (!json::sax_parse(text, &sax)) {
      if (tooDeep) *tooDeep = sax.tooDeep();
      return util::Error("JSON nested deeper than " + std::to_string(maxDepth) + " levels");
    }
  } catch (const json::exception& e) {
    return util::Error(e.what());
  }
  return root;
}

util::Result<json> parseObject(std::string_view text, std::size_t maxDepth, bool* tooDeep) {
  auto j = parseJSON(text, maxDepth, tooDeep);
  if (!j) return j;
  if (j->is_null()) return json::object();
  if (!j->is_object()) {
    return util::Error("json: cannot unmarshal " + std::string(j->type_name()) +
                       " into value of type map[string]interface {}");
  }
  return j;
}

util::Result<json> bodyJSON(const Context& c) { return checkedBody(c, false); }

util::Result<json> bodyObject(const Context& c) { return checkedBody(c, true); }

std::int32_t pageLength(const Context& c, std::int32_t def) {
  const std::int32_t max = c.Bounds().maxPageLength;
  std::int32_t length = queryInt(c, "length", def);
  // Zero is within range and is kept. The default is bounded too: with def 1000 and a bound of
  // 500, a request without "length" gets 500 and is counted as clamped.
  if (length >= 0 && length <= max) return length;
  c.Counts().pagesClamped.Add();
  log().Info("分页长度超过上限,已按上限处理", {{"length", length}, {"limit", max}, {"path", c.Path()}});
  return max;
}

void answerCut(const Context& c, std::size_t rows) {
  c.Counts().answersCut.Add();
  log().Info("应答过大,已截断", {{"rows", rows}, {"limit", c.Bounds().maxAnswerBytes}, {"path", c.Path()}});
}

// Only a reference to the context is kept, so c must outlive the collector.
rowsText::rowsText(const Context& c) : c_(c) {}

bool rowsText::add(const std::string& row) {
  // Once a row was refused, a shorter later one must not slip in: the rows have to stay an
  // unbroken run for paging by offset to miss none.
  if (cut_) return false;
  const std::size_t max = c_.Bounds().maxAnswerBytes;
  // The two ones stand for the comma before the row and the closing bracket. With a bound of 10
  // and "[1234" collected, a 3-byte row makes exactly 10 and fits; a 4-byte row makes 11 and is
  // cut.
  if (rows_ > 0 && out_.size() + 1 + row.size() + 1 > max) {
    cut_ = true;
    answerCut(c_, rows_);
    return false;
  }
  if (rows_ > 0) out_.push_back(',');
  out_ += row;
  ++rows_;
  return true;
}

// Call it after the last add, since it closes the array. Repeated calls return the same text
// without a second bracket.
const std::string& rowsText::text() {
  if (!closed_) {
    out_.push_back(']');
    closed_ = true;
  }
  return out_;
}

// The pointer refers into obj, so it is valid only while obj lives and is not changed.
const json* member(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

void failStore(Context& c, const util::Error& err, std::int32_t openCode, std::int32_t code) {
  if (err.is(dao::Errc::unavailable)) return fail(c, openCode, "数据库错误");
  if (err.is(dao::Errc::statement)) throw Panic(err.message());
  fail(c, code, err.message());
}

util::Result<dao::Value> sqlValue(const json& v, int index) {
  switch (v.type()) {
    case json::value_t::string: return dao::Value(v.get<std::string>());
    case json::value_t::number_integer: return dao::Value(v.get<std::int64_t>());
    case json::value_t::number_unsigned: {
      auto u = v.get<std::uint64_t>();
      // The JSON parser stores non-negative integers as unsigned, so a plain 5 arrives in this
      // case. Up to 9223372036854775807 it is bound as an integer; 9223372036854775808 no longer
      // fits and goes as its decimal text.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return dao::Value(static_cast<std::int64_t>(u));
      return dao::Value(v.dump());
    }
    case json::value_t::number_float: {
      // A real compared with a text column is compared as its text.
      char buf[32];
      double d = v.get<double>();
      std::snprintf(buf, sizeof buf, "%.15g", d);
      std::string t = buf;
      // Keeps a whole real recognisable as a real: 3.0 prints as "3" and becomes "3.0", while 1e20
      // prints as "1e+20" and stays. The 'n' covers "inf" and "nan".
      if (t.find_first_of(".eEn") == std::string::npos) t += ".0";
      return dao::Value(std::move(t));
    }
    case json::value_t::boolean: return dao::Value(std::int64_t{v.get<bool>() ? 1 : 0});
    case json::value_t::null: return dao::Value();
    default:
      return util::Error(
          "sql: converting argument $" + std::to_string(index) + " type: unsupported type " +
          (v.is_object() ? std::string("map[string]interface {}, a map") : std::string("[]interface {}, a slice")));
  }
}

// Handlers use this name as the owner in their store calls, so a missing caller panics instead of
// yielding an empty name.
const dto::UserInfoDTO& caller(const Context& c) {
  const auto* u = c.Get<dto::UserInfoDTO>("userInfo");
  if (!u) throw Panic("no userInfo in the request");
  return *u;
}

}  // namespace httpsvr
