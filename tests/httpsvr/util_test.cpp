/*
 * Pins down the exact bytes of the JSON writers, how integers are read from paths and queries, the
 * answer built by special(), and the signing and checking of tokens. Many cases sit in tables
 * walked by one loop, which streams the input or case name into the failure message. marshalJSON()
 * is checked against literal text first and then serves as the reference for appendJSONString()
 * and appendMessageJSON(). The token tests build signed input with token() or jwt::SignHS256(), or
 * glue segments together by hand, and pass jwt::Parse() the current time as an argument, so the
 * results do not depend on the real clock.
 */
#include "httpsvr/jwt.h"
#include "httpsvr/router.h"
#include "httpsvr/util.h"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using namespace httpsvr;

TEST(JSONWriter, EnvelopeKeysInOrderAndDataKeysSorted) {
  // The input lists zeta before alpha and b before a, so sorted output cannot come from insertion
  // order. The envelope order code, msg, data is not alphabetical, so a plain json object, which
  // sorts its keys, could not produce it.
  dto::RespData r{3, "失败", json{{"zeta", 1}, {"alpha", json{{"b", 2}, {"a", 1}}}}};
  EXPECT_EQ(marshalResp(r), R"({"code":3,"msg":"失败","data":{"alpha":{"a":1,"b":2},"zeta":1}})");
  // A default-constructed json is null and the data key is still written. The empty string in the
  // next case must stay "" and not turn into null.
  EXPECT_EQ(marshalResp({0, "成功", json()}), R"({"code":0,"msg":"成功","data":null})");
  EXPECT_EQ(marshalResp({0, "成功", ""}), R"({"code":0,"msg":"成功","data":""})");
}

TEST(JSONWriter, EscapesHTMLCharactersInStringsAndKeys) {
  EXPECT_EQ(marshalJSON(json{{"<k>", "a<b>&c"}}), R"({"\u003ck\u003e":"a\u003cb\u003e\u0026c"})");
  EXPECT_EQ(marshalJSON("\"quote\" \\ \n"), R"("\"quote\" \\ \n")");
  // Invalid UTF-8 (a stored binary payload) is replaced instead of failing the answer.
  EXPECT_EQ(marshalJSON(std::string("a\xff"
                                    "b")),
            "\"a\xEF\xBF\xBD"
            "b\"");
}

TEST(JSONWriter, FastStringWriterMatchesTheLibrary) {
  // The broken sequences differ in kind, and both writers must agree on how many replacement
  // characters each one yields. E4 B8 lacks its third byte, C0 AF spells '/' in two bytes, ED A0
  // 80 is the surrogate D800, and F4 90 80 80 is 0x110000, one past the last code point. The text
  // with the nul needs an explicit length, or it would end at that byte.
  std::vector<std::string> texts = {
      "",
      "plain",
      "quote\" back\\ slash",
      "ctl \b\f\n\r\t \x01\x1f\x7f",
      "<tag>&amp;",
      "中文 °C 😀",
      "bad \xff byte",
      "cut \xe4\xb8",
      "overlong \xc0\xaf",
      "surrogate \xed\xa0\x80",
      "\xf4\x90\x80\x80 too big",
      std::string("nul \0 inside", 13),
  };
  // Tries each of the 256 byte values in first place. The x behind it shows whether a lone lead
  // byte swallows the character that follows.
  for (int i = 0; i < 256; ++i) texts.push_back(std::string(1, static_cast<char>(i)) + "x");
  for (const auto& t : texts) {
    std::string fast;
    appendJSONString(fast, t);
    EXPECT_EQ(fast, marshalJSON(t)) << testing::PrintToString(t);
  }
  // Each of the four text fields holds a character that needs escaping (<, a quote, &, a newline),
  // so a field copied raw would differ from the reference.
  dao::Message m{12, "u<1>", "dev\"1", "u/t&", "payload \n", 1700000000};
  std::string fast;
  appendMessageJSON(fast, m);
  EXPECT_EQ(fast, marshalJSON(json(m)));
  // Content that is not UTF-8 comes whole in base64 beside the text.
  m.Content = std::string("\x00\xff\x10", 3);
  fast.clear();
  appendMessageJSON(fast, m);
  json want = json(m);
  // The bytes 00 FF 10 split into the 6-bit values 0, 15, 60 and 16, which are A, P, 8 and Q;
  // three bytes need no padding. The reference sorts its keys, so the fast writer must put this
  // key in the same sorted place.
  want["payload_base64"] = "AP8Q";
  EXPECT_EQ(fast, marshalJSON(want));
}

TEST(ParseInt32, PathParameters) {
  struct Case {
    const char* text;
    std::optional<std::int32_t> want;
  };
  // The whole text must be one number with at most one sign. Both ends of the 32-bit range are
  // accepted, and one past the upper end gives no value instead of wrapping or clamping.
  const Case cases[] = {{"0", 0},
                        {"42", 42},
                        {"-7", -7},
                        {"+7", 7},
                        {"2147483647", 2147483647},
                        {"-2147483648", -2147483648},
                        {"2147483648", std::nullopt},
                        {"", std::nullopt},
                        {"abc", std::nullopt},
                        {"1a", std::nullopt},
                        {" 1", std::nullopt},
                        {"-", std::nullopt},
                        {"+-1", std::nullopt},
                        {"1.0", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parseInt32(c.text), c.want) << c.text;
}

TEST(QueryInt, DefaultsGarbageAndClamping) {
  struct Case {
    const char* target;
    std::int32_t want;
  };
  // The default 1000 covers only a missing or empty parameter; text that is no number gives 0.
  // Unlike parseInt32(), values out of range are clamped to the nearest limit. %2B12 is decoded to
  // +12 before parsing, and the first of two equal names wins.
  const Case cases[] = {{"/x", 1000},
                        {"/x?length=", 1000},
                        {"/x?length=5", 5},
                        {"/x?length=-1", -1},
                        {"/x?length=abc", 0},
                        {"/x?length=%2B12", 12},
                        {"/x?length=99999999999", 2147483647},
                        {"/x?length=-99999999999", -2147483648},
                        {"/x?length=7&length=8", 7},
                        {"/x?other=1&length=3", 3}};
  for (const auto& c : cases) {
    Request req;
    req.target(c.target);
    Context ctx(req, "127.0.0.1");
    EXPECT_EQ(queryInt(ctx, "length", 1000), c.want) << c.target;
  }
}

TEST(Special, MoreThanOneDataValueIsAProgrammingError) {
  Request req;
  req.target("/x");
  Context ctx(req, "127.0.0.1");
  // Two data values raise Panic instead of one being picked. The same ctx is used again below, so
  // the refused call must not leave anything behind that changes the 401 answer.
  EXPECT_THROW(special(ctx, 401, 1, "m", {json(1), json(2)}), Panic);
  special(ctx, 401, 1, "没有权限");
  EXPECT_EQ(ctx.StatusCode(), 401);
  EXPECT_EQ(ctx.ResponseBody(), R"({"code":1,"msg":"没有权限","data":null})");
  EXPECT_TRUE(ctx.IsAborted());
}

// --- tokens ----------------------------------------------------------------------------------

std::string token(const char* alg, const std::string& claims, const std::string& key) {
  // alg goes into the signing call and into the header text, so the two agree. Claims are taken as
  // text and not as json, which lets a case sign something that is no object, such as [1].
  return jwt::Sign(alg, std::string(R"({"alg":")") + alg + R"(","typ":"JWT"})", claims, key);
}

TEST(JWT, Base64urlRoundTripAndRejects) {
  // Lengths 0 to 6 cover every remainder modulo 3, where padded base64 would end in none, two or
  // one '='.
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar", "\xff\xfe\x00"}) {
    auto enc = jwt::base64url(s);
    EXPECT_EQ(enc.find('='), std::string::npos);
    auto dec = jwt::unbase64url(enc);
    ASSERT_TRUE(dec) << s;
    EXPECT_EQ(*dec, s);
  }
  EXPECT_EQ(*jwt::unbase64url("Zm8="), "fo");  // padded input is accepted
  EXPECT_FALSE(jwt::unbase64url("Zm8+"));      // not the URL alphabet
  // One character carries 6 bits, too few for a byte. In the next case three characters carry 18
  // bits for two bytes: 9 is 61, binary 111101, and leaves 01 over, while 8 is 60, binary 111100,
  // and leaves 00. Refusing the former keeps a single spelling per value.
  EXPECT_FALSE(jwt::unbase64url("Z"));
  EXPECT_FALSE(jwt::unbase64url("Zm9"));  // non-zero unused bits (canonical is Zm8)
}

TEST(JWT, SignsTheLoginTokenExactly) {
  // username is listed first, yet the payload below starts with userId: the signed text has sorted
  // keys and does not depend on insertion order.
  auto t = jwt::SignHS256(json{{"username", "tarq"}, {"userId", 1}}, "known-answer-key");
  ASSERT_TRUE(t);
  // Header and payload are decoded on their own before the full comparison, so a failure shows
  // which segment is off.
  auto dot = t->find('.');
  EXPECT_EQ(*jwt::unbase64url(t->substr(0, dot)), R"({"alg":"HS256","typ":"JWT"})");
  auto dot2 = t->find('.', dot + 1);
  EXPECT_EQ(*jwt::unbase64url(t->substr(dot + 1, dot2 - dot - 1)), R"({"userId":1,"username":"tarq"})");
  // Computed independently with base64 and `openssl dgst -sha256 -hmac known-answer-key`.
  EXPECT_EQ(*t,
            "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJ1c2VySWQiOjEsInVzZXJuYW1lIjoidGFycSJ9."
            "KAB3NaYJgNoLA1dkfOZ-NqiF_mb0JaFp2OBzc-qLBTQ");
  // The time 1e9 plays no part here, as the claims hold no exp, nbf or iat.
  auto claims = jwt::Parse(*t, "known-answer-key", 1e9);
  ASSERT_TRUE(claims) << claims.error().message();
  EXPECT_EQ((*claims)["userId"], 1);
}

TEST(JWT, VerificationTable) {
  const std::string key = "k1";
  // The time claims below lie before this moment (1600000000), after it (1800000000) or exactly on
  // it.
  const double now = 1'700'000'000;
  const std::string plain = R"({"userId":1,"username":"a"})";
  struct Case {
    std::string name;
    std::string token;
    std::string error;  // empty: valid
  };
  std::string good = token("HS256", plain, key);
  std::string tampered = good;
  // The choice between A and B makes sure that the last character really changes, whatever the
  // signature ends in.
  tampered.back() = tampered.back() == 'A' ? 'B' : 'A';
  std::string swapped = token("HS256", R"({"userId":2,"username":"a"})", key);
  // Joins the header of good, the middle segment for userId 2 with its leading dot, and the
  // signature made for userId 1.
  swapped = good.substr(0, good.find('.')) + swapped.substr(swapped.find('.'), swapped.rfind('.') - swapped.find('.')) +
            good.substr(good.rfind('.'));
  // The expected texts also fix the order of checks. The none and RS256 tokens carry no signature
  // made by Sign(), yet the method is what gets reported, so it is judged before the signature. A
  // token whose exp equals now is already expired. The 40 nested arrays are well-formed JSON and
  // are still refused for their depth.
  const Case cases[] = {
      {"HS256", good, ""},
      {"HS384", token("HS384", plain, key), ""},
      {"HS512", token("HS512", plain, key), ""},
      {"other key", token("HS256", plain, "k2"), "signature is invalid"},
      {"tampered signature", tampered, "signature is invalid"},
      {"claims swapped under a good signature", swapped, "signature is invalid"},
      {"none", jwt::base64url(R"({"alg":"none","typ":"JWT"})") + "." + jwt::base64url(plain) + ".",
       "意外的签名方法: none"},
      {"RS256", jwt::base64url(R"({"alg":"RS256"})") + "." + jwt::base64url(plain) + ".c2ln", "意外的签名方法: RS256"},
      {"alg missing", jwt::base64url(R"({"typ":"JWT"})") + "." + jwt::base64url(plain) + ".c2ln",
       "意外的签名方法: <nil>"},
      {"alg a number", jwt::base64url(R"({"alg":5})") + "." + jwt::base64url(plain) + ".c2ln", "意外的签名方法: 5"},
      {"two segments", "abc.def", "token contains an invalid number of segments"},
      {"four segments", good + ".x", "token contains an invalid number of segments"},
      {"empty", "", "token contains an invalid number of segments"},
      {"header not JSON", jwt::base64url("nope") + "." + jwt::base64url(plain) + ".x",
       "invalid character in JSON segment"},
      {"claims an array", token("HS256", "[1]", key), "JSON segment is not an object"},
      {"header nested deeply",
       jwt::base64url("{\"a\":" + std::string(40, '[') + std::string(40, ']') + "}") + "." + jwt::base64url(plain) +
           ".x",
       "invalid character in JSON segment"},
      {"exp passed", token("HS256", R"({"exp":1600000000,"userId":1})", key), "Token is expired"},
      {"exp exactly now", token("HS256", R"({"exp":1700000000})", key), "Token is expired"},
      {"exp ahead", token("HS256", R"({"exp":1800000000})", key), ""},
      {"nbf ahead", token("HS256", R"({"nbf":1800000000})", key), "Token is not valid yet"},
      {"nbf passed", token("HS256", R"({"nbf":1600000000})", key), ""},
      {"iat ahead", token("HS256", R"({"iat":1800000000})", key), "Token used before issued"},
      {"exp not a number", token("HS256", R"({"exp":"soon"})", key), "invalid type for claim exp"},
  };
  for (const auto& c : cases) {
    auto r = jwt::Parse(c.token, key, now);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().message());
    } else {
      // ASSERT and not EXPECT, since error() on the next line needs a failed result.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
}

}  // namespace
