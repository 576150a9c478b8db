#include "tests/e2e_update/pxlib_view.h"

extern "C" {
#include <paradox.h>
}

#include <memory>
#include <stdexcept>

namespace {

struct Closer {
  void operator()(pxdoc_t* doc) const {
    PX_close(doc);
    PX_delete(doc);
  }
};

}  // namespace

std::optional<PxlibView> ReadWithPxlib(const std::string& path) {
  static const bool booted = (PX_boot(), true);
  (void)booted;
  std::unique_ptr<pxdoc_t, Closer> doc(PX_new());
  if (!doc || PX_open_file(doc.get(), path.c_str()) < 0) {
    throw std::runtime_error("pxlib cannot open " + path);
  }
  PxlibView view;
  const int field_count = PX_get_num_fields(doc.get());
  const pxfield_t* fields = PX_get_fields(doc.get());
  for (int i = 0; i < field_count; ++i) {
    view.fields.push_back(
        {fields[i].px_fname, static_cast<unsigned char>(fields[i].px_ftype), fields[i].px_flen});
  }
  view.key_fields = doc->px_head->px_primarykeyfields;
  view.records = PX_get_num_records(doc.get());
  std::vector<char> record(static_cast<std::size_t>(PX_get_recordsize(doc.get())));
  for (int r = 0; r < view.records; ++r) {
    if (PX_get_record(doc.get(), r, record.data()) == nullptr) {
      throw std::runtime_error("pxlib cannot read record " + std::to_string(r) + " of " + path);
    }
    if (field_count > 0 && fields[0].px_ftype == pxfAlpha) {
      char* value = nullptr;
      std::string text;
      if (PX_get_data_alpha(doc.get(), record.data(), fields[0].px_flen, &value) > 0 && value) {
        text = value;
        doc->free(doc.get(), value);
      }
      view.first_field.push_back(std::move(text));
    }
  }
  return view;
}
