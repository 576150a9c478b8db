#include "pdx/journal/pending_switch.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <thread>

#include "pdx/error.h"
#include "pdx/journal/file_sum.h"
#include "pdx/journal/rollback_journal.h"
#include "pdx/warning.h"

namespace pdx {
namespace {

constexpr const char* kTempSuffix = ".pdxnew";
// Where a file cannot be renamed over while another program holds it (Windows), the switch moves
// the old file to this name first; what is left under it is the old data of a decided switch.
constexpr const char* kAsideSuffix = ".pdxold";
constexpr const char* kJournalSuffix = ".pdxjournal";
constexpr const char* kRollbackSuffix = ".pdxrollback";  // rollback_journal.h
// Version 2 gives each prepared file's size and checksum, so that recovery can tell a file that
// was switched in from one that went missing; version 3 only changes the checksum (FileSummer).
// A journal of version 2 is what the previous release leaves when it is stopped in a switch, so
// it is still finished or discarded as that release would.
struct JournalVersion {
  int number;
  const char* magic;
};
constexpr JournalVersion kVersions[] = {{3, "pdx-journal 3"}, {2, "pdx-journal 2"}};
constexpr JournalVersion kWritten = kVersions[0];
constexpr const char* kMagicStem = "pdx-journal ";
// Our journals name a handful of files; anything near this size was not written by us.
constexpr std::uint64_t kJournalLimit = 1u << 20;
// How long an open waits for another holder of the table before it reports the table in use.
constexpr auto kLockWait = std::chrono::milliseconds(2000);
constexpr auto kLockPoll = std::chrono::milliseconds(20);

bool EndsWithNoCase(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && Lower(s.substr(s.size() - tail.size())) == Lower(tail);
}

std::uint32_t Checksum(const std::string& s) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return h;
}

template <class Summer>
FileSum SumWith(Env& env, const std::string& path) {
  auto f = env.OpenForRead(path);
  const std::uint64_t size = f->Size();
  Summer summer(size);
  std::vector<std::uint8_t> buf(1u << 20);
  for (std::uint64_t at = 0; at < size;) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - at));
    const std::size_t got = f->Read(at, want, buf.data());
    if (got != want)
      throw Error(Error::Kind::kIo, path + ": the file shrank while its checksum was taken");
    summer.Add(buf.data(), got);
    at += got;
  }
  return {size, summer.Sum()};
}

// The sum of the file on disk as a journal of `version` records it.
FileSum SumOf(Env& env, const std::string& path, int version) {
  return version == 2 ? SumWith<SerialFileSummer>(env, path) : SumWith<FileSummer>(env, path);
}

std::string ReadAll(Env& env, const std::string& path) {
  auto f = env.OpenForRead(path);
  std::uint64_t n = f->Size();
  if (n > kJournalLimit)
    throw Error(Error::Kind::kCorrupt,
                path + ": " + std::to_string(n) +
                    " bytes is far more than a change journal of this engine holds (a few lines), "
                    "so it was not written by a change to this table and nothing was done with it; "
                    "move it out of the table's directory to open the table");
  std::string s(static_cast<std::size_t>(n), '\0');
  f->Read(0, s.size(), reinterpret_cast<std::uint8_t*>(s.data()));
  return s;
}

// Another process settling the same switch may remove the file first.
void RemoveIfExists(Env& env, const std::string& path) {
  if (!env.FileExists(path)) return;
  try {
    env.Remove(path);
  } catch (const Error& e) {
    if (e.kind() != Error::Kind::kNotFound) throw;
  }
}

struct Journal {
  int version = kWritten.number;
  bool complete = false;
  std::vector<std::pair<std::string, std::string>> replaces;
  std::vector<FileSum> sums;  // one per replacement
  std::vector<std::string> removes;
};

const char* const kMoveItOut =
    ", so nothing was done with it; move it out of the table's directory to open the table as it "
    "is now, then check the table (pdxinfo --check)";

bool ParseNumber(const std::string& text, std::uint64_t& out) {
  if (text.empty() || text.size() > 20) return false;
  out = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

// Incomplete (torn: its writer never finished it, so nothing was decided) or complete. A journal
// this engine cannot have written throws kCorrupt: guessing at it could lose the table.
Journal ParseJournal(const std::string& text, const std::string& path) {
  Journal j;
  // A torn first line may fit more than one version; it is incomplete then anyway.
  std::string magic;
  for (const JournalVersion& v : kVersions) {
    const std::string line = std::string(v.magic) + "\n";
    const std::size_t lead = std::min(text.size(), line.size());
    if (!magic.empty() || text.compare(0, lead, line, 0, lead) != 0) continue;
    magic = line;
    j.version = v.number;
  }
  const bool zeros = text.find_first_not_of('\0') == std::string::npos;
  if (!zeros && magic.empty()) {
    if (text.rfind(kMagicStem, 0) == 0)
      throw Error(Error::Kind::kCorrupt, path +
                                             ": a change journal of another version of this "
                                             "engine, which cannot tell whether it belongs to the "
                                             "files as they are now" +
                                             kMoveItOut);
    throw Error(Error::Kind::kCorrupt,
                path + ": not a change journal of this engine" + std::string(kMoveItOut));
  }
  if (zeros || text.size() < magic.size()) return j;
  std::size_t pos = magic.size();
  std::string body = magic;
  std::string unknown;  // a line this engine does not write
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) return j;  // a torn last line
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.rfind("E\t", 0) == 0) {
      j.complete = line.substr(2) == std::to_string(Checksum(body));
      if (j.complete && !unknown.empty())
        throw Error(Error::Kind::kCorrupt, path + ": the line \"" + unknown +
                                               "\" is not one this engine writes" + kMoveItOut);
      return j;
    }
    body += line + "\n";
    std::vector<std::string> parts;
    for (std::size_t from = 0;;) {
      std::size_t tab = line.find('\t', from);
      parts.push_back(line.substr(from, tab == std::string::npos ? tab : tab - from));
      if (tab == std::string::npos) break;
      from = tab + 1;
    }
    FileSum sum;
    if (parts[0] == "R" && parts.size() == 5 && ParseNumber(parts[3], sum.size) &&
        ParseNumber(parts[4], sum.sum)) {
      j.replaces.emplace_back(parts[1], parts[2]);
      j.sums.push_back(sum);
    } else if (parts[0] == "D" && parts.size() == 2) {
      j.removes.push_back(parts[1]);
    } else if (unknown.empty()) {
      unknown = line;
    }
  }
  return j;
}

// A journal only ever names files of its own table family: `base` plus one extension, and for
// a replacement, that name plus the temporary suffix. Returns the first name that is not.
std::string ForeignName(const Journal& j, const std::string& base) {
  auto member = [&](const std::string& n) {
    std::string l = Lower(n);
    std::string prefix = Lower(base) + ".";
    if (l.size() <= prefix.size() || l.rfind(prefix, 0) != 0) return false;
    std::string ext = l.substr(prefix.size());
    return ext.find_first_of("./\\:") == std::string::npos && ext != "pdxjournal" &&
           ext != kTempSuffix + 1;
  };
  for (const auto& r : j.replaces) {
    if (!member(r.second)) return r.second;
    if (Lower(r.first) != Lower(r.second + kTempSuffix)) return r.first;
  }
  for (const auto& d : j.removes)
    if (!member(d)) return d;
  return {};
}

// No change removes the table itself without putting a new one in its place.
bool RemovesTheTable(const Journal& j, const std::string& base) {
  const std::string db = Lower(base + ".db");
  auto is_db = [&](const std::string& n) { return Lower(n) == db; };
  return std::any_of(j.removes.begin(), j.removes.end(), is_db) &&
         std::none_of(j.replaces.begin(), j.replaces.end(),
                      [&](const auto& r) { return is_db(r.second); });
}

// Before anything of a crashed switch is done: each replacement is still prepared (its
// temporary file as the journal recorded it) or done already (the file in place is that one).
// Anything else, and finishing the switch would mix files of two versions of the table.
void VerifyLeftOver(Env& env, const std::string& dir, const Journal& j, const std::string& path) {
  for (std::size_t i = 0; i < j.replaces.size(); ++i) {
    const auto& [temp_name, final_name] = j.replaces[i];
    const std::string temp = JoinPath(dir, temp_name);
    const std::string final_path = JoinPath(dir, final_name);
    std::string what;
    if (env.FileExists(temp)) {
      if (!(SumOf(env, temp, j.version) == j.sums[i]))
        what = temp_name + " is not the file it prepared";
    } else if (!env.FileExists(final_path)) {
      what = "both " + temp_name + " and " + final_name + " are missing";
    } else if (!(SumOf(env, final_path, j.version) == j.sums[i])) {
      what = temp_name + " is missing and " + final_name + " is not the file it prepared";
    }
    if (!what.empty())
      throw Error(Error::Kind::kCorrupt,
                  path + ": the interrupted change it records cannot be finished: " + what +
                      "; nothing was done, the table's files are as they are: restore the "
                      "table from a backup, or move the journal out of the table's directory "
                      "to open the table as it is now and check it (pdxinfo --check)");
  }
}

// Where a rename cannot replace a file another process holds open, that holder only looks and
// lets go: try again for a while.
void RenameRetrying(Env& env, const std::string& from, const std::string& to) {
  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  for (;;) {
    try {
      env.Rename(from, to);
      return;
    } catch (const Error& e) {
      if (e.kind() != Error::Kind::kInUse || std::chrono::steady_clock::now() > deadline) throw;
    }
    std::this_thread::sleep_for(kLockPoll);
  }
}

// Takes, before the switch is decided, the handles its renames need where the platform wants
// them (Env::PrepareRenames), waiting a while for another program that holds a file.
std::unique_ptr<PreparedRenames> PrepareRetrying(
    Env& env, const std::vector<std::pair<std::string, std::string>>& renames,
    const std::vector<std::string>& removes) {
  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  for (;;) {
    try {
      return env.PrepareRenames(renames, removes);
    } catch (const Error& e) {
      if (e.kind() != Error::Kind::kInUse || std::chrono::steady_clock::now() > deadline) throw;
    }
    std::this_thread::sleep_for(kLockPoll);
  }
}

// A journal's renames as paths in the order they are made (the .DB last), and its removals;
// a replacement whose temporary file is gone was made already.
std::unique_ptr<PreparedRenames> PrepareJournal(Env& env, const std::string& dir,
                                                const Journal& j) {
  std::vector<std::pair<std::string, std::string>> renames;
  for (const auto& r : j.replaces)
    if (env.FileExists(JoinPath(dir, r.first)))
      renames.emplace_back(JoinPath(dir, r.first), JoinPath(dir, r.second));
  std::stable_partition(renames.begin(), renames.end(),
                        [](const auto& r) { return !EndsWithNoCase(r.second, ".db"); });
  std::vector<std::string> removes;
  for (const auto& d : j.removes) removes.push_back(JoinPath(dir, d));
  return PrepareRetrying(env, renames, removes);
}

// Settling a crashed switch is idempotent: a replacement whose temporary file is gone was done
// already (VerifyLeftOver made sure of it). The switch's own writer (`strict`) has every
// temporary file, or something removed one.
void RollForward(Env& env, const std::string& dir, const Journal& j, bool strict) {
  std::vector<std::pair<std::string, std::string>> order = j.replaces;
  std::stable_partition(order.begin(), order.end(),
                        [](const auto& r) { return !EndsWithNoCase(r.second, ".db"); });
  for (const auto& r : order) {
    if (EndsWithNoCase(r.second, ".db")) {
      for (const auto& d : j.removes) RemoveIfExists(env, JoinPath(dir, d));
    }
    std::string temp = JoinPath(dir, r.first);
    if (env.FileExists(temp))
      RenameRetrying(env, temp, JoinPath(dir, r.second));
    else if (strict)
      throw Error(Error::Kind::kIo, temp + ": the prepared file has gone before the switch; the " +
                                        "change to " + r.second + " is incomplete");
  }
  for (const auto& d : j.removes) RemoveIfExists(env, JoinPath(dir, d));
  env.SyncDirectory(dir);
}

void RemoveStrayTemps(Env& env, const std::string& dir, const std::string& base) {
  std::string prefix = Lower(base) + ".";
  for (const auto& name : env.ListDirectory(dir)) {
    std::string l = Lower(name);
    if (l.rfind(prefix, 0) != 0) continue;
    if (EndsWithNoCase(l, kTempSuffix)) env.Remove(JoinPath(dir, name));
    if (!EndsWithNoCase(l, kAsideSuffix)) continue;
    try {
      env.Remove(JoinPath(dir, name));
    } catch (const Error& e) {
      // Old data that another program still reads; it goes at a later open.
      if (e.kind() != Error::Kind::kInUse) throw;
    }
  }
}

// A switch that moves the old .DB aside (Windows) leaves no .DB for a moment, and a crash then
// leaves none at all. Once the switch's writer is gone the old .DB goes back, and the journal
// finishes the switch. True when the open should try again.
bool DbSetAside(Env& env, const std::string& db_path) {
  std::string aside = db_path + kAsideSuffix;
  std::string journal = JoinPath(DirName(db_path), Stem(BaseName(db_path)) + kJournalSuffix);
  if (env.FileExists(db_path)) return true;  // the switch ended meanwhile
  if (!env.FileExists(aside) || !env.FileExists(journal)) return false;
  try {
    auto journal_lock = env.Lock(journal, true);
    if (!env.FileExists(db_path)) env.Rename(aside, db_path);
  } catch (const Error& e) {
    if (e.kind() != Error::Kind::kInUse && e.kind() != Error::Kind::kNotFound) throw;
  }
  return true;
}

}  // namespace

std::string DirName(const std::string& path) {
  auto p = path.find_last_of("/\\");
  if (p == std::string::npos) return ".";
  if (p == 0) return path.substr(0, 1);
  return path.substr(0, p);
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string Stem(const std::string& name) {
  auto dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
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
  summed_.erase(temp);
  std::string path = JoinPath(dir_, temp);
  RemoveIfExists(env_, path);
  return path;
}

void PendingSwitch::SyncAtCommit(const std::string& temp) {
  unsynced_.push_back(temp);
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

namespace {

std::string JournalText(Env& env, const std::string& dir,
                        const std::vector<std::pair<std::string, std::string>>& replaces,
                        const std::vector<std::string>& removes,
                        const std::map<std::string, FileSum>& known) {
  std::string body = std::string(kWritten.magic) + "\n";
  for (const auto& r : replaces) {
    const std::string temp = JoinPath(dir, r.first);
    if (!env.FileExists(temp))
      throw Error(Error::Kind::kIo, temp + ": the prepared file has gone; the change is not made");
    auto k = known.find(r.first);
    const FileSum sum = k != known.end() ? k->second : SumOf(env, temp, kWritten.number);
    body += "R\t" + r.first + "\t" + r.second + "\t" + std::to_string(sum.size) + "\t" +
            std::to_string(sum.sum) + "\n";
  }
  for (const auto& d : removes) body += "D\t" + d + "\n";
  return body + "E\t" + std::to_string(Checksum(body)) + "\n";
}

}  // namespace

std::string SwitchJournalText(Env& env, const std::string& dir,
                              const std::vector<std::pair<std::string, std::string>>& replaces,
                              const std::vector<std::string>& removes) {
  return JournalText(env, dir, replaces, removes, {});
}

// What a file created by CreateTemp has had appended.
struct PreparedSum {
  explicit PreparedSum(std::uint64_t n) : size(n), summer(n) {}
  std::uint64_t size;
  std::uint64_t written = 0;
  FileSummer summer;
};

namespace {

// Passes appends through to `file` and sums them on the way, on the file's own thread where it
// has one.
class SummingFile : public WritableFile {
 public:
  SummingFile(std::unique_ptr<WritableFile> file, std::shared_ptr<PreparedSum> state)
      : file_(std::move(file)), state_(std::move(state)) {
    summed_by_file_ = file_->Observe(
        [state = state_, seen = std::uint64_t{0}](const std::uint8_t* data, std::size_t n) mutable {
          Sum(*state, seen, data, n);
          seen += n;
        });
  }
  void Append(const std::uint8_t* data, std::size_t n) override {
    file_->Append(data, n);
    if (!summed_by_file_) Sum(*state_, state_->written, data, n);
    state_->written += n;
  }
  void StartWriteback() override { file_->StartWriteback(); }
  void Sync() override { file_->Sync(); }
  void Close() override { file_->Close(); }

 private:
  // Bytes beyond the size given are not summed: the file is then summed from the disk.
  static void Sum(PreparedSum& state, std::uint64_t seen, const std::uint8_t* data, std::size_t n) {
    if (n <= state.size - std::min(state.size, seen)) state.summer.Add(data, n);
  }

  std::unique_ptr<WritableFile> file_;
  std::shared_ptr<PreparedSum> state_;
  bool summed_by_file_ = false;
};

}  // namespace

std::unique_ptr<WritableFile> PendingSwitch::CreateTemp(const std::string& path,
                                                        std::uint64_t size) {
  auto state = std::make_shared<PreparedSum>(size);
  auto file = env_.CreateWrittenBehind(path);
  summed_[BaseName(path)] = state;
  return std::make_unique<SummingFile>(std::move(file), std::move(state));
}

void PendingSwitch::Commit(std::unique_ptr<FileLock>& table_lock) {
  for (const auto& r : replaces_) {
    const std::string final_path = JoinPath(dir_, r.second);
    if (env_.FileExists(final_path)) env_.KeepAttributes(final_path, JoinPath(dir_, r.first));
  }
  for (const std::string& temp : unsynced_) env_.SyncFile(temp);
  // A file summed as it was written counts when it is all there and its size is still that.
  std::map<std::string, FileSum> known;
  for (const auto& [temp, state] : summed_) {
    if (state->written != state->size) continue;
    const std::string path = JoinPath(dir_, temp);
    if (env_.FileExists(path) && env_.OpenForRead(path)->Size() == state->size)
      known[temp] = {state->size, state->summer.Sum()};
  }
  const std::string text = JournalText(env_, dir_, replaces_, removes_, known);
  Journal j;
  j.complete = true;
  j.replaces = replaces_;
  j.removes = removes_;
  // Before the switch is decided: where another program keeps it from being made, nothing is.
  // (After the checksums: the prepared files are then held without sharing.)
  auto prepared = PrepareJournal(env_, dir_, j);
  std::string journal = JoinPath(dir_, base_ + kJournalSuffix);
  // The prepared files' names must be durable before a journal that names them is.
  env_.SyncDirectory(dir_);
  try {
    auto f = env_.Create(journal);
    f->Append(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    f->Sync();
    f->Close();
    env_.SyncDirectory(dir_);
  } catch (...) {
    try {
      RemoveIfExists(env_, journal);
    } catch (const Error&) {
      // Incomplete, it is discarded by the next open; complete, it finishes the change there.
    }
    throw;
  }
  committed_ = true;  // decided: from here on a crash rolls forward
  // Nobody else can hold it: settling a journal needs the table's exclusive lock, which we have.
  auto journal_lock = env_.Lock(journal, true);
  if (prepared) {
    // The new .DB's handle is the table's lock: it stays locked throughout.
    if (auto lock = prepared->Apply()) table_lock = std::move(lock);
    prepared.reset();
    env_.SyncDirectory(dir_);
  } else {
    std::unique_ptr<FileLock> new_lock;
    auto db = std::find_if(replaces_.begin(), replaces_.end(),
                           [](const auto& r) { return EndsWithNoCase(r.second, ".db"); });
    if (db != replaces_.end() && table_lock) {
      if (env_.ReplacesLockedFiles())
        new_lock = env_.Lock(JoinPath(dir_, db->first), true);  // the .DB that is switched in
      else
        table_lock.reset();
    }
    RollForward(env_, dir_, j, true);
    if (new_lock) table_lock = std::move(new_lock);
  }
  // Some platforms cannot remove a file held open: the lock goes first, and whoever takes it
  // meanwhile finds a switch that is done.
  journal_lock.reset();
  RemoveIfExists(env_, journal);
  env_.SyncDirectory(dir_);
}

bool SwitchLeftOver(Env& env, const std::string& db_path) {
  if (RollbackLeftOver(env, db_path)) return true;
  std::string base = Lower(Stem(BaseName(db_path)));
  for (const auto& name : env.ListDirectory(DirName(db_path))) {
    std::string l = Lower(name);
    if (l == base + kJournalSuffix) return true;
    if (l.rfind(base + ".", 0) == 0 && EndsWithNoCase(l, kTempSuffix)) return true;
  }
  return false;
}

bool RecoverFamily(Env& env, const std::string& db_path, std::unique_ptr<FileLock>& table_lock) {
  if (!RollBackFamily(env, db_path)) return false;
  std::string dir = DirName(db_path);
  std::string base = Stem(BaseName(db_path));
  std::string journal;
  std::string want = Lower(base + kJournalSuffix);
  for (const auto& name : env.ListDirectory(dir))
    if (Lower(name) == want) journal = JoinPath(dir, name);
  if (journal.empty()) {
    RemoveStrayTemps(env, dir, base);
    return true;
  }
  std::unique_ptr<FileLock> journal_lock;
  try {
    journal_lock = env.Lock(journal, true);
  } catch (const Error& e) {
    if (e.kind() == Error::Kind::kInUse) return false;  // its writer is switching it in now
    // Gone since it was listed: settled by someone else. A failed look is no answer.
    if (e.kind() == Error::Kind::kNotFound && !env.FileExists(journal)) return true;
    throw;
  }
  Journal j = ParseJournal(ReadAll(env, journal), journal);
  if (!j.complete)
    Warn(journal +
         ": discarded an incomplete change journal; the change it was begun for had "
         "not been decided, and the table stays as it was");
  if (j.complete) {
    std::string foreign = ForeignName(j, base);
    if (!foreign.empty())
      throw Error(Error::Kind::kCorrupt,
                  journal + ": names \"" + foreign + "\", which is not a file of the table " +
                      base + ", so it was not written by a change to this table and nothing " +
                      "was done with it; move it out of the table's directory to open the table");
    if (RemovesTheTable(j, base))
      throw Error(Error::Kind::kCorrupt,
                  journal + ": removes the table " + base +
                      ".DB without putting a new one in its place, which no change of this "
                      "engine does" +
                      kMoveItOut);
    VerifyLeftOver(env, dir, j, journal);
    // As in Commit: where a locked file cannot be replaced, the journal's lock keeps others out
    // while the .DB is renamed, and the caller takes the table's lock again.
    if (auto prepared = PrepareJournal(env, dir, j)) {
      if (auto lock = prepared->Apply()) table_lock = std::move(lock);
    } else {
      if (!env.ReplacesLockedFiles()) table_lock.reset();
      RollForward(env, dir, j, false);
    }
  }
  RemoveStrayTemps(env, dir, base);
  journal_lock.reset();
  RemoveIfExists(env, journal);
  env.SyncDirectory(dir);
  return true;
}

// The refusal of a table whose change another program is still making: the holder of that
// change's journal is who to name.
Error ChangeUnderWay(Env& env, const std::string& db_path) {
  const std::string dir = DirName(db_path);
  const std::string base = Lower(Stem(BaseName(db_path)));
  std::string holder = "another program";
  for (const auto& name : env.ListDirectory(dir)) {
    const std::string l = Lower(name);
    if (l == base + kJournalSuffix || l == base + kRollbackSuffix) {
      holder = env.Holder(JoinPath(dir, name));
      if (holder != "another program") break;
    }
  }
  return Error(Error::Kind::kInUse,
               InUseMessage(db_path, holder + ", which is making a change to it"));
}

std::unique_ptr<FileLock> LockFamily(Env& env, const std::string& db_path, bool exclusive) {
  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  for (;;) {
    try {
      auto lock = env.Lock(db_path, exclusive);
      if (!SwitchLeftOver(env, db_path)) return lock;
      if (!exclusive) {
        lock.reset();
        lock = env.Lock(db_path, true);
      }
      if (RecoverFamily(env, db_path, lock)) {
        if (exclusive && lock) return lock;
        continue;  // settled: now the lock asked for
      }
    } catch (const Error& e) {
      bool again = e.kind() == Error::Kind::kInUse ||
                   (e.kind() == Error::Kind::kNotFound && DbSetAside(env, db_path));
      if (!again || std::chrono::steady_clock::now() > deadline) throw;
    }
    if (std::chrono::steady_clock::now() > deadline) throw ChangeUnderWay(env, db_path);
    std::this_thread::sleep_for(kLockPoll);
  }
}

}  // namespace pdx
