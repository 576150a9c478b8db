// A second process for the Windows switch race and in-use tests: keeps opening one table (or
// holds it) until a stop file appears, then prints what it saw.
//   switch_race_win32_helper engine TABLE.DB STOP   shared opens and scans through the engine
//   switch_race_win32_helper reader TABLE.DB STOP   plain opens of the .DB that share everything,
//                                                   as an indexer, a virus scanner or a backup
//   switch_race_win32_helper hold TABLE.DB STOP     holds the table open for changes, writes
//                                                   STOP.held once it does, lets go at STOP
//   switch_race_win32_helper lock DIR STOP          holds the database in DIR exclusively, as
//                                                   an update run does; STOP.held, STOP as above
// Exit 0 when every read was whole; a table found busy is no error.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "pdx/database_lock.h"
#include "pdx/error.h"
#include "pdx/table.h"

namespace {

std::wstring Wide(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

bool Stopped(const std::string& stop) {
  return GetFileAttributesW(Wide(stop).c_str()) != INVALID_FILE_ATTRIBUTES;
}

int Engine(const std::string& path, const std::string& stop) {
  int reads = 0, busy = 0;
  while (!Stopped(stop)) {
    try {
      auto t = pdx::Table::Open(pdx::Env::Default(), path, pdx::OpenMode::kShared);
      auto c = t->Scan();
      pdx::Row row;
      std::uint32_t n = 0;
      while (c->Next(row)) ++n;
      if (n != t->info().record_count) {
        std::fprintf(stderr, "read %u records, the header says %u\n", n, t->info().record_count);
        return 1;
      }
      ++reads;
    } catch (const pdx::Error& e) {
      if (e.kind() != pdx::Error::Kind::kInUse) throw;
      ++busy;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::printf("engine reader: %d whole reads, %d found the table busy\n", reads, busy);
  return 0;
}

int Reader(const std::string& path, const std::string& stop) {
  int opened = 0, refused = 0;
  std::wstring w = Wide(path);
  while (!Stopped(stop)) {
    HANDLE h =
        CreateFileW(w.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      ++refused;
    } else {
      ++opened;
      char buf[2048];
      DWORD got = 0;
      ReadFile(h, buf, sizeof buf, &got, nullptr);
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
      CloseHandle(h);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::printf("plain reader: %d opens, %d refused\n", opened, refused);
  return 0;
}

// Says the caller holds what it took (STOP.held), then waits until STOP appears.
int HeldUntilStopped(const std::string& stop) {
  HANDLE held = CreateFileW(Wide(stop + ".held").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (held == INVALID_HANDLE_VALUE) return 1;
  CloseHandle(held);
  while (!Stopped(stop)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return 0;
}

int HoldTable(const std::string& path, const std::string& stop) {
  auto t = pdx::Table::Open(pdx::Env::Default(), path, pdx::OpenMode::kExclusive);
  return HeldUntilStopped(stop);
}

int LockDatabase(const std::string& dir, const std::string& stop) {
  auto lock =
      pdx::DatabaseLock::Acquire(pdx::Env::Default(), dir, true, std::chrono::milliseconds(0));
  return HeldUntilStopped(stop);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::string mode = argc == 4 ? argv[1] : "";
    if (mode == "engine") return Engine(argv[2], argv[3]);
    if (mode == "reader") return Reader(argv[2], argv[3]);
    if (mode == "hold") return HoldTable(argv[2], argv[3]);
    if (mode == "lock") return LockDatabase(argv[2], argv[3]);
    std::fprintf(stderr, "usage: see the top of switch_race_win32_helper.cpp\n");
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "switch_race_win32_helper: %s\n", e.what());
    return 1;
  }
}
