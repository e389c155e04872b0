/*
 * Lists, counts, finds and changes rows of the project table. Each operation opens a handle,
 * prepares one statement, binds it and turns failures into this package's kinds. The listing and
 * the single look-up select the same columns and share one reader. Every statement that touches
 * existing rows also matches on the user name, so an id alone does not reach another user's
 * project.
 */
#include "domain/dao/projects.h"

#include "domain/dao/sql.h"

namespace dao {

namespace {

// The calls must follow the column order of both select lists, as the reader goes by position. A
// NULL ends the reading: with a NULL description, Name and Username are filled while Cover,
// Content, Updated and Deployment keep their defaults.
void readProject(const util::Stmt& st, Project& p) {
  sql::rowReader(st)
      .int32(p.Id)
      .text(p.Name)
      .text(p.Username)
      .text(p.Description)
      .text(p.Cover)
      .text(p.Content)
      .int32(p.Updated)
      .text(p.Deployment);
}

}  // namespace

util::Error ProjectsPage(std::string_view username, std::int64_t length, std::int64_t offset,
                         const std::function<bool(const Project&)>& row) {
  auto db = sql::open();
  if (!db) return db.error();
  auto st = sql::prepare(*db,
                         "select id,name,username,description,cover,content,updated,deployment from project where "
                         "username = ? order by id desc limit ? offset ?");
  if (!st) return st.error();
  // A negative length lifts the bound, as SQLite defines it for limit.
  st->Bind(1, username).Bind(2, length).Bind(3, offset);
  while (st->Step()) {
    // Made anew for each row, so that fields skipped after a NULL are empty and not left over from
    // the previous project.
    Project p;
    readProject(*st, p);
    if (!row(p)) break;
  }
  return sql::classify(st->Err());
}

util::Result<std::int64_t> CountProjects(std::string_view username) {
  auto db = sql::open();
  if (!db) return db.error();
  auto st = sql::prepare(*db, "select count(*) as nums from project where username = ?");
  if (!st) return st.error();
  st->Bind(1, username);
  return sql::scalar(*st);
}

util::Result<Project> FindProject(std::string_view username, std::int64_t id) {
  auto db = sql::open();
  if (!db) return db.error();
  auto st = sql::prepare(*db,
                         "select id,name,username,description,cover,content,updated,deployment from project where "
                         "username = ? and id = ? limit 1");
  if (!st) return st.error();
  st->Bind(1, username).Bind(2, id);
  Project p;
  // Step answers false both for no row and for a failure. The error is therefore looked at before
  // notFound is reported; in the other order a locked file would pass for a missing project.
  bool found = st->Step();
  if (found) readProject(*st, p);
  if (st->Err()) return sql::classify(st->Err());
  if (!found) return util::Error(Errc::notFound, "no such project");
  return p;
}

// p.Id is not written: SQLite assigns the identifier. The caller gets it as the result, and p
// itself stays unchanged.
util::Result<std::int64_t> AddProject(const Project& p) {
  auto db = sql::open();
  if (!db) return db.error();
  auto st = sql::prepare(
      *db, "insert into project(name,username,description,cover,content,updated,deployment) values (?,?,?,?,?,?,?)");
  if (!st) return st.error();
  st->Bind(1, p.Name).Bind(2, p.Username).Bind(3, p.Description).Bind(4, p.Cover).Bind(5, p.Content);
  st->Bind(6, std::int64_t{p.Updated}).Bind(7, p.Deployment);
  auto n = sql::exec(*db, *st);
  if (!n) return n.error();
  // The last inserted id belongs to the connection, so it must be read from the same handle that
  // ran the insert.
  return db->LastInsertId();
}

util::Result<std::int64_t> UpdateProject(const Project& p) {
  auto db = sql::open();
  if (!db) return db.error();
  auto st = sql::prepare(*db,
                         "update project set name=?,username=?,description=?,cover=?,content=?,updated=?,deployment=? "
                         "where id = ? and username = ?");
  if (!st) return st.error();
  st->Bind(1, p.Name).Bind(2, p.Username).Bind(3, p.Description).Bind(4, p.Cover);
  st->Bind(5, p.Content).Bind(6, std::int64_t{p.Updated}).Bind(7, p.Deployment);
  // The user name is bound twice, as the new value and in the condition. The owner thus cannot
  // change here, and an id of another user's project gives 0 rows.
  st->Bind(8, std::int64_t{p.Id}).Bind(9, p.Username);
  return sql::exec(*db, *st);
}

util::Result<std::int64_t> DeleteProject(std::string_view username, std::int64_t id) {
  auto db = sql::open();
  if (!db) return db.error();
  auto st = sql::prepare(*db, "delete from project where id = ? and username = ?");
  if (!st) return st.error();
  // The id comes first here, unlike in FindProject; the bind order follows the statement's text.
  st->Bind(1, id).Bind(2, username);
  return sql::exec(*db, *st);
}

}  // namespace dao
