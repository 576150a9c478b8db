// A second process for the switch race tests: changes or reads one table, optionally stopping
// at one file operation until told to go on.
//   switch_race_helper pause OP_AND_NAME GATE TABLE.DB   adds a field; at the first operation
//       whose description contains OP_AND_NAME (e.g. "create ORDERS.pdxjournal") it creates
//       GATE.reached and waits for GATE to exist
//   switch_race_helper insert TABLE.DB FIRST COUNT        COUNT inserts, one exclusive open each
//   switch_race_helper read TABLE.DB COUNT                COUNT shared opens and scans
// Exit 0 when every change or read was whole; a read that found the table busy is no error.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "pdx/error.h"
#include "pdx/table.h"

namespace {

class PausingEnv : public pdx::EnvWrapper {
 public:
  PausingEnv(std::string at, std::string gate)
      : EnvWrapper(pdx::Env::Default()), at_(std::move(at)), gate_(std::move(gate)) {}

  void Step(const std::string& what) {
    if (done_ || what.find(at_) == std::string::npos) return;
    done_ = true;
    std::ofstream(gate_ + ".reached") << "1";
    for (int i = 0; i < 2000 && !base_.FileExists(gate_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string Name(const std::string& p) { return p.substr(p.find_last_of('/') + 1); }

  std::unique_ptr<pdx::WritableFile> Create(const std::string& p) override {
    Step("create " + Name(p));
    return base_.Create(p);
  }
  std::unique_ptr<pdx::UpdatableFile> OpenForUpdate(const std::string& p) override {
    Step("update " + Name(p));
    return base_.OpenForUpdate(p);
  }
  void Rename(const std::string& a, const std::string& b) override {
    Step("rename " + Name(a));
    base_.Rename(a, b);
  }
  void Remove(const std::string& p) override {
    Step("remove " + Name(p));
    base_.Remove(p);
  }

 private:
  pdx::Env& base_ = pdx::Env::Default();
  std::string at_;
  std::string gate_;
  bool done_ = false;
};

int Run(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "pause" && argc == 5) {
    PausingEnv env(argv[2], argv[3]);
    auto t = pdx::Table::Open(env, argv[4], pdx::OpenMode::kExclusive);
    t->AddField({"Added", pdx::FieldType::kAlpha, 12});
    return 0;
  }
  if (mode == "insert" && argc == 5) {
    int first = std::stoi(argv[3]);
    int count = std::stoi(argv[4]);
    for (int i = 0; i < count; ++i) {
      auto t = pdx::Table::Open(pdx::Env::Default(), argv[2], pdx::OpenMode::kExclusive);
      t->Insert({{0, static_cast<double>(first + i)}});
    }
    return 0;
  }
  if (mode == "read" && argc == 4) {
    int count = std::stoi(argv[3]);
    int busy = 0;
    for (int i = 0; i < count; ++i) {
      try {
        auto t = pdx::Table::Open(pdx::Env::Default(), argv[2], pdx::OpenMode::kShared);
        auto c = t->Scan();
        pdx::Row row;
        std::uint32_t n = 0;
        while (c->Next(row)) ++n;
        if (n != t->info().record_count) {
          std::fprintf(stderr, "read %u records, the header says %u\n", n, t->info().record_count);
          return 1;
        }
      } catch (const pdx::Error& e) {
        if (e.kind() != pdx::Error::Kind::kInUse) throw;
        ++busy;
      }
    }
    std::printf("%d of %d reads found the table busy\n", busy, count);
    return 0;
  }
  std::fprintf(stderr, "usage: see the top of switch_race_helper.cpp\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "switch_race_helper: %s\n", e.what());
    return 1;
  }
}
