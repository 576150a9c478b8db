// The update run through the program's start-up, on the console presentation: a registry file
// in the export format, real directories in a temporary folder, the dialogs as recorded by the
// toolkit, and a stand-in for the update script that notes what the run had set up.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/main_form.h"
#include "app/program.h"
#include "db/session.h"
#include "pdx/database_lock.h"
#include "sys/text.h"
#include "tests/e2e_update/registry_file.h"
#include "ui/console/dialog_log.h"

namespace {

namespace fs = std::filesystem;

// What the run had done by the time it reached the update script.
struct ScriptCall {
  bool timer_enabled;
  std::u16string query_database, table_m_database, table_d_database;
  std::u16string net_file_dir, private_dir;
};

std::vector<ScriptCall> script_calls;
std::optional<std::string> script_error;

}  // namespace

void TFormVeldaIB20xxDBUpdate::RunUpdateScript() {
  const db::Session& session = db::DefaultSession();
  script_calls.push_back({TimerUpdateDB->Enabled(), QueryUpdate->DatabaseName,
                          TableUpdateM->DatabaseName, TableUpdateD->DatabaseName,
                          session.NetFileDir(), session.PrivateDir()});
  if (script_error) throw std::runtime_error(*script_error);
}

namespace {

const std::u16string kMissingAlias1 =
    u"Er kan niet gecontroleerd worden of de Velda IB 2013 Database uitgebreid moet worden.\n"
    u"De alias die nodig is voor toegang tot de Database is niet gevonden.\n"
    u"\n"
    u"Gebruik het programma \"VeldaIB2013Alias.exe\" om de alias aan te maken.\n"
    u"Het programma bevindt zich in de map: ";
const std::u16string kMissingAlias2 =
    u"\n"
    u"Start vervolgens, in dezelfde map, dit programma opnieuw: \"VeldaIB2013DBUpdate.exe\".";
const std::u16string kMissingDirectory =
    u"Kan de Velda IB 2013 Database directory niet vinden in het register.";
const std::u16string kUnavailable1 =
    u"Er kan niet gecontroleerd worden of de Velda IB 2013 Database uitgebreid moet worden.\n"
    u"De schijf waarop de Database zich bevindt is (nog) niet beschikbaar.\n"
    u"\n"
    u"Controleer of de volgende directory beschikbaar is: ";
const std::u16string kUnavailable2 =
    u"\n"
    u"Start vervolgens dit programma opnieuw: \"VeldaIB2013DBUpdate.exe\".\n"
    u"Het programma staat in de map: ";

std::u16string MissingAlias(std::u16string_view tools) {
  return kMissingAlias1 + std::u16string(tools) + kMissingAlias2;
}
std::u16string Unavailable(std::u16string_view database, std::u16string_view tools) {
  return kUnavailable1 + std::u16string(database) + kUnavailable2 + std::u16string(tools);
}

class UpdateRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/velda_update_run_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    database_ = root_ / "database";
    alias_dir_ = root_ / "alias";
    appdata_ = root_ / "appdata";
    fs::create_directories(database_);
    fs::create_directories(alias_dir_);
    std::ofstream(database_ / "Belplichtige.DB").put('\0');
    ::setenv("VELDA_REGISTRY_FILE", (root_ / "registry.reg").c_str(), 1);
    ::setenv("XDG_DATA_HOME", appdata_.c_str(), 1);
    script_calls.clear();
    script_error.reset();
    dialogs_.clear();
    ui::console::SetDialogObserver(
        [this](const ui::console::ShownDialog& dialog) { dialogs_.push_back(dialog); });
  }

  void TearDown() override {
    ui::console::SetDialogObserver({});
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Writes the registry file: the alias (when `alias_path` is given) and the product's key with
  // the given lines, in the older export format.
  void WriteRegistry(std::optional<std::string> alias_path, const std::string& velda_lines,
                     bool velda_key = true) {
    std::ofstream out(root_ / "registry.reg", std::ios::trunc);
    out << "REGEDIT4\n\n";
    if (alias_path) {
      out << "[HKEY_LOCAL_MACHINE\\Software\\Pdx\\Aliases\\VELDA13]\n"
          << "\"TYPE\"=\"STANDARD\"\n"
          << "\"PATH\"=" << RegString(*alias_path) << "\n\n";
    }
    if (velda_key) out << "[HKEY_LOCAL_MACHINE\\Software\\Velda\\V2013]\n" << velda_lines << "\n";
  }

  std::string Database() const { return database_.string(); }
  std::string AliasDir() const { return alias_dir_.string(); }

  fs::path root_, database_, alias_dir_, appdata_;
  std::vector<ui::console::ShownDialog> dialogs_;
};

TEST_F(UpdateRunTest, FailedChecksShowOnlyTheFirstMessageAndEndWithStatusOne) {
  struct Case {
    const char* name;
    bool alias;
    bool velda_key;
    std::string velda_lines;
    std::u16string message;
  };
  const std::string db = Database();
  const std::u16string db16 = sys::ToUtf16(db);
  const std::vector<Case> cases = {
      // With no alias nothing else is looked at, not even the missing database.
      {"alias missing", false, true, "\"Tools\"=\"C:\\\\Velda\\\\Tools\"\n",
       MissingAlias(u"C:\\Velda\\Tools")},
      {"alias and Tools value missing", false, true, "\"Database\"=" + RegString(db) + "\n",
       MissingAlias(u"onbekend")},
      {"alias and key missing", false, false, "", MissingAlias(u"onbekend")},
      {"alias missing, Tools empty", false, true, "\"Tools\"=\"\"\n", MissingAlias(u"")},
      {"Database missing", true, true, "\"Tools\"=\"C:\\\\Tools\"\n", kMissingDirectory},
      {"key missing", true, false, "", kMissingDirectory},
      {"Database empty", true, true, "\"Database\"=\"\"\n", kMissingDirectory},
      {"Database without the table", true, true,
       "\"Database\"=" + RegString(AliasDir()) + "\n\"Tools\"=\"C:\\\\Tools\"\n",
       Unavailable(sys::ToUtf16(AliasDir()), u"C:\\Tools")},
      {"Database unavailable, Tools missing", true, true, "\"Database\"=\"Q:\\\\Data\\\\\"\n",
       Unavailable(u"Q:\\Data\\", u"onbekend")},
      // Blanks pass the second check; the third tests them followed by the table's name.
      {"Database of blanks", true, true, "\"Database\"=\"   \"\n",
       Unavailable(u"   ", u"onbekend")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dialogs_.clear();
    script_calls.clear();
    WriteRegistry(c.alias ? std::optional(AliasDir()) : std::nullopt, c.velda_lines, c.velda_key);

    EXPECT_EQ(RunProgram(), 1);

    ASSERT_EQ(dialogs_.size(), 1u);
    EXPECT_FALSE(dialogs_[0].exception);
    EXPECT_EQ(dialogs_[0].caption, u"Error");
    EXPECT_EQ(sys::ToUtf8(dialogs_[0].text), sys::ToUtf8(c.message));
    EXPECT_TRUE(script_calls.empty());
  }
  EXPECT_FALSE(fs::exists(appdata_)) << "no private directory before the checks pass";
}

TEST_F(UpdateRunTest, ADirectoryNamedLikeTheTableFailsTheThirdCheck) {
  fs::remove(database_ / "Belplichtige.DB");
  fs::create_directory(database_ / "Belplichtige.DB");
  WriteRegistry(AliasDir(), "\"Database\"=" + RegString(Database()) + "\n");
  EXPECT_EQ(RunProgram(), 1);
  ASSERT_EQ(dialogs_.size(), 1u);
  EXPECT_EQ(dialogs_[0].text, Unavailable(sys::ToUtf16(Database()), u"onbekend"));
}

// A database copied from Windows may spell the table in capitals; the engine reads it all the same.
TEST_F(UpdateRunTest, TheThirdCheckFindsTheTableInAnyLetterCase) {
  fs::rename(database_ / "Belplichtige.DB", database_ / "BELPLICHTIGE.DB");
  WriteRegistry(AliasDir(), "\"Database\"=" + RegString(Database()) + "\n");
  EXPECT_EQ(RunProgram(), 0);
  EXPECT_TRUE(dialogs_.empty());
  EXPECT_EQ(script_calls.size(), 1u);
}

TEST_F(UpdateRunTest, ACompleteRunSetsUpTheSessionRunsTheScriptOnceAndEndsWithStatusZero) {
  // A trailing separator doubles the one in front of the table's name; the name still works.
  WriteRegistry(AliasDir(), "\"Database\"=" + RegString(Database() + "\\") + "\n");
  EXPECT_EQ(RunProgram(), 0);
  EXPECT_TRUE(dialogs_.empty());
  ASSERT_EQ(script_calls.size(), 1u);
  const ScriptCall& call = script_calls[0];
  EXPECT_FALSE(call.timer_enabled);
  EXPECT_EQ(call.query_database, u"VELDA13");
  EXPECT_EQ(call.table_m_database, u"VELDA13");
  EXPECT_EQ(call.table_d_database, u"VELDA13");
  EXPECT_EQ(call.net_file_dir, sys::ToUtf16(AliasDir()));
  EXPECT_EQ(call.private_dir, sys::ToUtf16(appdata_.string()) + u"\\Velda\\V2013");
  EXPECT_TRUE(fs::is_directory(appdata_ / "Velda" / "V2013"));
}

TEST_F(UpdateRunTest, AnExistingPrivateDirectoryIsUsedAsFound) {
  fs::create_directories(appdata_ / "Velda" / "V2013");
  std::ofstream(appdata_ / "Velda" / "V2013" / "keep").put('x');
  WriteRegistry(AliasDir(), "\"Database\"=" + RegString(Database()) + "\n");
  EXPECT_EQ(RunProgram(), 0);
  ASSERT_EQ(script_calls.size(), 1u);
  EXPECT_EQ(script_calls[0].private_dir, sys::ToUtf16(appdata_.string()) + u"\\Velda\\V2013");
  EXPECT_TRUE(fs::exists(appdata_ / "Velda" / "V2013" / "keep"));
}

TEST_F(UpdateRunTest, AnAliasWithoutPathIsRefusedAsNetFileDirWithTheErrorDisplay) {
  std::ofstream(root_ / "registry.reg", std::ios::trunc)
      << "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Pdx\\Aliases\\VELDA13]\n"
      << "\"TYPE\"=\"STANDARD\"\n\n[HKEY_LOCAL_MACHINE\\Software\\Velda\\V2013]\n"
      << "\"Database\"=" << RegString(Database()) << "\n";
  EXPECT_EQ(RunProgram(), 1);
  ASSERT_EQ(dialogs_.size(), 1u);
  EXPECT_TRUE(dialogs_[0].exception);
  EXPECT_EQ(dialogs_[0].caption, u"Velda IB 2013 DB Update");
  EXPECT_TRUE(script_calls.empty());
}

TEST_F(UpdateRunTest, AnErrorEndsTheRunInTheErrorDisplayWithStatusOne) {
  struct Case {
    const char* name;
    std::string alias_path;
    std::optional<std::string> script_error;
    std::string message_part;
  };
  const std::string missing = (root_ / "no-such-directory").string();
  const std::vector<Case> cases = {
      {"alias directory missing", missing, std::nullopt, "no-such-directory"},
      {"update step fails", AliasDir(), "Table \"Landen.DB\" is locked", "Landen.DB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dialogs_.clear();
    script_error = c.script_error;
    WriteRegistry(c.alias_path, "\"Database\"=" + RegString(Database()) + "\n");

    EXPECT_EQ(RunProgram(), 1);

    ASSERT_EQ(dialogs_.size(), 1u);
    EXPECT_TRUE(dialogs_[0].exception);
    EXPECT_EQ(dialogs_[0].caption, u"Velda IB 2013 DB Update");
    EXPECT_NE(sys::ToUtf8(dialogs_[0].text).find(c.message_part), std::string::npos)
        << sys::ToUtf8(dialogs_[0].text);
  }
}

// Another workstation's run holds the database: this one waits, then gives up saying who holds
// it; once that run is over, it goes ahead.
TEST_F(UpdateRunTest, ADatabaseHeldByAnotherRunIsWaitedForThenRefusedNamingTheHolder) {
  WriteRegistry(AliasDir(),
                "\"Database\"=" + RegString(Database()) + "\n\"Tools\"=\"C:\\\\Tools\"\n");
  const fs::path held = root_ / "held";
  const fs::path release = root_ / "release";
  const pid_t other = fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    auto lock = pdx::DatabaseLock::Acquire(pdx::Env::Default(), AliasDir(), true,
                                           std::chrono::milliseconds(0));
    std::ofstream(held) << "1";
    while (!fs::exists(release)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    _exit(0);
  }
  for (int i = 0; i < 500 && !fs::exists(held); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::u16string holder =
      sys::ToUtf16(pdx::DatabaseLock::HolderOf(pdx::Env::Default(), AliasDir()));
  ASSERT_NE(holder.find(sys::ToUtf16("(pid " + std::to_string(other) + ",")), std::u16string::npos)
      << sys::ToUtf8(holder);

  const auto limit = TFormVeldaIB20xxDBUpdate::LockWaitLimit;
  TFormVeldaIB20xxDBUpdate::LockWaitLimit = std::chrono::seconds(1);
  const auto start = std::chrono::steady_clock::now();
  const int refused = RunProgram();
  const auto waited = std::chrono::steady_clock::now() - start;
  TFormVeldaIB20xxDBUpdate::LockWaitLimit = limit;
  std::ofstream(release) << "1";
  int status = 0;
  waitpid(other, &status, 0);

  EXPECT_EQ(refused, 1);
  EXPECT_GE(waited, std::chrono::seconds(1));
  ASSERT_EQ(dialogs_.size(), 1u);
  EXPECT_FALSE(dialogs_[0].exception);
  EXPECT_EQ(dialogs_[0].caption, u"Error");
  EXPECT_EQ(sys::ToUtf8(dialogs_[0].text),
            sys::ToUtf8(u"De Velda IB 2013 Database wordt al bijgewerkt door " + holder +
                        u".\nEr is 1 seconde gewacht tot dat klaar was.\n\n"
                        u"Start dit programma opnieuw zodra het bijwerken klaar is: "
                        u"\"VeldaIB2013DBUpdate.exe\".\nHet programma staat in de map: C:\\Tools"));
  EXPECT_TRUE(script_calls.empty());

  dialogs_.clear();
  EXPECT_EQ(RunProgram(), 0);
  EXPECT_TRUE(dialogs_.empty());
  EXPECT_EQ(script_calls.size(), 1u);
}

// With no application-data folder the private directory hangs off the root: "\Velda\V2013".
TEST_F(UpdateRunTest, AnEmptyApplicationDataPathPutsThePrivateDirectoryUnderTheRoot) {
  if (fs::exists("/Velda")) GTEST_SKIP() << "/Velda exists already; not touching it";
  ::unsetenv("XDG_DATA_HOME");
  std::string home = ::getenv("HOME") ? ::getenv("HOME") : "";
  ::unsetenv("HOME");
  WriteRegistry(AliasDir(), "\"Database\"=" + RegString(Database()) + "\n");
  int status = RunProgram();
  if (!home.empty()) ::setenv("HOME", home.c_str(), 1);
  std::error_code ignored;
  fs::remove_all("/Velda", ignored);

  if (status == 0) {
    // Allowed to write there (as root): the run goes on with that directory.
    ASSERT_EQ(script_calls.size(), 1u);
    EXPECT_EQ(script_calls[0].private_dir, u"\\Velda\\V2013");
  } else {
    // Not allowed: the session refuses the directory and names it.
    ASSERT_EQ(dialogs_.size(), 1u);
    EXPECT_TRUE(dialogs_[0].exception);
    EXPECT_NE(sys::ToUtf8(dialogs_[0].text).find("Velda"), std::string::npos);
  }
}

}  // namespace
