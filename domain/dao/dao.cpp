/*
 * Converts the row records to JSON objects and reads them back from request bodies. Each FromJSON
 * overload hands readObject a lambda listing its keys; readObject settles null and non-object
 * input, then runs the lambda on a reader that checks and copies one field per call. The reader
 * keeps the first error and turns later calls into no-ops, so the order of calls in a lambda
 * decides which bad field is reported. Fields read before the error have already been written, so
 * after a failure the record may be partly changed.
 */
#include "domain/dao/dao.h"

#include <limits>
#include <string_view>

namespace dao {

using nlohmann::json;

// nlohmann finds these overloads by argument-dependent lookup, so they must stay in the namespace
// of the record types.
void to_json(json& j, const User& u) {
  j = json{{"id", u.Id}, {"username", u.Username}};
  if (!u.Password.empty()) j["password"] = u.Password;
}

void to_json(json& j, const Topic& t) {
  j = json{{"id", t.Id}, {"name", t.Name}, {"username", t.Username}, {"description", t.Description}};
}

void to_json(json& j, const Message& m) {
  j = json{{"id", m.Id},           {"username", m.Username},  {"device_id", m.DeviceId}, {"topic_name", m.TopicName},
           {"content", m.Content}, {"timestamp", m.Timestamp}};
}

void to_json(json& j, const Project& p) {
  j = json{{"id", p.Id},       {"name", p.Name},       {"username", p.Username}, {"description", p.Description},
           {"cover", p.Cover}, {"content", p.Content}, {"updated", p.Updated},   {"deployment", p.Deployment}};
}

namespace {

std::string_view typeName(const json& v) {
  switch (v.type()) {
    case json::value_t::object: return "object";
    case json::value_t::array: return "array";
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::number_float: return "number";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "number";
    default: return "null";
  }
}

// Only numbers are quoted by value; for a string the message gives just the type, so a text's
// content does not end up in it. Example: id 2147483648 in a User gives "json: cannot unmarshal
// number 2147483648 into field User.id of type int32".
util::Error typeError(const json& v, std::string_view record, std::string_view key, std::string_view want) {
  std::string text = "json: cannot unmarshal ";
  text += typeName(v);
  if (v.is_number()) text += " " + v.dump();
  text += " into field ";
  text += record;
  text += ".";
  text += key;
  text += " of type ";
  text += want;
  return util::Error(std::move(text));
}

// Reads the fields of one record from an object, field by field.
class reader {
 public:
  reader(const json& j, std::string_view record) : j_(j), record_(record) {}

  void text(std::string_view key, std::string& out) {
    if (err_) return;
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return;
    if (!it->is_string()) {
      err_ = typeError(*it, record_, key, "string");
      return;
    }
    // An empty string is a value and overwrites the field, unlike null or a missing key.
    out = it->get<std::string>();
  }

  void int32(std::string_view key, std::int32_t& out) {
    if (err_) return;
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return;
    // Unsigned is tested first because is_number_integer is true for it too, and a value above the
    // int64 range would wrap if read as signed.
    if (it->is_number_unsigned()) {
      auto v = it->get<std::uint64_t>();
      if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        out = static_cast<std::int32_t>(v);
        return;
      }
    } else if (it->is_number_integer()) {
      auto v = it->get<std::int64_t>();
      if (v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max()) {
        out = static_cast<std::int32_t>(v);
        return;
      }
    }
    // Reached by integers out of range and by every other type, floats included: 1.0 is refused
    // although it is whole.
    err_ = typeError(*it, record_, key, "int32");
  }

  util::Error err() const { return err_; }

 private:
  // A reference and a view, not copies: the reader must not outlive the arguments of readObject.
  const json& j_;
  std::string_view record_;
  util::Error err_;
};

template <class F>
util::Error readObject(const json& j, std::string_view record, F&& fields) {
  // Null counts as success with no field touched.
  if (j.is_null()) return {};
  if (!j.is_object()) {
    return util::Error("json: cannot unmarshal " + std::string(typeName(j)) + " into value of type " +
                       std::string(record));
  }
  reader r(j, record);
  fields(r);
  return r.err();
}

}  // namespace

util::Error FromJSON(const json& j, User& out) {
  return readObject(j, "User", [&](reader& r) {
    r.int32("id", out.Id);
    r.text("username", out.Username);
    r.text("password", out.Password);
  });
}

util::Error FromJSON(const json& j, Topic& out) {
  return readObject(j, "Topic", [&](reader& r) {
    r.int32("id", out.Id);
    r.text("name", out.Name);
    r.text("username", out.Username);
    r.text("description", out.Description);
  });
}

util::Error FromJSON(const json& j, Message& out) {
  return readObject(j, "Message", [&](reader& r) {
    r.int32("id", out.Id);
    r.text("username", out.Username);
    r.text("device_id", out.DeviceId);
    r.text("topic_name", out.TopicName);
    r.text("content", out.Content);
    r.int32("timestamp", out.Timestamp);
  });
}

util::Error FromJSON(const json& j, Project& out) {
  return readObject(j, "Project", [&](reader& r) {
    r.int32("id", out.Id);
    r.text("name", out.Name);
    r.text("username", out.Username);
    r.text("description", out.Description);
    r.text("cover", out.Cover);
    r.text("content", out.Content);
    r.int32("updated", out.Updated);
    r.text("deployment", out.Deployment);
  });
}

}  // namespace dao
