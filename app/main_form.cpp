#include "app/main_form.h"

#include <memory>
#include <string>

#include "app/settings.h"

TFormVeldaIB20xxDBUpdate* FormVeldaIB20xxDBUpdate = nullptr;

namespace {

constexpr ui::TColor kBackground{0, 106, 157};

struct LabelLayout {
  int left, top, width, height;
  bool auto_size, word_wrap;
  int character_height;
  ui::TColor colour;
  std::u16string_view text;
};

std::unique_ptr<ui::TLabel> MakeLabel(ui::TForm& form, const LabelLayout& layout) {
  auto label = std::make_unique<ui::TLabel>(form);
  label->Left = layout.left;
  label->Top = layout.top;
  label->Width = layout.width;
  label->Height = layout.height;
  label->AutoSize = layout.auto_size;
  label->WordWrap = layout.word_wrap;
  label->Font = {.Name = u"MS Sans Serif",
                 .Height = layout.character_height,
                 .Bold = true,
                 .Color = layout.colour};
  label->SetCaption(layout.text);
  return label;
}

}  // namespace

TFormVeldaIB20xxDBUpdate::TFormVeldaIB20xxDBUpdate() {
  ClassName = u"TFormVeldaIB20xxDBUpdate";
  ClientWidth = 350;
  ClientHeight = 305;
  Color = kBackground;
  Font = {.Name = u"MS Sans Serif", .Height = 11, .Bold = false, .Color = ui::clBlack};

  using ui::clWhite, ui::clYellow;
  LabelDatabase = MakeLabel(*this, {48, 64, 257, 29, false, false, 24, clYellow, u""});
  QueryUpdate = std::make_unique<db::TQuery>();
  TimerUpdateDB = std::make_unique<ui::TTimer>();
  Label2 =
      MakeLabel(*this, {40, 32, 272, 24, true, false, 19, clWhite, u"Er wordt nu gechecked of de"});
  Label3 = MakeLabel(*this, {65, 104, 223, 24, true, true, 19, clWhite, u"uitgebreid moet worden"});
  Label4 =
      MakeLabel(*this, {51, 144, 250, 24, true, true, 19, clWhite, u"Een moment geduld aub..."});
  LabelWarning = MakeLabel(
      *this, {57, 192, 239, 24, true, true, 19, clYellow, u"Breek dit proces niet af !!!"});
  Label1 = MakeLabel(
      *this, {25, 232, 302, 24, true, true, 19, clWhite, u"Als dit proces afgebroken wordt,"});
  Label5 =
      MakeLabel(*this, {60, 256, 232, 24, true, true, 19, clWhite, u"dan crasht de Database !"});
  TableUpdateM = std::make_unique<db::TTable>();
  TableUpdateM->Exclusive = true;
  TableUpdateD = std::make_unique<db::TTable>();
  TableUpdateD->Exclusive = true;

  TimerUpdateDB->SetEnabled(false);
  TimerUpdateDB->OnTimer = [this](void* sender) { TimerUpdateDBTimer(sender); };
  OnShow = [this](void* sender) { FormShow(sender); };
}

void TFormVeldaIB20xxDBUpdate::FormShow(void* /*sender*/) {
  LabelDatabase->SetCaption(u"Velda IB " + std::u16string(YearText) + u" Database");
  SetCaption(u"Velda IB " + std::u16string(YearText) + u" Database update");
  TimerUpdateDB->SetEnabled(true);
}
