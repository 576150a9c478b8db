// Placeholder until the operations land.
#include "app/main_form.h"

void TFormVeldaIB20xxDBUpdate::AddFieldIfMissing(std::u16string_view, std::u16string_view,
                                                 std::u16string_view) {}
void TFormVeldaIB20xxDBUpdate::InsertRecordIfMissing(std::u16string_view, std::u16string_view,
                                                     std::u16string_view, std::u16string_view,
                                                     std::u16string_view) {}
void TFormVeldaIB20xxDBUpdate::DeleteRecords(std::u16string_view, std::u16string_view,
                                             std::u16string_view) {}
void TFormVeldaIB20xxDBUpdate::EnsureLandcodesPrimaryIndex() {}
