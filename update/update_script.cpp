// Placeholder until the script lands.
#include "app/main_form.h"

void TFormVeldaIB20xxDBUpdate::RunUpdateScript() {}
