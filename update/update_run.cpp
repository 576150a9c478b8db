// The update run: one execution, started by the progress window's one-shot timer. A failed check
// explains itself in Dutch and closes the window; any other error is left to the application's
// exception display, which keeps the window open. Every workstation of an office may start it at
// once: the run holds the database exclusively, so a second one waits and then finds its steps
// done.
#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "app/main_form.h"
#include "app/settings.h"
#include "db/session.h"
#include "db/string_list.h"
#include "env/my_shell.h"
#include "env/registry_procs.h"
#include "sys/files.h"
#include "sys/text.h"
#include "ui/application.h"
#include "ui/dialogs.h"

namespace {

constexpr std::u16string_view kLineFeed = u"\n";

std::u16string Join(std::initializer_list<std::u16string_view> pieces) {
  std::u16string text;
  for (auto piece : pieces) text += piece;
  return text;
}

std::u16string MissingAliasMessage(std::u16string_view tools_directory) {
  return Join({u"Er kan niet gecontroleerd worden of de Velda IB ", YearText,
               u" Database uitgebreid moet worden.", kLineFeed,
               u"De alias die nodig is voor toegang tot de Database is niet gevonden.", kLineFeed,
               kLineFeed, u"Gebruik het programma \"VeldaIB", YearText,
               u"Alias.exe\" om de alias aan te maken.", kLineFeed,
               u"Het programma bevindt zich in de map: ", tools_directory, kLineFeed,
               u"Start vervolgens, in dezelfde map, dit programma opnieuw: \"VeldaIB", YearText,
               u"DBUpdate.exe\"."});
}

std::u16string MissingDirectoryMessage() {
  return Join({u"Kan de Velda IB ", YearText, u" Database directory niet vinden in het register."});
}

std::u16string UnavailableDriveMessage(std::u16string_view database_directory,
                                       std::u16string_view tools_directory) {
  return Join({u"Er kan niet gecontroleerd worden of de Velda IB ", YearText,
               u" Database uitgebreid moet worden.", kLineFeed,
               u"De schijf waarop de Database zich bevindt is (nog) niet beschikbaar.", kLineFeed,
               kLineFeed, u"Controleer of de volgende directory beschikbaar is: ",
               database_directory, kLineFeed, u"Start vervolgens dit programma opnieuw: \"VeldaIB",
               YearText, u"DBUpdate.exe\".", kLineFeed, u"Het programma staat in de map: ",
               tools_directory});
}

std::u16string WaitText(std::chrono::milliseconds wait) {
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(wait).count();
  if (minutes >= 1)
    return sys::ToUtf16(std::to_string(minutes)) + (minutes == 1 ? u" minuut" : u" minuten");
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
  return sys::ToUtf16(std::to_string(seconds)) + (seconds == 1 ? u" seconde" : u" seconden");
}

std::u16string DatabaseBusyMessage(std::u16string_view holder, std::chrono::milliseconds wait,
                                   std::u16string_view tools_directory) {
  return Join({u"De Velda IB ", YearText, u" Database wordt al bijgewerkt door ", holder, u".",
               kLineFeed, u"Er is ", WaitText(wait), u" gewacht tot dat klaar was.", kLineFeed,
               kLineFeed, u"Start dit programma opnieuw zodra het bijwerken klaar is: \"VeldaIB",
               YearText, u"DBUpdate.exe\".", kLineFeed, u"Het programma staat in de map: ",
               tools_directory});
}

std::u16string ReadToolsDirectory() {
  return ReadLocalMachineString(RegistryKeyPath, ToolsValueName, u"onbekend");
}

void ShowError(const std::u16string& message) {
  ui::MessageDlgPosHelp(message, ui::mtError, {ui::mbOK}, 0, -1, -1, u"");
}

// The window was closed while the run waited for the database.
struct WaitGivenUp {};

}  // namespace

std::chrono::milliseconds TFormVeldaIB20xxDBUpdate::LockWaitLimit = UpdateLockWaitLimit;

void TFormVeldaIB20xxDBUpdate::TimerUpdateDBTimer(void* /*sender*/) {
  // The timer goes off before any message is handled, so no second run can start.
  TimerUpdateDB->SetEnabled(false);
  ui::Application().ProcessMessages();

  db::Session& session = db::DefaultSession();
  if (!session.IsAlias(AliasName)) {
    ShowError(MissingAliasMessage(ReadToolsDirectory()));
    Close();
    return;
  }

  QueryUpdate->DatabaseName = AliasName;
  TableUpdateM->DatabaseName = AliasName;
  TableUpdateD->DatabaseName = AliasName;

  std::u16string database_directory = ReadLocalMachineString(RegistryKeyPath, DatabaseValueName);
  if (database_directory.empty()) {
    ShowError(MissingDirectoryMessage());
    Close();
    return;
  }

  if (!sys::FileExists(database_directory + u"\\Belplichtige.DB")) {
    ShowError(UnavailableDriveMessage(database_directory, ReadToolsDirectory()));
    Close();
    return;
  }

  std::u16string alias_directory;
  {
    db::TStringList alias_params;
    session.GetAliasParams(AliasName, alias_params);
    alias_directory = alias_params.Values(u"PATH");
    session.SetNetFileDir(alias_directory);
  }

  std::u16string private_directory =
      sys::IncludeTrailingPathDelimiter(GetSpecialFolderPath(CSIDL_APPDATA)) + u"Velda\\V" +
      std::u16string(YearText);
  // Whether the directory could be made is for the session to judge.
  if (!sys::DirectoryExists(private_directory)) sys::ForceDirectories(private_directory);
  session.SetPrivateDir(private_directory);

  // The window stays responsive while another workstation's run finishes.
  std::optional<db::DatabaseLock> lock;
  try {
    lock = session.LockDatabase(alias_directory, db::LockMode::kExclusive, LockWaitLimit,
                                [](const std::u16string&) {
                                  ui::Application().ProcessMessages();
                                  if (ui::Application().Terminated()) throw WaitGivenUp{};
                                });
  } catch (const db::DatabaseBusy& busy) {
    ShowError(DatabaseBusyMessage(busy.Holder(), LockWaitLimit, ReadToolsDirectory()));
    Close();
    return;
  } catch (const WaitGivenUp&) {
    return;
  }

  RunUpdateScript();

  ui::Application().SetExitCode(0);
  Close();
}
