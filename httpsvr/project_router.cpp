// Projects of the web application; every route touches only the caller's projects.
#include "domain/dao/dao.h"
#include "domain/dao/projects.h"
#include "httpsvr/router.h"
#include "httpsvr/routes.h"
#include "httpsvr/util.h"

#include <ctime>

namespace httpsvr {

using nlohmann::json;

namespace {

std::int32_t nowSeconds() { return static_cast<std::int32_t>(std::time(nullptr)); }

// True only when the body parses and converts; FromJSON returns an error, so an empty result means
// success. Callers must not use p after false.
bool readBody(const Context& c, dao::Project& p) {
  auto body = bodyJSON(c);
  return body && !dao::FromJSON(*body, p);
}

}  // namespace

namespace {

// The caller's projects, newest first, one page.
void listProjects(Context& c) {
  std::int32_t offset = queryInt(c, "offset", 0);
  std::int32_t length = pageLength(c, 1000);
  const std::string& user = caller(c).Username;
  rowsText projects(c);
  if (auto err = dao::ProjectsPage(user, length, offset,
                                   [&](const dao::Project& p) { return projects.add(marshalJSON(json(p))); }))
    return failStore(c, err, 1, 2);
  // Asked by user alone, without offset or length, so the total can exceed the number of rows on
  // the page.
  auto total = dao::CountProjects(user);
  if (!total) return failStore(c, total.error(), 1, 3);
  successRaw(c, "{\"projects\":" + projects.text() + ",\"total\":" + std::to_string(*total) + "}");
}

// One project; all fields zero when the caller has none with that identifier.
void getProject(Context& c) {
  auto id = parseInt32(c.Param("projectID"));
  if (!id) return fail(c, 3, "projectID必须为整型");
  auto p = dao::FindProject(caller(c).Username, *id);
  // Having no such project is not a failure here: it passes this test and is answered with the
  // empty Project below. Other store errors end the request.
  if (!p && !p.error().is(dao::Errc::notFound)) return failStore(c, p.error(), 1, 2);
  success(c, p ? *p : dao::Project{});
}

// Create a project.
void createProject(Context& c) {
  dao::Project p;
  if (!readBody(c, p)) return fail(c, 1, "数据不正确");
  // Set after the body is read, so a user name or time sent by the client is overwritten.
  p.Username = caller(c).Username;
  p.Updated = nowSeconds();
  auto id = dao::AddProject(p);
  if (!id) return failStore(c, id.error(), 2, 3);
  success(c, *id);
}

// Update a project: non-empty name, content, description and cover replace the stored ones.
void updateProject(Context& c) {
  dao::Project req;
  if (!readBody(c, req)) return fail(c, 1, "数据不正确");
  // Looks up the body's identifier under the caller's own name, so another user's project comes
  // back as not found.
  auto found = dao::FindProject(caller(c).Username, req.Id);
  if (!found && !found.error().is(dao::Errc::notFound)) return failStore(c, found.error(), 2, 3);
  dao::Project stored = found ? *found : dao::Project{};
  // A project that was not found became an empty one with Id 0 above, and ends here with its own
  // code.
  if (stored.Id == 0) return fail(c, 4, "没有此项目");
  // An empty field means "keep the stored value", so this route cannot clear a field. Starting
  // from the stored row also keeps its identifier and owner, whatever the body says.
  if (!req.Name.empty()) stored.Name = req.Name;
  if (!req.Content.empty()) stored.Content = req.Content;
  if (!req.Description.empty()) stored.Description = req.Description;
  if (!req.Cover.empty()) stored.Cover = req.Cover;
  // Renewed even when every field sent was empty.
  stored.Updated = nowSeconds();

  auto n = dao::UpdateProject(stored);
  if (!n) return failStore(c, n.error(), 2, 5);
  success(c, *n);
}

// Delete a project.
void deleteProject(Context& c) {
  auto id = parseInt32(c.Param("projectID"));
  if (!id) return fail(c, 3, "projectID必须为整型");
  // The caller's name goes along with the identifier, which limits the deletion to the caller's
  // own projects.
  auto n = dao::DeleteProject(caller(c).Username, *id);
  if (!n) return failStore(c, n.error(), 1, 2);
  success(c, *n);
}

}  // namespace

// On the same path PUT creates and POST updates.
void registerProjectRoutes(Engine& e) {
  e.GET("api/v2/projects", listProjects);
  e.GET("api/v2/projects/:projectID", getProject);
  e.PUT("api/v2/projects", createProject);
  e.POST("api/v2/projects", updateProject);
  e.DELETE("api/v2/projects/:projectID", deleteProject);
}

}  // namespace httpsvr
