/*
 * Brings a database file up to the current schema, whether it is new or already holds data.
 * CreateSchema creates the tables first, then adds the credential column to user, and last sets up
 * the message counts, which read from the message table. Each step checks what is already there,
 * so a repeated run changes nothing. After that, triggers keep the counts in step with inserts,
 * deletes and changes of user or topic.
 */
#include "domain/dao/schema.h"

#include "util/sqlite.h"

#include <sqlite3.h>

namespace dao {

namespace {

// The user statement has no credver column, so a new file gets it from AddCredentialVersion just
// as an old one does.
const char* createSQL(Table t) {
  switch (t) {
    case Table::User:
      return "create table if not exists user(id integer primary key autoincrement,username text not null "
             "unique,password text)";
    case Table::Topic:
      return "create table if not exists topic(id integer primary key autoincrement, name text not null "
             "unique, username text,description text)";
    case Table::Message:
      return "create table if not exists message(id integer primary key autoincrement, username "
             "text,device_id text,topic_name text,content text,timestamp integer)";
    case Table::Project:
      return "create table if not exists project(id integer primary key autoincrement,name text,username "
             "text,description text,cover text,content text,updated integer,deployment text)";
  }
  return "";
}

// Rows without a user name or topic never match a listing, so they are not counted.
constexpr const char* schema = R"sql(
create table message_count(username text not null, topic_name text not null, n integer not null,
                           primary key(username, topic_name)) without rowid;
insert into message_count(username, topic_name, n)
  select username, topic_name, count(*) from message
  where username is not null and topic_name is not null group by username, topic_name;
create trigger message_count_insert after insert on message
  when new.username is not null and new.topic_name is not null
begin
  insert into message_count(username, topic_name, n) values (new.username, new.topic_name, 1)
    on conflict(username, topic_name) do update set n = n + 1;
end;
create trigger message_count_delete after delete on message
  when old.username is not null and old.topic_name is not null
begin
  update message_count set n = n - 1 where username = old.username and topic_name = old.topic_name;
end;
create trigger message_count_update after update of username, topic_name on message
begin
  update message_count set n = n - 1
    where old.username is not null and old.topic_name is not null
      and username = old.username and topic_name = old.topic_name;
  insert into message_count(username, topic_name, n)
    select new.username, new.topic_name, 1 where new.username is not null and new.topic_name is not null
    on conflict(username, topic_name) do update set n = n + 1;
end;
)sql";

}  // namespace

util::Error CreateTable(util::DB& db, Table t, util::Error* prepared) {
  auto st = db.Prepare(createSQL(t));
  // Filled on success as well, with an empty error, so a caller can tell a failure to prepare from
  // a failure of Exec, which shows only in the return value.
  if (prepared) *prepared = st ? util::Error() : st.error();
  if (!st) return st.error();
  return st->Exec();
}

util::Error InitMessageCounts(util::DB& db) {
  // The check, the creation and the first fill share one transaction. SQLite rolls back schema
  // changes too, so message_count cannot exist without its triggers or its starting counts. That
  // is why looking for the table alone is enough.
  if (auto err = db.Begin()) return err;
  bool present = false;
  {
    auto st = db.Prepare("select 1 from sqlite_master where type = 'table' and name = 'message_count'");
    if (!st) {
      (void)db.Rollback();
      return st.error();
    }
    // The block ends the query's life before the schema changes and the commit.
    present = st->Step();
    if (auto err = st->Err()) {
      (void)db.Rollback();
      return err;
    }
  }
  util::Error err;
  if (!present) err = db.Exec(schema);
  if (!err) err = db.Commit();
  // sqlite3_get_autocommit answers zero while a transaction is open. Some failures make SQLite
  // roll back by itself, and a second rollback would then be an error.
  if (err && !sqlite3_get_autocommit(db.raw())) (void)db.Rollback();
  return err;
}

util::Error AddCredentialVersion(util::DB& db) {
  bool present = false;
  {
    // SQLite's add column has no "if not exists" form, so the column list is asked first; a second
    // alter would fail on the duplicate name.
    auto st = db.Prepare("select 1 from pragma_table_info('user') where name = 'credver'");
    if (!st) return st.error();
    present = st->Step();
    if (auto err = st->Err()) return err;
  }
  if (present) return {};
  // SQLite accepts a not null column on an existing table only with a default that is not null;
  // the 0 is what existing accounts then read.
  return db.Exec("alter table user add column credver integer not null default 0");
}

util::Error CreateSchema(util::DB& db) {
  // Stops at the first failure. Tables created before it stay, and the next run passes over them.
  for (Table t : kTables) {
    if (util::Error err = CreateTable(db, t)) return err;
  }
  if (util::Error err = AddCredentialVersion(db)) return err;
  return InitMessageCounts(db);
}

}  // namespace dao
