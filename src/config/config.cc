/*
 * Resolves configuration keys from several sources and copies the results into a plain Config.
 * Binder collects a default, a flag lookup and environment names per key, and GetString tries them
 * anew on each call. Load reads every setting once, so later changes do not reach the Config it
 * returned.
 */
#include "config/config.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace config {

namespace {

// Empty counts as unset, so CERTNAME="" falls through to the next source, whereas a flag given as
// empty wins.
std::optional<std::string> NonEmptyEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// Hyphens stay: no-reboot becomes NO-REBOOT, so NO_REBOOT has to be bound by name.
std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

}  // namespace

// Other text, "yes" and the empty string included, is false without an error.
bool ParseBoolLenient(const std::string& text) {
  return text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
         text == "True";
}

// Adds a missing key, so a key's default, flag and environment names may be set in any order.
Binder::Key& Binder::Find(const std::string& key) {
  for (Key& k : keys_) {
    if (k.name == key) return k;
  }
  keys_.push_back(Key{key, "", nullptr, {}});
  return keys_.back();
}

const Binder::Key* Binder::FindConst(const std::string& key) const {
  for (const Key& k : keys_) {
    if (k.name == key) return &k;
  }
  return nullptr;
}

void Binder::SetDefault(const std::string& key, const std::string& value) {
  Find(key).default_value = value;
}

void Binder::BindFlag(const std::string& key, FlagLookup flag) { Find(key).flag = std::move(flag); }

void Binder::BindEnv(const std::string& key, std::vector<std::string> names) {
  Key& k = Find(key);
  for (auto& n : names) k.env.push_back(std::move(n));
}

std::string Binder::GetString(const std::string& key) const {
  const Key* k = FindConst(key);
  if (k && k->flag) {
    if (auto given = k->flag()) return *given;
  }
  // Checked before the bound names, and for keys that were never bound as well.
  if (auto v = NonEmptyEnv(Upper(key))) return *v;
  if (!k) return "";
  for (const auto& name : k->env) {
    if (auto v = NonEmptyEnv(name)) return *v;
  }
  return k->default_value;
}

bool Binder::GetBool(const std::string& key) const { return ParseBoolLenient(GetString(key)); }

bool IsDebug(const Binder& b) { return b.GetBool("debug"); }
std::string GetCertname(const Binder& b) { return b.GetString("certname"); }
std::string GetOpenvoxServer(const Binder& b) { return b.GetString("puppet-server"); }
bool NoReboot(const Binder& b) { return b.GetBool("no-reboot"); }
bool ShouldSkipOpenvox(const Binder& b) { return b.GetBool("skip-openvox"); }
std::string GetSecurityExporterURL(const Binder& b) { return b.GetString("security-exporter-url"); }

bool IsOpensourceMode() {
  struct stat st;
  // Any stat failure, not just a missing file, counts as no marker.
  return ::stat(kOpensourceMarker, &st) == 0;
}

Config Load(const Binder& b) {
  Config c;
  c.Debug = IsDebug(b);
  c.Certname = GetCertname(b);
  c.OpenvoxServer = GetOpenvoxServer(b);
  c.NoReboot = NoReboot(b);
  c.SkipOpenvox = ShouldSkipOpenvox(b);
  c.SecurityExporterURL = GetSecurityExporterURL(b);
  c.Opensource = IsOpensourceMode();
  return c;
}

}  // namespace config
