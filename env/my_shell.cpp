#include "env/my_shell.h"

#include "sys/shell.h"
#include "ui/application.h"

std::u16string GetSpecialFolderPath(int folder) {
  return sys::SpecialFolderPath(ui::Application().Handle(), folder);
}
