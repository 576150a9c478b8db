// Win32 file system and locks. A table is locked by holding its .DB open: without sharing for
// an exclusive open, with read sharing for a shared one, so another program that holds the
// table open is refused and refuses us. Reads of a locked file in this process go through a
// duplicate of the lock's handle, which the sharing rules then allow.
#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <map>
#include <mutex>

#include "pdx/error.h"
#include "pdx/storage/env.h"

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

[[noreturn]] void Fail(const std::string& what, const std::string& path, DWORD err) {
  Error::Kind kind = Error::Kind::kIo;
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) kind = Error::Kind::kNotFound;
  if (err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION) kind = Error::Kind::kInUse;
  std::string msg = path + ": " + what + " (Windows error " + std::to_string(err) + ")";
  if (kind == Error::Kind::kInUse) msg = path + ": the table is in use by another program";
  throw Error(kind, msg);
}

std::wstring LockKey(const std::string& path) {
  std::wstring w = Wide(path);
  wchar_t full[MAX_PATH * 4];
  DWORD n = GetFullPathNameW(w.c_str(), MAX_PATH * 4, full, nullptr);
  if (n > 0 && n < MAX_PATH * 4) w.assign(full, n);
  std::transform(w.begin(), w.end(), w.begin(),
                 [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
  std::replace(w.begin(), w.end(), L'/', L'\\');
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
};
std::multimap<std::wstring, HeldLock>& Locks() {
  static std::multimap<std::wstring, HeldLock> locks;
  return locks;
}

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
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
    HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) Fail("cannot open", path, GetLastError());
    return std::make_unique<Win32RandomAccessFile>(h, path);
  }
  std::unique_ptr<WritableFile> Create(const std::string& path) override {
    HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) Fail("cannot create", path, GetLastError());
    return std::make_unique<Win32WritableFile>(h, path);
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
    HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) Fail("cannot open for writing", path, GetLastError());
    return std::make_unique<Win32UpdatableFile>(h, path);
  }
  bool FileExists(const std::string& path) override {
    DWORD a = GetFileAttributesW(Wide(path).c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
  }
  bool DirectoryExists(const std::string& path) override {
    DWORD a = GetFileAttributesW(Wide(path.empty() ? "." : path).c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
  }
  std::vector<std::string> ListDirectory(const std::string& dir) override {
    std::wstring pattern = Wide(dir.empty() ? "." : dir) + L"\\*";
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileW(pattern.c_str(), &data);
    if (h == INVALID_HANDLE_VALUE) Fail("cannot list the directory", dir, GetLastError());
    std::vector<std::string> names;
    do {
      std::wstring n = data.cFileName;
      if (n != L"." && n != L"..") names.push_back(Narrow(n));
    } while (FindNextFileW(h, &data));
    FindClose(h);
    return names;
  }
  void Rename(const std::string& from, const std::string& to) override {
    if (!MoveFileExW(Wide(from).c_str(), Wide(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      Fail("cannot rename to " + to, from, GetLastError());
  }
  void Remove(const std::string& path) override {
    if (!DeleteFileW(Wide(path).c_str())) Fail("cannot remove", path, GetLastError());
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
  std::unique_ptr<FileLock> Lock(const std::string& path, bool exclusive) override {
    // An exclusive lock asks for writing too, and settles for reading a file it may not write.
    bool writable = exclusive;
    HANDLE h = INVALID_HANDLE_VALUE;
    if (exclusive)
      h = CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE && (!exclusive || GetLastError() == ERROR_ACCESS_DENIED)) {
      writable = false;
      h = CreateFileW(Wide(path).c_str(), GENERIC_READ, exclusive ? 0 : FILE_SHARE_READ, nullptr,
                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    if (h == INVALID_HANDLE_VALUE) Fail("cannot open", path, GetLastError());
    std::wstring key = LockKey(path);
    std::lock_guard<std::mutex> guard(LocksMutex());
    Locks().emplace(key, HeldLock{h, writable});
    return std::make_unique<Win32Lock>(key, h);
  }
};

}  // namespace

Env& Env::Platform() {
  static Win32Env env;
  return env;
}

}  // namespace pdx
