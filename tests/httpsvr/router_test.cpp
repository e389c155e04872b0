/*
 * Drives the engine and its request context directly, without a socket. A helper builds a request,
 * runs it through the registered chain and returns the status, the body and the order in which the
 * handlers ran. The handlers write that order into a vector owned by the test, which the helper
 * clears before each run. The tests fix how middleware and handlers are chained, when a chain
 * stops, how paths match, and how a request target is split and decoded.
 */
#include "httpsvr/router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace httpsvr;
namespace http = boost::beast::http;

struct served {
  int status;
  std::string body;
  std::vector<std::string> trace;
};

// trace must be the vector the handlers captured by reference. It is returned as a copy, so the
// clearing in the next call leaves earlier results alone.
served serve(const Engine& e, http::verb method, const std::string& target, std::vector<std::string>* trace) {
  Request req;
  req.method(method);
  req.target(target);
  Context c(req, "127.0.0.1");
  EXPECT_TRUE(c.ok()) << target;
  trace->clear();
  e.ServeHTTP(c);
  return {c.StatusCode(), c.ResponseBody(), *trace};
}

TEST(Engine, ChainsAreFixedAtRegistration) {
  std::vector<std::string> trace;
  Engine e;
  e.Use([&](Context&) { trace.push_back("m1"); });
  // Registered between the two Use calls, so its chain holds m1 only. The pattern has no leading
  // slash but answers at "/early".
  e.GET("early", [&](Context& c) {
    trace.push_back("early");
    c.Data(200, "text/plain", "early");
  });
  e.Use([&](Context&) { trace.push_back("m2"); });
  e.GET("late", [&](Context& c) {
    trace.push_back("late");
    c.Data(200, "text/plain", "late");
  });

  EXPECT_EQ(serve(e, http::verb::get, "/early", &trace).trace, (std::vector<std::string>{"m1", "early"}));
  EXPECT_EQ(serve(e, http::verb::get, "/late", &trace).trace, (std::vector<std::string>{"m1", "m2", "late"}));
  // Unmatched requests run every middleware, then the 404.
  auto r = serve(e, http::verb::get, "/nothing", &trace);
  EXPECT_EQ(r.trace, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found");
  // A known path with another method is unmatched too.
  r = serve(e, http::verb::post, "/late", &trace);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.trace, (std::vector<std::string>{"m1", "m2"}));
}

TEST(Engine, AbortStopsAndFirstAnswerWins) {
  std::vector<std::string> trace;
  Engine e;
  // Next runs the rest of the chain inside this call, so "around-after" comes last, even when a
  // later link aborts.
  e.Use([&](Context& c) {
    trace.push_back("around-before");
    c.Next();
    trace.push_back("around-after");
  });
  e.Use([&](Context& c) {
    trace.push_back("answer");
    // Answering doesn't end the chain: on "/go" the later middleware and the handler still run.
    // Only Abort keeps them out.
    c.Data(201, "text/plain", "first");
    if (c.Path() == "/stop") c.Abort();
  });
  e.Use([&](Context& c) {
    trace.push_back("late");
    c.Header("X-Late", "1");
    // An answer is already set, so this one changes neither status nor body.
    c.Data(500, "text/plain", "second");
  });
  e.GET("go", [&](Context&) { trace.push_back("handler"); });
  e.GET("stop", [&](Context&) { trace.push_back("handler"); });

  auto r = serve(e, http::verb::get, "/go", &trace);
  EXPECT_EQ(r.trace, (std::vector<std::string>{"around-before", "answer", "late", "handler", "around-after"}));
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "first");
  r = serve(e, http::verb::get, "/stop", &trace);
  EXPECT_EQ(r.trace, (std::vector<std::string>{"around-before", "answer", "around-after"}));
  // An unmatched request that was answered gets no 404.
  r = serve(e, http::verb::get, "/other", &trace);
  EXPECT_EQ(r.status, 201);
}

TEST(Engine, PathParametersAndMatching) {
  std::vector<std::string> trace;
  Engine e;
  std::string got;
  // "/api/v2/users/me" fits this pattern and the parameter pattern below; the fixed one is
  // expected to answer.
  e.GET("api/v2/users/me", [&](Context& c) {
    got = "me";
    c.Data(200, "", "");
  });
  e.GET("api/v2/users/:userID", [&](Context& c) {
    got = "id=" + c.Param("userID");
    c.Data(200, "", "");
  });
  e.DELETE("/api/v2/x/:a/y/:b", [&](Context& c) {
    got = c.Param("a") + "," + c.Param("b");
    c.Data(200, "", "");
  });

  struct Case {
    http::verb method;
    const char* target;
    int status;
    const char* got;
  };
  const Case cases[] = {
      {http::verb::get, "/api/v2/users/me", 200, "me"},
      {http::verb::get, "/api/v2/users/12", 200, "id=12"},
      {http::verb::get, "/api/v2/users/a%2Fb?x=1", 200, "id=a/b"},  // one segment, decoded
      {http::verb::get, "/api/v2/users/%6De", 200, "me"},           // plain segments compare decoded
      {http::verb::get, "/api/v2/users/", 404, ""},                 // empty parameter
      {http::verb::get, "/api/v2/users/1/2", 404, ""},
      {http::verb::get, "/api/v2/users", 404, ""},
      {http::verb::delete_, "/api/v2/x/1/y/2", 200, "1,2"},
      {http::verb::delete_, "/api/v2/x/1/z/2", 404, ""},
  };
  for (const auto& c : cases) {
    // Emptied first, so an empty value in the 404 rows proves that no handler ran.
    got.clear();
    auto r = serve(e, c.method, c.target, &trace);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(got, c.got) << c.target;
  }
}

TEST(Context, TargetParsing) {
  Request req;
  req.target("/a%20b/c?k=v%26w&plus=a+b&bad=%zz&empty");
  Context c(req, "ip");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.RawPath(), "/a%20b/c");
  EXPECT_EQ(c.Path(), "/a b/c");
  // The query is split at "&" before decoding, so %26 ends up inside the value and doesn't start
  // another parameter.
  EXPECT_EQ(c.Query("k"), "v&w");
  EXPECT_EQ(c.Query("plus"), "a b");
  // A broken escape drops this parameter alone; the others stay readable.
  EXPECT_EQ(c.Query("bad"), std::nullopt);
  // A name without "=" is present with an empty value, unlike a name that doesn't occur at all.
  EXPECT_EQ(c.Query("empty"), "");
  EXPECT_EQ(c.Query("none"), std::nullopt);

  for (const char* bad : {"/a%zz", "/a%2", "*", "noslash"}) {
    Request r2;
    r2.target(bad);
    EXPECT_FALSE(Context(r2, "ip").ok()) << bad;
  }
  Request abs;
  // In the absolute form the scheme and host are cut off, leaving the same path and query as a
  // plain target.
  abs.target("http://example/api/v2/x?q=1");
  Context ca(abs, "ip");
  ASSERT_TRUE(ca.ok());
  EXPECT_EQ(ca.Path(), "/api/v2/x");
  EXPECT_EQ(ca.Query("q"), "1");
}

}  // namespace
