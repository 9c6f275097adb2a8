// The configuration snapshot and the binder that feeds it: every key is
// answered from its flag (when given), then the environment, then its default.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace config {

// The snapshot, taken once at start-up and then only read.
struct Config {
  bool Debug = false;
  std::string Certname;
  std::string OpenvoxServer;
  bool NoReboot = false;
  bool SkipOpenvox = false;
  std::string SecurityExporterURL;
  bool Opensource = false;
};

inline constexpr const char* kOpensourceMarker = "/etc/velmora/opensource-mode";
inline constexpr const char* kDefaultSecurityExporterURL = "http://127.254.254.254:63396";

// The binder: keys, their defaults, environment bindings and the flags that
// feed them. The command tree owns one; the snapshot is taken from it once
// (Load) and from then on only the snapshot is read.
class Binder {
 public:
  // Reports whether the flag was given and, if so, its text.
  using FlagLookup = std::function<std::optional<std::string>()>;

  // Declares a key with its default. Re-declaring keeps earlier bindings.
  void SetDefault(const std::string& key, const std::string& value);
  // Binds a flag to the key; the flag wins whenever it was given.
  void BindFlag(const std::string& key, FlagLookup flag);
  // Adds environment variables consulted after the key's own upper-case name.
  void BindEnv(const std::string& key, std::vector<std::string> names);

  // Flag given > KEY in upper case (hyphens kept) > bound variables in
  // binding order > default. Empty variables count as unset.
  std::string GetString(const std::string& key) const;
  // As GetString; text from the environment or a default reads as true for
  // 1, t, T, TRUE, true, True and as false for anything else.
  bool GetBool(const std::string& key) const;

 private:
  struct Key {
    std::string name;
    std::string default_value;
    FlagLookup flag;
    std::vector<std::string> env;
  };
  Key& Find(const std::string& key);
  const Key* FindConst(const std::string& key) const;
  std::vector<Key> keys_;
};

// Reads one configuration text as a boolean the way environment values are
// read: the six true spellings are true, everything else false.
bool ParseBoolLenient(const std::string& text);

bool IsDebug(const Binder& b);
std::string GetCertname(const Binder& b);
std::string GetOpenvoxServer(const Binder& b);
bool NoReboot(const Binder& b);
bool ShouldSkipOpenvox(const Binder& b);
std::string GetSecurityExporterURL(const Binder& b);
// True when the open-source marker exists (any kind of file); any failure to
// look is false.
bool IsOpensourceMode();

// The snapshot: every key read once, in the order of the fields.
Config Load(const Binder& b);

}  // namespace config
