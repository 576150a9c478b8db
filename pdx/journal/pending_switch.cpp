#include "pdx/journal/pending_switch.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "pdx/error.h"

namespace pdx {
namespace {

constexpr const char* kTempSuffix = ".pdxnew";
constexpr const char* kJournalSuffix = ".pdxjournal";
constexpr const char* kMagic = "pdx-journal 1";

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string Stem(const std::string& name) {
  auto dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

bool EndsWithNoCase(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && Lower(s.substr(s.size() - tail.size())) == Lower(tail);
}

std::uint32_t Checksum(const std::string& s) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return h;
}

std::string ReadAll(Env& env, const std::string& path) {
  auto f = env.OpenForRead(path);
  std::uint64_t n = f->Size();
  if (n > (1u << 20)) throw Error(Error::Kind::kCorrupt, path + ": journal is implausibly large");
  std::string s(static_cast<std::size_t>(n), '\0');
  f->Read(0, s.size(), reinterpret_cast<std::uint8_t*>(s.data()));
  return s;
}

void RemoveIfExists(Env& env, const std::string& path) {
  if (env.FileExists(path)) env.Remove(path);
}

struct Journal {
  bool complete = false;
  std::vector<std::pair<std::string, std::string>> replaces;
  std::vector<std::string> removes;
};

Journal ParseJournal(const std::string& text) {
  Journal j;
  std::size_t pos = 0;
  std::string body;
  bool first = true;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) break;  // a torn last line
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (first) {
      if (line != kMagic) return j;
      first = false;
      body += line + "\n";
      continue;
    }
    if (line.rfind("E\t", 0) == 0) {
      j.complete = line.substr(2) == std::to_string(Checksum(body));
      return j;
    }
    body += line + "\n";
    auto tab1 = line.find('\t');
    if (line.rfind("R\t", 0) == 0) {
      auto tab2 = line.find('\t', tab1 + 1);
      if (tab2 == std::string::npos) return j;
      j.replaces.emplace_back(line.substr(tab1 + 1, tab2 - tab1 - 1), line.substr(tab2 + 1));
    } else if (line.rfind("D\t", 0) == 0) {
      j.removes.push_back(line.substr(tab1 + 1));
    } else {
      return j;
    }
  }
  return j;
}

// A journal only ever names files in its own directory.
bool PlainNames(const Journal& j) {
  auto plain = [](const std::string& n) {
    return !n.empty() && n != "." && n != ".." && n.find_first_of("/\\:") == std::string::npos;
  };
  for (const auto& r : j.replaces)
    if (!plain(r.first) || !plain(r.second)) return false;
  for (const auto& d : j.removes)
    if (!plain(d)) return false;
  return true;
}

// Idempotent: a replacement whose temporary file is gone was done already.
void RollForward(Env& env, const std::string& dir, const Journal& j) {
  std::vector<std::pair<std::string, std::string>> order = j.replaces;
  std::stable_partition(order.begin(), order.end(),
                        [](const auto& r) { return !EndsWithNoCase(r.second, ".db"); });
  for (const auto& r : order) {
    if (EndsWithNoCase(r.second, ".db")) {
      for (const auto& d : j.removes) RemoveIfExists(env, JoinPath(dir, d));
    }
    std::string temp = JoinPath(dir, r.first);
    if (env.FileExists(temp)) env.Rename(temp, JoinPath(dir, r.second));
  }
  for (const auto& d : j.removes) RemoveIfExists(env, JoinPath(dir, d));
  env.SyncDirectory(dir);
}

void RemoveStrayTemps(Env& env, const std::string& dir, const std::string& base) {
  std::string prefix = Lower(base) + ".";
  for (const auto& name : env.ListDirectory(dir)) {
    std::string l = Lower(name);
    if (l.rfind(prefix, 0) == 0 && EndsWithNoCase(l, kTempSuffix)) env.Remove(JoinPath(dir, name));
  }
}

}  // namespace

std::string DirName(const std::string& path) {
  auto p = path.find_last_of("/\\");
  if (p == std::string::npos) return ".";
  if (p == 0) return path.substr(0, 1);
  return path.substr(0, p);
}

std::string BaseName(const std::string& path) {
  auto p = path.find_last_of("/\\");
  return p == std::string::npos ? path : path.substr(p + 1);
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir == ".") return name;
  char last = dir.back();
  if (last == '/' || last == '\\') return dir + name;
  // Paths written with backslashes (from Windows settings) stay that way.
  bool backslashes = dir.find('\\') != std::string::npos && dir.find('/') == std::string::npos;
  return dir + (backslashes ? "\\" : "/") + name;
}

PendingSwitch::PendingSwitch(Env& env, std::string db_path)
    : env_(env), dir_(DirName(db_path)), base_(Stem(BaseName(db_path))) {}

PendingSwitch::~PendingSwitch() {
  if (committed_) return;
  for (const auto& r : replaces_) {
    try {
      RemoveIfExists(env_, JoinPath(dir_, r.first));
    } catch (const Error&) {
      // The next open removes what is left.
    }
  }
}

std::string PendingSwitch::TempFor(const std::string& final_path) {
  std::string name = BaseName(final_path);
  std::string temp = name + kTempSuffix;
  replaces_.emplace_back(temp, name);
  std::string path = JoinPath(dir_, temp);
  RemoveIfExists(env_, path);
  return path;
}

void PendingSwitch::Remove(const std::string& final_path) {
  removes_.push_back(BaseName(final_path));
}

bool PendingSwitch::Touches(const std::string& final_path) const {
  std::string n = Lower(BaseName(final_path));
  for (const auto& r : replaces_)
    if (Lower(r.second) == n) return true;
  for (const auto& d : removes_)
    if (Lower(d) == n) return true;
  return false;
}

void PendingSwitch::Commit() {
  std::string body = std::string(kMagic) + "\n";
  for (const auto& r : replaces_) body += "R\t" + r.first + "\t" + r.second + "\n";
  for (const auto& d : removes_) body += "D\t" + d + "\n";
  std::string text = body + "E\t" + std::to_string(Checksum(body)) + "\n";
  std::string journal = JoinPath(dir_, base_ + kJournalSuffix);
  {
    auto f = env_.Create(journal);
    f->Append(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    f->Sync();
    f->Close();
  }
  env_.SyncDirectory(dir_);
  committed_ = true;  // decided: from here on a crash rolls forward
  Journal j;
  j.complete = true;
  j.replaces = replaces_;
  j.removes = removes_;
  RollForward(env_, dir_, j);
  env_.Remove(journal);
  env_.SyncDirectory(dir_);
}

bool SwitchLeftOver(Env& env, const std::string& db_path) {
  std::string base = Lower(Stem(BaseName(db_path)));
  for (const auto& name : env.ListDirectory(DirName(db_path))) {
    std::string l = Lower(name);
    if (l == base + kJournalSuffix) return true;
    if (l.rfind(base + ".", 0) == 0 && EndsWithNoCase(l, kTempSuffix)) return true;
  }
  return false;
}

void RecoverFamily(Env& env, const std::string& db_path) {
  std::string dir = DirName(db_path);
  std::string base = Stem(BaseName(db_path));
  std::string journal;
  std::string want = Lower(base + kJournalSuffix);
  for (const auto& name : env.ListDirectory(dir))
    if (Lower(name) == want) journal = JoinPath(dir, name);
  if (!journal.empty()) {
    Journal j = ParseJournal(ReadAll(env, journal));
    if (j.complete && PlainNames(j)) RollForward(env, dir, j);
    RemoveStrayTemps(env, dir, base);
    env.Remove(journal);
    env.SyncDirectory(dir);
    return;
  }
  RemoveStrayTemps(env, dir, base);
}

}  // namespace pdx
