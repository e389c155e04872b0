// The engine-wide middleware: request log, recovery, the static files of the web application
// and its index fallback. (CORS and the token check are registered by HttpServer::cors and
// HttpServer::checkToken.)
#pragma once

#include "httpsvr/router.h"

#include <string>
#include <vector>

namespace httpsvr {

inline constexpr const char* staticRoot = "./httpsvr/static";

// One line per request on standard output: time, status, latency, client address, method and
// target.
HandlerFunc requestLog();

// Any failure escaping a later handler becomes HTTP 500 with an empty body (unless an answer was
// already written); the failure goes to standard error and serving goes on.
HandlerFunc recovery();

// For a decoded path that begins with prefix, the rest names a file or directory inside root;
// when it exists, the file (or the directory's index.html, or a listing) answers and the chain
// stops. Names never lead out of root: ".." segments name nothing, and the resolved name
// (symbolic links followed) must lie inside root.
HandlerFunc staticFiles(std::string prefix, std::string root);

// Every request whose target does not begin with "/api" gets root/index.html with status 200.
// The chain goes on, but later answers are not sent.
HandlerFunc indexFallback(std::string root);

// Every request whose Host (its name, without the port; compared without letter case) is not
// one of names is answered 421 "421 Misdirected Request" and the chain stops: a page of another
// site that reaches this server through a name of its own (DNS rebinding) gets nothing.
HandlerFunc hostCheck(std::vector<std::string> names);

// Answers c with a file (content type by extension); status 404 "404 page not found" when it
// cannot be read.
void serveFile(Context& c, const std::string& path);

}  // namespace httpsvr
