// Projects of the web application: the table project.
#pragma once

#include "domain/dao/dao.h"
#include "domain/dao/store.h"

#include <cstdint>
#include <functional>
#include <string_view>

namespace dao {

// The user's projects, highest identifier first, each handed to row until it answers false.
util::Error ProjectsPage(std::string_view username, std::int64_t length, std::int64_t offset,
                         const std::function<bool(const Project&)>& row);

// The number of the user's projects.
util::Result<std::int64_t> CountProjects(std::string_view username);

// The user's project with this identifier; notFound when the user has none.
util::Result<Project> FindProject(std::string_view username, std::int64_t id);

// Stores p as a new project; the new row's identifier.
util::Result<std::int64_t> AddProject(const Project& p);

// Writes every field of p over the project p.Id of p.Username; the number changed (0 or 1).
util::Result<std::int64_t> UpdateProject(const Project& p);

// Deletes the user's project with this identifier; the number deleted (0 or 1).
util::Result<std::int64_t> DeleteProject(std::string_view username, std::int64_t id);

}  // namespace dao
