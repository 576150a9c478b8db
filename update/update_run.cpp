// The update run: one execution, started by the progress window's one-shot timer. A failed check
// explains itself in Dutch and closes the window; any other error is left to the application's
// exception display, which keeps the window open.
#include <initializer_list>
#include <string>
#include <string_view>

#include "app/main_form.h"
#include "app/settings.h"
#include "db/session.h"
#include "db/string_list.h"
#include "env/my_shell.h"
#include "env/registry_procs.h"
#include "sys/files.h"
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

std::u16string ReadToolsDirectory() {
  return ReadLocalMachineString(RegistryKeyPath, ToolsValueName, u"onbekend");
}

void ShowError(const std::u16string& message) {
  ui::MessageDlgPosHelp(message, ui::mtError, {ui::mbOK}, 0, -1, -1, u"");
}

}  // namespace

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

  {
    db::TStringList alias_params;
    session.GetAliasParams(AliasName, alias_params);
    session.SetNetFileDir(alias_params.Values(u"PATH"));
  }

  std::u16string private_directory =
      sys::IncludeTrailingPathDelimiter(GetSpecialFolderPath(CSIDL_APPDATA)) + u"Velda\\V" +
      std::u16string(YearText);
  // Whether the directory could be made is for the session to judge.
  if (!sys::DirectoryExists(private_directory)) sys::ForceDirectories(private_directory);
  session.SetPrivateDir(private_directory);

  RunUpdateScript();

  ui::Application().SetExitCode(0);
  Close();
}
