#pragma once

#include <span>
#include <string_view>

// The fixed update that brings a database to the 2013 layout and country lists, held as a table
// of steps so it can be read, and checked, line by line against the list it was taken from.

enum class UpdateOperation {
  AddFieldIfMissing,
  DeleteRecords,
  InsertRecordIfMissing,
  EnsureLandcodesPrimaryIndex,
};

// One call of an update operation with its constant arguments. `Field` is the key field of an
// insertion; `TypeOrValue` is the field type of an addition, the value of a deletion or the key
// value of an insertion; `NameValue` is used by insertions only.
struct UpdateStep {
  UpdateOperation Operation;
  std::u16string_view Table;
  std::u16string_view Field;
  std::u16string_view TypeOrValue;
  std::u16string_view NameValue;
};

// Every insertion puts the country's name in this field.
inline constexpr std::u16string_view UpdateNameField = u"LANDNAAM";

// The 64 steps in the order in which they run.
std::span<const UpdateStep> UpdateScript();

// One step as a call on `target`, anything with the four operation methods: the progress window,
// or a recorder in a test.
template <class Target>
void PerformUpdateStep(Target& target, const UpdateStep& step) {
  switch (step.Operation) {
    case UpdateOperation::AddFieldIfMissing:
      target.AddFieldIfMissing(step.Table, step.Field, step.TypeOrValue);
      break;
    case UpdateOperation::DeleteRecords:
      target.DeleteRecords(step.Table, step.Field, step.TypeOrValue);
      break;
    case UpdateOperation::InsertRecordIfMissing:
      target.InsertRecordIfMissing(step.Table, step.Field, UpdateNameField, step.TypeOrValue,
                                   step.NameValue);
      break;
    case UpdateOperation::EnsureLandcodesPrimaryIndex:
      target.EnsureLandcodesPrimaryIndex();
      break;
  }
}

template <class Target>
void PerformUpdateScript(Target& target) {
  for (const UpdateStep& step : UpdateScript()) PerformUpdateStep(target, step);
}
