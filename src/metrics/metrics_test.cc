/*
 * Pins the exact text the registry renders and checks how it reaches the disk. The formatting
 * tests compare whole strings, so order, quoting and line ends all count. The file tests share a
 * fixture with a directory named after the process id and a registry of one series; they list that
 * directory afterwards to catch a leftover temporary file. They cover a successful replacement, a
 * failure at open and a failure at rename.
 */
#include "metrics/metrics.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

namespace metrics {
namespace {

namespace fs = std::filesystem;

// Families and series are both added out of order, so the expected order can only come from
// sorting. The family that is never set must not appear at all.
TEST(Metrics, TextFormatSortsSeriesAndEscapes) {
  Registry reg;
  auto& g = reg.NewGaugeVec("runPuppet_connectivity", "Api connectivity status", {"host", "port"});
  auto& other = reg.NewGaugeVec("a_family", "help with \\ and\nline", {"k"});
  reg.NewGaugeVec("empty_family", "never set", {"x"});
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means the call
  // succeeded.
  ASSERT_FALSE(g.Set({"puppet.example", "443"}, 1));
  ASSERT_FALSE(g.Set({"api.example", "443"}, 0));
  ASSERT_FALSE(g.Set({"metrics.example", "443"}, 1));
  ASSERT_FALSE(g.Set({"metrics.example", "443"}, 0));  // the later value wins
  ASSERT_FALSE(g.Set({"we\"ird\\ho\nst", "443"}, 1));
  ASSERT_FALSE(other.Set({"v"}, 0.5));
  // One value for two labels is refused, and the text below shows that the call added no series.
  EXPECT_TRUE(g.Set({"only-one"}, 1));

  EXPECT_EQ(reg.Text(),
            "# HELP a_family help with \\\\ and\\nline\n"
            "# TYPE a_family gauge\n"
            "a_family{k=\"v\"} 0.5\n"
            "# HELP runPuppet_connectivity Api connectivity status\n"
            "# TYPE runPuppet_connectivity gauge\n"
            "runPuppet_connectivity{host=\"api.example\",port=\"443\"} 0\n"
            "runPuppet_connectivity{host=\"metrics.example\",port=\"443\"} 0\n"
            "runPuppet_connectivity{host=\"puppet.example\",port=\"443\"} 1\n"
            "runPuppet_connectivity{host=\"we\\\"ird\\\\ho\\nst\",port=\"443\"} 1\n");
}

TEST(Metrics, EscapeLabelValue) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain.host-1", "plain.host-1"},
      {"a\\b", "a\\\\b"},
      {"a\"b", "a\\\"b"},
      {"a\nb", "a\\nb"},
      {"tab\tcr\r", "tab\tcr\r"},  // only the three are escaped
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"bad\xff", "bad\xef\xbf\xbd"},
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},
  };
  // The last two rows belong together: a stray 0xFF byte becomes EF BF BD, while those same three
  // bytes in the input pass through unchanged.
  for (const auto& c : cases) EXPECT_EQ(EscapeLabelValue(c.in), c.want) << c.in;
}

TEST(Metrics, FormatValue) {
  EXPECT_EQ(FormatValue(0), "0");
  EXPECT_EQ(FormatValue(1), "1");
  EXPECT_EQ(FormatValue(-2.5), "-2.5");
  EXPECT_EQ(FormatValue(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(FormatValue(-std::numeric_limits<double>::infinity()), "-Inf");
  EXPECT_EQ(FormatValue(std::nan("")), "NaN");
}

class MetricsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("metrics_test." + std::to_string(::getpid()));
    fs::create_directories(dir_);
    path_ = (dir_ / "reach.prom").string();
    ASSERT_FALSE(reg_.NewGaugeVec("g", "help", {"host"}).Set({"h"}, 1));
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    // directory_iterator promises no order, so the names are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::string Read(const std::string& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir_;
  std::string path_;
  Registry reg_;
};

TEST_F(MetricsFileTest, ReplacesOldFileWithMode0644) {
  // The old text is longer than the new, so a rewrite without truncation would leave a visible
  // tail. Its mode, 0600, differs from the one wanted, so keeping the old mode would fail as well.
  std::ofstream(path_) << "old content that is longer than the new one\n";
  ::chmod(path_.c_str(), 0600);
  struct stat before {};
  ASSERT_EQ(::stat(path_.c_str(), &before), 0);

  // Under this mask a plain create with 0644 would give 0600. The old mask is put back before the
  // assertion, so a failure does not leave it set for later tests.
  mode_t old = ::umask(077);
  auto err = WriteMetricsFile(reg_, path_);
  ::umask(old);
  ASSERT_FALSE(err) << err.Text();

  EXPECT_EQ(Read(path_), "# HELP g help\n# TYPE g gauge\ng{host=\"h\"} 1\n");
  struct stat after {};
  ASSERT_EQ(::stat(path_.c_str(), &after), 0);
  // The mask drops the file type bits and keeps the permission bits.
  EXPECT_EQ(after.st_mode & 07777, 0644u);
  EXPECT_NE(after.st_ino, before.st_ino);  // a new file renamed over, not rewritten in place
  EXPECT_EQ(Entries(), std::vector<std::string>{"reach.prom"});
}

TEST_F(MetricsFileTest, MissingDirectoryIsAnError) {
  auto missing = (dir_ / "absent" / "reach.prom").string();
  auto err = WriteMetricsFile(reg_, missing);
  ASSERT_TRUE(err);
  // The error names the file the operator knows, not a temporary name.
  EXPECT_EQ(err.Text(), "open " + missing + ": no such file or directory");
  // The write must not create missing parent directories.
  EXPECT_FALSE(fs::exists(dir_ / "absent"));
}

TEST_F(MetricsFileTest, FailedRenameRemovesTheTemporaryFile) {
  // A non-empty directory where the file should be: the rename must fail.
  fs::create_directories(fs::path(path_) / "keep");
  auto err = WriteMetricsFile(reg_, path_);
  ASSERT_TRUE(err);
  // The failure comes from the rename, when the temporary file already exists, so the listing
  // below shows that it was removed.
  EXPECT_EQ(err.Text(), "rename " + path_ + ": is a directory");
  EXPECT_EQ(Entries(), std::vector<std::string>{"reach.prom"});
  EXPECT_TRUE(fs::is_directory(fs::path(path_) / "keep"));
}

}  // namespace
}  // namespace metrics
