#include "app/program.h"

#include "app/main_form.h"
#include "app/settings.h"
#include "ui/application.h"

int RunProgram() {
  ui::TApplication& application = ui::Application();
  application.Initialize();
  application.SetTitle(ApplicationTitle);
  // A finished update run reports success itself; every other way out is a failure.
  application.SetExitCode(1);
  application.CreateForm(FormVeldaIB20xxDBUpdate);
  application.Run();
  int exit_code = application.ExitCode();
  application.ReleaseForms();
  FormVeldaIB20xxDBUpdate = nullptr;
  return exit_code;
}
