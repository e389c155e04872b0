// The pieces behind the HTTP port's bounds: JSON nesting, the connection bound and the signing
// key file.
#include "httpsvr/limits.h"
#include "httpsvr/signing_key.h"
#include "httpsvr/util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace httpsvr {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

// nested(2) is "[[]]": valid JSON exactly depth levels deep, so a case sits right at its limit or
// one past it.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Success and the too-deep flag are checked apart, because a plain syntax error must fail without
// being reported as a depth problem.
TEST(JSONDepth, BoundedByTheSetting) {
  struct Case {
    std::string text;
    std::size_t max;
    bool ok;
    bool tooDeep;
  } cases[] = {
      {nested(4), 4, true, false},
      {nested(5), 4, false, true},
      {R"({"a":{"b":[1,{"c":2}]}})", 4, true, false},
      {R"({"a":{"b":[1,{"c":[]}]}})", 4, false, true},
      {R"([[],[],[],[]])", 2, true, false},  // siblings do not add up
      {"1", 1, true, false},
      {"[1,", 8, false, false},  // a plain syntax error
      {std::string(1'000'000, '['), 32, false, true},
      {std::string(1'000'000, '{'), 32, false, false},  // a key is missing before the depth counts
  };
  for (const auto& c : cases) {
    // Reset for each case, so a flag raised by an earlier text can't leak into this one.
    bool deep = false;
    auto j = parseJSON(c.text, c.max, &deep);
    EXPECT_EQ(j.ok(), c.ok) << c.text.substr(0, 40);
    EXPECT_EQ(deep, c.tooDeep) << c.text.substr(0, 40);
    if (c.tooDeep) {
      EXPECT_EQ(j.error().message(), "JSON nested deeper than " + std::to_string(c.max) + " levels");
    }
  }
  // The text is an array, not an object, yet the depth message is the one expected, at 40 levels
  // against 32.
  auto obj = parseObject(nested(40), 32);
  ASSERT_FALSE(obj);
  EXPECT_EQ(obj.error().message(), "JSON nested deeper than 32 levels");
  // The object is level one and the array level two, so a limit of 2 still lets the whole value
  // through unchanged.
  EXPECT_EQ(*parseJSON(R"({"x":[1,2]})", 2), (nlohmann::json{{"x", {1, 2}}}));
}

TEST(ConnectionBound, AtMostHalfTheOpenFiles) {
  EXPECT_EQ(connectionBound(512, 20000), 512u);
  EXPECT_EQ(connectionBound(512, 1024), 512u);
  // Half of 1000 files is 500, which is below the 512 asked for and so wins.
  EXPECT_EQ(connectionBound(512, 1000), 500u);
  EXPECT_EQ(connectionBound(20000, 20000), 10000u);
  // Half of 10 would be 5, but the file limit never pushes the bound below 16; a smaller wish such
  // as 4 is kept, and 0 becomes 1.
  EXPECT_EQ(connectionBound(512, 10), 16u);
  EXPECT_EQ(connectionBound(4, 10), 4u);
  EXPECT_EQ(connectionBound(0, 10), 1u);
}

// --- signing key file --------------------------------------------------------------------

struct TempDir {
  TempDir() {
    // mkdtemp writes the final name into this array, so it can't be a string literal.
    char tmpl[] = "/tmp/tarq-key-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

unsigned modeOf(const fs::path& p) {
  // lstat reports on a link itself, not its target. The zeroed struct makes a failed call yield
  // mode 0, which no expectation here accepts.
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(SigningKey, MadeOnceKeptAndPrivate) {
  TempDir d;
  const std::string file = (d.path / "jwt.key").string();
  auto made = LoadOrCreateSigningKey(file);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(made->created);
  EXPECT_EQ(made->key.size(), 64u);
  EXPECT_EQ(made->key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(modeOf(file), 0600u);
  auto again = LoadOrCreateSigningKey(file);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->key, made->key);
  // no temporary file is left behind
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path), fs::directory_iterator()), 1);

  // A second directory must give a different key, which shows that the key is made afresh and
  // isn't a constant.
  TempDir other;
  auto second = LoadOrCreateSigningKey((other.path / "jwt.key").string());
  ASSERT_TRUE(second);
  EXPECT_NE(second->key, made->key);
}

TEST(SigningKey, ExistingFiles) {
  TempDir d;
  const fs::path loose = d.path / "loose";
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // loader reads it. The final newline must not become part of the key.
  std::ofstream(loose) << "a-key-of-at-least-thirty-two-characters\n";
  fs::permissions(loose, fs::perms(0644));
  auto k = LoadOrCreateSigningKey(loose.string());
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_EQ(k->key, "a-key-of-at-least-thirty-two-characters");
  EXPECT_TRUE(k->tightened);
  EXPECT_FALSE(k->created);
  EXPECT_EQ(modeOf(loose), 0600u);

  // Eight characters, below the minimum of 32: the file is refused, not replaced by a new key.
  const fs::path shortKey = d.path / "short";
  std::ofstream(shortKey) << "tooshort";
  auto s = LoadOrCreateSigningKey(shortKey.string());
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("fewer than 32 characters"), std::string::npos);

  EXPECT_FALSE(LoadOrCreateSigningKey(d.path.string()));  // a directory
  // The target was accepted a moment ago, so a refusal here can only come from the link.
  fs::create_symlink(loose, d.path / "link");
  EXPECT_FALSE(LoadOrCreateSigningKey((d.path / "link").string()));  // links are not followed
  EXPECT_FALSE(LoadOrCreateSigningKey((d.path / "missing-dir" / "jwt.key").string()));
}

}  // namespace
}  // namespace httpsvr
