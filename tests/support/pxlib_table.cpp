#include "tests/support/pxlib_table.h"

extern "C" {
#include <paradox.h>
}

#include <memory>
#include <stdexcept>

namespace {

struct DocDeleter {
  void operator()(pxdoc_t* doc) const {
    PX_close(doc);
    PX_delete(doc);
  }
};

}  // namespace

std::optional<PxlibTable> ReadWithPxlib(const std::string& path) {
  static const bool booted = [] {
    PX_boot();
    return true;
  }();
  (void)booted;
  std::unique_ptr<pxdoc_t, DocDeleter> doc(PX_new());
  if (!doc || PX_open_file(doc.get(), path.c_str()) < 0) {
    throw std::runtime_error("pxlib cannot open " + path);
  }
  PxlibTable table;
  const int field_count = PX_get_num_fields(doc.get());
  pxfield_t* fields = PX_get_fields(doc.get());
  for (int i = 0; i < field_count; ++i) {
    table.fields.push_back(
        {fields[i].px_fname, static_cast<unsigned char>(fields[i].px_ftype), fields[i].px_flen});
  }
  table.key_fields = doc->px_head->px_primarykeyfields;
  std::vector<char> record(static_cast<std::size_t>(PX_get_recordsize(doc.get())));
  const int record_count = PX_get_num_records(doc.get());
  for (int r = 0; r < record_count; ++r) {
    if (PX_get_record(doc.get(), r, record.data()) == nullptr) {
      throw std::runtime_error("pxlib cannot read record " + std::to_string(r) + " of " + path);
    }
    std::vector<std::string> row;
    char* data = record.data();
    for (int i = 0; i < field_count; ++i) {
      const int len = fields[i].px_flen;
      std::string cell = "?";
      switch (fields[i].px_ftype) {
        case pxfAlpha: {
          char* value = nullptr;
          if (PX_get_data_alpha(doc.get(), data, len, &value) > 0 && value != nullptr) {
            cell = value;
            doc->free(doc.get(), value);
          } else {
            cell.clear();
          }
          break;
        }
        case pxfShort: {
          short value = 0;
          cell = PX_get_data_short(doc.get(), data, len, &value) > 0 ? std::to_string(value) : "";
          break;
        }
        case pxfLong:
        case pxfDate:
        case pxfAutoInc: {
          long value = 0;
          cell = PX_get_data_long(doc.get(), data, len, &value) > 0 ? std::to_string(value) : "";
          break;
        }
        default:
          break;
      }
      row.push_back(std::move(cell));
      data += len;
    }
    table.rows.push_back(std::move(row));
  }
  return table;
}
