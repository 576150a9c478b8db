/*
 * Runs a table change once through an environment that logs its file calls, then rebuilds
 * directories a power cut could have left and checks that opening each gives the table before or
 * after the change. The reference snapshots are taken around that single run, and the states to
 * check come from its log. For a change in place, a plain parse of the raw bytes comes first,
 * before an open can repair anything. Opens that make file calls of their own may be cut in turn.
 * One seeded generator serves both passes, so their order decides which random mixes are drawn.
 */
#include "pdx/journal/power_loss_sweep.h"

#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <stdexcept>
#include <unordered_set>

#include "pdx/error.h"
#include "pdx/table.h"
#include "pdx/test_support.h"
#include "tests/support/power_loss_env.h"

namespace pdx::power_loss {
namespace {

namespace fs = std::filesystem;
using test_support::Files;
using test_support::PowerLossEnv;
using Fate = PowerLossEnv::Fate;

// Refuses changes in place, so that the change rewrites the family and switches it in.
class NoInPlaceEnv : public EnvWrapper {
 public:
  using EnvWrapper::EnvWrapper;
  std::unique_ptr<UpdatableFile> OpenForUpdate(const std::string& path) override {
    // A refusal alone proves nothing about the path taken, so Run also looks for a rename in the
    // log of the change.
    throw Error(Error::Kind::kUnsupported, path + ": not changed in place here");
  }
};

// `rows` records in full blocks of `block_kb` KB (the last one full or not), keyed unless
// `unkeyed`. With `indexed`, two secondary indexes and a memo field. Blocks of 4 KB after a 2 KB
// header each cross a page boundary.
void MakeTable(const std::string& dir, bool indexed, int block_kb, int count, bool unkeyed) {
  Env& env = Env::Platform();
  TableSpec spec;
  spec.fields = {{"Nr", FieldType::kLong, 4}, {"Naam", FieldType::kAlpha, 40}};
  if (indexed) spec.fields.push_back({"Notitie", FieldType::kMemo, 11});
  spec.key_field_count = unkeyed ? 0 : 1;
  // The block size decides where the fixed keys of the changes fall. A plain record is 4 + 40 = 44
  // bytes and a block starts with 6 bytes of its own, so 1 KB holds 23 records and 4 KB holds 92.
  spec.block_size = block_kb * 1024;
  const std::string path = dir + "/T.DB";
  std::vector<Row> rows;
  for (int i = 0; i < count; ++i) {
    // Keys are ten apart, which leaves gaps for inserts between rows. The names repeat every 26
    // rows, so an index on Naam has equal values to keep apart.
    rows.push_back({std::int32_t{i * 10}, std::u16string(u"naam") + char16_t(u'a' + i % 26)});
    // With 400 rows this gives eight memos, at rows 0, 50 ... 350; the other rows have an empty
    // one.
    if (indexed) rows.back().push_back(i % 50 == 0 ? Value(std::u16string(200, u'm')) : Value{});
  }
  CreateTable(env, path, spec, rows);
  if (indexed) {
    auto t = Table::Open(env, path, OpenMode::kExclusive);
    t->CreateSecondaryIndex({"", {"Naam"}, false, false, false});
    t->CreateSecondaryIndex({"ByName", {"Naam", "Nr"}, false, true, true});
  }
}

// One entry of the sweep. `rewrite` sends the change through NoInPlaceEnv, so it needs
// `kind.in_place` false: Run throws when the log and that flag disagree. `run` has to alter the
// table, or Run throws as well.
struct Change {
  ChangeKind kind;
  bool indexed;
  bool rewrite;
  std::function<void(Table&)> run;
  int block_kb = 1;
  int rows = 400;
  bool unkeyed = false;
};

// The key lies above the largest one MakeTable writes, 3990 for 400 rows, so in a keyed table the
// record sorts last.
void InsertAtEnd(Table& t) {
  t.Insert({{0, std::int32_t{99999}}, {1, std::u16string(u"laatste")}});
}
// 1235 falls between rows 123 and 124. With 23 records a block, those are in the sixth block (rows
// 115 to 137), which is full, so the record has no room there.
void InsertSplitting(Table& t) {
  t.Insert({{0, std::int32_t{1235}}});
}
// Removes row 124, so a table needs at least 125 rows for this to change anything; the smallest
// here has 150.
void Delete(Table& t) {
  t.DeleteWhere(0, Value(std::int32_t{1240}));
}

const std::vector<Change>& AllChanges() {
  // Row counts for 4 KB blocks follow from 92 records a block: 184 fills two blocks and 276 three,
  // while 150 leaves 58 in the second. Key 1235 belongs in the second block in each case, which is
  // the last one for 150 and 184 rows and the middle one for 276. A new field size in MakeTable
  // shifts all of these. The list is static because a Sweeper keeps a reference into it.
  static const std::vector<Change> changes = {
      {{"insert", true}, false, false, InsertAtEnd},
      {{"insert that splits a block", true}, false, false, InsertSplitting},
      {{"delete", true}, false, false, Delete},
      {{"insert, indexed", true}, true, false, InsertAtEnd},
      {{"insert that splits a block, indexed", true}, true, false, InsertSplitting},
      {{"delete, indexed", true}, true, false, Delete},
      {{"insert with a memo, indexed", true},
       true,
       false,
       [](Table& t) {
         t.Insert({{0, std::int32_t{1236}}, {2, std::u16string(5000, u'x')}});
       }},
      {{"add field", false},
       false,
       false,
       [](Table& t) {
         t.AddField({"Nieuw", FieldType::kAlpha, 20});
       }},
      {{"add field, indexed", false},
       true,
       false,
       [](Table& t) {
         t.AddField({"Nieuw", FieldType::kAlpha, 20});
       }},
      {{"create index", false},
       false,
       false,
       [](Table& t) {
         t.CreateSecondaryIndex({"", {"Naam"}, false, false, false});
       }},
      {{"drop key", false}, false, false, [](Table& t) { t.DropIndex(""); }},
      {{"rewrite", false}, false, true, InsertSplitting},
      {{"rewrite, indexed", false}, true, true, Delete},
      {{"insert, 4 KB blocks", true}, false, false, InsertAtEnd, 4},
      {{"insert inside a block, 4 KB blocks", true}, false, false, InsertSplitting, 4},
      {{"delete, 4 KB blocks", true}, false, false, Delete, 4},
      {{"delete early in a block, 4 KB blocks", true},
       false,
       false,
       [](Table& t) { t.DeleteWhere(0, Value(std::int32_t{10})); },
       4},
      // The last block is part full and its records reach into a second page.
      {{"insert after a part-full block, 4 KB blocks", true}, false, false, InsertAtEnd, 4, 150},
      {{"insert inside a part-full last block, 4 KB blocks", true},
       false,
       false,
       InsertSplitting,
       4,
       150},
      {{"insert, unkeyed, 4 KB blocks", true}, false, false, InsertAtEnd, 4, 150, true},
      // Every block full: no room for a stand-in in the last one.
      {{"insert that splits a middle block, all full, 4 KB blocks", true},
       false,
       false,
       InsertSplitting,
       4,
       276},
      {{"insert that splits a full last block low, 4 KB blocks", true},
       false,
       false,
       InsertSplitting,
       4,
       184},
      {{"delete, all blocks full, 4 KB blocks", true},
       false,
       false,
       [](Table& t) { t.DeleteWhere(0, Value(std::int32_t{10})); },
       4,
       184},
  };
  return changes;
}

// FNV-1a, 64 bits, over each name and its contents. It stands for the whole directory when states
// are compared for repeats, so two directories with equal hashes count as one.
std::uint64_t Hash(const Files& files) {
  std::uint64_t h = 14695981039346656037ull;
  auto add = [&](std::uint8_t b) { h = (h ^ b) * 1099511628211ull; };
  for (const auto& [name, bytes] : files) {
    for (char ch : name) add(static_cast<std::uint8_t>(ch));
    // The zero byte and the eight size bytes mark where a name and its contents end. Without them,
    // bytes could move between a name and its data, or between two files, and hash the same.
    add(0);
    for (int i = 0; i < 8; ++i) add(static_cast<std::uint8_t>(bytes.size() >> (8 * i)));
    for (std::uint8_t b : bytes) add(b);
  }
  return h;
}

// `fates[i]` belongs to the pending call `i` of the cut it was made for, so a variant cannot be
// used with another cut.
struct Variant {
  std::string name;
  std::vector<Fate> fates;
};

// The mixes of what a cut left pending: none kept, all kept (writes whole or torn), the
// directory's changes without the data and the other way round, then every mix when there are
// few, else random ones.
std::vector<Variant> Variants(const PowerLossEnv::Cut& cut, int mixes, int exhaustive,
                              std::mt19937_64& random) {
  const std::size_t n = cut.size();
  std::vector<Variant> out;
  auto each = [&](const std::string& name, const std::function<Fate(std::size_t)>& fate) {
    Variant v{name, {}};
    for (std::size_t i = 0; i < n; ++i) v.fates.push_back(fate(i));
    out.push_back(std::move(v));
  };
  each("all lost", [](std::size_t) { return Fate::kLost; });
  // With nothing pending, the other mixes would build the same directory again.
  if (n == 0) return out;
  each("all kept", [](std::size_t) { return Fate::kKept; });
  each("all kept, writes torn", [](std::size_t) { return Fate::kTorn; });
  each("names kept, data lost",
       [&](std::size_t i) { return cut.IsDirectoryOp(i) ? Fate::kKept : Fate::kLost; });
  each("names lost, data kept",
       [&](std::size_t i) { return cut.IsDirectoryOp(i) ? Fate::kLost : Fate::kKept; });
  if (static_cast<int>(n) <= exhaustive) {
    // Bit i set keeps call i. Mask 0 and the full mask are left out, being "all lost" and "all
    // kept" above: three pending calls give masks 1 to 6, and ten give 1022. Torn writes do not
    // occur in these subsets.
    for (std::uint64_t mask = 1; mask + 1 < (std::uint64_t{1} << n); ++mask)
      each("subset " + std::to_string(mask),
           [&](std::size_t i) { return (mask >> i) & 1 ? Fate::kKept : Fate::kLost; });
    return out;
  }
  for (int m = 0; m < mixes; ++m)
    each("mix " + std::to_string(m), [&](std::size_t i) {
      const auto r = random() % 3;
      // A call that is not a write has no torn form here, so two of the three draws keep it; a
      // write gets each fate on one draw.
      if (!cut.IsWrite(i)) return r == 0 ? Fate::kLost : Fate::kKept;
      return r == 0 ? Fate::kLost : r == 1 ? Fate::kKept : Fate::kTorn;
    });
  return out;
}

bool JournalBeforeTemps(const PowerLossEnv::Cut& cut, const std::vector<Fate>& fates) {
  using Kind = PowerLossEnv::Op::Kind;
  // Compares only lost against not lost, because the "writes torn" mix gives kTorn to creations
  // too, and that counts as kept.
  auto created = [&](const std::string& suffix, Fate fate) {
    for (std::size_t i = 0; i < cut.size(); ++i) {
      const auto& op = cut.op(i);
      if (op.kind == Kind::kCreate && op.name.ends_with(suffix) &&
          (fates[i] == Fate::kLost) == (fate == Fate::kLost))
        return true;
    }
    return false;
  };
  // One kept journal creation and one lost temporary creation are enough. Check uses the answer to
  // sort bad states into two kinds, not to excuse them.
  return created(".pdxjournal", Fate::kKept) && created(".pdxnew", Fate::kLost);
}

std::string FateList(const PowerLossEnv::Cut& cut, const std::vector<Fate>& fates) {
  std::string s;
  for (std::size_t i = 0; i < cut.size(); ++i) {
    s += "\n    " +
         std::string(fates[i] == Fate::kLost       ? "lost  "
                     : fates[i] == Fate::kKept     ? "kept  "
                     : fates[i] == Fate::kTorn     ? "torn  "
                     : fates[i] == Fate::kHeadPage ? "first page  "
                                                   : "last page  ") +
         cut.Describe(i);
  }
  return s;
}

// What a reader that knows nothing of the rollback journal reads of T.DB, as pxlib does: the
// header's count of records, taken from the chain of blocks from the first one by their next
// links and counts. Sorted: a record's place is not what it reads. Throws what stops it.
std::vector<std::vector<std::uint8_t>> ReadAsUnaware(const Files& files) {
  const auto it = files.find("T.DB");
  if (it == files.end()) throw std::runtime_error("T.DB is missing");
  const std::vector<std::uint8_t>& b = it->second;
  // Every 16-bit read goes through this bounds check, so a truncated file ends in an exception and
  // not in a read past the vector.
  auto u16 = [&](std::size_t at) {
    if (at + 2 > b.size()) throw std::runtime_error("T.DB ends at " + std::to_string(b.size()));
    return static_cast<int>(b[at] | (b[at + 1] << 8));
  };
  // The two reads before it vouch for only four bytes, so byte 5 gets its own length check. A file
  // too short for it yields block size 0, which is refused below.
  const int rs = u16(0), header = u16(2), block = (b.size() > 5 ? b[5] : 0) * 1024;
  const auto count = static_cast<std::uint32_t>(u16(6) | (u16(8) << 16));
  if (rs <= 0 || block <= 6) throw std::runtime_error("T.DB: a header that cannot be read");
  std::vector<std::vector<std::uint8_t>> records;
  std::set<int> seen;
  // The header's count ends the walk, not the end of the chain. A count of 0 visits no block, and
  // blocks beyond the counted records are not looked at.
  for (int n = u16(0x0E); records.size() < count;) {
    if (n == 0)
      throw std::runtime_error("the chain ends after " + std::to_string(records.size()) + " of " +
                               std::to_string(count) + " records");
    // A chain that loops through empty blocks would add no records and never end; one that loops
    // through full blocks would count records twice.
    if (!seen.insert(n).second)
      throw std::runtime_error("the chain returns to block " + std::to_string(n));
    // Blocks are numbered from 1, so with a 2048-byte header and 4 KB blocks, block 2 starts at
    // 6144.
    const std::size_t at = static_cast<std::size_t>(header) +
                           static_cast<std::size_t>(n - 1) * static_cast<std::size_t>(block);
    if (at + static_cast<std::size_t>(block) > b.size())
      throw std::runtime_error("block " + std::to_string(n) + " lies past the end");
    // The field holds the offset of the last record from the first, signed, with a negative value
    // for an empty block. For 44-byte records, 88 means 88 / 44 + 1 = 3 records.
    const int add = static_cast<std::int16_t>(u16(at + 4));
    const int in_block = add < 0 ? 0 : add / rs + 1;
    if (add % rs != 0 || 6 + in_block * rs > block)
      throw std::runtime_error("block " + std::to_string(n) + " counts " + std::to_string(add));
    // Records beyond the header's count are ignored. With 391 in earlier blocks, a count of 400
    // and ten in the last block, nine are taken: an appended record stays invisible until the
    // count includes it.
    for (int i = 0; i < in_block && records.size() < count; ++i) {
      const auto r =
          b.begin() + static_cast<std::ptrdiff_t>(at + 6 + static_cast<std::size_t>(i * rs));
      records.emplace_back(r, r + rs);
    }
    n = u16(at);
  }
  // A split moves records between blocks without changing what the table holds. Sorting hides
  // that, while a duplicated or lost record still shows.
  std::sort(records.begin(), records.end());
  return records;
}

// The mixes a journal-unaware reader is shown: each write lost, kept, or only its first or last
// page kept; each other call lost or kept. Every mix when there are few, else random ones.
std::vector<std::vector<Fate>> PageMixes(const PowerLossEnv::Cut& cut, int exhaustive, int mixes,
                                         std::mt19937_64& random) {
  const std::size_t n = cut.size();
  auto choices = [&](std::size_t i) -> std::vector<Fate> {
    if (cut.IsWrite(i)) return {Fate::kLost, Fate::kKept, Fate::kHeadPage, Fate::kTailPage};
    return {Fate::kLost, Fate::kKept};
  };
  // A double, since the product grows up to fourfold per call and would overflow an integer on a
  // long list. Three writes and two other calls give 4 * 4 * 4 * 2 * 2 = 256 mixes.
  double all = 1;
  for (std::size_t i = 0; i < n; ++i) all *= static_cast<double>(choices(i).size());
  std::vector<std::vector<Fate>> out;
  if (all <= exhaustive) {
    std::vector<std::size_t> pick(n, 0);
    for (;;) {
      std::vector<Fate> f;
      for (std::size_t i = 0; i < n; ++i) f.push_back(choices(i)[pick[i]]);
      out.push_back(std::move(f));
      // Counts up like an odometer: a position that runs out of choices returns to 0 and carries
      // into the next. A carry past the last position means every mix is out. With no pending
      // calls, that happens after one empty mix.
      std::size_t i = 0;
      while (i < n && ++pick[i] == choices(i).size()) pick[i++] = 0;
      if (i == n) return out;
    }
  }
  // The uniform mixes come first, as random draws over many calls would hardly hit them. Here the
  // page fates also go to calls that are not writes, which `choices` never does.
  for (Fate every : {Fate::kLost, Fate::kKept, Fate::kHeadPage, Fate::kTailPage})
    out.push_back(std::vector<Fate>(n, every));
  for (int m = 0; m < mixes; ++m) {
    std::vector<Fate> f;
    for (std::size_t i = 0; i < n; ++i) {
      const auto c = choices(i);
      f.push_back(c[random() % c.size()]);
    }
    out.push_back(std::move(f));
  }
  return out;
}

// Holds one change's sweep from start to end. The counters, seen sets and generator carry over
// from cut to cut, so an object is meant for a single Run.
class Sweeper {
 public:
  Sweeper(const Change& change, const Options& options)
      : change_(change), options_(options), random_(options.seed) {}

  Figures Run() {
    figures_.change = change_.kind.name;
    testing::TempDir base;
    MakeTable(base.path(), change_.indexed, change_.block_kb, change_.rows, change_.unkeyed);
    // Both references and every recovered directory pass through the same masking, or the
    // comparison in Check would fail on the bytes it hides.
    before_ = testing::Masked(testing::Snapshot(base.path()));
    testing::TempDir run;
    for (const auto& e : fs::directory_iterator(base.path()))
      fs::copy_file(e.path(), fs::path(run.path()) / e.path().filename());
    PowerLossEnv env(Env::Platform(), run.path());
    {
      NoInPlaceEnv no_in_place(env);
      Env& use = change_.rewrite ? static_cast<Env&>(no_in_place) : env;
      auto t = Table::Open(use, run.File("T.DB"), OpenMode::kExclusive);
      change_.run(*t);
    }
    // Taken after the block above has closed the table, so that whatever closing writes is in the
    // snapshot and in the log.
    after_ = testing::Masked(testing::Snapshot(run.path()));
    if (after_ == before_) throw std::logic_error(change_.kind.name + ": changed nothing");
    const bool renamed = std::count(env.kinds().begin(), env.kinds().end(), "rename") > 0;
    // A change in place must log no rename and a switched one must log at least one. Otherwise the
    // sweep would report on a different mechanism than the change claims.
    if (renamed == change_.kind.in_place)
      throw std::logic_error(change_.kind.name + (renamed ? ": switched in" : ": made in place"));
    figures_.operations = env.count();
    if (change_.kind.in_place) {
      // These come from masked files, while CheckReader parses unmasked ones. The masking must
      // therefore leave alone the header fields, chain and records that ReadAsUnaware uses.
      read_before_ = ReadAsUnaware(before_);
      read_after_ = ReadAsUnaware(after_);
      for (long cut = 1; cut <= env.count() + 1; ++cut) CheckReader(env, cut);
    }
    // Cut n means power went at call n, and count + 1 means after the last one.
    for (long cut = 1; cut <= env.count() + 1; ++cut) {
      // A stride of 2 over nine calls takes cuts 1, 3, 5, 7, 9 and the end, 10. The stride is a
      // divisor and must not be 0. CheckReader above takes every cut regardless.
      if ((cut - 1) % options_.stride != 0 && cut != env.count() + 1) continue;
      ++figures_.cuts;
      const auto state = env.CutAt(cut);
      const std::string where =
          "cut " + std::to_string(cut) + " (" +
          (cut > env.count() ? std::string("after the change")
                             : env.kinds()[static_cast<std::size_t>(cut - 1)]) +
          ")";
      for (const auto& v : Variants(state, options_.mixes, options_.exhaustive, random_))
        Check(state.Build(v.fates), true, JournalBeforeTemps(state, v.fates),
              [&] { return where + ", " + v.name + ":" + FateList(state, v.fates); });
    }
    return figures_;
  }

 private:
  // Opens the table of `files`, as a restart would, and compares; with `nest`, also cuts that
  // open's recovery at each of its calls.
  void Check(const Files& files, bool nest, bool journal_before_temps,
             const std::function<std::string()>& where) {
    // The first arrival decides how a state is described, which kind it counts as and whether its
    // recovery may be cut; later arrivals are dropped, also between the two levels of nesting.
    if (!seen_.insert(Hash(files)).second) return;
    ++figures_.states;
    testing::TempDir dir;
    test_support::WriteFiles(dir.path(), files);
    PowerLossEnv env(Env::Platform(), dir.path());
    std::string wrong;
    try {
      // Opening runs the recovery, and through this env its file calls are logged for the cuts
      // further down. Only pdx errors count as a bad state; another exception ends the sweep.
      auto t = Table::Open(env, dir.File("T.DB"), OpenMode::kShared);
      for (const auto& d : t->FindDamage()) wrong += (wrong.empty() ? "" : "; ") + d;
    } catch (const Error& e) {
      wrong = e.what();
    }
    if (wrong.empty()) {
      const Files now = testing::Masked(testing::Snapshot(dir.path()));
      if (now != before_ && now != after_) {
        wrong = "neither before nor after:";
        // Shows which side each file came from, for instance a new table beside an old index. A
        // bare name means the file is the same before and after.
        for (const auto& [name, bytes] : now) {
          const auto b = before_.find(name);
          const auto a = after_.find(name);
          const bool as_before = b != before_.end() && b->second == bytes;
          const bool as_after = a != after_.end() && a->second == bytes;
          wrong += " " + name +
                   (as_before  ? (as_after ? "" : "=before")
                    : as_after ? "=after"
                               : "=other");
        }
        for (const auto& [name, bytes] : before_)
          if (!now.count(name) && after_.count(name)) wrong += " " + name + " missing";
      }
    }
    if (!wrong.empty()) {
      ++figures_.bad;
      figures_.journal_before_temps += journal_before_temps ? 1 : 0;
      // Each kind has its own limit of three descriptions, so that many faults of one kind cannot
      // crowd out the other. `where` is a function so that text is built only for those shown.
      long& shown = journal_before_temps ? shown_known_ : shown_other_;
      if (shown++ < 3)
        figures_.faults.push_back((journal_before_temps ? "[journal before temps] " : "") +
                                  where() + "\n  -> " + wrong);
      return;
    }
    // The counter moves only when the open made file calls, so the stride picks among states that
    // needed recovery, not among all states.
    if (!nest || env.count() == 0 || recovering_++ % options_.recovery_stride != 0) return;
    ++figures_.recoveries;
    for (long cut = 1; cut <= env.count() + 1; ++cut) {
      const auto state = env.CutAt(cut);
      const std::string at = "recovery cut " + std::to_string(cut) + " (" +
                             (cut > env.count() ? std::string("after the open")
                                                : env.kinds()[static_cast<std::size_t>(cut - 1)]) +
                             ")";
      // The limit of 6 keeps the subsets to at most 62 a cut, since this loop runs inside the
      // loops of Run. Passing `nest` as false stops the recursion after this one level.
      for (const auto& v :
           Variants(state, options_.recovery_mixes, std::min(options_.exhaustive, 6), random_))
        Check(state.Build(v.fates), false, false, [&] {
          return where() + "\n  then " + at + ", " + v.name + ":" + FateList(state, v.fates);
        });
    }
  }

  // Every state a power cut at `cut` may leave, page by page, as a reader that ignores the
  // journal reads it before anything of ours opens the table.
  void CheckReader(const PowerLossEnv& env, long cut) {
    const auto state = env.CutAt(cut, true);
    for (const auto& fates :
         PageMixes(state, options_.reader_exhaustive, options_.reader_mixes, random_)) {
      const Files files = state.Build(fates);
      // Kept apart from `seen_`: the same directory may have to pass both this raw read and an
      // open.
      if (!reader_seen_.insert(Hash(files)).second) continue;
      ++figures_.reader_states;
      std::string wrong;
      try {
        const auto read = ReadAsUnaware(files);
        // Either set of records will do, but a blend of the two is torn even when each record in
        // it is intact.
        if (read != read_before_ && read != read_after_)
          wrong = "reads " + std::to_string(read.size()) + " records, neither the " +
                  std::to_string(read_before_.size()) + " before nor the " +
                  std::to_string(read_after_.size()) + " after";
      } catch (const std::exception& e) {
        wrong = e.what();
      }
      if (wrong.empty()) continue;
      ++figures_.reader_torn;
      if (shown_reader_++ < 3)
        figures_.faults.push_back("[reader without the journal] cut " + std::to_string(cut) + " (" +
                                  (cut > env.count()
                                       ? std::string("after the change")
                                       : env.kinds()[static_cast<std::size_t>(cut - 1)]) +
                                  "):" + FateList(state, fates) + "\n  -> " + wrong);
    }
  }

  // Refers to an entry of the static list in AllChanges, which outlives the sweep.
  const Change& change_;
  Options options_;
  // Draws are reduced with `%` and not through a distribution, whose results may differ between
  // standard libraries, so a seed repeats its mixes.
  std::mt19937_64 random_;
  Files before_, after_;
  Figures figures_;
  std::unordered_set<std::uint64_t> seen_;
  std::unordered_set<std::uint64_t> reader_seen_;
  std::vector<std::vector<std::uint8_t>> read_before_, read_after_;
  long shown_reader_ = 0;
  long recovering_ = 0;
  long shown_known_ = 0;
  long shown_other_ = 0;
};

}  // namespace

const std::vector<ChangeKind>& Changes() {
  static const std::vector<ChangeKind> kinds = [] {
    std::vector<ChangeKind> out;
    for (const auto& c : AllChanges()) out.push_back(c.kind);
    return out;
  }();
  return kinds;
}

// Matches the full name exactly and takes the first hit, so names in the list must differ. Throws
// invalid_argument for an unknown name, and logic_error when the change did nothing or took the
// wrong path.
Figures Sweep(const std::string& change, const Options& options) {
  for (const auto& c : AllChanges())
    if (c.kind.name == change) return Sweeper(c, options).Run();
  throw std::invalid_argument(change + ": no such change");
}

}  // namespace pdx::power_loss
