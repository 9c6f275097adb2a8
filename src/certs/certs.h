// The server's identity: its certname (the name of the agent's certificate)
// and the customer id derived from it.
#pragma once

#include <string>

namespace certs {

inline constexpr const char* kCertDir = "/etc/puppetlabs/puppet/ssl/certs";
inline constexpr const char* kPrivateKeyDir = "/etc/puppetlabs/puppet/ssl/private_keys";

// The certname, from the first source that applies: the certificate named by
// PUPPETCERT, the agent's key directory, `configured`, the host's FQDN.
// Empty when none could be found.
std::string GetCertname(const std::string& configured);

// Subject common name of the first PEM block of the file; empty on failure.
std::string GetCommonNameFromCertFile(const std::string& path);

// The second dot-separated label of the certname, or empty without a dot.
std::string GetCustomerID(const std::string& certname);

// Agent certificate and key paths for a certname.
std::string CertPath(const std::string& certname);
std::string KeyPath(const std::string& certname);

namespace internal {
// The first regular entry "<name>.pem" of `dir` in byte order, less ".pem".
std::string CertnameFromKeyDir(const std::string& dir);
std::string HostnameFQDN();
}  // namespace internal

}  // namespace certs
