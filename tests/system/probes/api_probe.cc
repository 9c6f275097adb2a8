// api_probe: calls one operation of the API client and prints its result,
// for trying the client against a real or stand-in API.
//
//   api_probe [--debug] [--notify] --certname NAME OPERATION [ARGS...]
//
// Operations: url, ping, report, environment CERTNAME, customer ID, window,
// window-raw, close TYPE CERTNAME TIMEZONE COMMENT, verify CERTNAME TOKEN,
// notify CERTNAME TOKEN.
//
// Prints "RESULT <value>" on success (exit 0) or "FAILED <error text>" on
// failure (exit 1); the client's own output and log records come first.

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/velmora.h"
#include "logger/logger.h"
#include "probe_client.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: api_probe [--debug] [--notify] --certname NAME OPERATION [ARGS...]\n");
  return 2;
}

using probe::Finish;

std::string WindowJSON(const api::ServiceWindow& w) {
  nlohmann::ordered_json j;
  j["is_window_open"] = w.IsWindowOpen;
  j["does_window_exist"] = w.DoesWindowExist;
  j["window_type"] = w.WindowType;
  j["timezone"] = w.Timezone;
  j["next_window_local_start_time"] = w.NextWindowLocalStartTime;
  if (w.Linux) {
    j["linux"] = {{"tarnwick_tag", w.Linux->TarnwickTag}, {"needs_reboot", w.Linux->NeedsReboot}};
  } else {
    j["linux"] = nullptr;
  }
  j["puppet_environment"] = w.PuppetEnvironment();
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

int Probe(int argc, char** argv) {
  probe::ClientArgs args = probe::ParseClientArgs(argc, argv);
  if (args.words.empty()) return Usage();
  std::string op = args.words[0];
  std::vector<std::string> rest(args.words.begin() + 1, args.words.end());
  logger::InitLogger(nullptr, args.debug);

  if (op == "url") return Finish(util::Error(), api::GetVelmoraURL());
  auto client = api::NewVelmoraClient(api::GetVelmoraURL(), args.notify, args.certname);

  if (op == "ping" && rest.empty()) return Finish(client->ServerPing());
  if (op == "report" && rest.empty()) return Finish(client->UpdatePuppetLastRunReport());
  if (op == "environment" && rest.size() == 1) {
    auto env = client->GetServerEnvironment(rest[0]);
    return env ? Finish(util::Error(), *env) : Finish(env.error());
  }
  if (op == "customer" && rest.size() == 1) {
    auto s = client->GetCustomerSettings(rest[0]);
    if (!s) return Finish(s.error());
    nlohmann::ordered_json j;
    j["customer_id"] = s->CustomerID;
    if (s->Tarnwick) {
      j["tarnwick"] = {{"prometheus_url", s->Tarnwick->PrometheusURL},
                       {"puppetserver_url", s->Tarnwick->PuppetserverURL}};
    } else {
      j["tarnwick"] = nullptr;
    }
    return Finish(util::Error(), j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  }
  if (op == "window" && rest.empty()) {
    auto w = client->GetServiceWindowStatus();
    return w ? Finish(util::Error(), WindowJSON(*w)) : Finish(w.error());
  }
  if (op == "window-raw" && rest.empty()) {
    auto resp = client->FetchServiceWindowStatus();
    if (!resp) return Finish(resp.error());
    httpx::ParsedResponse parsed = httpx::ParseResponse(*resp);
    if (parsed.Err) return Finish(parsed.Err);
    return Finish(util::Error(), "status=" + std::to_string(parsed.StatusCode) +
                                     " body_bytes=" + std::to_string(parsed.Body.size()));
  }
  if (op == "close" && rest.size() == 4) {
    return Finish(client->CloseServiceWindow(rest[0], rest[1], rest[2], rest[3]));
  }
  if (op == "verify" && rest.size() == 2) {
    return Finish(client->VerifyInstallToken({rest[0], rest[1]}));
  }
  if (op == "notify" && rest.size() == 2) {
    return Finish(client->NotifyInstallScriptFailure({rest[0], rest[1]}));
  }
  return Usage();
}

}  // namespace

// The JSON writer throws on a value it cannot hold: that ends the run with a
// failure line, as any other error does, not with an abort.
int main(int argc, char** argv) {
  try {
    return Probe(argc, argv);
  } catch (const std::exception& e) {
    return Finish(util::Error(e.what()));
  }
}
