#include "cmd/commands.h"

#include <gtest/gtest.h>

#include <string>

namespace cmd {
namespace {

TEST(Commands, HelpListsVisibleCommandsAndFlags) {
  auto root = NewRootCommand();
  std::string help = root->HelpText();
  EXPECT_EQ(help.rfind("Manage your server with tarnwick-cli\n\nUsage:\n  tarnwick-cli [command]\n", 0),
            0u)
      << help;
  EXPECT_NE(help.find("\n  run-openvox   Execute run-openvox command\n"), std::string::npos) << help;
  EXPECT_NE(help.find("\n  help          Help about any command\n"), std::string::npos) << help;
  EXPECT_EQ(help.find("completion"), std::string::npos) << help;
  EXPECT_NE(help.find("      --certname string        Certificate name (required)\n"),
            std::string::npos)
      << help;
  EXPECT_NE(help.find("  -v, --version                version for tarnwick-cli\n"),
            std::string::npos)
      << help;
  EXPECT_NE(help.find("Examples:\n\n\t$ tarnwick-cli run-openvox --certname web01.acme\n"
                      "\t$ tarnwick-cli system-update --certname web01.acme --no-reboot\n\t\n"),
            std::string::npos)
      << help;
}

TEST(Commands, SubcommandHelpShowsDefaultsAndGlobalFlags) {
  auto root = NewRootCommand();
  std::string help = root->FindChild("run-openvox")->HelpText();
  EXPECT_EQ(help.rfind("A longer description of run-openvox command\n\nUsage:\n"
                       "  tarnwick-cli run-openvox [flags]\n\nExamples:\n"
                       "$ tarnwick-cli run-openvox --certname web01.acme --environment testing "
                       "--tag nginx\n",
                       0),
            0u)
      << help;
  EXPECT_NE(help.find("  -E, --environment string"), std::string::npos) << help;
  EXPECT_NE(help.find("(default \"/opt/velmora/openvox/code/environments\")"), std::string::npos);
  EXPECT_NE(help.find("Global Flags:\n      --certname string"), std::string::npos) << help;
  std::string update = root->FindChild("system-update")->HelpText();
  EXPECT_NE(update.find("--security-exporter-url string   Security exporter URL (default "
                        "\"http://127.254.254.254:63396\")"),
            std::string::npos)
      << update;
}

}  // namespace
}  // namespace cmd
