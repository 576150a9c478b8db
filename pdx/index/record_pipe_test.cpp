#include "pdx/index/record_pipe.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pdx/error.h"

namespace pdx {
namespace {

// The maker writes records 0, 1, 2, ... (4 bytes each) and fails after `fail_after` of them;
// what reaches `each` is every record made before, in order, then the maker's error. Enough
// records that pieces wait for the caller.
TEST(RecordPipe, RecordsInOrderThenTheMakersError) {
  for (std::uint32_t fail_after : {0u, 1u, 65536u, 200000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(fail_after);
    const std::uint32_t total = 300000;
    RecordPipe pipe(4, [&](RecordPipe& out) {
      for (std::uint32_t i = 0; i < total; ++i) {
        if (i == fail_after) throw Error(Error::Kind::kCorrupt, "record " + std::to_string(i));
        out.Put(reinterpret_cast<const std::uint8_t*>(&i));
      }
    });
    std::uint32_t next = 0;
    bool in_order = true;
    std::string error;
    try {
      pipe.Drain([&](const std::uint8_t* r) {
        std::uint32_t v;
        std::memcpy(&v, r, 4);
        in_order = in_order && v == next;
        ++next;
      });
    } catch (const Error& e) {
      error = e.what();
    }
    EXPECT_TRUE(in_order);
    EXPECT_EQ(next, std::min(fail_after, total));
    EXPECT_EQ(error, fail_after < total ? "record " + std::to_string(fail_after) : "");
  }
}

// What the caller's side throws comes back from Drain, and the maker, waiting for room, stops.
TEST(RecordPipe, AnErrorOfTheCallerStopsTheMaker) {
  RecordPipe pipe(8, [](RecordPipe& out) {
    const std::uint8_t record[8] = {};
    for (;;) out.Put(record);  // never ends by itself
  });
  long seen = 0;
  EXPECT_THROW(pipe.Drain([&](const std::uint8_t*) {
    if (++seen == 100000) throw Error(Error::Kind::kIo, "disk full");
  }),
               Error);
  EXPECT_EQ(seen, 100000);
}

}  // namespace
}  // namespace pdx
