// update_bench: where the time and the writes of the update go. Runs the update script on the
// database in DIR (which it changes), one step at a time through the update operations, and
// prints per step its time, the bytes it read and wrote and the size of its table's files after
// it; then the same per table, and the totals against the size of the database after the update.
// Not a test: it prints figures only.
//   update_bench DIR
// Bytes come from /proc (Linux); elsewhere they print as 0.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "app/main_form.h"
#include "pdx/bench/process_figures.h"
#include "sys/text.h"
#include "update/update_script.h"

namespace fs = std::filesystem;

namespace {

using pdx::bench::Io;
using pdx::bench::PeakKb;
using pdx::bench::ProcessIo;

double Mb(long long bytes) {
  return static_cast<double>(bytes) / 1048576.0;
}

// The files of a table family: every file of the directory with the table's stem, any case.
long long FamilyBytes(const fs::path& dir, const std::string& table) {
  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
  };
  const std::string stem = lower(fs::path(table).stem().string());
  long long n = 0;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file() && lower(e.path().stem().string()) == stem)
      n += static_cast<long long>(e.file_size());
  return n;
}

// The tables' files: hidden ones (the engine's lock and journals) are not the database.
long long DirectoryBytes(const fs::path& dir) {
  long long n = 0;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file() && e.path().filename().string().rfind('.', 0) != 0)
      n += static_cast<long long>(e.file_size());
  return n;
}

const char* OperationName(UpdateOperation op) {
  switch (op) {
    case UpdateOperation::AddFieldIfMissing:
      return "ALTER ADD";
    case UpdateOperation::DeleteRecords:
      return "DELETE";
    case UpdateOperation::InsertRecordIfMissing:
      return "INSERT";
    case UpdateOperation::EnsureLandcodesPrimaryIndex:
      return "PRIMARY INDEX";
  }
  return "?";
}

struct Sum {
  int steps = 0;
  double seconds = 0;
  Io io;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: update_bench DIR\n");
    return 2;
  }
  const fs::path dir = argv[1];
  const long long before = DirectoryBytes(dir);
  TFormVeldaIB20xxDBUpdate form;
  form.QueryUpdate->DatabaseName = sys::ToUtf16(dir.string());
  form.TableUpdateM->DatabaseName = form.QueryUpdate->DatabaseName;
  std::printf("the update, step by step, on %s (%.1f MB)\n", dir.string().c_str(), Mb(before));
  std::printf("  %-4s %-14s %-20s %-26s %8s %9s %9s %9s\n", "step", "operation", "table", "field",
              "s", "read MB", "wrote MB", "table MB");
  std::map<std::string, Sum> tables;
  Sum total;
  int number = 0;
  try {
    for (const UpdateStep& step : UpdateScript()) {
      ++number;
      const Io a = ProcessIo();
      const auto start = std::chrono::steady_clock::now();
      PerformUpdateStep(form, step);
      const double s =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      const Io b = ProcessIo();
      const Io io{b.read - a.read, b.written - a.written};
      const std::string table = sys::ToUtf8(step.Table);
      std::printf(
          "  %-4d %-14s %-20s %-26s %8.3f %9.2f %9.2f %9.2f\n", number,
          OperationName(step.Operation), table.c_str(),
          sys::ToUtf8(step.Operation == UpdateOperation::AddFieldIfMissing ? step.Field
                                                                           : step.TypeOrValue)
              .c_str(),
          s, Mb(io.read), Mb(io.written), Mb(FamilyBytes(dir, table)));
      std::fflush(stdout);
      for (Sum* sum : {&tables[table], &total}) {
        sum->steps += 1;
        sum->seconds += s;
        sum->io.read += io.read;
        sum->io.written += io.written;
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "update_bench: step %d: %s\n", number, e.what());
    return 1;
  }
  const long long after = DirectoryBytes(dir);
  std::printf("  per table:\n");
  for (const auto& [table, sum] : tables)
    std::printf("    %-20s %2d steps %8.3f s  read %9.2f MB  wrote %9.2f MB (%5.2fx its files)\n",
                table.c_str(), sum.steps, sum.seconds, Mb(sum.io.read), Mb(sum.io.written),
                static_cast<double>(sum.io.written) /
                    static_cast<double>(std::max(1LL, FamilyBytes(dir, table))));
  std::printf(
      "  all steps: %.3f s, read %.2f MB, wrote %.2f MB (%.2fx the database after, %.1f MB); "
      "peak memory %.1f MB\n",
      total.seconds, Mb(total.io.read), Mb(total.io.written),
      static_cast<double>(total.io.written) / static_cast<double>(std::max(1LL, after)), Mb(after),
      PeakKb() / 1024.0);
  return 0;
}
