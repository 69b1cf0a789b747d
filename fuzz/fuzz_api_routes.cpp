// Arbitrary bodies for the routes that change and read the settings, the job store and the
// conversations, served by a real core on a scratch data folder: every answer is one JSON value
// (or the error envelope), and no answer ever carries a sealed secret.
//
// Input: one byte that picks the route, then the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "api/server.h"
#include "core/core.h"
#include "httpx/server.h"

namespace {

using namespace orvane;

constexpr std::string_view kToken = "f00dfeed";

constexpr std::string_view kRoutes[] = {
    "settings/update",    "settings/get",        "providers/save",   "providers/delete",
    "providers/set_role", "providers/list",      "library/git_auth", "jobs/list",
    "jobs/get",           "jobs/delete",         "system/logs",      "system/info",
    "system/log_files",   "agent/conversations", "agent/messages",   "agent/rename",
    "connectors/logs",    "usage/summary",
};

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

api::Server& TheServer() {
  static api::Server* server = [] {
    static char folder[] = "/tmp/orvane-fuzz-routes-XXXXXX";
    Check(::mkdtemp(folder) != nullptr);
    std::atexit([] { std::filesystem::remove_all(folder); });
    ::setenv("ORVANE_MASTER_KEY", "a2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2s=", 1);
    auto app = core::App::Open(folder, "fuzz", {.connectors = false});
    Check(app.has_value());
    api::Services services;
    services.core = app->release();
    return new api::Server(services, std::string(kToken), [] {});
  }();
  return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  httpx::Request request;
  request.method = "POST";
  request.path = request.target = "/v1/" + std::string(kRoutes[data[0] % std::size(kRoutes)]);
  request.headers.Add("Host", "127.0.0.1");
  request.headers.Add("Authorization", "Bearer " + std::string(kToken));
  request.body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  httpx::ResponseRecorder answer;
  TheServer().serve(answer, request);

  std::string_view body = answer.body();
  Check(answer.status() != 0 && !body.empty() && body.back() == '\n');
  Check(body.find("enc:v1:") == std::string_view::npos);
  auto value = nlohmann::json::parse(body, nullptr, false);
  Check(!value.is_discarded());
  if (answer.status() != 200) {
    Check(value.is_object() && value.size() == 1 && value["error"]["code"].is_string() &&
          value["error"]["message"].is_string());
  }
  return 0;
}
