/*
 * Checks how the configuration is loaded and saved, working on real files in a temporary folder.
 * The fixture points ConfigPaths at that folder and clears Ini and Cfg before and after a test,
 * because these records outlive it. A test either writes a main file that names the data folder
 * and then loads, or sets Ini and Cfg by hand and then saves. It goes on to compare returned
 * records, file bytes, modes and folder listings, so an unwanted rewrite or a leftover temporary
 * file shows up too. Some tests change the working directory, the umask or a resource limit, so
 * tests cannot run side by side in one process.
 */
#include "config/config.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/common/trace/trace.hpp"

namespace vesk::config {

// GoogleTest finds this function by argument-dependent lookup, so it must stay in the namespace of
// IniStruct and outside the unnamed one below. A failed comparison then shows the field values
// instead of raw bytes.
void PrintTo(const IniStruct& s, std::ostream* os) {
  namespace format = common::format;
  *os << "{" << format::Quote(s.Global.DataDir) << " " << s.Global.EnableLorvo << " | " << s.Log.Debug
      << " " << s.Log.TargetType << " " << s.Log.CrashReportsCount << " | "
      << format::Quote(s.WEB.AdminPassword) << " " << s.WEB.HttpPort << " " << s.WEB.HttpsPort << " "
      << s.WEB.CtlPort << "}";
}

namespace {

namespace fs = std::filesystem;
namespace trace = common::trace;
using common::timeutil::Time;

// The exact bytes expected in a newly created main file; a change to the default text has to be
// made here as well. It has no enableLorvo or targetType key, so these two keep the false and 0 of
// IniStruct.
constexpr std::string_view kDefaultMainFile =
    "[global]\ndataDir = /opt/vesk/data\n\n[Log]\ndebug = false\ncrashReportsCount = 10\n\n"
    "[WEB]\nadminPassword =\nhttpPort = 8888\nhttpsPort = 9999\nctlPort = 8899\n";

// What a file with all three sections and no keys gives.
IniStruct Defaults() {
  // The fields not set here stay at their initial values: DataDir is empty, both flags are false
  // and TargetType is 0.
  IniStruct ini;
  ini.Log.CrashReportsCount = 10;
  ini.WEB.HttpPort = 8888;
  ini.WEB.HttpsPort = 9999;
  ini.WEB.CtlPort = 8899;
  return ini;
}

std::string Sections(const std::string& global, const std::string& log = "", const std::string& web = "") {
  return "[global]\n" + global + "\n[Log]\n" + log + "\n[WEB]\n" + web + "\n";
}

// Sets the process's file-creation mask for one test, so modes show what the code asked for.
class UmaskGuard {
public:
  // umask returns the mask it replaces, so one call both sets the new mask and saves the old one
  // for the destructor.
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old_); }

private:
  mode_t old_;
};

// Each test gets its own /etc, home, data and working folders under a temporary root.
class ConfigTest : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp writes the real name over the six X characters, so it needs a writable string, and
    // tmpl holds the folder's path afterwards.
    std::string tmpl = (fs::temp_directory_path() / "vesk-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    etc_ = root_ / "etc";
    home_ = root_ / "home";
    data_ = root_ / "data";
    work_ = root_ / "work";
    for (const auto* dir : {&etc_, &home_, &data_, &work_}) fs::create_directory(*dir);
    oldCwd_ = fs::current_path();
    // With HomeDir set, GetIni does not consult HOME, so the real home directory of whoever runs
    // the tests stays out of play.
    ConfigPaths = Paths{etc_.string(), home_.string()};
    Ini = {};
    Cfg = {};
  }

  void TearDown() override {
    // A test may still be standing in work_, so the process leaves the temporary tree before it is
    // deleted.
    fs::current_path(oldCwd_);
    ConfigPaths = {};
    Ini = {};
    Cfg = {};
    fs::remove_all(root_);
  }

  // The stream is a temporary that closes at the end of its statement, so the text is written out
  // before chmod runs. The explicit chmod gives the exact mode whatever the umask, and also resets
  // the mode of a file that already existed. A failing ASSERT_EQ leaves only this function, not
  // the test that called it.
  static void Write(const fs::path& path, std::string_view text, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary) << text;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }

  // A file that cannot be opened gives an empty text and no failure of its own; it is the
  // comparison with non-empty bytes that catches it.
  static std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  // Drops the file type and keeps the permission, set-ID and sticky bits. stat follows links, so
  // for a link this is the mode of its target.
  static mode_t Mode(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  // Sorted because directory_iterator promises no order. Hidden names are included, so comparing
  // the result with the one expected name also proves that no temporary file stayed behind.
  static std::vector<std::string> Listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // A main file in the injected /etc that puts the data directory in the test's folder.
  void WriteMainFile() { Write(etc_ / "vesk.conf", Sections("dataDir = " + data_.string())); }

  // The node identifier in the file's bytes, checked to be a random v4 UUID in hex.
  static std::string NodeIDIn(const std::string& bytes) {
    std::smatch m;
    // Matches the spacing of a saved file, with one space after the colon; a compact
    // "NodeID":"..." is not found.
    static const std::regex kNodeID("\"NodeID\": \"([0-9a-f]{32})\"");
    if (!std::regex_search(bytes, m, kNodeID)) {
      ADD_FAILURE() << "no node identifier in " << bytes;
      return "";
    }
    const std::string id = m[1];
    // Digit 12 is the upper half of byte 6, which holds the version. Digit 16 is the upper half of
    // byte 8, whose top two bits are 10, so it can only be 8, 9, a or b.
    EXPECT_EQ(id[12], '4') << id;                                 // version 4
    EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;  // RFC 4122 variant
    return id;
  }

  fs::path root_, etc_, home_, data_, work_;
  fs::path oldCwd_;
};

// ---- The main configuration file ----

TEST_F(ConfigTest, DefaultMainFileIsCreatedInTheHomeFromTheEnvironment) {
  // Without HomeDir the home directory is taken from HOME, a path that the fixture otherwise
  // bypasses.
  ConfigPaths.HomeDir.reset();
  const std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", home_.c_str(), 1);
  const UmaskGuard mask(0);
  const auto ini = GetIni();
  ::setenv("HOME", oldHome.c_str(), 1);

  ASSERT_TRUE(ini) << ini.error().Message();
  IniStruct want = Defaults();
  // The created file names a data folder, so this one field differs from Defaults().
  want.Global.DataDir = "/opt/vesk/data";
  EXPECT_EQ(*ini, want);
  EXPECT_EQ(Read(home_ / "vesk.conf"), kDefaultMainFile);
  EXPECT_EQ(Mode(home_ / "vesk.conf"), 0600u);  // it is meant to hold the administrator password
  EXPECT_TRUE(Listing(etc_).empty());
}

TEST_F(ConfigTest, MainFileInEtcWinsAndTheHomeIsNotTouched) {
  Write(etc_ / "vesk.conf", Sections("dataDir = /from/etc"));
  const auto ini = GetIni();
  ASSERT_TRUE(ini) << ini.error().Message();
  EXPECT_EQ(ini->Global.DataDir, "/from/etc");
  // The home directory has no file at this point, so an empty listing shows that the default is
  // not created when the first place already has one.
  EXPECT_TRUE(Listing(home_).empty());
}

TEST_F(ConfigTest, MainFileInHomeIsReadWhenEtcHasNone) {
  Write(home_ / "vesk.conf", Sections("dataDir = /from/home"));
  const auto ini = GetIni();
  ASSERT_TRUE(ini) << ini.error().Message();
  EXPECT_EQ(ini->Global.DataDir, "/from/home");
  EXPECT_EQ(Listing(home_), std::vector<std::string>{"vesk.conf"});
}

TEST_F(ConfigTest, WithoutHomeTheWorkingDirectoryIsUsed) {
  ConfigPaths.HomeDir = "";
  // The default file lands in the working directory here, so the test moves into its own folder
  // first.
  fs::current_path(work_);
  const auto ini = GetIni();
  ASSERT_TRUE(ini) << ini.error().Message();
  EXPECT_EQ(ini->Global.DataDir, "/opt/vesk/data");
  EXPECT_EQ(Read(work_ / "vesk.conf"), kDefaultMainFile);
  EXPECT_TRUE(Listing(home_).empty());
}

// The numbers in the rows, worked out: 0x1F90 is 8080, 0x22B8 is 8888, 0o17 and 017 are both 15,
// and 0b1_0000 is 16. 9223372036854775808 is 2^63, one more than int64_t can hold. The overlong
// line has 10 + 65536 = 65546 bytes, against a limit of 65535.
TEST_F(ConfigTest, MainFileRules) {
  // A row with neither `change` nor `error` must load as plain Defaults(); that is how the table
  // shows that a value which does not convert is passed over without an error, while a malformed
  // line or a missing section fails the load.
  const struct {
    const char* name;
    std::string text;
    std::function<void(IniStruct&)> change = nullptr;  // applied to Defaults() for the expectation
    std::string error = "";                            // when set, the load fails with this text
  } cases[] = {
      {"keys ignore case", Sections("DATADIR = /srv\nEnableLORVO = true", "TargetTYPE = 1"),
       [](IniStruct& w) { w.Global.DataDir = "/srv", w.Global.EnableLorvo = true, w.Log.TargetType = 1; }},
      {"quotes around values are removed",
       Sections("dataDir = \"/srv\"", "targetType = '2'", "adminPassword = '\"s3cret'\""),
       [](IniStruct& w) { w.Global.DataDir = "/srv", w.Log.TargetType = 2, w.WEB.AdminPassword = "s3cret"; }},
      {"white space and carriage returns", "[global]\r\n \t dataDir \t=  /srv dir  \r\n[Log]\r\n[WEB]\r\n",
       [](IniStruct& w) { w.Global.DataDir = "/srv dir"; }},
      {"comments start lines only", "; dataDir = /no\n" + Sections("# dataDir = /no\ndataDir = /srv#1;2"),
       [](IniStruct& w) { w.Global.DataDir = "/srv#1;2"; }},
      {"keys before any section are not bound", "dataDir = /early\n" + Sections(""), nullptr},
      {"repeated section goes on, last value wins",
       Sections("dataDir = /a\ndataDir = /b", "debug = true") + "[global]\nenableLorvo = 1\n",
       [](IniStruct& w) { w.Global.DataDir = "/b", w.Global.EnableLorvo = true, w.Log.Debug = true; }},
      {"a list key never sets a field", Sections("dataDir[] = /listed\nDataDir [] = /listed"), nullptr},
      {"text escapes are read", Sections(R"(dataDir = /srv\tx\x41\u00e9)", "", R"(adminPassword = a\"b\\)"),
       [](IniStruct& w) { w.Global.DataDir = "/srv\txA\u00e9", w.WEB.AdminPassword = "a\"b\\"; }},
      {"an unknown escape keeps the default", Sections(R"(dataDir = C:\data)"), nullptr},
      {"an inner double quote keeps the default", Sections("", "", "adminPassword = pa\"ss"), nullptr},
      {"boolean 1", Sections("enableLorvo = T", "debug = 1"),
       [](IniStruct& w) { w.Global.EnableLorvo = true, w.Log.Debug = true; }},
      {"boolean yes keeps false", Sections("enableLorvo = yes", "debug = on"), nullptr},
      {"integer forms", Sections("", "crashReportsCount = 1_000", "httpPort = 0x1F90\nhttpsPort = 0o17\nctlPort = 0b1_0000"),
       [](IniStruct& w) { w.Log.CrashReportsCount = 1000, w.WEB.HttpPort = 8080, w.WEB.HttpsPort = 15, w.WEB.CtlPort = 16; }},
      {"hexadecimal 8888", Sections("", "targetType = 0x22B8", "httpPort = 0x22B8"),
       [](IniStruct& w) { w.Log.TargetType = 8888; }},
      {"leading zero is octal", Sections("", "targetType = 017"), [](IniStruct& w) { w.Log.TargetType = 15; }},
      {"zero, letters and absence give the defaults",
       Sections("", "crashReportsCount = 0", "httpPort = 0\nhttpsPort = letters\nctlPort = 8899x"), nullptr},
      {"negative values stay", Sections("", "crashReportsCount = -3\ntargetType = -1", "httpPort = -1"),
       [](IniStruct& w) { w.Log.CrashReportsCount = -3, w.Log.TargetType = -1, w.WEB.HttpPort = -1; }},
      {"out of range keeps the default", Sections("", "targetType = 9223372036854775808", "ctlPort = 1__0"), nullptr},
      {"section names are exact", "[global]\n[log]\n[WEB]\n", nullptr, "Invalid INI section (Log)"},
      {"spaces belong to section names", "[global]\n[ Log ]\n[WEB]\n", nullptr, "Invalid INI section (Log)"},
      {"first missing section is named", "[Log]\n", nullptr, "Invalid INI section (global)"},
      {"missing WEB", "[global]\n[Log]\n", nullptr, "Invalid INI section (WEB)"},
      {"unclosed section", "[global]\n[Log\n[WEB]\n", nullptr, "line 2: section header without closing \"]\""},
      {"key line without =", Sections("dataDir"), nullptr, "line 2: key line without \"=\" after its name"},
      {"key line starting with =", Sections("= /srv"), nullptr, "line 2: key line without \"=\" after its name"},
      {"overlong line", Sections("dataDir = " + std::string(65536, 'x')), nullptr, "line 2: longer than 65535 bytes"},
  };
  // The rows share one path, and Write truncates the file, so no row sees the text of the one
  // before it. A failing ASSERT ends the whole test, and the rows after it do not run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(etc_ / "vesk.conf", c.text);
    const auto ini = GetIni();
    if (!c.error.empty()) {
      ASSERT_FALSE(ini);
      EXPECT_TRUE(trace::IsTracedError(ini.error()));
      const std::string message = trace::UnTrace(ini.error()).Message();
      // A missing section is reported by its name alone. Errors found while parsing carry the
      // file's path in front, which IniFile::Read adds.
      if (c.error.starts_with("Invalid")) {
        EXPECT_EQ(message, c.error);
      } else {
        EXPECT_EQ(message, (etc_ / "vesk.conf").string() + ": " + c.error);
      }
      continue;
    }
    ASSERT_TRUE(ini) << ini.error().Message();
    IniStruct want = Defaults();
    if (c.change) c.change(want);
    EXPECT_EQ(*ini, want);
  }
}

TEST_F(ConfigTest, UnreadableMainFileFailsAndCreatesNothing) {
  // A directory stands in for an unreadable file because reading it fails for root too, whom file
  // modes do not stop.
  fs::create_directory(etc_ / "vesk.conf");
  const auto ini = GetIni();
  ASSERT_FALSE(ini);
  EXPECT_TRUE(trace::IsTracedError(ini.error()));
  EXPECT_EQ(trace::UnTrace(ini.error()).Message(), "read " + (etc_ / "vesk.conf").string() + ": Is a directory");
  EXPECT_TRUE(Listing(home_).empty());

  // A path through a file cannot be examined: that is an error, not an absent file.
  fs::remove(etc_ / "vesk.conf");
  // The file in etc_ is gone, so the search moves on to the home directory. That path now leads
  // through a plain file, and stat reports ENOTDIR instead of the ENOENT of a missing file.
  Write(root_ / "plain", "");
  ConfigPaths.HomeDir = (root_ / "plain").string();
  const auto throughFile = GetIni();
  ASSERT_FALSE(throughFile);
  EXPECT_EQ(trace::UnTrace(throughFile.error()).Message(),
            "stat " + (root_ / "plain" / "vesk.conf").string() + ": Not a directory");
}

// ---- The system configuration file ----

TEST_F(ConfigTest, LoadCreatesTheSystemFileLikeTheGoldenOne) {
  WriteMainFile();
  const UmaskGuard mask(0);
  const auto loaded = LoadGlobalConfigs("3.0");
  ASSERT_TRUE(loaded) << loaded.error().Message();

  std::string bytes = Read(data_ / "cfg.gob");
  const std::string id = NodeIDIn(bytes);
  EXPECT_EQ(Cfg.NodeID, id);
  // The identifier is random, so 32 zeros take its place before the comparison with the stored
  // file.
  bytes.replace(bytes.find(id), id.size(), std::string(32, '0'));
  // __FILE__ can be a relative path, depending on how the compiler was called, so the variable
  // lets a build name the source folder outright.
  const char* source = std::getenv("VESK_SOURCE_DIR");
  const fs::path testdata = source ? fs::path(source) / "config/testdata" : fs::path(__FILE__).parent_path() / "testdata";
  // Without this check a missing golden file would be read as empty text and show up only as a
  // confusing difference.
  ASSERT_TRUE(fs::exists(testdata / "cfg_created.gob"));
  EXPECT_EQ(bytes, Read(testdata / "cfg_created.gob"));
  EXPECT_EQ(Mode(data_ / "cfg.gob"), 0600u);
  EXPECT_EQ(Listing(data_), std::vector<std::string>{"cfg.gob"});  // no temporary file left

  EXPECT_EQ(Ini.Global.DataDir, data_.string());
  EXPECT_EQ(Cfg.Version, "3.0");  // in memory only, until the next save
  EXPECT_FALSE(Cfg.SettingsDB);
  EXPECT_TRUE(Listing(home_).empty());
}

TEST_F(ConfigTest, LoadCompletesARecordWithZeroTimestamp) {
  // The keys differ in case from the saved form, one is unknown, NodeID is absent and the
  // timestamp is the zero time. The load has to accept the first two and fill in the last two, and
  // filling them in is what makes it save the file again.
  Write(data_ / "cfg.gob",
        R"({"version": "6.5", "Unknown": [1], "settingsdb": {"pluginname": "pgsqlSettingsDB",)"
        R"( "TIMESTAMP": "0001-01-01T00:00:00Z", "params": {"user": "vesk", "password": "a<b&c>",)"
        R"( "host": "127.0.0.1"}}})");
  WriteMainFile();
  // The stamp filled in is the current time, which cannot be known exactly, so two readings around
  // the load bound it.
  const Time before = Time::Now();
  const auto loaded = LoadGlobalConfigs("7.0");
  const Time after = Time::Now();
  ASSERT_TRUE(loaded) << loaded.error().Message();

  ASSERT_TRUE(Cfg.SettingsDB);
  const Time stamp = Cfg.SettingsDB->Timestamp;
  EXPECT_LE(before, stamp);
  EXPECT_LE(stamp, after);
  EXPECT_EQ(stamp.OffsetSeconds(), common::timeutil::LocalOffsetAt(stamp.Unix()));
  EXPECT_EQ(Cfg.Version, "7.0");
  const std::string bytes = Read(data_ / "cfg.gob");
  EXPECT_EQ(bytes, "{\n"
                   "\t\"Version\": \"6.5\",\n"
                   "\t\"NodeID\": \"" + NodeIDIn(bytes) + "\",\n"
                   "\t\"SettingsDB\": {\n"
                   "\t\t\"PluginName\": \"pgsqlSettingsDB\",\n"
                   "\t\t\"Timestamp\": \"" + stamp.FormatRFC3339Nano() + "\",\n"
                   "\t\t\"Params\": {\n"
                   "\t\t\t\"host\": \"127.0.0.1\",\n"
                   "\t\t\t\"password\": \"a\\u003cb\\u0026c\\u003e\",\n"
                   "\t\t\t\"user\": \"vesk\"\n"
                   "\t\t}\n"
                   "\t}\n"
                   "}");
  EXPECT_EQ(Cfg.NodeID, NodeIDIn(bytes));
  EXPECT_EQ(Mode(data_ / "cfg.gob"), 0600u);
}

TEST_F(ConfigTest, LoadLeavesACompleteFileAsItIs) {
  const std::string complete =
      R"({"Version":"1","NodeID":"0123456789abcdef0123456789abcdef","SettingsDB":{"PluginName":)"
      R"("sqliteSettingsDB","Timestamp":"2025-01-02T03:04:05.5-02:00","Params":null}})";
  // Both the compact text and mode 0640 differ from what a save produces, which is indented text
  // and mode 0600, so a rewrite would show in the checks below.
  Write(data_ / "cfg.gob", complete, 0640);
  WriteMainFile();
  const auto loaded = LoadGlobalConfigs("9");
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(Read(data_ / "cfg.gob"), complete);
  EXPECT_EQ(Mode(data_ / "cfg.gob"), 0640u);
  EXPECT_EQ(Cfg.Version, "9");
  EXPECT_EQ(Cfg.NodeID, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(Cfg.SettingsDB->Timestamp.FormatRFC3339Nano(), "2025-01-02T03:04:05.5-02:00");
}

TEST_F(ConfigTest, UnreadableDataDirPutsTheSystemFileInTheWorkingDirectory) {
  // In this INI text \d is not a known escape, so the value does not convert and DataDir stays
  // empty.
  Write(etc_ / "vesk.conf", Sections(R"(dataDir = /srv\data)"));
  fs::current_path(work_);
  const auto loaded = LoadGlobalConfigs("");
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(Ini.Global.DataDir, "");
  EXPECT_EQ(Listing(work_), std::vector<std::string>{"cfg.gob"});
  // Called for its own checks; the identifier it returns is not needed.
  NodeIDIn(Read(work_ / "cfg.gob"));
}

TEST_F(ConfigTest, InvalidSystemFileFailsAndStaysAsItWas) {
  // In order: an empty file, an object cut short, an array in place of the object, a number where
  // text belongs, a time that does not parse, and a number as a parameter value. An empty file is
  // an error and is not treated like an absent one, which would be created.
  const std::string cases[] = {
      "",
      "{\"NodeID\": \"0123\"",
      "[1, 2]",
      R"({"NodeID": 5})",
      R"({"SettingsDB": {"PluginName": "x", "Timestamp": "never"}})",
      R"({"SettingsDB": {"Params": {"port": 5432}}})",
  };
  WriteMainFile();
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    Write(data_ / "cfg.gob", text);
    Cfg = {};
    const auto loaded = LoadGlobalConfigs("1");
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(trace::IsTracedError(loaded.error()));
    EXPECT_TRUE(trace::UnTrace(loaded.error()).Message().starts_with("decode " + (data_ / "cfg.gob").string() + ": "))
        << loaded.error().Message();
    EXPECT_EQ(Read(data_ / "cfg.gob"), text);
    // Write left mode 0644 and a save would set 0600, so the unchanged mode is further proof that
    // nothing was saved.
    EXPECT_EQ(Mode(data_ / "cfg.gob"), 0644u);
    EXPECT_EQ(Listing(data_), std::vector<std::string>{"cfg.gob"});
    // This covers the object cut short as well: its NodeID member is readable, yet a failed decode
    // must leave nothing of it in Cfg.
    EXPECT_TRUE(Cfg.NodeID.empty());
  }
}

TEST_F(ConfigTest, SystemFileThatIsADirectory) {
  fs::create_directory(data_ / "cfg.gob");
  WriteMainFile();
  const auto loaded = LoadGlobalConfigs("");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(trace::UnTrace(loaded.error()).Message(), "read " + (data_ / "cfg.gob").string() + ": Is a directory");

  // Ini was filled before the system file failed to load, so DataDir already names data_ and the
  // save meets the same directory.
  const auto saved = SaveSysCfg();
  ASSERT_FALSE(saved);
  EXPECT_TRUE(trace::IsTracedError(saved.error()));
  EXPECT_EQ(trace::UnTrace(saved.error()).Message(), (data_ / "cfg.gob").string() + " is a directory");
  EXPECT_TRUE(fs::is_directory(data_ / "cfg.gob"));
}

TEST_F(ConfigTest, FailedSaveKeepsTheOldFile) {
  const std::string old =
      "{\n\t\"Version\": \"old\",\n\t\"NodeID\": \"0123456789abcdef0123456789abcdef\",\n\t\"SettingsDB\": null\n}";
  // Saving needs only DataDir and Cfg, so both are set directly and nothing is loaded.
  Ini.Global.DataDir = data_.string();
  Cfg.NodeID = "fedcba9876543210fedcba9876543210";
  Cfg.SettingsDB = SettingsDB{"pgsqlSettingsDB", Time::Now(), std::map<std::string, std::string>{{"password", "pw"}}};

  // The write fails part-way: the file-size limit lets only 16 bytes of the new content through.
  Write(data_ / "cfg.gob", old);
  struct rlimit limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
  // A write beyond this limit raises SIGXFSZ, which ends the process by default; with the signal
  // ignored, the write fails with EFBIG instead. Only the soft limit is lowered, because a process
  // without privileges could not raise the hard one again.
  const struct rlimit small = {16, limit.rlim_max};
  ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // No check stands between the save and the return to the old limit: the limit holds for other
  // files the process writes as well, and a failing ASSERT would leave the test with it still in
  // force.
  const auto saved = SaveSysCfg();
  ::setrlimit(RLIMIT_FSIZE, &limit);
  ::signal(SIGXFSZ, SIG_DFL);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(trace::IsTracedError(saved.error()));
  EXPECT_NE(saved.error().Message().find("File too large"), std::string::npos) << saved.error().Message();
  EXPECT_EQ(Read(data_ / "cfg.gob"), old);
  EXPECT_EQ(Listing(data_), std::vector<std::string>{"cfg.gob"});

  // The record cannot be encoded: nothing is written at all.
  Cfg.SettingsDB->Timestamp = Time::FromUnix(253402300800);  // the year 10000
  // A year in RFC 3339 has four digits, so this time has no text form.
  const auto unencodable = SaveSysCfg();
  ASSERT_FALSE(unencodable);
  EXPECT_NE(unencodable.error().Message().find("year outside of range"), std::string::npos);
  EXPECT_EQ(Read(data_ / "cfg.gob"), old);
  EXPECT_EQ(Listing(data_), std::vector<std::string>{"cfg.gob"});
}

TEST_F(ConfigTest, SaveSetsMode0600AndKeepsTheOwner) {
  Ini.Global.DataDir = data_.string();
  Cfg.Version = "2";
  // The file starts with wider permissions than 0600, which shows that a save does not take the
  // mode over from the old file.
  Write(data_ / "cfg.gob", "{}", 0666);
  // Giving a file to another user normally takes root, so the ownership part runs only then. The
  // two numbers need not belong to an existing user or group.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown((data_ / "cfg.gob").c_str(), 12345, 23456), 0);
  }

  const auto saved = SaveSysCfg();
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_EQ(Read(data_ / "cfg.gob"), "{\n\t\"Version\": \"2\",\n\t\"NodeID\": \"\",\n\t\"SettingsDB\": null\n}");
  EXPECT_EQ(Mode(data_ / "cfg.gob"), 0600u);
  // The skip comes after the content and mode checks, so those still run for an ordinary user.
  if (!root) GTEST_SKIP() << "keeping another user's ownership needs root";
  struct stat st {};
  ASSERT_EQ(::stat((data_ / "cfg.gob").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 12345u);
  EXPECT_EQ(st.st_gid, 23456u);
}

TEST_F(ConfigTest, SaveWritesThroughALinkAndKeepsIt) {
  const fs::path real = data_ / "elsewhere";
  fs::create_directories(real);
  Write(real / "cfg.gob", "{}", 0644);
  // The real file lies in a different folder from the link. A save that renamed a new file onto
  // the link's own path would replace the link and leave the real file as it was.
  fs::create_symlink(real / "cfg.gob", data_ / "cfg.gob");
  Ini.Global.DataDir = data_.string();
  Cfg.Version = "3";
  const auto saved = SaveSysCfg();
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_TRUE(fs::is_symlink(data_ / "cfg.gob"));
  EXPECT_EQ(Read(real / "cfg.gob"), "{\n\t\"Version\": \"3\",\n\t\"NodeID\": \"\",\n\t\"SettingsDB\": null\n}");
  EXPECT_EQ(Mode(real / "cfg.gob"), 0600u);
  EXPECT_EQ(Listing(real), std::vector<std::string>{"cfg.gob"});
}

TEST_F(ConfigTest, SaveRewritesInPlaceWhereTheFolderTakesNoNewFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may write any folder; the command's end-to-end test covers it";
  Ini.Global.DataDir = data_.string();
  Cfg.Version = "4";
  Write(data_ / "cfg.gob", "{\"Version\": \"old, and longer than the new content\"}", 0640);
  // Without write permission on the folder no file can be created or renamed in it, but the
  // existing file can still be opened and written, and that is the way left for the save.
  fs::permissions(data_, fs::perms::owner_read | fs::perms::owner_exec);
  const auto saved = SaveSysCfg();
  // Given back before the first ASSERT, since TearDown could not empty the folder otherwise.
  fs::permissions(data_, fs::perms::owner_all);
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_EQ(Read(data_ / "cfg.gob"), "{\n\t\"Version\": \"4\",\n\t\"NodeID\": \"\",\n\t\"SettingsDB\": null\n}");
  EXPECT_EQ(Mode(data_ / "cfg.gob"), 0600u);
}

}  // namespace
}  // namespace vesk::config
