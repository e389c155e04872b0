// The "cluster" setting: in the configuration file and on the command line; without servers
// there is no cluster.
#include "config/config.h"

#include <gtest/gtest.h>

namespace {

TEST(ClusterConfig, AbsentMeansNoCluster) {
  auto c = config::parseConfigJSON("{}");
  ASSERT_TRUE(c);
  EXPECT_FALSE((*c)->cluster.enabled());
  // check() returns an error object that converts to true when something is wrong, so EXPECT_FALSE
  // means the settings were accepted. Without servers the missing node name is no error.
  EXPECT_FALSE((*c)->check());
  auto cl = config::parseCommandLine({"-p", "1884"});
  ASSERT_TRUE(cl);
  EXPECT_FALSE(cl->cfg.cluster.enabled());
}

// "Node" is spelled with a capital on purpose: keys inside the nested object also match in any
// letter case.
TEST(ClusterConfig, FromTheFile) {
  auto c = config::parseConfigJSON(R"({"cluster": {"servers": ["nats://10.0.0.1:4222", "nats://10.0.0.2:4222"],
      "Node": "n1", "replicas": 1, "stream": "plant", "maxBytes": 1000, "maxMessages": 50, "maxAgeSeconds": 60,
      "publishWindow": 16, "connectTimeoutMs": 100}})");
  ASSERT_TRUE(c) << c.error().message();
  const auto& k = (*c)->cluster;
  EXPECT_TRUE(k.enabled());
  EXPECT_EQ(k.servers, (std::vector<std::string>{"nats://10.0.0.1:4222", "nats://10.0.0.2:4222"}));
  EXPECT_EQ(k.node, "n1");
  EXPECT_EQ(k.replicas, 1);
  EXPECT_EQ(k.stream, "plant");
  EXPECT_EQ(k.maxBytes, 1000);
  EXPECT_EQ(k.maxMessages, 50);
  EXPECT_EQ(k.maxAgeSeconds, 60);
  EXPECT_EQ(k.publishWindow, 16);
  EXPECT_EQ(k.connectTimeoutMs, 100);
  EXPECT_FALSE((*c)->check());
}

// Only servers and node are given, the two settings a cluster needs from the user. 1024LL makes
// the product 64-bit from its first factor.
TEST(ClusterConfig, Defaults) {
  auto c = config::parseConfigJSON(R"({"cluster": {"servers": ["nats://127.0.0.1:4222"], "node": "a"}})");
  ASSERT_TRUE(c);
  const auto& k = (*c)->cluster;
  EXPECT_EQ(k.replicas, 3);
  EXPECT_EQ(k.stream, "tarq");
  EXPECT_EQ(k.maxBytes, 1024LL * 1024 * 1024);
  EXPECT_EQ(k.maxMessages, 0);
  EXPECT_EQ(k.maxAgeSeconds, 86400);
  EXPECT_EQ(k.publishWindow, 1024);
}

// The parser itself refuses wrong types and numbers out of range, such as 0 or 6 replicas.
TEST(ClusterConfig, RefusedValues) {
  for (const char* text : {
           R"({"cluster": 1})",
           R"({"cluster": {"servers": "nats://x"}})",
           R"({"cluster": {"servers": [1]}})",
           R"({"cluster": {"replicas": 0}})",
           R"({"cluster": {"replicas": 6}})",
           R"({"cluster": {"publishWindow": 0}})",
           R"({"cluster": {"maxBytes": 0}})",
       }) {
    EXPECT_FALSE(config::parseConfigJSON(text)) << text;
  }
  // A node name must be one NATS token and a valid consumer name.
  for (const char* node : {"", "a.b", "a b", "a*", ">", "名"}) {
    // The text is valid JSON with a string node, so parsing succeeds and the refusal has to come
    // from check(). "a.b" would be two tokens, and "*" and ">" are wildcards in NATS.
    auto c =
        config::parseConfigJSON(std::string(R"({"cluster": {"servers": ["nats://x:1"], "node": ")") + node + R"("}})");
    ASSERT_TRUE(c) << node;
    EXPECT_TRUE((*c)->check()) << node;
  }
}

TEST(ClusterConfig, CommandLine) {
  auto cl = config::parseCommandLine(
      {"--cluster", "nats://127.0.0.1:4222,nats://127.0.0.1:4223", "--cluster-node=n2", "--cluster-replicas", "1"});
  ASSERT_TRUE(cl) << cl.error().message();
  const auto& k = cl->cfg.cluster;
  EXPECT_EQ(k.servers, (std::vector<std::string>{"nats://127.0.0.1:4222", "nats://127.0.0.1:4223"}));
  EXPECT_EQ(k.node, "n2");
  EXPECT_EQ(k.replicas, 1);
  EXPECT_FALSE(cl->cfg.check());
  // Unlike the file parser, the command line lets the 9 through, and check() is what refuses it.
  // Main code that skips check() would therefore run with such a value.
  auto bad = config::parseCommandLine({"--cluster", "nats://x:1", "--cluster-replicas", "9"});
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad->cfg.check());
  EXPECT_NE(config::helpText().find("--cluster-node"), std::string::npos);
}

}  // namespace
