#include <gtest/gtest.h>

#include "pdx/format/code_page.h"
#include "pdx/table.h"
#include "pdx/test_support.h"

namespace pdx {
namespace {

// Block numbers above 32767 set the Short's sign bit: the index must still read them as
// blocks, or a big table looks damaged and refuses every change.
TEST(PrimaryIndexBlocks, NumbersAboveThe16BitSignAreBlocks) {
  testing::TempDir dir;
  const std::string path = dir.File("Wide.DB");
  TableSpec spec;
  spec.fields = {
      {"Nr", FieldType::kLong, 4}, {"A", FieldType::kAlpha, 255}, {"B", FieldType::kAlpha, 200}};
  spec.key_field_count = 1;
  spec.block_size = 1024;  // two records a block
  const std::uint32_t rows = 2 * 32800;
  {
    TableCreator creator(Env::Default(), path, spec, rows);
    for (std::uint32_t i = 0; i < rows; ++i)
      creator.Add({std::int32_t(i), std::u16string(u"a"), std::u16string(u"b")});
    creator.Finish();
  }
  auto t = Table::Open(Env::Default(), path, OpenMode::kExclusive);
  EXPECT_TRUE(t->FindDamage().empty()) << t->FindDamage().front();
  t->AddField({"C", FieldType::kShort, 2});
  Row row;
  EXPECT_TRUE(t->Find(0, Value(std::int32_t(rows - 1)))->Next(row));
}

}  // namespace
}  // namespace pdx
