/*
 * Runs one table of server spellings through five functions that each take a host from a URL or a
 * configured server, and pins down where their answers differ. A row holds one input and six
 * expected strings, since splitPuppetServer yields both a host and a port. The rows share no
 * state, so a new spelling needs just a new row, with all seven columns filled.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/urls.h"
#include "checkconnectivity/checkconnectivity.h"
#include "halvet/internal.h"

namespace {

// The forms of "the host" that callers take from a URL or a configured
// server, on one set of inputs: what each caller is given.
struct hostForms {
  const char* in;
  const char* hostname;    // app::extractHostname: a URL's host, decoded, unbracketed
  // The port is 443 in each row whatever the URL says, and an input with no usable host gives a
  // bare ":443".
  const char* collector;   // halvet::collectorAddress: where the log stream goes
  // A URL comes back unchanged here. Only a numeric port and brackets are taken off a plain
  // server, so "[fd00::5]:8141" gives "fd00::5" while "pp.example:http" stays whole.
  const char* dial;        // checkconnectivity::HostForProbe of a configured host
  const char* serverHost;  // app::splitPuppetServer
  // The digits as written: "08141" keeps its leading zero here, while the record shows 8141.
  const char* serverPort;
  const char* record;  // app::puppetServerForRecord
};

const hostForms kHostForms[] = {
    {"pp.example", "", ":443", "pp.example", "pp.example", "", "pp.example"},
    {"pp.example:8141", "", ":443", "pp.example", "pp.example", "8141", "pp.example:8141"},
    {"pp.example:", "", ":443", "pp.example:", "pp.example", "", "pp.example:"},
    {"pp.example:http", "", ":443", "pp.example:http", "pp.example:http", "", "pp.example:http"},
    {"https://pp.example", "pp.example", "pp.example:443", "https://pp.example", "pp.example", "",
     "pp.example"},
    {"https://pp.example:8141/x?y#z", "pp.example", "pp.example:443",
     "https://pp.example:8141/x?y#z", "pp.example", "8141", "pp.example:8141"},
    {"https://u:pw@pp.example:8140/", "pp.example", "pp.example:443",
     "https://u:pw@pp.example:8140/", "pp.example", "8140", "pp.example"},
    {"https://pp.example:08141", "pp.example", "pp.example:443", "https://pp.example:08141",
     "pp.example", "08141", "pp.example:8141"},
    {"https://host:/", "host", "host:443", "https://host:/", "host", "", "host"},
    {"https://host:abc/", "", ":443", "https://host:abc/", "https://host:abc/", "",
     "https://host:abc/"},
    {"//pp.example/x", "pp.example", "pp.example:443", "//pp.example/x", "pp.example", "",
     "pp.example"},
    {"fd00::5", "", ":443", "fd00::5", "fd00::5", "", "fd00::5"},
    {"[fd00::5]", "", ":443", "fd00::5", "fd00::5", "", "[fd00::5]"},
    {"[fd00::5]:8141", "", ":443", "fd00::5", "fd00::5", "8141", "[fd00::5]:8141"},
    {"[fd00::5]:", "", ":443", "[fd00::5]:", "fd00::5", "", "[fd00::5]:"},
    {"[fd00::5]x", "", ":443", "[fd00::5]x", "[fd00::5]x", "", "[fd00::5]x"},
    {"[]", "", ":443", "", "[]", "", "[]"},
    {"https://[fd00::5]:8141/", "fd00::5", "[fd00::5]:443", "https://[fd00::5]:8141/", "fd00::5",
     "8141", "[fd00::5]:8141"},
    {"https://[fd00::5]/", "fd00::5", "[fd00::5]:443", "https://[fd00::5]/", "fd00::5", "",
     "fd00::5"},
    {"https://[fd00::5/", "", ":443", "https://[fd00::5/", "https://[fd00::5/", "",
     "https://[fd00::5/"},
    {"https://a:1:8141/", "a:1", "[a:1]:443", "https://a:1:8141/", "a:1", "8141", "[a:1]:8141"},
    {"https://b%C3%BCcher.example/",
     "b\xC3"
     "\xBC"
     "cher.example",
     "b\xC3"
     "\xBC"
     "cher.example:443",
     "https://b%C3%BCcher.example/",
     "b\xC3"
     "\xBC"
     "cher.example",
     "",
     "b\xC3"
     "\xBC"
     "cher.example"},
    {"https://a%25b/", "a%b", "a%b:443", "https://a%25b/", "a%b", "", "a%b"},
    {"https://ho%41st/", "", ":443", "https://ho%41st/", "https://ho%41st/", "",
     "https://ho%41st/"},
    {"https://pp%00evil.test/", "", ":443", "https://pp%00evil.test/", "https://pp%00evil.test/",
     "", "https://pp%00evil.test/"},
    {"https://ho%4/", "", ":443", "https://ho%4/", "https://ho%4/", "", "https://ho%4/"},
    {"https://bad host/", "", ":443", "https://bad host/", "https://bad host/", "",
     "https://bad host/"},
    {"https://host\x0A"
     "/",
     "", ":443",
     "https://host\x0A"
     "/",
     "https://host\x0A"
     "/",
     "",
     "https://host\x0A"
     "/"},
    {"mailto:x@y", "", ":443", "mailto:x@y", "mailto:x@y", "", "mailto:x@y"},
    {":8141", "", ":443", ":8141", ":8141", "", ":8141"},
    {"", "", ":443", "", "", "", ""},
};

// EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed input
// names the row that failed.
TEST(HostForms, EachCallersForm) {
  for (const hostForms& c : kHostForms) {
    EXPECT_EQ(app::extractHostname(c.in), c.hostname) << c.in;
    EXPECT_EQ(halvet::collectorAddress(c.in), c.collector) << c.in;
    EXPECT_EQ(checkconnectivity::HostForProbe(c.in), c.dial) << c.in;
    // One split fills both columns, so host and port are checked from the same call.
    app::puppetServerAddress a = app::splitPuppetServer(c.in);
    EXPECT_EQ(a.host, c.serverHost) << c.in;
    EXPECT_EQ(a.port, c.serverPort) << c.in;
    EXPECT_EQ(app::puppetServerForRecord(c.in), c.record) << c.in;
  }
}

}  // namespace
