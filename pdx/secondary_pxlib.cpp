#include "pdx/secondary_pxlib.h"

#include <memory>
#include <stdexcept>
#include <vector>

// pxlib's header declares C functions without a linkage block of its own.
extern "C" {
#include <paradox.h>
}

namespace pdx {

std::optional<std::size_t> PxlibRecordCount(const std::string& db_path) {
  static const bool booted = [] {
    PX_boot();
    return true;
  }();
  (void)booted;
  struct Close {
    void operator()(pxdoc_t* doc) const {
      PX_close(doc);
      PX_delete(doc);
    }
  };
  std::unique_ptr<pxdoc_t, Close> doc(PX_new());
  if (!doc || PX_open_file(doc.get(), db_path.c_str()) < 0) {
    throw std::runtime_error("pxlib cannot open " + db_path);
  }
  const int count = PX_get_num_records(doc.get());
  std::vector<char> record(static_cast<std::size_t>(PX_get_recordsize(doc.get())));
  for (int i = 0; i < count; ++i) {
    if (PX_get_record(doc.get(), i, record.data()) == nullptr) {
      throw std::runtime_error("pxlib cannot read record " + std::to_string(i) + " of " + db_path);
    }
  }
  return static_cast<std::size_t>(count);
}

}  // namespace pdx
