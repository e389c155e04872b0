/*
 * Lists, adds, checks and deletes topics, and deletes the messages that belong to one. The
 * yes-or-no questions go through anyRow and the deletes through change, each given a statement and
 * a function that binds it. Topic names are unique across all users, so some checks ask about a
 * name alone and others about a name together with its owner. Prefix checks compare a range of
 * names instead of a pattern.
 */
#include "domain/dao/topics.h"

#include "domain/dao/sql.h"

#include <string>

namespace dao {

// Gives the smallest string above every string that starts with prefix, in byte order: "ab" gives
// "ac". Trailing 0xFF bytes cannot be raised and are dropped first, so "a" followed by 0xFF gives
// "b". An empty result means there is no upper bound, as for an empty prefix or one made only of
// 0xFF bytes.
std::string PrefixEnd(std::string_view prefix) {
  std::string end(prefix);
  while (!end.empty() && static_cast<unsigned char>(end.back()) == 0xFF) end.pop_back();
  // The last byte is below 0xFF here, so adding one cannot wrap. The step through unsigned char
  // keeps bytes from 0x80 up right where char is signed.
  if (!end.empty()) end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
  return end;
}

namespace {

// One Step is enough, as only the existence of a row matters. It answers false on a failure too,
// so the error is checked before found is returned.
util::Result<bool> anyRow(const char* text, const std::function<void(util::Stmt&)>& bindAll) {
  auto db = sql::open();
  if (!db) return db.error();
  auto st = sql::prepare(*db, text);
  if (!st) return st.error();
  bindAll(*st);
  bool found = st->Step();
  if (st->Err()) return sql::classify(st->Err());
  return found;
}

util::Result<std::int64_t> change(const char* text, const std::function<void(util::Stmt&)>& bindAll) {
  auto db = sql::open();
  if (!db) return db.error();
  auto st = sql::prepare(*db, text);
  if (!st) return st.error();
  // The binder must set the parameters in the order of the statement's text; each caller below
  // keeps the two side by side.
  bindAll(*st);
  return sql::exec(*db, *st);
}

}  // namespace

util::Error TopicsPage(std::string_view username, std::int64_t length, std::int64_t offset,
                       const std::function<bool(const Topic&)>& row) {
  auto db = sql::open();
  if (!db) return db.error();
  auto st = sql::prepare(
      *db, "select id,name,username,description from topic  where username = ? order by id desc limit ? offset ?");
  if (!st) return st.error();
  // A negative length means no limit to SQLite.
  st->Bind(1, username).Bind(2, length).Bind(3, offset);
  while (st->Step()) {
    // A new Topic for each row keeps a NULL column from showing the previous row's text.
    Topic t;
    sql::rowReader(*st).int32(t.Id).text(t.Name).text(t.Username).text(t.Description);
    if (!row(t)) break;
  }
  return sql::classify(st->Err());
}

util::Result<std::int64_t> CountTopics(std::string_view username) {
  auto db = sql::open();
  if (!db) return db.error();
  auto st = sql::prepare(*db, "select count(*) as nums from topic where username = ?");
  if (!st) return st.error();
  st->Bind(1, username);
  return sql::scalar(*st);
}

util::Result<std::int64_t> AddTopic(const Topic& t) {
  auto db = sql::open();
  if (!db) return db.error();
  auto st = sql::prepare(*db, "insert into topic(name,username,description) values (?,?,?)");
  if (!st) return st.error();
  st->Bind(1, t.Name).Bind(2, t.Username).Bind(3, t.Description);
  // A name that is already taken, by this user or another, breaks the unique constraint and comes
  // back as duplicateName.
  auto n = sql::exec(*db, *st);
  if (!n) return n.error();
  return db->LastInsertId();
}

util::Result<bool> OwnsTopic(std::string_view username, std::string_view name) {
  return anyRow("select 1 from topic  where username = ? and name = ?",
                [&](util::Stmt& st) { st.Bind(1, username).Bind(2, name); });
}

util::Result<bool> TopicDeclared(std::string_view name) {
  // Asks for the name under any user, unlike OwnsTopic.
  return anyRow("select 1 from topic where name = ? limit 1", [&](util::Stmt& st) { st.Bind(1, name); });
}

util::Result<bool> OwnsTopicWithPrefix(std::string_view username, std::string_view prefix) {
  // Every name that begins with prefix lies in [prefix, PrefixEnd(prefix)) in byte order
  // (SQLite's BINARY collation), and nothing else does. The range uses the unique index on
  // topic.name, and no character of the request has a meaning of its own in SQL (unlike a LIKE
  // pattern, where "%" and "_" are wildcards and ASCII letters compare without regard to case).
  const std::string end = PrefixEnd(prefix);
  // Without an upper bound the lower one is enough: no name sorts after the prefix range. For an
  // empty prefix this asks whether the user has any topic at all.
  if (end.empty()) {
    return anyRow("select 1 from topic where name >= ? and username = ? limit 1",
                  [&](util::Stmt& st) { st.Bind(1, prefix).Bind(2, username); });
  }
  return anyRow("select 1 from topic where name >= ? and name < ? and username = ? limit 1",
                [&](util::Stmt& st) { st.Bind(1, prefix).Bind(2, end).Bind(3, username); });
}

util::Result<std::int64_t> DeleteMessagesOfTopicID(std::string_view username, std::int64_t id) {
  // The name is looked up through the topic's row, so this has to run before DeleteTopicByID
  // removes it. Without that row the subselect is NULL, which equals nothing, and 0 messages are
  // deleted.
  return change("delete from message where topic_name = (select name from topic where id = ?) and username = ?",
                [&](util::Stmt& st) { st.Bind(1, id).Bind(2, username); });
}

util::Result<std::int64_t> DeleteTopicByID(std::string_view username, std::int64_t id) {
  return change("delete from topic where id = ? and username = ?",
                [&](util::Stmt& st) { st.Bind(1, id).Bind(2, username); });
}

util::Result<std::int64_t> DeleteTopicNamed(std::string_view username, const Value& name) {
  return change("delete from topic where name = ? and username = ?", [&](util::Stmt& st) {
    // A null name is bound as SQL NULL, and "name = NULL" matches no row, so the answer is then 0.
    sql::bind(st, 1, name);
    st.Bind(2, username);
  });
}

}  // namespace dao
