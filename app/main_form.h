#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "db/query.h"
#include "db/table.h"
#include "ui/form.h"
#include "ui/label.h"
#include "ui/timer.h"

// The progress window. The update run and the update operations are its methods; their bodies
// live in update/.
class TFormVeldaIB20xxDBUpdate : public ui::TForm {
 public:
  TFormVeldaIB20xxDBUpdate();

  std::unique_ptr<ui::TLabel> LabelDatabase;
  std::unique_ptr<db::TQuery> QueryUpdate;
  std::unique_ptr<ui::TTimer> TimerUpdateDB;
  std::unique_ptr<ui::TLabel> Label2;
  std::unique_ptr<ui::TLabel> Label3;
  std::unique_ptr<ui::TLabel> Label4;
  std::unique_ptr<ui::TLabel> LabelWarning;
  std::unique_ptr<ui::TLabel> Label1;
  std::unique_ptr<ui::TLabel> Label5;
  std::unique_ptr<db::TTable> TableUpdateM;
  std::unique_ptr<db::TTable> TableUpdateD;

  void FormShow(void* sender);
  void TimerUpdateDBTimer(void* sender);
  // UpdateLockWaitLimit; tests shorten it.
  static std::chrono::milliseconds LockWaitLimit;

  void AddFieldIfMissing(std::u16string_view table, std::u16string_view field,
                         std::u16string_view type);
  void InsertRecordIfMissing(std::u16string_view table, std::u16string_view key_field,
                             std::u16string_view name_field, std::u16string_view key_value,
                             std::u16string_view name_value);
  void DeleteRecords(std::u16string_view table, std::u16string_view field,
                     std::u16string_view value);
  void EnsureLandcodesPrimaryIndex();

  // The fixed update script (update/update_script.cpp).
  void RunUpdateScript();
};

extern TFormVeldaIB20xxDBUpdate* FormVeldaIB20xxDBUpdate;
