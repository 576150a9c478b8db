// Win32 file system and locks. A table is locked by holding its .DB open: without sharing for
// an exclusive open, with read sharing for a shared one, so another program that holds the
// table open is refused and refuses us. Reads of a locked file in this process go through a
// duplicate of the lock's handle, which the sharing rules then allow.
// Windows cannot rename over a file that any handle holds open, so a switch renames by handle:
// each file it replaces goes aside first (<file>.pdxold), then the new one takes the name, all
// through handles taken with delete access before the switch is decided.
#include <windows.h>
// After windows.h, which it needs.
#include <restartmanager.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cwctype>
#include <map>
#include <mutex>
#include <thread>

#include "pdx/error.h"
#include "pdx/storage/env.h"
#include "pdx/storage/write_behind_file.h"

namespace pdx {
namespace {

std::wstring Wide(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string Narrow(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                      nullptr);
  return s;
}

bool NotFound(DWORD err) {
  return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
}

// The Restart Manager (rstrtmgr.dll), loaded from the system folder when first needed: it is
// asked only once a table is found in use.
class RestartManager {
 public:
  using Start = DWORD(WINAPI*)(DWORD*, DWORD, WCHAR[]);
  using End = DWORD(WINAPI*)(DWORD);
  using Register = DWORD(WINAPI*)(DWORD, UINT, LPCWSTR[], UINT, RM_UNIQUE_PROCESS[], UINT,
                                  LPCWSTR[]);
  using GetList = DWORD(WINAPI*)(DWORD, UINT*, UINT*, RM_PROCESS_INFO[], LPDWORD);

  // Null where the system has none.
  static const RestartManager* Get() {
    static const RestartManager rm;
    return rm.get_list ? &rm : nullptr;
  }

  Start start = nullptr;
  End end = nullptr;
  Register register_resources = nullptr;
  GetList get_list = nullptr;

 private:
  RestartManager() {
    wchar_t dir[MAX_PATH];
    const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return;
    dll_ = LoadLibraryW((std::wstring(dir, n) + L"\\rstrtmgr.dll").c_str());
    if (!dll_) return;
    Start s = Load<Start>("RmStartSession");
    End e = Load<End>("RmEndSession");
    Register r = Load<Register>("RmRegisterResources");
    GetList g = Load<GetList>("RmGetList");
    if (!s || !e || !r || !g) return;
    start = s, end = e, register_resources = r, get_list = g;
  }
  ~RestartManager() {
    if (dll_) FreeLibrary(dll_);
  }
  RestartManager(const RestartManager&) = delete;
  RestartManager& operator=(const RestartManager&) = delete;

  template <class F>
  F Load(const char* name) const {
    // Through void(*)(), which casts to any function type without a warning.
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(dll_, name)));
  }

  HMODULE dll_ = nullptr;
};

// One Restart Manager session, ended when it goes.
class RmSession {
 public:
  explicit RmSession(const RestartManager& rm) : rm_(rm) {
    WCHAR key[CCH_RM_SESSION_KEY + 1] = {};
    started_ = rm_.start(&handle_, 0, key) == ERROR_SUCCESS;
  }
  ~RmSession() {
    if (started_) rm_.end(handle_);
  }
  RmSession(const RmSession&) = delete;
  RmSession& operator=(const RmSession&) = delete;

  // The processes other than this one that hold `file` open; empty where it cannot tell.
  std::vector<RM_PROCESS_INFO> Holders(const std::wstring& file) const {
    std::vector<RM_PROCESS_INFO> out;
    LPCWSTR files[] = {file.c_str()};
    if (!started_ ||
        rm_.register_resources(handle_, 1, files, 0, nullptr, 0, nullptr) != ERROR_SUCCESS)
      return out;
    UINT count = 0;
    for (int tries = 0; tries < 4; ++tries) {  // the list may grow between the calls
      UINT needed = 0;
      count = static_cast<UINT>(out.size());
      DWORD reasons = 0;
      const DWORD r = rm_.get_list(handle_, &needed, &count, out.data(), &reasons);
      if (r == ERROR_SUCCESS) break;
      count = 0;
      if (r != ERROR_MORE_DATA) break;
      out.resize(needed);
    }
    out.resize(std::min<std::size_t>(count, out.size()));
    const DWORD self = GetCurrentProcessId();
    out.erase(
        std::remove_if(out.begin(), out.end(),
                       [self](const RM_PROCESS_INFO& p) { return p.Process.dwProcessId == self; }),
        out.end());
    return out;
  }

 private:
  const RestartManager& rm_;
  DWORD handle_ = 0;
  bool started_ = false;
};

// The name of a running process's program file, without its folder; empty where not allowed.
std::string ImageName(DWORD pid) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!h) return {};
  wchar_t buf[MAX_PATH * 2];
  DWORD n = MAX_PATH * 2;
  std::string name;
  if (QueryFullProcessImageNameW(h, 0, buf, &n)) {
    std::wstring full(buf, n);
    name = Narrow(full.substr(full.find_last_of(L"\\/") + 1));
  }
  CloseHandle(h);
  return name;
}

// Who holds `path` open, as Linux names the holder of a lock: "process N (name)", else
// "another program".
std::string AskFileHolder(const std::string& path) {
  const RestartManager* rm = RestartManager::Get();
  if (!rm) return "another program";
  // The Restart Manager takes a full path in the ordinary form.
  std::wstring w = Wide(path.empty() ? "." : path);
  std::replace(w.begin(), w.end(), L'/', L'\\');
  wchar_t full[MAX_PATH * 4];
  const DWORD n = GetFullPathNameW(w.c_str(), MAX_PATH * 4, full, nullptr);
  if (n > 0 && n < MAX_PATH * 4) w.assign(full, n);
  const RmSession session(*rm);
  for (const RM_PROCESS_INFO& p : session.Holders(w)) {
    std::string name = Narrow(p.strAppName);
    if (name.empty()) name = ImageName(p.Process.dwProcessId);
    return "process " + std::to_string(p.Process.dwProcessId) +
           (name.empty() ? "" : " (" + name + ")");
  }
  return "another program";
}

// An open that waits for a busy table fails every few milliseconds: the answer for a file is
// kept for a moment rather than asked of the Restart Manager at each try.
std::string FileHolder(const std::string& path) {
  struct Answer {
    std::string holder;
    std::chrono::steady_clock::time_point when;
  };
  static std::mutex mutex;
  static std::map<std::string, Answer> answers;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> guard(mutex);
  std::erase_if(answers,
                [&](const auto& a) { return now - a.second.when > std::chrono::seconds(1); });
  auto it = answers.find(path);
  if (it == answers.end()) it = answers.emplace(path, Answer{AskFileHolder(path), now}).first;
  return it->second.holder;
}

[[noreturn]] void Fail(const std::string& what, const std::string& path, DWORD err) {
  Error::Kind kind = Error::Kind::kIo;
  if (NotFound(err)) kind = Error::Kind::kNotFound;
  if (err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION) kind = Error::Kind::kInUse;
  std::string msg = path + ": " + what + " (Windows error " + std::to_string(err) + ")";
  if (kind == Error::Kind::kInUse) msg = InUseMessage(path, FileHolder(path));
  throw Error(kind, msg);
}

// The path as Windows takes it whole: full, with backslashes, and in the \\?\ form, which lifts
// the limit of MAX_PATH characters.
std::wstring WinPath(const std::string& path) {
  std::wstring w = Wide(path.empty() ? "." : path);
  std::replace(w.begin(), w.end(), L'/', L'\\');
  if (w.rfind(L"\\\\?\\", 0) == 0 || w.rfind(L"\\\\.\\", 0) == 0) return w;
  DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return w;
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
  if (n == 0 || n >= full.size()) return w;
  full.resize(n);
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// Access denied is what Windows says about a file that another program holds open where it
// needs it gone or renamed; a read-only file says the same, and that one is no sharing matter.
DWORD SharingOrDenied(DWORD err, const std::wstring& path) {
  if (err != ERROR_ACCESS_DENIED) return err;
  DWORD a = GetFileAttributesW(path.c_str());
  if (a != INVALID_FILE_ATTRIBUTES && (a & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)))
    return err;
  return ERROR_SHARING_VIOLATION;
}

std::wstring LockKey(const std::string& path) {
  std::wstring w = WinPath(path);
  std::transform(w.begin(), w.end(), w.begin(),
                 [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
  return w;
}

std::mutex& LocksMutex() {
  static std::mutex m;
  return m;
}
// A lock's handle; an exclusive one can write where the file allows it, so that the table it
// locks can be changed in place through a duplicate.
struct HeldLock {
  HANDLE handle;
  bool writable;
  bool deletable;  // can be renamed by a switch
};
std::multimap<std::wstring, HeldLock>& Locks() {
  static std::multimap<std::wstring, HeldLock> locks;
  return locks;
}

class Handle {
 public:
  explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
      h_ = o.release();
    }
    return *this;
  }
  ~Handle() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return h;
  }

 private:
  HANDLE h_;
};

class Win32RandomAccessFile : public RandomAccessFile {
 public:
  Win32RandomAccessFile(HANDLE h, std::string path) : h_(h), path_(std::move(path)) {}
  std::size_t Read(std::uint64_t offset, std::size_t n, std::uint8_t* out) override {
    std::size_t done = 0;
    while (done < n) {
      OVERLAPPED ov{};
      std::uint64_t at = offset + done;
      ov.Offset = static_cast<DWORD>(at);
      ov.OffsetHigh = static_cast<DWORD>(at >> 32);
      DWORD want = static_cast<DWORD>(std::min<std::size_t>(n - done, 1u << 30));
      DWORD got = 0;
      if (!ReadFile(h_.get(), out + done, want, &got, &ov)) {
        DWORD err = GetLastError();
        if (err == ERROR_HANDLE_EOF) break;
        Fail("read failed", path_, err);
      }
      if (got == 0) break;
      done += got;
    }
    return done;
  }
  std::uint64_t Size() override {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(h_.get(), &size)) Fail("cannot get the size", path_, GetLastError());
    return static_cast<std::uint64_t>(size.QuadPart);
  }
  HANDLE handle() const { return h_.get(); }

 private:
  Handle h_;
  std::string path_;
};

class Win32UpdatableFile : public UpdatableFile {
 public:
  Win32UpdatableFile(HANDLE h, std::string path) : reader_(h, path), path_(std::move(path)) {}
  std::size_t Read(std::uint64_t offset, std::size_t n, std::uint8_t* out) override {
    return reader_.Read(offset, n, out);
  }
  std::uint64_t Size() override { return reader_.Size(); }
  void Write(std::uint64_t offset, const std::uint8_t* data, std::size_t n) override {
    std::size_t done = 0;
    while (done < n) {
      OVERLAPPED ov{};
      std::uint64_t at = offset + done;
      ov.Offset = static_cast<DWORD>(at);
      ov.OffsetHigh = static_cast<DWORD>(at >> 32);
      DWORD want = static_cast<DWORD>(std::min<std::size_t>(n - done, 1u << 30));
      DWORD put = 0;
      if (!WriteFile(reader_.handle(), data + done, want, &put, &ov))
        Fail("write failed", path_, GetLastError());
      done += put;
    }
  }
  void Truncate(std::uint64_t size) override {
    // Every read and write names its offset, so the file pointer is free to use here.
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(size);
    if (!SetFilePointerEx(reader_.handle(), at, nullptr, FILE_BEGIN) ||
        !SetEndOfFile(reader_.handle()))
      Fail("cannot set the size", path_, GetLastError());
  }
  void Sync() override {
    if (!FlushFileBuffers(reader_.handle())) Fail("flush to disk failed", path_, GetLastError());
  }

 private:
  Win32RandomAccessFile reader_;
  std::string path_;
};

class Win32WritableFile : public WritableFile {
 public:
  Win32WritableFile(HANDLE h, std::string path) : h_(h), path_(std::move(path)) {}
  void Append(const std::uint8_t* data, std::size_t n) override {
    std::size_t done = 0;
    while (done < n) {
      DWORD put = 0;
      DWORD want = static_cast<DWORD>(std::min<std::size_t>(n - done, 1u << 30));
      if (!WriteFile(h_.get(), data + done, want, &put, nullptr))
        Fail("write failed", path_, GetLastError());
      done += put;
    }
  }
  void Sync() override {
    if (!FlushFileBuffers(h_.get())) Fail("flush to disk failed", path_, GetLastError());
  }
  void Close() override {
    HANDLE h = h_.release();
    if (h != INVALID_HANDLE_VALUE && !CloseHandle(h)) Fail("close failed", path_, GetLastError());
  }

 private:
  Handle h_;
  std::string path_;
};

class Win32Lock : public FileLock {
 public:
  Win32Lock(std::wstring key, HANDLE h) : key_(std::move(key)), h_(h) {}
  ~Win32Lock() override {
    std::lock_guard<std::mutex> guard(LocksMutex());
    auto range = Locks().equal_range(key_);
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second.handle == h_) {
        Locks().erase(it);
        break;
      }
    }
    CloseHandle(h_);
  }

 private:
  std::wstring key_;
  HANDLE h_;
};

std::unique_ptr<FileLock> RegisterLock(const std::string& path, HANDLE h, bool writable,
                                       bool deletable) {
  std::wstring key = LockKey(path);
  std::lock_guard<std::mutex> guard(LocksMutex());
  Locks().emplace(key, HeldLock{h, writable, deletable});
  return std::make_unique<Win32Lock>(key, h);
}

// A database's run lock: LockFileEx on one byte far past the lock file's text, which a file
// server holds for every client that asks for it.
OVERLAPPED RangeLockPlace() {
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(kRangeLockByte);
  ov.OffsetHigh = static_cast<DWORD>(kRangeLockByte >> 32);
  return ov;
}

class Win32RangeLock : public FileLock {
 public:
  explicit Win32RangeLock(HANDLE h) : h_(h) {}
  ~Win32RangeLock() override {
    OVERLAPPED ov = RangeLockPlace();
    UnlockFileEx(h_.get(), 0, 1, 0, &ov);
  }

 private:
  Handle h_;
};

std::unique_ptr<FileLock> LockByteRange(const std::string& path, bool exclusive,
                                        const std::string& holder) {
  const std::wstring w = WinPath(path);
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  bool writable = true;
  Handle h(CreateFileW(w.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) {
    const DWORD err = GetLastError();
    if (exclusive || (err != ERROR_ACCESS_DENIED && err != ERROR_WRITE_PROTECT))
      Fail("cannot open the lock file", path, err);
    writable = false;
    h = Handle(CreateFileW(w.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) {
      const DWORD read_err = GetLastError();
      if (NotFound(read_err)) return nullptr;
      Fail("cannot open the lock file", path, read_err);
    }
  }
  OVERLAPPED ov = RangeLockPlace();
  if (!LockFileEx(h.get(), (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0) | LOCKFILE_FAIL_IMMEDIATELY, 0,
                  1, 0, &ov)) {
    const DWORD err = GetLastError();
    if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING)
      throw Error(Error::Kind::kInUse, path + ": locked by another program");
    Fail("cannot lock", path, err);
  }
  if (writable) {
    // Only a note for waiters: a holder that cannot write it still holds the lock.
    const std::string line = holder + "\r\n";
    OVERLAPPED at{};
    DWORD put = 0;
    LARGE_INTEGER end{};
    end.QuadPart = static_cast<LONGLONG>(line.size());
    if (WriteFile(h.get(), line.data(), static_cast<DWORD>(line.size()), &put, &at) &&
        put == line.size() && SetFilePointerEx(h.get(), end, nullptr, FILE_BEGIN))
      SetEndOfFile(h.get());
  }
  return std::make_unique<Win32RangeLock>(h.release());
}

std::string DescribeThisProcess() {
  std::string program = "a program";
  std::wstring file(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, file.data(), static_cast<DWORD>(file.size()));
  if (n > 0 && n < file.size()) {
    file.resize(n);
    program = Narrow(file.substr(file.find_last_of(L"\\/") + 1));
  }
  wchar_t user[257] = {};
  DWORD user_size = 257;
  const std::string user_name = GetUserNameW(user, &user_size) ? Narrow(user) : "unknown user";
  wchar_t host[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD host_size = MAX_COMPUTERNAME_LENGTH + 1;
  const std::string host_name = GetComputerNameW(host, &host_size) ? Narrow(host) : "unknown host";
  return program + " (pid " + std::to_string(GetCurrentProcessId()) + ", " + user_name + "@" +
         host_name + ")";
}

// An exclusive lock asks for writing and deleting too (a switch renames the .DB through it), and
// settles for less on a file it may not write.
Handle OpenExclusive(const std::wstring& path, bool& writable, bool& deletable) {
  const DWORD tries[] = {GENERIC_READ | GENERIC_WRITE | DELETE, GENERIC_READ | GENERIC_WRITE,
                         GENERIC_READ};
  DWORD err = ERROR_SUCCESS;
  for (DWORD access : tries) {
    HANDLE h = CreateFileW(path.c_str(), access, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      writable = (access & GENERIC_WRITE) != 0;
      deletable = (access & DELETE) != 0;
      return Handle(h);
    }
    err = GetLastError();
    if (err != ERROR_ACCESS_DENIED) break;
  }
  SetLastError(err);
  return Handle();
}

// Opens a file of a switch with delete access; an invalid handle where it is not there.
Handle OpenForSwitch(const std::string& path, DWORD access, DWORD share) {
  std::wstring w = WinPath(path);
  Handle h(CreateFileW(w.c_str(), access | DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, share,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  DWORD err = h.valid() ? ERROR_SUCCESS : GetLastError();
  if (NotFound(err)) return h;
  BY_HANDLE_FILE_INFORMATION info{};
  bool read_only = h.valid() ? GetFileInformationByHandle(h.get(), &info) &&
                                   (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY)
                             : SharingOrDenied(err, w) == ERROR_ACCESS_DENIED;
  if (read_only)
    throw Error(Error::Kind::kIo, path + ": the file is read-only, so the table cannot be changed");
  if (!h.valid()) Fail("cannot open for the switch", path, SharingOrDenied(err, w));
  return h;
}

// Renames the file behind `h`; `to` is replaced where it exists and nobody holds it open.
bool RenameHandle(HANDLE h, const std::string& to, DWORD& err) {
  // The \\?\ form is the NT path once its prefix is the object manager's.
  std::wstring nt = WinPath(to);
  if (nt.rfind(L"\\\\?\\", 0) == 0) nt[1] = L'?';
  std::vector<std::uint8_t> buf(sizeof(FILE_RENAME_INFO) + nt.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  info->ReplaceIfExists = TRUE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(nt.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, nt.data(), nt.size() * sizeof(wchar_t));
  if (SetFileInformationByHandle(h, FileRenameInfo, info, static_cast<DWORD>(buf.size())))
    return true;
  err = GetLastError();
  return false;
}

constexpr const char* kAside = ".pdxold";
// After the switch is decided, a rename can still meet a holder of the aside name that is just
// letting go of it.
constexpr auto kRenameWait = std::chrono::milliseconds(2000);

class Win32Renames : public PreparedRenames {
 public:
  struct Item {
    std::string from, to;
    Handle next;  // the new file
    Handle old;   // the file it replaces, if any
    bool locked = false;
  };
  std::vector<Item> items;
  std::vector<std::pair<std::string, Handle>> removes;

  std::unique_ptr<FileLock> Apply() override {
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i + 1 == items.size())
        for (auto& [path, h] : removes) Rename(h.get(), path, path + kAside);
      Item& it = items[i];
      if (it.old.valid()) Rename(it.old.get(), it.to, it.to + kAside);
      Rename(it.next.get(), it.from, it.to);
    }
    if (items.empty())
      for (auto& [path, h] : removes) Rename(h.get(), path, path + kAside);
    // The old files go when the last handle to them closes; one another program still holds
    // open stays as a stray that the next open of the table removes.
    FILE_DISPOSITION_INFO gone{TRUE};
    for (auto& it : items)
      if (it.old.valid())
        SetFileInformationByHandle(it.old.get(), FileDispositionInfo, &gone, sizeof gone);
    for (auto& r : removes)
      SetFileInformationByHandle(r.second.get(), FileDispositionInfo, &gone, sizeof gone);
    std::unique_ptr<FileLock> lock;
    for (auto& it : items)
      if (it.locked) lock = RegisterLock(it.to, it.next.release(), true, true);
    return lock;
  }

 private:
  static void Rename(HANDLE h, const std::string& from, const std::string& to) {
    const auto deadline = std::chrono::steady_clock::now() + kRenameWait;
    for (;;) {
      DWORD err = ERROR_SUCCESS;
      if (RenameHandle(h, to, err)) return;
      err = SharingOrDenied(err, WinPath(to));
      if (err != ERROR_SHARING_VIOLATION || std::chrono::steady_clock::now() > deadline)
        Fail("cannot rename to " + to, from, err);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
};

class Win32Env : public Env {
 public:
  std::unique_ptr<RandomAccessFile> OpenForRead(const std::string& path) override {
    {
      std::lock_guard<std::mutex> guard(LocksMutex());
      auto it = Locks().find(LockKey(path));
      if (it != Locks().end()) {
        HANDLE dup = INVALID_HANDLE_VALUE;
        if (!DuplicateHandle(GetCurrentProcess(), it->second.handle, GetCurrentProcess(), &dup, 0,
                             FALSE, DUPLICATE_SAME_ACCESS))
          Fail("cannot open", path, GetLastError());
        return std::make_unique<Win32RandomAccessFile>(dup, path);
      }
    }
    // Sharing delete lets a switch in another process rename what we read.
    HANDLE h = CreateFileW(WinPath(path).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) Fail("cannot open", path, GetLastError());
    return std::make_unique<Win32RandomAccessFile>(h, path);
  }
  std::unique_ptr<WritableFile> Create(const std::string& path) override {
    HANDLE h = CreateFileW(WinPath(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) Fail("cannot create", path, GetLastError());
    return std::make_unique<Win32WritableFile>(h, path);
  }
  std::unique_ptr<WritableFile> CreateWrittenBehind(const std::string& path) override {
    return WriteBehind(Create(path));
  }
  std::unique_ptr<UpdatableFile> OpenForUpdate(const std::string& path) override {
    {
      // A table this process holds locked is written through its lock's handle.
      std::lock_guard<std::mutex> guard(LocksMutex());
      auto range = Locks().equal_range(LockKey(path));
      if (range.first != range.second) {
        for (auto it = range.first; it != range.second; ++it) {
          if (!it->second.writable) continue;
          HANDLE dup = INVALID_HANDLE_VALUE;
          if (!DuplicateHandle(GetCurrentProcess(), it->second.handle, GetCurrentProcess(), &dup, 0,
                               FALSE, DUPLICATE_SAME_ACCESS))
            Fail("cannot open for writing", path, GetLastError());
          return std::make_unique<Win32UpdatableFile>(dup, path);
        }
        Fail("cannot open for writing", path, ERROR_ACCESS_DENIED);
      }
    }
    HANDLE h = CreateFileW(WinPath(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) Fail("cannot open for writing", path, GetLastError());
    return std::make_unique<Win32UpdatableFile>(h, path);
  }
  bool FileExists(const std::string& path) override {
    DWORD a = Attributes(path);
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
  }
  bool DirectoryExists(const std::string& path) override {
    DWORD a = Attributes(path);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
  }
  std::vector<std::string> ListDirectory(const std::string& dir) override {
    std::wstring pattern = WinPath(dir);
    if (pattern.back() != L'\\') pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileW(pattern.c_str(), &data);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD err = GetLastError();
      if (err == ERROR_FILE_NOT_FOUND) return {};  // an empty drive root
      Fail("cannot list the directory", dir, err);
    }
    std::vector<std::string> names;
    DWORD err = ERROR_SUCCESS;
    for (;;) {
      std::wstring n = data.cFileName;
      if (n != L"." && n != L"..") names.push_back(Narrow(n));
      if (!FindNextFileW(h, &data)) {
        err = GetLastError();
        break;
      }
    }
    FindClose(h);
    if (err != ERROR_NO_MORE_FILES) Fail("cannot list the directory", dir, err);
    return names;
  }
  void Rename(const std::string& from, const std::string& to) override {
    std::wstring target = WinPath(to);
    if (!MoveFileExW(WinPath(from).c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      Fail("cannot rename to " + to, from, SharingOrDenied(GetLastError(), target));
  }
  void Remove(const std::string& path) override {
    std::wstring w = WinPath(path);
    if (!DeleteFileW(w.c_str())) Fail("cannot remove", path, SharingOrDenied(GetLastError(), w));
  }
  bool Link(const std::string& from, const std::string& to) override {
    if (CreateHardLinkW(WinPath(to).c_str(), WinPath(from).c_str(), nullptr)) return true;
    const DWORD err = GetLastError();
    // FAT and many shares have no hard links; a file another handle keeps from being linked is
    // copied as well.
    if (err == ERROR_INVALID_FUNCTION || err == ERROR_NOT_SUPPORTED ||
        err == ERROR_NOT_SAME_DEVICE || err == ERROR_TOO_MANY_LINKS ||
        err == ERROR_SHARING_VIOLATION || err == ERROR_ACCESS_DENIED)
      return false;
    Fail("cannot link to " + to, from, err);
  }
  void SyncDirectory(const std::string&) override {}  // renames are written through
  // A folder's read-only attribute only marks it customised; files are what it protects.
  bool ReadOnly(const std::string& path) override {
    DWORD a = GetFileAttributesW(Wide(path.empty() ? "." : path).c_str());
    if (a == INVALID_FILE_ATTRIBUTES) {
      DWORD err = GetLastError();
      if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return false;
      Fail("cannot look up", path, err);
    }
    return (a & FILE_ATTRIBUTE_READONLY) && !(a & FILE_ATTRIBUTE_DIRECTORY);
  }
  void KeepAttributes(const std::string& from, const std::string& to) override {
    constexpr DWORD kKept = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                            FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    DWORD a = GetFileAttributesW(Wide(from).c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return;
    if (!SetFileAttributesW(Wide(to).c_str(), (a & kKept) ? (a & kKept) : FILE_ATTRIBUTE_NORMAL))
      Fail("cannot set the attributes of " + from + " on", to, GetLastError());
  }
  std::string Holder(const std::string& path) override { return FileHolder(path); }
  std::unique_ptr<FileLock> LockRange(const std::string& path, bool exclusive) override {
    return LockByteRange(path, exclusive, ProcessDescription());
  }
  std::string ProcessDescription() override { return DescribeThisProcess(); }
  std::unique_ptr<FileLock> Lock(const std::string& path, bool exclusive) override {
    std::wstring w = WinPath(path);
    bool writable = false;
    bool deletable = false;
    Handle h;
    if (exclusive)
      h = OpenExclusive(w, writable, deletable);
    else
      h = Handle(CreateFileW(w.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) Fail("cannot open", path, GetLastError());
    return RegisterLock(path, h.release(), writable, deletable);
  }

  std::unique_ptr<PreparedRenames> PrepareRenames(
      const std::vector<std::pair<std::string, std::string>>& renames,
      const std::vector<std::string>& removes) override {
    auto prepared = std::make_unique<Win32Renames>();
    const DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    for (const auto& [from, to] : renames) {
      Win32Renames::Item item;
      item.from = from;
      item.to = to;
      ClearAside(to);
      item.locked = HeldForSwitch(to, item.old);
      // The new .DB is held as the lock is: open without sharing, so nobody opens it by its name.
      item.next = item.locked ? OpenForSwitch(from, GENERIC_READ | GENERIC_WRITE, 0)
                              : OpenForSwitch(from, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                              share_all);
      if (!item.next.valid()) Fail("the prepared file has gone", from, ERROR_FILE_NOT_FOUND);
      if (!item.locked) item.old = OpenForSwitch(to, FILE_READ_ATTRIBUTES, share_all);
      if (item.old.valid()) KeepAttributes(item.old.get(), item.next.get(), from);
      prepared->items.push_back(std::move(item));
    }
    for (const auto& path : removes) {
      ClearAside(path);
      Handle h = OpenForSwitch(path, FILE_READ_ATTRIBUTES, share_all);
      if (h.valid()) prepared->removes.emplace_back(path, std::move(h));
    }
    return prepared;
  }

 private:
  // Not found is the one failure that says a file is not there; anything else is an error.
  static DWORD Attributes(const std::string& path) {
    DWORD a = GetFileAttributesW(WinPath(path).c_str());
    if (a == INVALID_FILE_ATTRIBUTES) {
      DWORD err = GetLastError();
      if (!NotFound(err)) Fail("cannot get the attributes", path, err);
    }
    return a;
  }

  // An aside name that an earlier switch could not remove (another program held the old file).
  static void ClearAside(const std::string& path) {
    std::wstring aside = WinPath(path + kAside);
    if (DeleteFileW(aside.c_str())) return;
    DWORD err = GetLastError();
    if (!NotFound(err)) Fail("cannot remove", path + kAside, SharingOrDenied(err, aside));
  }

  // A file this process holds locked: a duplicate of the lock's handle renames it.
  static bool HeldForSwitch(const std::string& path, Handle& out) {
    std::lock_guard<std::mutex> guard(LocksMutex());
    auto range = Locks().equal_range(LockKey(path));
    for (auto it = range.first; it != range.second; ++it) {
      if (!it->second.deletable) continue;
      HANDLE dup = INVALID_HANDLE_VALUE;
      if (!DuplicateHandle(GetCurrentProcess(), it->second.handle, GetCurrentProcess(), &dup, 0,
                           FALSE, DUPLICATE_SAME_ACCESS))
        Fail("cannot open for the switch", path, GetLastError());
      out = Handle(dup);
      return true;
    }
    if (range.first != range.second)
      throw Error(Error::Kind::kIo, path +
                                        ": cannot be replaced: it was opened without delete "
                                        "access (a read-only file, or one we may not delete)");
    return false;
  }

  // The new file keeps what the old one was marked with (hidden, system, not indexed); the
  // archive mark it has as a new file.
  static void KeepAttributes(HANDLE old, HANDLE next, const std::string& path) {
    FILE_BASIC_INFO o{};
    FILE_BASIC_INFO n{};
    if (!GetFileInformationByHandleEx(old, FileBasicInfo, &o, sizeof o) ||
        !GetFileInformationByHandleEx(next, FileBasicInfo, &n, sizeof n))
      Fail("cannot read the attributes", path, GetLastError());
    const DWORD kept =
        FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    DWORD want = n.FileAttributes | (o.FileAttributes & kept);
    if (want == n.FileAttributes) return;
    FILE_BASIC_INFO set{};  // zero times: unchanged
    set.FileAttributes = want;
    if (!SetFileInformationByHandle(next, FileBasicInfo, &set, sizeof set))
      Fail("cannot set the attributes", path, GetLastError());
  }
};

}  // namespace

Env& Env::Platform() {
  static Win32Env env;
  return env;
}

}  // namespace pdx
