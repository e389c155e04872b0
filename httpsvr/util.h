// Answers of the JSON API and the small readers the handlers share.
#pragma once

#include "domain/dao/dao.h"
#include "domain/dto/dto.h"
#include "httpsvr/router.h"
#include "domain/dao/store.h"
#include "domain/dao/users.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace httpsvr {

// JSON text of v: object keys sorted, "<", ">" and "&" inside strings written as \u003c,
// \u003e and \u0026, invalid UTF-8 replaced by U+FFFD.
std::string marshalJSON(const nlohmann::json& v);

// The envelope: {"code":..,"msg":..,"data":..} with its keys in this order.
std::string marshalResp(const dto::RespData& r);

// Appends s as a JSON string exactly as marshalJSON writes it, without building a JSON value
// (for answers with many rows).
void appendJSONString(std::string& out, std::string_view s);

// Appends the JSON object of a stored message, as marshalJSON(json(m)) would write it, and, when
// the content is not valid UTF-8 (the text then holds U+FFFD in place of the bad bytes), its raw
// bytes in standard base64 under "payload_base64".
void appendMessageJSON(std::string& out, const dao::Message& m);

// success with data given as JSON text already written by the rules of marshalJSON.
void successRaw(Context& c, std::string_view dataJSON);

// HTTP 200, code 0, "成功", data; ends the chain.
void success(Context& c, const nlohmann::json& data);
// HTTP 200, code, "失败", data; ends the chain.
void fail(Context& c, std::int32_t code, const nlohmann::json& data);
// httpCode, code, msg, and data null or the one value given; ends the chain. More than one
// value is a programming error (a Panic).
void special(Context& c, int httpCode, std::int32_t code, const std::string& msg,
             const std::vector<nlohmann::json>& data = {});

// A query parameter read as a signed 32-bit integer: absent or empty gives def, text that is
// not a decimal integer gives 0, values beyond 32 bits give the nearest bound.
std::int32_t queryInt(const Context& c, std::string_view key, std::int32_t def);

// A path parameter as a signed decimal integer within 32 bits; nothing otherwise.
std::optional<std::int32_t> parseInt32(std::string_view text);

// The caller stored by the token check under "userInfo".
const dto::UserInfoDTO& caller(const Context& c);

// Decodes text as JSON; the error is the decoder's text. Arrays and objects nested deeper than
// maxDepth are refused with "JSON nested deeper than <maxDepth> levels" (tooDeep, when given,
// tells that case apart).
util::Result<nlohmann::json> parseJSON(std::string_view text, std::size_t maxDepth = Limits{}.maxJsonDepth,
                                       bool* tooDeep = nullptr);

// Decodes text as a JSON object (null gives an empty object); the error is the decoder's.
util::Result<nlohmann::json> parseObject(std::string_view text, std::size_t maxDepth = Limits{}.maxJsonDepth,
                                         bool* tooDeep = nullptr);

// The request body decoded within the engine's nesting bound; a body refused for its nesting
// is counted and logged.
util::Result<nlohmann::json> bodyJSON(const Context& c);
util::Result<nlohmann::json> bodyObject(const Context& c);

// The query parameter "length" as queryInt reads it, then bounded by the engine's page length:
// a negative length (no limit) and one above the bound give the bound, and are counted.
std::int32_t pageLength(const Context& c, std::int32_t def);

// Counts and logs a list answer cut at the engine's answer size after rows rows.
void answerCut(const Context& c, std::size_t rows);

// Collects the rows of a list answer as JSON texts, within the engine's answer size: the first
// row always fits; a row that would take the text beyond the bound is left out, and so are all
// after it (counted once per answer). The caller pages on with "offset".
class rowsText {
 public:
  explicit rowsText(const Context& c);
  // false when row no longer fits: the list is complete.
  bool add(const std::string& row);
  // "[row,row,...]"
  const std::string& text();
  bool cut() const { return cut_; }

 private:
  const Context& c_;
  std::string out_ = "[";
  std::size_t rows_ = 0;
  bool cut_ = false;
  bool closed_ = false;
};

// The member key of a JSON object, or nullptr.
const nlohmann::json* member(const nlohmann::json& obj, std::string_view key);

// Answers a failed operation of domain/dao: no handle on the file gives fail(openCode,
// "数据库错误"); a statement that cannot be prepared is an unexpected failure (a Panic); any
// other failure gives fail(code, the database's text).
void failStore(Context& c, const util::Error& err, std::int32_t openCode, std::int32_t code);

// A decoded JSON value as SQLite would receive it from a dynamically typed caller: text,
// integer, real (as its text), boolean (0 or 1), null. Objects and arrays cannot be bound and
// give an error that names the parameter's position index.
util::Result<dao::Value> sqlValue(const nlohmann::json& v, int index);

using dao::adminName;

}  // namespace httpsvr
