// GET /api/v2/broker/retained: the retained messages the caller may see, in topic order and in
// pages, for the web application's retained-message browser. The administrator sees every
// retained message, an ordinary user those on topics under "<username>/" (the rule of the live
// stream). Removing one is a retained publish of an empty payload (POST api/v2/broker/publish).
//
// Query: "prefix" (optional) keeps the topics that begin with it; "offset" and "length" page as
// on GET api/v2/messages. Answer: {"messages":[{"topic","payload","qos","size"},...],
// "total":n}, where a payload that is not UTF-8 carries its bytes in "payload_base64" beside
// the lossy text.
#include "httpsvr/router.h"
#include "httpsvr/routes.h"
#include "httpsvr/util.h"
#include "util/utf8.h"

#include <openssl/evp.h>

#include <algorithm>
#include <string>
#include <vector>

namespace httpsvr {

using nlohmann::json;

namespace {

// Standard base64 (with padding) of bytes.
std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

json retainedJSON(const mqtt::PublishPacket& p) {
  const std::string_view payload = p.Payload();
  json m = {
      {"topic", p.TopicName()},
      {"payload", payload},
      {"qos", p.FixedHeader.Qos},
      {"size", payload.size()},
  };
  if (!util::ValidUTF8(payload)) m["payload_base64"] = base64(payload);
  return m;
}

void listRetained(Context& c, const BrokerAccess& b) {
  if (!b.RetainedMessages) throw Panic("no retained messages");
  const std::string& user = caller(c).Username;
  const bool all = user == adminName;
  const std::string own = user + "/";
  const std::string prefix = c.Query("prefix").value_or("");
  const std::int32_t offset = std::max<std::int32_t>(queryInt(c, "offset", 0), 0);
  const std::int32_t length = pageLength(c, 1000);

  // The narrower of the two prefixes; one outside the caller's own selects nothing.
  std::string scope = prefix;
  if (!all) {
    if (own.starts_with(prefix)) {
      scope = own;
    } else if (!prefix.starts_with(own)) {
      return successRaw(c, R"({"messages":[],"total":0})");
    }
  }
  const std::vector<mqtt::PublishPacket> list = b.RetainedMessages(scope);

  rowsText rows(c);
  const std::size_t first = std::min<std::size_t>(static_cast<std::size_t>(offset), list.size());
  const std::size_t end = std::min<std::size_t>(first + static_cast<std::size_t>(length), list.size());
  for (std::size_t i = first; i < end; ++i) {
    if (!rows.add(marshalJSON(retainedJSON(list[i])))) break;
  }
  std::string data = "{\"messages\":";
  data += rows.text();
  data += ",\"total\":";
  data += std::to_string(list.size());
  data += '}';
  successRaw(c, data);
}

}  // namespace

void registerRetainedRoutes(Engine& e, std::shared_ptr<const BrokerAccess> b) {
  e.GET("api/v2/broker/retained", [b](Context& c) { listRetained(c, *b); });
}

}  // namespace httpsvr
