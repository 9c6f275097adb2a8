#include <gtest/gtest.h>

#include <string>

#include "app/internal.h"
#include "checkconnectivity/checkconnectivity.h"
#include "halvet/internal.h"

namespace {

// The forms of "the host" that callers take from a URL or a configured
// server, on one set of inputs: what each caller is given today.
struct hostForms {
  const char* in;
  const char* hostname;    // app::extractHostname: a URL's host, decoded, unbracketed
  const char* authority;   // halvet's host of a base URL, for "host:443"
  const char* dial;        // checkconnectivity::HostForProbe of a configured host
  const char* serverHost;  // app::splitPuppetServer
  const char* serverPort;
  const char* record;  // app::puppetServerForRecord
};

const hostForms kHostForms[] = {
    {"pp.example", "", "pp.example", "pp.example", "pp.example", "", "pp.example"},
    {"pp.example:8141", "", "pp.example", "pp.example", "pp.example", "8141", "pp.example:8141"},
    {"pp.example:", "", "pp.example", "pp.example:", "pp.example", "", "pp.example:"},
    {"pp.example:http", "", "pp.example", "pp.example:http", "pp.example:http", "",
     "pp.example:http"},
    {"https://pp.example", "pp.example", "pp.example", "https://pp.example", "pp.example", "",
     "pp.example"},
    {"https://pp.example:8141/x?y#z", "pp.example", "pp.example", "https://pp.example:8141/x?y#z",
     "pp.example", "8141", "pp.example:8141"},
    {"https://u:pw@pp.example:8140/", "pp.example", "pp.example", "https://u:pw@pp.example:8140/",
     "pp.example", "8140", "pp.example"},
    {"https://pp.example:08141", "pp.example", "pp.example", "https://pp.example:08141",
     "pp.example", "08141", "pp.example:8141"},
    {"https://host:/", "host", "host", "https://host:/", "host", "", "host"},
    {"https://host:abc/", "", "host", "https://host:abc/", "https://host:abc/", "",
     "https://host:abc/"},
    {"//pp.example/x", "pp.example", "", "//pp.example/x", "pp.example", "", "pp.example"},
    {"fd00::5", "", "fd00", "fd00::5", "fd00::5", "", "fd00::5"},
    {"[fd00::5]", "", "[fd00::5]", "fd00::5", "fd00::5", "", "[fd00::5]"},
    {"[fd00::5]:8141", "", "[fd00::5]", "fd00::5", "fd00::5", "8141", "[fd00::5]:8141"},
    {"[fd00::5]:", "", "[fd00::5]", "[fd00::5]:", "fd00::5", "", "[fd00::5]:"},
    {"[fd00::5]x", "", "[fd00::5]", "[fd00::5]x", "[fd00::5]x", "", "[fd00::5]x"},
    {"[]", "", "[]", "", "[]", "", "[]"},
    {"https://[fd00::5]:8141/", "fd00::5", "[fd00::5]", "https://[fd00::5]:8141/", "fd00::5",
     "8141", "[fd00::5]:8141"},
    {"https://[fd00::5]/", "fd00::5", "[fd00::5]", "https://[fd00::5]/", "fd00::5", "", "fd00::5"},
    {"https://[fd00::5/", "", "", "https://[fd00::5/", "https://[fd00::5/", "",
     "https://[fd00::5/"},
    {"https://a:1:8141/", "a:1", "a", "https://a:1:8141/", "a:1", "8141", "[a:1]:8141"},
    {"https://b%C3%BCcher.example/",
     "b\xC3"
     "\xBC"
     "cher.example",
     "b%C3%BCcher.example", "https://b%C3%BCcher.example/",
     "b\xC3"
     "\xBC"
     "cher.example",
     "",
     "b\xC3"
     "\xBC"
     "cher.example"},
    {"https://a%25b/", "a%b", "a%25b", "https://a%25b/", "a%b", "", "a%b"},
    {"https://ho%41st/", "", "ho%41st", "https://ho%41st/", "https://ho%41st/", "",
     "https://ho%41st/"},
    {"https://pp%00evil.test/", "", "pp%00evil.test", "https://pp%00evil.test/",
     "https://pp%00evil.test/", "", "https://pp%00evil.test/"},
    {"https://ho%4/", "", "ho%4", "https://ho%4/", "https://ho%4/", "", "https://ho%4/"},
    {"https://bad host/", "", "bad host", "https://bad host/", "https://bad host/", "",
     "https://bad host/"},
    {"https://host\x0A"
     "/",
     "",
     "host\x0A"
     "",
     "https://host\x0A"
     "/",
     "https://host\x0A"
     "/",
     "",
     "https://host\x0A"
     "/"},
    {"mailto:x@y", "", "y", "mailto:x@y", "mailto:x@y", "", "mailto:x@y"},
    {":8141", "", "", ":8141", ":8141", "", ":8141"},
    {"", "", "", "", "", "", ""},
};

TEST(HostForms, EachCallersForm) {
  for (const hostForms& c : kHostForms) {
    EXPECT_EQ(app::extractHostname(c.in), c.hostname) << c.in;
    EXPECT_EQ(halvet::urlHost(c.in), c.authority) << c.in;
    EXPECT_EQ(checkconnectivity::HostForProbe(c.in), c.dial) << c.in;
    app::puppetServerAddress a = app::splitPuppetServer(c.in);
    EXPECT_EQ(a.host, c.serverHost) << c.in;
    EXPECT_EQ(a.port, c.serverPort) << c.in;
    EXPECT_EQ(app::puppetServerForRecord(c.in), c.record) << c.in;
  }
}

}  // namespace
